#include "base/time_base.h"

#include <algorithm>
#include <limits>

namespace velkarin::base {

Duration AddSaturated(Duration a, Duration b) {
  using Rep = Duration::rep;
  Rep sum = 0;
  if (!__builtin_add_overflow(a.count(), b.count(), &sum)) return Duration(sum);
  return b.count() > 0 ? Duration(std::numeric_limits<Rep>::max())
                       : Duration(std::numeric_limits<Rep>::min());
}

int Wakeup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return reason_ != kPending; });
  return reason_;
}

int Wakeup::WaitUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, when, [this] { return reason_ != kPending; })) reason_ = kDeadline;
  return reason_;
}

int Wakeup::Reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool TimeBase::SleepFor(Duration d, std::stop_token stop) {
  return SleepUntil(AddSaturated(Monotonic(), d), std::move(stop));
}

bool TimeBase::SleepUntil(Duration monotonic_deadline, std::stop_token stop) {
  Wakeup wakeup;
  StopWake on_stop(std::move(stop), wakeup);
  return WaitUntil(wakeup, monotonic_deadline) == Wakeup::kDeadline;
}

namespace {

class RealTime final : public TimeBase {
 public:
  Duration Monotonic() const override { return std::chrono::steady_clock::now() - origin_; }
  WallTime WallNow() const override { return Now(); }

  int WaitUntil(Wakeup& wakeup, Duration monotonic_deadline) override {
    // A deadline centuries away is as good as none, and keeps the
    // steady-clock instant from overflowing.
    constexpr Duration kFar = kHour * 24 * 365 * 100;
    const Duration bounded =
        std::clamp(monotonic_deadline, Duration::zero(), AddSaturated(Monotonic(), kFar));
    return wakeup.WaitUntil(origin_ + bounded);
  }

 private:
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

}  // namespace

TimeBase& RealTimeBase() {
  static RealTime* const instance = new RealTime();  // never destroyed: used until _exit
  return *instance;
}

}  // namespace velkarin::base
