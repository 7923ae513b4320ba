#include "ntp/clock.h"

#include "discipline/adjusttime/adjusttime.h"

namespace velkarin::ntp {

PreciseClock DefaultPreciseClock() {
  return [] { return discipline::adjusttime::GetPreciseTime(); };
}

}  // namespace velkarin::ntp
