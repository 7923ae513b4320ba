/*
 * Tests saturating duration sums, sleeping on the real clock, the Wakeup that hands a reason from
 * one thread to another, and a virtual clock that moves only when a test advances it. A sleep
 * returns true when its deadline is reached and false when a stop token ends it. The virtual sleep
 * tests keep a fixed order: start a sleeper thread, wait until it is registered, advance time or
 * request a stop, join, then read what the thread recorded.
 */
#include "base/time_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/virtual_time_base.h"

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::base::time_base_test {
namespace {

constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

TEST(AddSaturated, ClampsInsteadOfOverflowing) {
  struct Case {
    // The sum kMin + kMax fits and must come out exact, as -1; clamping applies only to sums
    // outside the range.
    Duration a, b, want;
  } cases[] = {
      {kSecond, kSecond, 2 * kSecond},
      {kMax, kNanosecond, kMax},
      {kMax - kSecond, 2 * kSecond, kMax},
      {kMin, -kNanosecond, kMin},
      {kMin, kMax, Duration(-1)},
      {-kSecond, kSecond, Duration::zero()},
  };
  for (const Case& c : cases) EXPECT_EQ(AddSaturated(c.a, c.b), c.want) << c.a.count() << " + " << c.b.count();
}

TEST(RealTimeBase, SleepEndsAtDeadlineOrAtOnceWhenPast) {
  TimeBase& time = RealTimeBase();
  const Duration before = time.Monotonic();
  EXPECT_TRUE(time.SleepFor(kMillisecond, {}));
  // Only a lower bound is checked, since the system may wake a thread late.
  EXPECT_GE(time.Monotonic() - before, kMillisecond);
  EXPECT_TRUE(time.SleepFor(-kHour, {}));
  EXPECT_TRUE(time.SleepUntil(kMin, {}));
}

TEST(RealTimeBase, StopEndsEvenAnEndlessSleep) {
  TimeBase& time = RealTimeBase();
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(time.SleepFor(kHour, already.get_token()));

  std::atomic<int> result{-1};
  // The current time plus kMax does not fit in a Duration. A wrapped sum would lie in the past and
  // end the sleep at once with true, so result would be 1.
  std::jthread sleeper([&](std::stop_token st) { result = time.SleepFor(kMax, st) ? 1 : 0; });
  // The stop may arrive before the sleep begins or during it; both must give false.
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
}

// A waiter frees its wakeup the moment it has seen it fire, while the
// firer may still be on its way out of TryFire; and the reason it sees
// always matches whether the firer's item arrived, also when a deadline
// races the firer. Run under the sanitizers, a firer that touched the
// wakeup after the waiter could see it fired shows as a use after free.
TEST(Wakeup, WaiterMayFreeItAtOnceAndSeesTheItemExactlyWhenTheFirerWon) {
  struct Case {
    const char* name;
    enum { kWait, kDeadline, kPoll } how;
  } cases[] = {{"waiting", Case::kWait}, {"deadline racing the firer", Case::kDeadline}, {"polling the reason", Case::kPoll}};
  constexpr int kRounds = 500;
  for (const Case& c : cases) {
    int fired = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto* wakeup = new Wakeup;
      int item = 0;
      // The item is written inside the call to TryFire, so a waiter that sees reason 7 must also
      // see this round's item.
      std::jthread firer([&] { wakeup->TryFire(7, [&] { item = round + 1; }); });
      int reason = Wakeup::kPending;
      switch (c.how) {
        case Case::kWait: reason = wakeup->Wait(); break;
        case Case::kDeadline:
          // The deadline sweeps from 0 to 49 microseconds, ten times over the 500 rounds, to let
          // either side win.
          reason = wakeup->WaitUntil(std::chrono::steady_clock::now() + std::chrono::microseconds(round % 50));
          break;
        case Case::kPoll:
          while ((reason = wakeup->Reason()) == Wakeup::kPending) {
          }
          break;
      }
      // Read before the join: joining would itself order the firer's write before this read and
      // hide a wakeup that reports 7 too early.
      const int seen = item;
      // Only a firer that won is sure to have come this far already.
      if (reason == 7) delete wakeup;
      // After a lost race the firer may not even have entered TryFire yet, so the wakeup has to
      // live until the thread has ended.
      firer.join();
      if (reason != 7) delete wakeup;
      if (reason == 7) {
        ++fired;
        ASSERT_EQ(seen, round + 1) << c.name << ", round " << round << ": fired without its item";
      } else {
        ASSERT_EQ(reason, Wakeup::kDeadline) << c.name << ", round " << round;
        ASSERT_EQ(c.how, Case::kDeadline) << c.name << ", round " << round;
      }
    }
    // With a deadline, either side may win any number of rounds, so only the other two ways have a
    // fixed count.
    if (c.how != Case::kDeadline) {
      EXPECT_EQ(fired, kRounds) << c.name;
    }
  }
}

TEST(RealTimeBase, WallNowReadsTheRealTimeClock) {
  // The two outer readings bracket the tested one; equality is allowed because successive clock
  // readings may be the same.
  const WallTime before = Now();
  const WallTime now = RealTimeBase().WallNow();
  const WallTime after = Now();
  EXPECT_LE(before.UnixNanos(), now.UnixNanos());
  EXPECT_LE(now.UnixNanos(), after.UnixNanos());
}

class VirtualTime : public ::testing::Test {
 protected:
  // Runs SleepFor(d) on its own thread; the result lands in `woke` with the
  // virtual time at which it woke.
  std::jthread Sleep(Duration d, std::atomic<int>& woke, std::atomic<Duration::rep>& at) {
    // The duration is copied because the parameter is gone once Sleep returns. The two atomics are
    // captured by reference, so callers declare them before the thread, whose destructor joins
    // first.
    return std::jthread([this, d, &woke, &at](std::stop_token st) {
      const bool ok = time.SleepFor(d, st);
      // Stored before woke, so whoever sees woke change can rely on this time.
      at = time.Monotonic().count();
      woke = ok ? 1 : 0;
    });
  }
  VirtualTimeBase time;
};

TEST_F(VirtualTime, SleepWakesExactlyWhenTimeReachesItsDeadline) {
  std::atomic<int> woke{-1};
  std::atomic<Duration::rep> at{0};
  std::jthread t = Sleep(5 * kSecond, woke, at);
  // SleepFor counts from the moment it is called. If time moved before the thread was asleep, its
  // deadline would be almost 10 s instead of 5 s and the second Advance would not wake it.
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(5 * kSecond - kNanosecond);
  EXPECT_EQ(time.Sleepers(), 1u);
  EXPECT_EQ(woke, -1);
  time.Advance(kNanosecond);
  t.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(at, (5 * kSecond).count());
}

TEST_F(VirtualTime, AdvanceWakesOnlyTheDueSleepers) {
  std::atomic<int> woke1{-1}, woke2{-1}, woke3{-1};
  std::atomic<Duration::rep> at1{0}, at2{0}, at3{0};
  std::jthread t1 = Sleep(1 * kSecond, woke1, at1);
  std::jthread t3 = Sleep(3 * kSecond, woke3, at3);
  std::jthread t2 = Sleep(2 * kSecond, woke2, at2);
  ASSERT_TRUE(time.WaitForSleepers(3));
  time.AdvanceTo(2 * kSecond);
  // The sleeper due at exactly 2 s counts as due, so only the 3 s one is left, and the count is
  // already down before the woken threads are joined.
  EXPECT_EQ(time.Sleepers(), 1u);
  t1.join();
  t2.join();
  EXPECT_EQ(woke1, 1);
  EXPECT_EQ(woke2, 1);
  EXPECT_EQ(woke3, -1);
  t3.request_stop();
  t3.join();
  EXPECT_EQ(woke3, 0);
  // A stop does not move the clock, so the sleeper still reads 2 s.
  EXPECT_EQ(at3, (2 * kSecond).count());
}

TEST_F(VirtualTime, TimeOnlyMovesForward) {
  time.Advance(kSecond);
  time.Advance(-kHour);
  time.AdvanceTo(Duration::zero());
  EXPECT_EQ(time.Monotonic(), kSecond);
  // One second plus kMax would overflow; the clock stops at kMax.
  time.Advance(kMax);
  EXPECT_EQ(time.Monotonic(), kMax);
}

TEST_F(VirtualTime, PastDeadlinesAndStoppedTokensEndAtOnce) {
  time.Advance(kSecond);
  EXPECT_TRUE(time.SleepUntil(kSecond, {}));
  EXPECT_TRUE(time.SleepFor(Duration::zero(), {}));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(time.SleepFor(kHour, stopped.get_token()));
  EXPECT_EQ(time.Sleepers(), 0u);
}

TEST_F(VirtualTime, WallClockFollowsVirtualTime) {
  // The wall clock starts at 1000 s and the monotonic one at zero, so advancing by 90 s must show
  // 1090 s and 90 s.
  const WallTime start = WallTime::FromUnixNanos(1'000 * kSecond.count());
  VirtualTimeBase custom(start);
  EXPECT_EQ(custom.WallNow(), start);
  custom.Advance(90 * kSecond);
  const WallTime now = custom.WallNow();
  EXPECT_EQ(now.UnixNanos(), (1'090 * kSecond).count());
  EXPECT_EQ(now.Monotonic(), (90 * kSecond).count());
  EXPECT_EQ(time.WallNow(), VirtualTimeBase::kDefaultWallStart);
}

TEST_F(VirtualTime, WaitForSleepersGivesUpAfterItsLimit) {
  // Nobody advances virtual time here, so the limit has to run on real time or the call would not
  // return.
  EXPECT_FALSE(time.WaitForSleepers(1, std::chrono::milliseconds(20)));
  EXPECT_TRUE(time.WaitForSleepers(0, std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace velkarin::base::time_base_test
