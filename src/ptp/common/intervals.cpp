/*
 * Turns a log2 interval into ticks by shifting 1: -7 gives 1, 0 gives 128.
 */
#include "ptp/common/intervals.h"

namespace velkarin::ptp {

base::Result<std::uint64_t> IntervalTo128ths(std::int8_t interval) {
  if (interval < -7 || interval > 7) return base::MakeError("-7 <= interval <= 7 only");
  return std::uint64_t{1} << (interval + 7);
}

}  // namespace velkarin::ptp
