#pragma once
// Float-to-integer conversion that saturates instead of invoking undefined
// behaviour: NaN becomes 0, values beyond the type's range become its limits.
#include <cmath>
#include <concepts>
#include <limits>

namespace velkarin::base {

template <std::integral T, std::floating_point F>
constexpr T SaturatingCast(F value) {
  if (std::isnan(value)) return 0;
  // The limits as floating-point values; max()+1 is exact as a power of two.
  constexpr F lo = static_cast<F>(std::numeric_limits<T>::min());
  constexpr F hi_excl = static_cast<F>(std::numeric_limits<T>::max() / 2 + 1) * F(2);
  if (value <= lo) return std::numeric_limits<T>::min();
  if (value >= hi_excl) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

}  // namespace velkarin::base
