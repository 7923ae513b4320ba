#include "base/ticker.h"

#include <algorithm>

namespace velkarin::base {

namespace {
Duration Positive(Duration period) { return std::max(period, kNanosecond); }
}  // namespace

Ticker::Ticker(TimeBase& time, Duration period)
    : time_(time),
      period_(Positive(period)),
      next_(AddSaturated(time.Monotonic(), period_)),
      thread_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

Ticker::~Ticker() {
  thread_.request_stop();
  thread_.join();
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
    if (wakeup.Reason() == Wakeup::kDeadline && active_ && next_ == due) TickLocked(due);
  }
}

// Sends the tick due at `due` (dropped when the last one is still unread)
// and moves to the first grid point after now.
void Ticker::TickLocked(Duration due) {
  ticks_.TrySend(time_.WallNow());
  const Duration now = time_.Monotonic();
  const auto missed = (now - due) / period_;
  next_ = AddSaturated(due + period_ * missed, period_);
}

}  // namespace velkarin::base
