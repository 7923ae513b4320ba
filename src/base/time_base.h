#pragma once
// Injectable time: monotonic readings, the wall clock, sleeps and deadlines.
// Production uses the real time base; tests use the virtual one, whose time
// moves only when the test advances it, so timers, tickers and back-off are
// tested without sleeping.
//
// Every blocking wait in base/ is built on one primitive, the Wakeup: a
// one-shot signal that several parties race to fire (a channel handing over
// an item, a stop token, a deadline of the time base). The first to fire it
// wins and records why; the others see it already fired and leave it alone.
// That race is what makes hand-offs lossless when stop fires at the same
// moment: an item is handed over only by the party that won.
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <stop_token>

#include "base/time.h"

namespace velkarin::base {

// a + b, clamped to the range of Duration instead of overflowing.
Duration AddSaturated(Duration a, Duration b);

class Wakeup {
 public:
  // Reasons at or above zero are the firer's own (a channel's case index,
  // "delivered" for a waiting sender). The negative ones are common.
  static constexpr int kPending = INT_MIN;
  static constexpr int kStopped = -1;
  static constexpr int kDeadline = -2;
  static constexpr int kChanged = -3;  // the waiter's schedule changed

  Wakeup() = default;
  // Waits for a firer still leaving TryFire, so the waiter may destroy the
  // wakeup as soon as it has seen it fired.
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Fires with `reason` unless already fired; true when this call won.
  bool TryFire(int reason) {
    return TryFire(reason, [] {});
  }
  // As above; `on_win` runs before the waiter can see the wakeup fired, so
  // whatever it writes (the handed-over item) is visible to the waiter.
  template <class F>
  bool TryFire(int reason, F&& on_win) {
    {
      std::lock_guard lock(mu_);
      if (reason_.load(std::memory_order_relaxed) != kPending) return false;
      on_win();
      reason_.store(reason, std::memory_order_release);
    }
    // Woken after the lock is let go: a waiter woken under it would wake
    // only to block on the lock, and wake a second time when it came free.
    WakeWaiter(&reason_);
    return true;
  }

  enum class PairOutcome { kFired, kFirstTaken, kSecondTaken };
  // Fires both wakeups together or neither (a receiver and a waiting
  // sender meeting on a rendezvous channel).
  template <class F>
  static PairOutcome TryFirePair(Wakeup& a, int reason_a, Wakeup& b, int reason_b, F&& on_win) {
    {
      std::scoped_lock lock(a.mu_, b.mu_);
      if (a.reason_.load(std::memory_order_relaxed) != kPending) return PairOutcome::kFirstTaken;
      if (b.reason_.load(std::memory_order_relaxed) != kPending) return PairOutcome::kSecondTaken;
      on_win();
      a.reason_.store(reason_a, std::memory_order_release);
      b.reason_.store(reason_b, std::memory_order_release);
    }
    WakeWaiter(&a.reason_);
    WakeWaiter(&b.reason_);
    return PairOutcome::kFired;
  }

  // Blocks until fired; returns the reason.
  int Wait();
  // Blocks until fired or the steady-clock instant; fires with kDeadline
  // when the instant came first. Returns the reason.
  int WaitUntil(std::chrono::steady_clock::time_point when);
  // The reason, or kPending.
  int Reason() const;

 private:
  // Wakes the thread blocked on `reason`. It takes the address only: the
  // wakeup may already be gone, and the kernel then finds no one to wake.
  static void WakeWaiter(std::atomic<int>* reason);

  // Firers decide under the lock; the waiter blocks on the reason itself.
  mutable std::mutex mu_;
  std::atomic<int> reason_{kPending};
};

// Fires a wakeup with kStopped when the stop token fires (at once when it
// already has). Keep it alive for the duration of the wait.
class StopWake {
 public:
  StopWake(std::stop_token stop, Wakeup& wakeup) : callback_(std::move(stop), Fire{&wakeup}) {}

 private:
  struct Fire {
    Wakeup* wakeup;
    void operator()() const { wakeup->TryFire(Wakeup::kStopped); }
  };
  std::stop_callback<Fire> callback_;
};

class TimeBase {
 public:
  virtual ~TimeBase() = default;
  // Monotonic time since an arbitrary origin fixed for the time base.
  virtual Duration Monotonic() const = 0;
  // The wall clock.
  virtual WallTime WallNow() const = 0;
  // Blocks until `wakeup` fires, firing it with Wakeup::kDeadline once
  // monotonic time reaches the deadline (at once when it already has).
  // Returns the reason the wakeup fired.
  virtual int WaitUntil(Wakeup& wakeup, Duration monotonic_deadline) = 0;

  // Sleeps for d; returns false when the stop token fired first.
  virtual bool SleepFor(Duration d, std::stop_token stop);
  // Sleeps until the monotonic deadline; false when stopped first.
  virtual bool SleepUntil(Duration monotonic_deadline, std::stop_token stop);
};

// The process's real time base (steady clock, real-time clock).
TimeBase& RealTimeBase();

}  // namespace velkarin::base
