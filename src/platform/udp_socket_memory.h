#pragma once
// An in-memory UDP network for tests: hosts with their own addresses on one
// fabric, sockets bound to ports on them, multicast groups, and datagrams
// injected from addresses that have no socket. It keeps the rules of the
// host's sockets that callers rely on: one socket per port and host (unless
// each asks for reuse_address), a datagram longer than the read buffer is a
// read error, Stop wakes a read or a wait, multicast is looped back to the
// sender's own joined sockets, and a full receive buffer drops the datagram.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/udp_socket.h"

namespace velkarin::platform {

class MemoryUdpSocket;

// One datagram as it went over the fabric.
struct MemoryDatagram {
  UdpAddress from{};
  UdpAddress to{};
  std::vector<std::uint8_t> data{};
  std::optional<std::int64_t> kernel_realtime_ns{};
};

class MemoryUdpFabric {
 public:
  // Datagrams a socket holds before further ones are dropped.
  static constexpr std::size_t kReceiveBuffer = 256;

  MemoryUdpFabric() = default;
  MemoryUdpFabric(const MemoryUdpFabric&) = delete;
  MemoryUdpFabric& operator=(const MemoryUdpFabric&) = delete;
  ~MemoryUdpFabric();

  // A host with this address. Its sockets send from it and receive what is
  // sent to it or to a group they joined. The fabric must outlive it.
  std::unique_ptr<UdpNetwork> Host(IPAddress address);

  // Delivers a datagram as if sent from `from`; false when no socket took
  // it. Not recorded in Sent().
  bool Inject(const UdpAddress& from, const UdpAddress& to, std::span<const std::uint8_t> data,
              std::optional<std::int64_t> kernel_realtime_ns = std::nullopt);

  // Every datagram sent by a socket of the fabric, in order.
  std::vector<MemoryDatagram> Sent() const;
  // Makes every later join (or bind) fail with this text; empty clears it.
  void FailJoins(std::string error);
  void FailBinds(std::string error);
  // Makes every later send to this address fail with this text (and go
  // nowhere); empty clears it.
  void FailSendsTo(IPAddress to, std::string error);
  // Gives sent datagrams a kernel receive time from this clock.
  void SetKernelClock(std::function<std::int64_t()> realtime_ns);

 private:
  friend class MemoryUdpSocket;
  friend class MemoryUdpHost;
  base::Result<std::unique_ptr<UdpSocket>> Bind(const IPAddress& host, const UdpSocketOptions& options);
  void Unbind(MemoryUdpSocket* socket);
  base::Status Join(MemoryUdpSocket* socket, const IPAddress& group);
  base::Status Send(MemoryUdpSocket* socket, std::span<const std::uint8_t> data, const UdpAddress& to);
  // `loop`: the sender's host also hears its multicast.
  bool DeliverLocked(MemoryDatagram datagram, bool loop);

  mutable std::mutex mu_;
  std::vector<MemoryUdpSocket*> sockets_;
  std::vector<MemoryDatagram> sent_;
  std::string join_error_;
  std::string bind_error_;
  std::vector<std::pair<IPAddress, std::string>> send_errors_;
  std::function<std::int64_t()> kernel_clock_;
  std::uint16_t next_ephemeral_ = 40000;
};

class MemoryUdpSocket final : public UdpSocket {
 public:
  MemoryUdpSocket(MemoryUdpFabric& fabric, IPAddress host, std::uint16_t port, UdpSocketOptions options);
  ~MemoryUdpSocket() override;

  std::uint16_t LocalPort() const override { return port_; }
  base::Status JoinMulticast(const IPAddress& group) override { return fabric_.Join(this, group); }
  base::Result<ReceivedDatagram> Receive(std::span<std::uint8_t> data, std::span<std::uint8_t> control) override;
  base::Status SendTo(std::span<const std::uint8_t> data, const UdpAddress& to, const SendFrom& from) override;
  base::Result<std::size_t> ReceiveBatch(std::span<IncomingDatagram> batch, ReceiveWait wait) override;
  // Waits for a datagram, the timeout or Stop, as the host's sockets do;
  // it has no transmit stamps to report.
  base::Result<ReadyFor> WaitReady(std::chrono::milliseconds timeout) override;
  void WakeReady() override;
  void Stop() override;
  bool Stopped() const override;

 private:
  friend class MemoryUdpFabric;
  // Called by the fabric under its lock.
  bool Enqueue(MemoryDatagram datagram);

  MemoryUdpFabric& fabric_;
  const IPAddress host_;
  const std::uint16_t port_;
  const UdpSocketOptions options_;
  std::vector<IPAddress> groups_;  // guarded by the fabric's lock

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<MemoryDatagram> queue_;
  bool stopped_ = false;
  bool woken_ = false;  // WakeReady came: the wait ends
};

}  // namespace velkarin::platform
