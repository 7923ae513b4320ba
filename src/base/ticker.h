#pragma once
// Ticker: a tick every period, on a time base.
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
// A ticker is received from one of two ways, not both:
//   - Next() waits on the caller's own task until the next tick is due.
//     Nothing runs between ticks, so a loop that does its work and asks
//     for the next tick costs the host one wake-up a tick.
//   - C() is a channel of capacity 1, for a Select over several channels.
//     Its first call starts the ticker's own task, which sends each tick
//     when it comes due whether or not anyone is receiving.
// Each tick carries the time base's wall time at which it was given out.
#include <mutex>
#include <optional>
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

  // The next tick: at once when one came due since the last call, else
  // when it comes due. Empty when the stop token fired first.
  std::optional<WallTime> Next(std::stop_token stop);
  Channel<WallTime>& C();
  void Reset(Duration period);
  void Stop();

 private:
  void Run(std::stop_token stop);
  bool AwaitTickLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);

  TimeBase& time_;
  Channel<WallTime> ticks_{1};
  std::mutex mu_;
  Duration period_;
  Duration next_;
  bool active_ = true;
  Wakeup* waiting_ = nullptr;  // the running wait, fired when the schedule changes
  std::jthread thread_;        // the own task, once C() has been asked for
};

}  // namespace velkarin::base
