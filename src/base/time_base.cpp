#include "base/time_base.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>

namespace velkarin::base {

Duration AddSaturated(Duration a, Duration b) {
  using Rep = Duration::rep;
  Rep sum = 0;
  if (!__builtin_add_overflow(a.count(), b.count(), &sum)) return Duration(sum);
  return b.count() > 0 ? Duration(std::numeric_limits<Rep>::max())
                       : Duration(std::numeric_limits<Rep>::min());
}

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the kernel waits on the reason's own word");

int* Word(std::atomic<int>* reason) { return reinterpret_cast<int*>(reason); }

// Blocks while the word still holds `pending`, until woken or, when given,
// the absolute monotonic instant. False only when the instant passed.
bool BlockWhile(std::atomic<int>& reason, int pending, const timespec* until) {
  const long rc = ::syscall(SYS_futex, Word(&reason), FUTEX_WAIT_BITSET_PRIVATE, pending, until, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
  return rc == 0 || errno != ETIMEDOUT;
}

timespec MonotonicInstant(std::chrono::steady_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  if (ns <= 0) return timespec{0, 0};
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Wakeup::~Wakeup() { std::lock_guard lock(mu_); }

void Wakeup::WakeWaiter(std::atomic<int>* reason) {
  ::syscall(SYS_futex, Word(reason), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int Wakeup::Wait() {
  int reason = reason_.load(std::memory_order_acquire);
  while (reason == kPending) {
    BlockWhile(reason_, kPending, nullptr);
    reason = reason_.load(std::memory_order_acquire);
  }
  return reason;
}

int Wakeup::WaitUntil(std::chrono::steady_clock::time_point when) {
  // The steady clock is the kernel's monotonic clock, which the wait's
  // absolute instant is measured on.
  const timespec until = MonotonicInstant(when);
  int reason = reason_.load(std::memory_order_acquire);
  while (reason == kPending) {
    if (!BlockWhile(reason_, kPending, &until)) {
      TryFire(kDeadline);
      return Wait();  // a firer that won just before has the last word
    }
    reason = reason_.load(std::memory_order_acquire);
  }
  return reason;
}

int Wakeup::Reason() const { return reason_.load(std::memory_order_acquire); }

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
