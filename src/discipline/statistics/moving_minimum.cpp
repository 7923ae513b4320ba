#include "discipline/statistics/moving_minimum.h"

#include <algorithm>

namespace velkarin::discipline {

MovingMinimum::MovingMinimum(std::size_t window) : samples_(std::max<std::size_t>(window, 1), 1) {}

void MovingMinimum::Reset() {
  count_ = 0;
  index_ = 0;
}

std::int64_t MovingMinimum::Sample(std::int64_t value) {
  samples_[index_] = value;
  index_ = (index_ + 1) % samples_.size();
  if (count_ < samples_.size()) ++count_;
  return *std::min_element(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count_));
}

std::unique_ptr<MovingMinimum> NewMovingMinimum(int window) {
  if (window <= 0) return nullptr;
  return std::make_unique<MovingMinimum>(static_cast<std::size_t>(window));
}

}  // namespace velkarin::discipline
