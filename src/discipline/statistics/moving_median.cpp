#include "discipline/statistics/moving_median.h"

#include <algorithm>

#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline {

MovingMedian::MovingMedian(std::size_t window)
    : order_(std::max<std::size_t>(window, 1), 0), samples_(std::max<std::size_t>(window, 1), 0) {}

void MovingMedian::Reset() {
  count_ = 0;
  index_ = 0;
}

void MovingMedian::RemoveFromOrder(std::size_t slot) {
  const auto end = order_.begin() + static_cast<std::ptrdiff_t>(count_);
  const auto it = std::find(order_.begin(), end, slot);
  if (it != end) std::copy(it + 1, end, it);
}

// Walks from the last place toward the front while the new value is
// strictly smaller than its neighbour, so equal values keep arrival order.
void MovingMedian::InsertIntoOrder(std::size_t slot) {
  const std::int64_t v = samples_[slot];
  std::size_t pos = count_ - 1;
  while (pos > 0 && v < samples_[order_[pos - 1]]) {
    order_[pos] = order_[pos - 1];
    --pos;
  }
  order_[pos] = slot;
}

std::int64_t MovingMedian::Sample(std::int64_t value) {
  samples_[index_] = value;
  if (count_ < samples_.size()) {
    ++count_;
  } else {
    RemoveFromOrder(index_);
  }
  InsertIntoOrder(index_);
  index_ = (index_ + 1) % samples_.size();

  const std::size_t mid = count_ / 2;
  if (count_ % 2 == 1) {
    last_moving_median_ = samples_[order_[mid]];
  } else {
    last_moving_median_ = MidpointTruncated(samples_[order_[mid - 1]], samples_[order_[mid]]);
  }
  return last_moving_median_;
}

std::unique_ptr<MovingMedian> NewMovingMedian(int window) {
  if (window <= 0) return nullptr;
  return std::make_unique<MovingMedian>(static_cast<std::size_t>(window));
}

}  // namespace velkarin::discipline
