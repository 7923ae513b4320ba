#pragma once
// Injectable time: monotonic readings, the wall clock, sleeps and deadlines.
// Production uses the real time base; tests use the virtual one, whose time
// moves only when the test advances it, so timers, tickers and back-off are
// tested without sleeping.
#include <stop_token>

#include "base/time.h"

namespace velkarin::base {

class TimeBase {
 public:
  virtual ~TimeBase() = default;
  // Monotonic time since an arbitrary origin fixed for the time base.
  virtual Duration Monotonic() const = 0;
  // The wall clock.
  virtual WallTime WallNow() const = 0;
  // Sleeps for d; returns false when the stop token fired first.
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;
  // Sleeps until the monotonic deadline; false when stopped first.
  virtual bool SleepUntil(Duration monotonic_deadline, std::stop_token stop) = 0;
};

// The process's real time base (steady clock, real-time clock).
TimeBase& RealTimeBase();

}  // namespace velkarin::base
