#include "base/timer_service.h"

namespace velkarin::base {

TimerService::TimerService(TimeBase& time)
    : time_(time), thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

TimerService::~TimerService() {
  thread_.request_stop();
  thread_.join();
}

TimerHandle TimerService::Schedule(Duration delay, std::function<void()> callback) {
  return Schedule(delay, Callback([cb = std::move(callback)](TimerHandle) { cb(); }));
}

TimerHandle TimerService::Schedule(Duration delay, Callback callback) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  const Duration deadline = AddSaturated(time_.Monotonic(), delay);
  timers_.emplace(id, Timer{deadline, std::move(callback)});
  QueueLocked(id, deadline);
  return TimerHandle{id};
}

bool TimerService::Cancel(TimerHandle timer) {
  std::lock_guard lock(mu_);
  const auto it = timers_.find(timer.id);
  if (it == timers_.end()) return false;
  queue_.erase({it->second.deadline, timer.id});
  timers_.erase(it);
  return true;
}

bool TimerService::Reset(TimerHandle timer, Duration delay) {
  std::lock_guard lock(mu_);
  const auto it = timers_.find(timer.id);
  if (it == timers_.end()) return false;
  queue_.erase({it->second.deadline, timer.id});
  it->second.deadline = AddSaturated(time_.Monotonic(), delay);
  QueueLocked(timer.id, it->second.deadline);
  return true;
}

// Queues the expiry and wakes the service thread when it is now the first.
void TimerService::QueueLocked(std::uint64_t id, Duration deadline) {
  queue_.emplace(deadline, id);
  if (waiting_ != nullptr && (!waiting_until_ || deadline < *waiting_until_)) {
    waiting_->TryFire(Wakeup::kChanged);
  }
}

void TimerService::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    TimerHandle handle;
    Callback due = TakeDueLocked(handle);
    if (!due) {
      WaitLocked(lock, stop);
      continue;
    }
    lock.unlock();
    due(handle);
    due = nullptr;  // whatever it captured is released outside the lock too
    lock.lock();
  }
}

// The callback of the first timer whose deadline has passed, taken out of
// the service (so Cancel and Reset no longer find it); empty when none.
TimerService::Callback TimerService::TakeDueLocked(TimerHandle& handle) {
  if (queue_.empty() || queue_.begin()->first > time_.Monotonic()) return nullptr;
  handle.id = queue_.begin()->second;
  queue_.erase(queue_.begin());
  auto node = timers_.extract(handle.id);
  return std::move(node.mapped().callback);
}

void TimerService::WaitLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
  Wakeup wakeup;
  waiting_ = &wakeup;
  waiting_until_.reset();
  if (!queue_.empty()) waiting_until_ = queue_.begin()->first;
  const std::optional<Duration> until = waiting_until_;
  lock.unlock();
  {
    StopWake on_stop(stop, wakeup);
    if (until) {
      time_.WaitUntil(wakeup, *until);
    } else {
      wakeup.Wait();
    }
  }
  lock.lock();
  waiting_ = nullptr;
}

TimerService& SharedTimerService() {
  static TimerService* const instance = new TimerService(RealTimeBase());
  return *instance;
}

}  // namespace velkarin::base
