#include "discipline/servo/traceability.h"

#include <algorithm>

#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline::servo {

namespace {
std::int64_t RangeOf(const std::vector<std::int64_t>& v) {
  if (v.empty()) return 0;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return SaturatingSub(*hi, *lo);
}
}  // namespace

void Traceability::AddOffset(std::int64_t offset, bool master) {
  if (!master) return;
  std::lock_guard lock(lock_);
  masterClockSources_.push_back(offset);
}

std::int64_t Traceability::getOffsetRange() {
  std::lock_guard lock(lock_);
  return RangeOf(masterClockSources_);
}

void Traceability::ResetOffsets() {
  std::lock_guard lock(lock_);
  masterClockSources_.clear();
}

std::int64_t Traceability::TakeOffsetRange() {
  std::lock_guard lock(lock_);
  const std::int64_t range = RangeOf(masterClockSources_);
  masterClockSources_.clear();
  return range;
}

}  // namespace velkarin::discipline::servo
