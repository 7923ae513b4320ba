#pragma once
// TimerService: one-shot timers (run this callback after that delay) on a
// time base, all served by one thread of the service.
//
//   TimerService timers(RealTimeBase());
//   TimerHandle h = timers.Schedule(15 * kSecond, [] { Expire(); });
//   timers.Reset(h, 20 * kSecond);   // true: still pending, now due in 20 s
//   timers.Cancel(h);                // true: it will not run
//
// Callbacks run one at a time on the service's thread, never on the
// caller's; keep them short and hand longer work to an executor. Schedule,
// Cancel and Reset never wait for a running callback, so a callback may
// take a lock that the caller of Cancel holds, and may itself schedule,
// reset or cancel timers.
//
// A cancelled or reset expiry never runs: both take the expiry out of the
// queue under the service's lock. Once a callback has started, Cancel and
// Reset of its timer return false and change nothing. A callback that can
// be overtaken while it waits for its owner's lock takes its own handle
// (the Schedule overload below) and compares it with the handle its owner
// holds now; a mismatch means the owner has moved on to a newer timer and
// the expiry must do nothing.
//
// On a VirtualTimeBase the service thread counts as one sleeper while any
// timer is pending (none while it has nothing to wait for), so a test
// schedules, waits for the sleeper, then advances time.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/time_base.h"

namespace velkarin::base {

// Names one scheduled timer; handles are never reused. The default handle
// names no timer.
struct TimerHandle {
  std::uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const TimerHandle&) const = default;
};

class TimerService {
 public:
  using Callback = std::function<void(TimerHandle expiry)>;

  explicit TimerService(TimeBase& time);
  // Stops the thread (after a running callback ends); pending timers are
  // dropped. Never destroy the service from one of its callbacks.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs callback once `delay` has passed on the time base (at once for a
  // delay of zero or less).
  TimerHandle Schedule(Duration delay, std::function<void()> callback);
  // As above; the callback is given the handle of its own timer.
  TimerHandle Schedule(Duration delay, Callback callback);
  // True when the timer was pending and now will not run; false when it
  // has run, is running, was cancelled, or the handle is empty.
  bool Cancel(TimerHandle timer);
  // A pending timer becomes due `delay` from now and true is returned.
  // A timer that has run, is running or was cancelled is left alone
  // (false); schedule a new one if it is wanted again.
  bool Reset(TimerHandle timer, Duration delay);

 private:
  struct Timer {
    Duration deadline;
    Callback callback;
  };
  void Run(std::stop_token stop);
  Callback TakeDueLocked(TimerHandle& handle);
  void WaitLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
  void QueueLocked(std::uint64_t id, Duration deadline);

  TimeBase& time_;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Timer> timers_;          // pending timers by id
  std::set<std::pair<Duration, std::uint64_t>> queue_;  // (deadline, id), earliest first
  Wakeup* waiting_ = nullptr;                       // the service thread's wait
  std::optional<Duration> waiting_until_;           // and its deadline, if any
  std::jthread thread_;                             // last: starts once the rest is set
};

// The process's timer service on the real time base, made on first use and
// never destroyed.
TimerService& SharedTimerService();

}  // namespace velkarin::base
