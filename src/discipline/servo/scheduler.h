#pragma once
// One-shot timers for the servo (dead timers, the re-enable of stepping,
// delayed announcements). Production runs them on the timer service; a
// single-threaded harness runs them itself, in virtual time, when it moves
// time on.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/time_base.h"
#include "base/timer_service.h"

namespace velkarin::discipline::servo {

class Scheduler {
 public:
  using Callback = std::function<void(base::TimerHandle expiry)>;
  virtual ~Scheduler() = default;
  virtual base::TimerHandle Schedule(base::Duration delay, Callback callback) = 0;
  // True when the timer was pending and is now due `delay` from now.
  virtual bool Reset(base::TimerHandle timer, base::Duration delay) = 0;
  virtual bool Cancel(base::TimerHandle timer) = 0;
};

class TimerServiceScheduler final : public Scheduler {
 public:
  explicit TimerServiceScheduler(base::TimerService& service) : service_(service) {}
  base::TimerHandle Schedule(base::Duration delay, Callback callback) override {
    return service_.Schedule(delay, std::move(callback));
  }
  bool Reset(base::TimerHandle timer, base::Duration delay) override { return service_.Reset(timer, delay); }
  bool Cancel(base::TimerHandle timer) override { return service_.Cancel(timer); }

 private:
  base::TimerService& service_;
};

// Timers on a time base that run only when RunDue is called, on the
// caller's thread, earliest first (equal deadlines in scheduling order).
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(base::TimeBase& time) : time_(time) {}
  base::TimerHandle Schedule(base::Duration delay, Callback callback) override;
  bool Reset(base::TimerHandle timer, base::Duration delay) override;
  bool Cancel(base::TimerHandle timer) override;
  // Runs every timer due by the time base's monotonic time now, including
  // those that callbacks schedule for now or earlier.
  void RunDue();
  // The earliest pending deadline (monotonic), if any.
  bool NextDeadline(base::Duration& deadline) const;

 private:
  struct Timer {
    base::Duration deadline;
    Callback callback;
  };
  base::TimeBase& time_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Timer> timers_;
  std::set<std::pair<base::Duration, std::uint64_t>> queue_;
};

}  // namespace velkarin::discipline::servo
