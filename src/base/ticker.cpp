#include "base/ticker.h"

#include <algorithm>

namespace velkarin::base {

namespace {
Duration Positive(Duration period) { return std::max(period, kNanosecond); }
}  // namespace

Ticker::Ticker(TimeBase& time, Duration period)
    : time_(time), period_(Positive(period)), next_(AddSaturated(time.Monotonic(), period_)) {}

Ticker::~Ticker() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(thread_);
  }
  // jthread's destructor asks the task to stop and joins it.
}

std::optional<WallTime> Ticker::Next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (thread_.joinable()) {
    lock.unlock();
    return ticks_.Receive(std::move(stop));
  }
  if (!AwaitTickLocked(lock, stop)) return std::nullopt;
  return time_.WallNow();
}

Channel<WallTime>& Ticker::C() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  return ticks_;
}

void Ticker::Reset(Duration period) {
  std::lock_guard lock(mu_);
  period_ = Positive(period);
  next_ = AddSaturated(time_.Monotonic(), period_);
  active_ = true;
  if (waiting_ != nullptr) waiting_->TryFire(Wakeup::kChanged);
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  active_ = false;
  if (waiting_ != nullptr) waiting_->TryFire(Wakeup::kChanged);
}

void Ticker::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (AwaitTickLocked(lock, stop)) ticks_.TrySend(time_.WallNow());  // dropped when the last is still unread
}

// Waits, holding the lock only between waits, until the schedule's next
// tick is due (true, and the schedule has moved to the first grid point
// after now) or the stop token fires (false).
bool Ticker::AwaitTickLocked(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    Wakeup wakeup;
    waiting_ = &wakeup;
    const bool timed = active_;
    const Duration due = next_;
    lock.unlock();
    {
      StopWake on_stop(stop, wakeup);
      if (timed) {
        time_.WaitUntil(wakeup, due);
      } else {
        wakeup.Wait();
      }
    }
    lock.lock();
    waiting_ = nullptr;
    // A Reset or Stop that came while the deadline fired has the last word.
    if (wakeup.Reason() == Wakeup::kDeadline && active_ && next_ == due) {
      const auto missed = (time_.Monotonic() - due) / period_;
      next_ = AddSaturated(due + period_ * missed, period_);
      return true;
    }
  }
  return false;
}

}  // namespace velkarin::base
