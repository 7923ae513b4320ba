#include "discipline/statistics/interval_to_pps.h"

#include <cmath>

namespace velkarin::discipline {

double IntervalToPPS(std::int8_t interval) { return std::ldexp(1.0, -interval); }

}  // namespace velkarin::discipline
