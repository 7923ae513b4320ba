/*
 * Keeps a new frequency within max_adjust of the last one, working out both limits in 128 bits so
 * that values near the int64 edges cannot wrap.
 */
#include "discipline/algos/servo_params.h"

#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline {

std::int64_t RateLimited(std::int64_t out, std::int64_t last, std::int64_t max_adjust) {
  if (max_adjust <= 0) return out;
  const Int128 upper = static_cast<Int128>(last) + max_adjust;
  const Int128 lower = static_cast<Int128>(last) - max_adjust;
  if (out > upper) return ClampToInt64(upper);
  if (out < lower) return ClampToInt64(lower);
  return out;
}

}  // namespace velkarin::discipline
