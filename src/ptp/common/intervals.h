#pragma once
// Log2 message intervals as counts of the master side's 1/128 s ticks.
#include <cstdint>

#include "base/result.h"

namespace velkarin::ptp {

// 2^(interval+7) ticks for an interval from -7 to 7; any other interval is
// "-7 <= interval <= 7 only".
base::Result<std::uint64_t> IntervalTo128ths(std::int8_t interval);

}  // namespace velkarin::ptp
