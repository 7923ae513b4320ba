#pragma once
#include <cstdint>

#include "base/time.h"

namespace velkarin::discipline {

// Packets per second of a log2 message interval: 1 / 2^interval (-3 gives
// 8, 0 gives 1, 2 gives 0.25).
double IntervalToPPS(std::int8_t interval);

// Duration of a log2 message interval: 2^interval seconds for intervals -7
// to 7 (7.8125 ms to 128 s) and zero outside that range, so a peer's wild
// interval never becomes a huge or sub-nanosecond period.
base::Duration IntervalToDuration(std::int8_t interval);

}  // namespace velkarin::discipline
