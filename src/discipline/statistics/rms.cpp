#include "discipline/statistics/rms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velkarin::discipline {

namespace {
// The integer square root, exact: the floating estimate is corrected by
// whole steps.
UInt128 IntegerSqrt(UInt128 n) {
  UInt128 r = static_cast<std::uint64_t>(std::min(std::sqrt(static_cast<long double>(n)), 18446744073709551615.0L));
  while (r > 0 && r * r > n) --r;
  while (r < UINT64_MAX && (r + 1) * (r + 1) <= n) ++r;
  return r;
}
}  // namespace

void RMS::Add(std::int64_t value) {
  const Int128 v = value;
  const auto square = static_cast<UInt128>(v * v);
  // Saturate rather than wrap after an absurd number of huge values.
  const UInt128 max = ~static_cast<UInt128>(0);
  sum_ = (max - sum_ < square) ? max : sum_ + square;
  ++count_;
}

std::int64_t RMS::Get() const {
  if (count_ == 0) return 0;
  return ClampToInt64(static_cast<Int128>(IntegerSqrt(sum_ / static_cast<UInt128>(count_))));
}

void RMS::Reset() {
  sum_ = 0;
  count_ = 0;
}

}  // namespace velkarin::discipline
