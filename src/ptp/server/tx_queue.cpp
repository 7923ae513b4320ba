#include "ptp/server/tx_queue.h"

#include <memory>

namespace velkarin::ptp {

void TxQueue::Enqueue(PTPSocket* socket, std::span<const std::uint8_t> buffer, const platform::UdpAddress& dest,
                      int iface, bool stamp) {
  TxQueueItem item;
  item.ptpSocket = socket;
  item.buffer.assign(buffer.begin(), buffer.end());
  item.dest = dest;
  item.zone = dest.zone;
  item.iface = iface;
  item.stamp = stamp;
  Post(std::move(item));
}

void TxQueue::EnqueueRaw(RawPTPSocket* socket, std::span<const std::uint8_t> buffer) {
  TxQueueItem item;
  item.rawSocket = socket;
  item.buffer.assign(buffer.begin(), buffer.end());
  Post(std::move(item));
}

void TxQueue::Post(TxQueueItem item) {
  if (adder_ == nullptr) {
    Add(std::move(item));
    return;
  }
  // A full executor loses the datagram, as a full queue would.
  adder_->Post([this, shared = std::make_shared<TxQueueItem>(std::move(item))] { Add(std::move(*shared)); });
}

void TxQueue::Add(TxQueueItem item) {
  std::lock_guard lock(lock_);
  if (queue_.size() > kLimit) return;
  queue_.push_back(std::move(item));
}

std::optional<TxQueueItem> TxQueue::Dequeue() {
  std::lock_guard lock(lock_);
  if (queue_.empty()) return std::nullopt;
  TxQueueItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

std::size_t TxQueue::Size() const {
  std::lock_guard lock(lock_);
  return queue_.size();
}

}  // namespace velkarin::ptp
