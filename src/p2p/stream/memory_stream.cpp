#include "p2p/stream/memory_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace velkarin::p2p {
namespace {

// One direction: bytes written and not yet read, and which ends are done.
struct MemoryPipe {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<std::uint8_t> bytes;
  bool writer_done = false;
  bool reader_closed = false;
};

class MemoryStream final : public ByteStream {
 public:
  MemoryStream(std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryStream() override { Close(); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    std::unique_lock lock(in_->mutex);
    const bool ready = in_->changed.wait(lock, stop, [&] {
      return !in_->bytes.empty() || in_->writer_done || in_->reader_closed;
    });
    if (in_->reader_closed) return base::MakeError("stream closed");
    if (!ready) return base::MakeError("stopped");
    const std::size_t count = std::min(buffer.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), count, buffer.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
  }

  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop) override {
    if (stop.stop_requested()) return base::MakeError("stopped");
    std::lock_guard lock(out_->mutex);
    if (out_->writer_done) return base::MakeError("stream closed for writing");
    if (out_->reader_closed) return base::MakeError("stream reset by peer");
    out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
    out_->changed.notify_all();
    return {};
  }

  void CloseWrite() override { Mark(*out_, &MemoryPipe::writer_done); }

  void Close() override {
    Mark(*out_, &MemoryPipe::writer_done);
    Mark(*in_, &MemoryPipe::reader_closed);
  }

 private:
  static void Mark(MemoryPipe& pipe, bool MemoryPipe::*flag) {
    std::lock_guard lock(pipe.mutex);
    pipe.*flag = true;
    pipe.changed.notify_all();
  }

  std::shared_ptr<MemoryPipe> in_;
  std::shared_ptr<MemoryPipe> out_;
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryStreamPair() {
  auto a_to_b = std::make_shared<MemoryPipe>();
  auto b_to_a = std::make_shared<MemoryPipe>();
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b), std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

}  // namespace velkarin::p2p
