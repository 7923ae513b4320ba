#include "discipline/statistics/interval_to_pps.h"

#include <cmath>

namespace velkarin::discipline {

double IntervalToPPS(std::int8_t interval) { return std::ldexp(1.0, -interval); }

base::Duration IntervalToDuration(std::int8_t interval) {
  if (interval < -7 || interval > 7) return base::Duration{0};
  constexpr std::int64_t kSecond = 1'000'000'000;
  if (interval >= 0) return base::Duration{kSecond << interval};
  return base::Duration{kSecond >> -interval};
}

}  // namespace velkarin::discipline
