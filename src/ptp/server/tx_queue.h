#pragma once
// Datagrams waiting to go out on an interface whose sends are serialised:
// the sender copies the datagram in and never waits, the master side's tick
// drains the queue under the interface's lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/serial_executor.h"
#include "base/time.h"
#include "platform/udp_socket.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ptp {

// Transmit serialisation of one interface: its lock and the pause before
// each queued send.
struct GlobalSyncItem {
  std::mutex Lock;
  base::Duration TXDelay{};
};

struct TxQueueItem {
  PTPSocket* ptpSocket = nullptr;
  RawPTPSocket* rawSocket = nullptr;
  std::vector<std::uint8_t> buffer{};
  platform::UdpAddress dest{};
  std::string zone{};
  int iface = 0;
  bool stamp = false;  // a Sync or Pdelay_Resp whose transmit stamp is wanted
};

class TxQueue {
 public:
  // Items held; one more is dropped silently.
  static constexpr std::size_t kLimit = 500;

  // `adder` runs the additions as short tasks; null adds at once.
  explicit TxQueue(base::SerialExecutor* adder = nullptr) : adder_(adder) {}

  void Enqueue(PTPSocket* socket, std::span<const std::uint8_t> buffer, const platform::UdpAddress& dest, int iface,
               bool stamp = false);
  void EnqueueRaw(RawPTPSocket* socket, std::span<const std::uint8_t> buffer);
  void Add(TxQueueItem item);
  std::optional<TxQueueItem> Dequeue();
  std::size_t Size() const;

 private:
  void Post(TxQueueItem item);

  base::SerialExecutor* adder_;
  mutable std::mutex lock_;
  std::deque<TxQueueItem> queue_;
};

// Up to this many queued datagrams go out per drain.
inline constexpr std::size_t kTxQueueDrainLimit = 5000;

}  // namespace velkarin::ptp
