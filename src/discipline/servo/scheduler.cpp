/*
 * Runs one-shot timers on the caller's thread from two structures under one mutex. timers_ finds a
 * timer by id, and queue_ orders pairs of deadline and id, so rising ids settle ties. Every change
 * must keep the two in step, since RunDue takes an id from the queue and uses its map entry
 * unchecked.
 */
#include "discipline/servo/scheduler.h"

namespace velkarin::discipline::servo {

base::TimerHandle ManualScheduler::Schedule(base::Duration delay, Callback callback) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  // A negative delay counts as 0, and a huge one saturates instead of wrapping.
  const base::Duration deadline = base::AddSaturated(time_.Monotonic(), std::max(delay, base::Duration{0}));
  timers_.emplace(id, Timer{deadline, std::move(callback)});
  queue_.emplace(deadline, id);
  return base::TimerHandle{id};
}

bool ManualScheduler::Reset(base::TimerHandle timer, base::Duration delay) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(timer.id);
  if (it == timers_.end()) return false;
  // The old deadline is part of the queue key, so erase before changing it.
  queue_.erase({it->second.deadline, timer.id});
  it->second.deadline = base::AddSaturated(time_.Monotonic(), std::max(delay, base::Duration{0}));
  queue_.emplace(it->second.deadline, timer.id);
  return true;
}

bool ManualScheduler::Cancel(base::TimerHandle timer) {
  std::lock_guard lock(mu_);
  auto it = timers_.find(timer.id);
  if (it == timers_.end()) return false;
  queue_.erase({it->second.deadline, timer.id});
  timers_.erase(it);
  return true;
}

void ManualScheduler::RunDue() {
  for (;;) {
    Callback callback;
    base::TimerHandle handle;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || queue_.begin()->first > time_.Monotonic()) return;
      handle.id = queue_.begin()->second;
      queue_.erase(queue_.begin());
      auto it = timers_.find(handle.id);
      callback = std::move(it->second.callback);
      timers_.erase(it);
    }
    // Called unlocked and already removed, so the callback can schedule timers, but resetting its
    // own handle returns false.
    callback(handle);
  }
}

bool ManualScheduler::NextDeadline(base::Duration& deadline) const {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return false;
  deadline = queue_.begin()->first;
  return true;
}

}  // namespace velkarin::discipline::servo
