#pragma once
// One secured, multiplexed connection of the TCP host, its I/O driven by
// the host's event loop: bytes read are decrypted and fed to the yamux
// session on the loop's thread; what the session sends is encrypted into
// an outbound queue, written at once as far as the socket takes it and
// the rest when the loop finds the socket writable.
//
// The queue is bounded. Writers of streams wait while it holds
// kQueueRoom or more (MuxedStream does this before each piece it writes),
// so a peer that stops reading stalls them instead of growing the queue;
// frames the session sends on its own (window updates, ping answers,
// resets) are small, and once the queue would pass kQueueCap all the same
// the connection is taken as broken and closed.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time_base.h"
#include "p2p/host/conn_manager.h"
#include "p2p/host/event_loop.h"
#include "p2p/host/host.h"
#include "p2p/host/upgrade.h"
#include "p2p/yamux/session.h"

namespace velkarin::p2p {

inline constexpr std::size_t kQueueRoom = 1024 * 1024;
inline constexpr std::size_t kQueueCap = 16 * 1024 * 1024;

class Connection final : public EventLoop::Handler, public std::enable_shared_from_this<Connection> {
 public:
  struct Hooks {
    // An inbound stream, on the loop's thread: hand it on at once.
    std::function<void(std::shared_ptr<Connection>, std::unique_ptr<YamuxStream>)> inbound;
    // The connection has ended; called once, on the task that ended it.
    std::function<void(Connection&)> closed;
  };
  struct Settings {
    ConnectionId id = 0;
    bool outbound = false;
    std::size_t max_inbound_streams = 256;
  };

  Connection(Settings settings, UpgradedConnection upgraded, EventLoop& loop, base::TimeBase& time, Hooks hooks);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnectionId id() const { return settings_.id; }
  bool outbound() const { return settings_.outbound; }
  const PeerId& remote_peer() const { return remote_peer_; }
  const PublicKey& remote_key() const { return remote_key_; }
  const platform::TcpAddress& remote_address() const { return remote_address_; }
  const Multiaddr& remote_multiaddr() const { return remote_multiaddr_; }
  base::TimeBase& time() const { return time_; }

  // Joins the loop and takes the input that came with the set-up. Error,
  // and the connection closed, when either fails.
  base::Status Start();
  base::Result<std::unique_ptr<YamuxStream>> OpenStream() { return session_.OpenStream(); }
  // A go-away to the peer, every stream ended, the socket shut; idempotent.
  void Close();
  bool closed() const { return closing_.load(); }
  // False once the peer's go-away came or the connection ended: new
  // streams to the peer need another connection.
  bool takes_new_streams() const { return !closed() && !session_.TakesNoNewStreams(); }

  // Waits while the outbound queue holds kQueueRoom or more. Errors "stream
  // operation stopped" and platform::kTcpTimeout (past the deadline, a
  // monotonic instant of the time base). A closed connection does not
  // wait: the write that follows fails.
  base::Status AwaitRoom(std::stop_token stop, base::Duration deadline);

  void OnReadable() override;
  void OnWritable() override;

 private:
  base::Status Send(ByteView frames);
  void FlushLocked();
  void WatchLocked();
  void WakeWritersLocked();

  const Settings settings_;
  EventLoop& loop_;
  base::TimeBase& time_;
  const Hooks hooks_;
  std::unique_ptr<platform::TcpConnection> socket_;
  const PeerId remote_peer_;
  const PublicKey remote_key_;
  const platform::TcpAddress remote_address_;
  const Multiaddr remote_multiaddr_;
  Bytes early_input_;

  // Input, on the loop's thread only.
  NoiseDecrypter decrypter_;
  Bytes received_;
  Bytes plaintext_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> closing_{false};

  // Output.
  std::mutex out_mu_;
  NoiseEncrypter encrypter_;
  std::deque<Bytes> queue_;
  std::size_t front_sent_ = 0;
  std::size_t queued_ = 0;
  bool write_armed_ = false;
  bool started_ = false;
  bool closed_ = false;
  EventLoop::Token token_ = 0;
  std::vector<base::Wakeup*> writers_;

  YamuxSession session_;  // last: its sink and handler use the members above
};

// A stream of a connection as the host hands it out.
class MuxedStream final : public Stream {
 public:
  MuxedStream(std::shared_ptr<Connection> connection, std::unique_ptr<YamuxStream> stream);

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override;
  // In pieces, each once the connection's queue has room.
  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop) override;
  void CloseWrite() override { stream_->CloseWrite(); }
  void Close() override { stream_->Close(); }
  void Reset() override { stream_->Reset(); }
  void SetReadDeadline(StreamDeadline deadline) override;
  void SetWriteDeadline(StreamDeadline deadline) override;
  const PeerId& RemotePeer() const override { return connection_->remote_peer(); }
  const std::string& Protocol() const override { return protocol_; }
  Multiaddr RemoteAddress() const override { return connection_->remote_multiaddr(); }
  platform::IPAddress RemoteIp() const override { return connection_->remote_address().ip; }

  void SetProtocol(std::string protocol) { protocol_ = std::move(protocol); }

 private:
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<YamuxStream> stream_;
  std::string protocol_;
  std::atomic<base::Duration> write_deadline_{kNoYamuxDeadline};
};

// A steady-clock deadline as a monotonic instant of the time base.
base::Duration MonotonicDeadline(base::TimeBase& time, StreamDeadline deadline);

}  // namespace velkarin::p2p
