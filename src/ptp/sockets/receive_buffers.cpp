/*
 * Recycles byte vectors between a reader and the messages that carry its datagrams. Fill copies a
 * datagram into a pooled or new vector and leaves a shared pointer to the pool beside it, through
 * which GiveBack returns the vector. One mutex guards the ready list and the count.
 */
#include "ptp/sockets/receive_buffers.h"

#include "ptp/sockets/message_data.h"

namespace velkarin::ptp {

std::shared_ptr<ReceiveBuffers> ReceiveBuffers::Make(std::size_t kept) {
  return std::shared_ptr<ReceiveBuffers>(new ReceiveBuffers(kept));
}

ReceiveBuffers::ReceiveBuffers(std::size_t kept) : kept_(kept) { ready_.reserve(kept); }

std::vector<std::uint8_t> ReceiveBuffers::Take() {
  {
    std::lock_guard lock(mu_);
    if (!ready_.empty()) {
      std::vector<std::uint8_t> bytes = std::move(ready_.back());
      ready_.pop_back();
      return bytes;
    }
    ++made_;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kBufferSize);
  return bytes;
}

void ReceiveBuffers::Give(std::vector<std::uint8_t>&& bytes) {
  // One that was replaced by a smaller vector is not worth keeping.
  if (bytes.capacity() < kBufferSize) return;
  // Declared ahead of the lock: locals are destroyed in reverse order, so the mutex is released
  // first.
  std::vector<std::uint8_t> dropped;
  std::lock_guard lock(mu_);
  if (ready_.size() < kept_) {
    ready_.push_back(std::move(bytes));
  } else {
    dropped = std::move(bytes);  // freed after the lock is let go
  }
}

void ReceiveBuffers::Fill(ReadBuffer& into, std::span<const std::uint8_t> bytes) {
  // Giving back first lets the Take below reuse that same buffer.
  into.GiveBack();
  into.Data = Take();
  into.Data.assign(bytes.begin(), bytes.end());
  into.BytesRead = into.Data.size();
  into.pool_ = shared_from_this();
}

std::size_t ReceiveBuffers::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}

std::size_t ReceiveBuffers::Ready() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  // On self-assignment GiveBack would hand away the very bytes to be kept.
  if (this == &other) return *this;
  GiveBack();
  Data = std::move(other.Data);
  BytesRead = other.BytesRead;
  pool_ = std::move(other.pool_);
  return *this;
}

void ReadBuffer::GiveBack() noexcept {
  if (!pool_) return;
  pool_->Give(std::move(Data));
  // Give leaves an undersized vector unmoved, so its bytes may still be here.
  Data.clear();
  pool_.reset();
}

}  // namespace velkarin::ptp
