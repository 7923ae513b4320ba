/*
 * Uses a running count to choose between storing a seed value, averaging the seeds and moving the
 * average.
 */
#include "discipline/servo/ema.h"

#include "base/numeric.h"
#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline {

std::int64_t EMA::AddValue(std::int64_t value) {
  const std::uint64_t i = iteration_++;
  if (i < kSeedValues) {
    initial_sma_[i] = value;
    return 0;
  }
  if (i == kSeedValues) {
    // Twenty 64-bit values can overflow 64 bits, so the sum is wider.
    Int128 sum = 0;
    for (std::int64_t v : initial_sma_) sum += v;
    last_ema_ = static_cast<std::int64_t>(sum / kSeedValues);
    return last_ema_;
  }
  // Average 100 and value 310 give about 120.
  const double moved = (static_cast<double>(value) - static_cast<double>(last_ema_)) * kAlpha +
                       static_cast<double>(last_ema_);
  last_ema_ = base::SaturatingCast<std::int64_t>(moved);
  return last_ema_;
}

}  // namespace velkarin::discipline
