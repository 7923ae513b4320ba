// The in-memory connection pair of tcp_socket.h.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/tcp_socket.h"

namespace velkarin::platform {
namespace {

// One direction: the bytes written and not yet read, and which ends are
// done with it.
struct MemoryTcpPipe {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<std::uint8_t> bytes;
  bool writer_done = false;  // the reader sees the end after the bytes
  bool reader_gone = false;  // writes fail
};

class MemoryTcpConnection final : public TcpConnection {
 public:
  MemoryTcpConnection(std::shared_ptr<MemoryTcpPipe> in, std::shared_ptr<MemoryTcpPipe> out, TcpAddress local,
                      TcpAddress remote)
      : in_(std::move(in)), out_(std::move(out)), local_(local), remote_(remote) {}
  ~MemoryTcpConnection() override { Close(); }

  TcpAddress LocalAddress() const override { return local_; }
  TcpAddress RemoteAddress() const override { return remote_; }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop, TcpDeadline deadline) override {
    std::unique_lock lock(in_->mutex);
    const bool ready = Wait(*in_, lock, stop, deadline, [&] { return !in_->bytes.empty() || in_->writer_done; });
    if (stop.stop_requested()) StopLocked(*in_);
    if (stopped_.load()) return base::MakeError(std::string(kClosedConnection));
    if (!ready) return base::MakeError(std::string(kTcpTimeout));
    const std::size_t count = std::min(buffer.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), count, buffer.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
  }

  // The pipe has no limit, so a write never waits and its deadline is moot.
  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop, TcpDeadline) override {
    if (stop.stop_requested()) Stop();
    std::lock_guard lock(out_->mutex);
    if (stopped_.load()) return base::MakeError(std::string(kClosedConnection));
    if (out_->writer_done) return base::MakeError("write: broken pipe");
    if (out_->reader_gone) return base::MakeError("write: connection reset by peer");
    out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
    out_->changed.notify_all();
    return {};
  }

  void CloseWrite() override { Mark(*out_, &MemoryTcpPipe::writer_done); }

  void Stop() override {
    std::lock_guard lock(in_->mutex);
    StopLocked(*in_);
  }

  void Close() override {
    Stop();
    Mark(*out_, &MemoryTcpPipe::writer_done);
    Mark(*in_, &MemoryTcpPipe::reader_gone);
  }

 private:
  template <class Ready>
  bool Wait(MemoryTcpPipe& pipe, std::unique_lock<std::mutex>& lock, std::stop_token& stop, TcpDeadline deadline,
            Ready ready) {
    const auto done = [&] { return stopped_.load() || ready(); };
    const bool woke = deadline == kNoTcpDeadline ? pipe.changed.wait(lock, stop, done)
                                                 : pipe.changed.wait_until(lock, stop, deadline, done);
    return woke && !stopped_.load();
  }

  void StopLocked(MemoryTcpPipe& pipe) {
    stopped_.store(true);
    pipe.changed.notify_all();
  }

  static void Mark(MemoryTcpPipe& pipe, bool MemoryTcpPipe::*flag) {
    std::lock_guard lock(pipe.mutex);
    pipe.*flag = true;
    pipe.changed.notify_all();
  }

  std::shared_ptr<MemoryTcpPipe> in_;
  std::shared_ptr<MemoryTcpPipe> out_;
  TcpAddress local_;
  TcpAddress remote_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::pair<std::unique_ptr<TcpConnection>, std::unique_ptr<TcpConnection>> MakeMemoryTcpPair(const TcpAddress& a,
                                                                                            const TcpAddress& b) {
  auto a_to_b = std::make_shared<MemoryTcpPipe>();
  auto b_to_a = std::make_shared<MemoryTcpPipe>();
  return {std::make_unique<MemoryTcpConnection>(b_to_a, a_to_b, a, b),
          std::make_unique<MemoryTcpConnection>(a_to_b, b_to_a, b, a)};
}

}  // namespace velkarin::platform
