#pragma once
// Integer helpers for nanosecond values that come from outside: sums and
// differences that saturate instead of overflowing, and a 128-bit type for
// sums of squares and products.
#include <cstdint>
#include <limits>

#include "base/int128.h"

namespace velkarin::discipline {

using base::Int128;
using UInt128 = base::Uint128;

constexpr std::int64_t ClampToInt64(Int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  return ClampToInt64(static_cast<Int128>(a) + b);
}

constexpr std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  return ClampToInt64(static_cast<Int128>(a) - b);
}

// -a and |a|, with -INT64_MIN saturated to INT64_MAX.
constexpr std::int64_t SaturatingNeg(std::int64_t a) { return ClampToInt64(-static_cast<Int128>(a)); }
constexpr std::int64_t SaturatingAbs(std::int64_t a) { return a < 0 ? SaturatingNeg(a) : a; }

// (a + b) / 2 truncated toward zero, without overflow.
constexpr std::int64_t MidpointTruncated(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>((static_cast<Int128>(a) + b) / 2);
}

}  // namespace velkarin::discipline
