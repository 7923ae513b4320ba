#pragma once
// Ticker: a tick every period on a channel of capacity 1, on a time base.
//
//   - The first tick comes one period after the ticker starts; ticks stay
//     on that grid (start + k * period).
//   - Missed ticks are dropped: a consumer that falls behind finds one tick
//     waiting, not a burst, and the next tick comes at the next grid point.
//   - Reset(p) starts a new grid: the next tick comes p after the call and
//     every p after that. It also restarts a stopped ticker.
//   - Stop() ends the ticks; once it returns no further tick is sent (one
//     sent before may still wait in the channel).
//
// Each tick carries the time base's wall time at which it was sent. The
// channel can be received from directly or be one case of a Select.
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/time_base.h"

namespace velkarin::base {

class Ticker {
 public:
  // A period of zero or less is taken as one nanosecond.
  Ticker(TimeBase& time, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<WallTime>& C() { return ticks_; }
  void Reset(Duration period);
  void Stop();

 private:
  void Run(std::stop_token stop);
  void TickLocked(Duration due);

  TimeBase& time_;
  Channel<WallTime> ticks_{1};
  std::mutex mu_;
  Duration period_;
  Duration next_;
  bool active_ = true;
  Wakeup* waiting_ = nullptr;  // the running wait, fired when the schedule changes
  std::jthread thread_;        // last: starts once everything above is set
};

}  // namespace velkarin::base
