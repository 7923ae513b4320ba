#pragma once
// The agent's precise clock as both NTP sides read it (GetPreciseTime),
// injectable so tests run on a clock of their own.
#include <functional>

#include "base/time.h"

namespace velkarin::ntp {

using PreciseClock = std::function<base::WallTime()>;
PreciseClock DefaultPreciseClock();

}  // namespace velkarin::ntp
