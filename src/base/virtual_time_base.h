#pragma once
// A time base for tests: time stands still until the test moves it with
// Advance or AdvanceTo, and every wait on it (sleeps, deadline receives,
// timers, tickers) wakes exactly when virtual time reaches its deadline.
//
// A test that wants a task to be parked before it moves time calls
// WaitForSleepers(n): it returns once n waits with a deadline are pending.
// A wait registers itself only after its task has done everything before
// it, so "wait for the sleeper, then advance" is deterministic:
//
//   VirtualTimeBase time;
//   std::jthread t([&](std::stop_token st) { time.SleepFor(5 * kSecond, st); ... });
//   ASSERT_TRUE(time.WaitForSleepers(1));
//   time.Advance(5 * kSecond);  // the sleep ends now, not before
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/time_base.h"

namespace velkarin::base {

class VirtualTimeBase final : public TimeBase {
 public:
  // Virtual time starts at monotonic zero and at `wall_start` on the wall
  // clock (by default 2024-01-01T00:00:00Z).
  explicit VirtualTimeBase(WallTime wall_start = kDefaultWallStart);

  Duration Monotonic() const override;
  // wall_start + elapsed virtual time, carrying the virtual monotonic reading.
  WallTime WallNow() const override;
  int WaitUntil(Wakeup& wakeup, Duration monotonic_deadline) override;

  // Moves time forward by d (a negative d does nothing) and wakes every
  // wait whose deadline has been reached. Time never moves backwards.
  void Advance(Duration d);
  // Moves time to the monotonic instant t, when that is later than now.
  void AdvanceTo(Duration t);

  // Blocks until at least n waits with a deadline are pending (not yet
  // woken by anything), or until `limit` of real time has passed; false in
  // that case, so a broken test fails instead of hanging.
  bool WaitForSleepers(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The number of pending waits with a deadline.
  std::size_t Sleepers() const;

  static constexpr WallTime kDefaultWallStart = WallTime::FromUnixNanos(1'704'067'200'000'000'000);

 private:
  struct Sleeper {
    Duration deadline;
    Wakeup* wakeup;
  };
  void MoveToLocked(Duration t);
  std::size_t PendingLocked() const;

  const WallTime wall_start_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Duration now_{0};
  std::vector<Sleeper> sleepers_;
};

}  // namespace velkarin::base
