#pragma once
#include <cstdint>

namespace velkarin::discipline {

// Packets per second of a log2 message interval: 1 / 2^interval (-3 gives
// 8, 0 gives 1, 2 gives 0.25).
double IntervalToPPS(std::int8_t interval);

}  // namespace velkarin::discipline
