#include "base/timer_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/virtual_time_base.h"

namespace velkarin::base {
namespace {

class TimerServiceTest : public ::testing::Test {
 protected:
  // A callback that reports `name` on `fired`.
  std::function<void()> Report(std::string name) {
    return [this, name] { ASSERT_TRUE(fired.TrySend(name)); };
  }
  // Moves time, then waits until the service has run what fell due (it
  // waits again only once the due callbacks are done).
  void Step(Duration d, std::size_t sleepers = 1) {
    time.Advance(d);
    ASSERT_TRUE(time.WaitForSleepers(sleepers));
  }
  std::string Next() { return fired.Receive({}).value_or("(nothing)"); }

  VirtualTimeBase time;
  Channel<std::string> fired{16};
  TimerService timers{time};
};

TEST_F(TimerServiceTest, RunsOnceTheDelayHasPassedOffTheCallersThread) {
  const std::thread::id caller = std::this_thread::get_id();
  Channel<std::pair<TimerHandle, Duration>> ran(1);
  std::thread::id ran_on;
  const TimerHandle h = timers.Schedule(5 * kSecond, [&](TimerHandle self) {
    ran_on = std::this_thread::get_id();
    ASSERT_TRUE(ran.TrySend({self, time.Monotonic()}));
  });
  timers.Schedule(10 * kSecond, Report("later"));
  ASSERT_TRUE(time.WaitForSleepers(1));
  Step(5 * kSecond - kNanosecond);
  EXPECT_EQ(ran.TryReceive(), std::nullopt);
  Step(kNanosecond);
  const auto got = ran.Receive({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, h);
  EXPECT_EQ(got->second, 5 * kSecond);
  EXPECT_NE(ran_on, caller);
}

TEST_F(TimerServiceTest, DueTimersRunInDeadlineOrder) {
  timers.Schedule(3 * kSecond, Report("c"));
  timers.Schedule(kSecond, Report("a"));
  timers.Schedule(2 * kSecond, Report("b"));
  timers.Schedule(Duration::zero(), Report("now"));
  EXPECT_EQ(Next(), "now");
  time.Advance(3 * kSecond);
  EXPECT_EQ(Next(), "a");
  EXPECT_EQ(Next(), "b");
  EXPECT_EQ(Next(), "c");
}

TEST_F(TimerServiceTest, CancelledOrResetExpiryDoesNothing) {
  const TimerHandle cancelled = timers.Schedule(kSecond, Report("cancelled"));
  const TimerHandle moved = timers.Schedule(kSecond, Report("moved"));
  timers.Schedule(2 * kSecond, Report("marker"));
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_TRUE(timers.Reset(moved, 3 * kSecond));
  ASSERT_TRUE(time.WaitForSleepers(1));

  Step(2 * kSecond);
  EXPECT_EQ(Next(), "marker");
  EXPECT_EQ(fired.TryReceive(), std::nullopt);
  time.Advance(kSecond);
  EXPECT_EQ(Next(), "moved");

  // Neither call revives a timer that was cancelled or has run.
  struct Case {
    TimerHandle handle;
    const char* what;
  } gone[] = {{cancelled, "cancelled"}, {moved, "has run"}, {TimerHandle{}, "empty"}};
  for (const Case& c : gone) {
    EXPECT_FALSE(timers.Cancel(c.handle)) << c.what;
    EXPECT_FALSE(timers.Reset(c.handle, kSecond)) << c.what;
  }
}

TEST_F(TimerServiceTest, CancelDoesNotWaitForARunningCallback) {
  Channel<bool> started(1), release(1);
  const TimerHandle h = timers.Schedule(kSecond, [&] {
    ASSERT_TRUE(started.TrySend(true));
    ASSERT_TRUE(release.Receive({}).has_value());
    ASSERT_TRUE(fired.TrySend("finished"));
  });
  time.Advance(kSecond);
  ASSERT_TRUE(started.Receive({}).has_value());
  // The callback is blocked; these return at once and change nothing.
  EXPECT_FALSE(timers.Cancel(h));
  EXPECT_FALSE(timers.Reset(h, kSecond));
  const TimerHandle other = timers.Schedule(Duration::zero(), Report("other"));
  EXPECT_TRUE(other);
  ASSERT_TRUE(release.TrySend(true));
  EXPECT_EQ(Next(), "finished");
  EXPECT_EQ(Next(), "other");
}

// The owner of a timer whose callback has already started (and waits for
// the owner's lock) replaces it with a new timer; the old expiry sees its
// handle is no longer the owner's and does nothing.
TEST_F(TimerServiceTest, StartedButSupersededExpiryCanTellByItsHandle) {
  std::mutex owner_mu;
  TimerHandle current;
  Channel<bool> started(1);
  TimerService::Callback expire = [&](TimerHandle self) {
    ASSERT_TRUE(started.TrySend(true));
    std::lock_guard lock(owner_mu);
    ASSERT_TRUE(fired.TrySend(self == current ? "expired" : "superseded"));
  };
  {
    std::unique_lock lock(owner_mu);
    current = timers.Schedule(kSecond, expire);
    time.Advance(kSecond);
    ASSERT_TRUE(started.Receive({}).has_value());
    EXPECT_FALSE(timers.Reset(current, 5 * kSecond));
    current = timers.Schedule(5 * kSecond, expire);
  }
  EXPECT_EQ(Next(), "superseded");
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(5 * kSecond);
  ASSERT_TRUE(started.Receive({}).has_value());
  EXPECT_EQ(Next(), "expired");
}

TEST_F(TimerServiceTest, CallbacksMayScheduleTimers) {
  // The hand-off comes last: once the test has read "1" it returns, and the
  // callback must no longer touch the test's locals.
  int remaining = 3;
  std::function<void()> again = [&] {
    const int now = remaining--;
    if (remaining > 0) timers.Schedule(kSecond, again);
    ASSERT_TRUE(fired.TrySend(std::to_string(now)));
  };
  timers.Schedule(kSecond, again);
  for (const char* want : {"3", "2", "1"}) {
    ASSERT_TRUE(time.WaitForSleepers(1));
    time.Advance(kSecond);
    EXPECT_EQ(Next(), want);
  }
}

TEST(TimerServiceLifetime, DestructionDropsPendingTimers) {
  VirtualTimeBase time;
  auto token = std::make_shared<int>(0);
  {
    TimerService timers(time);
    timers.Schedule(kSecond, [token] { ++*token; });
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(*token, 0);
}

TEST(TimerServiceLifetime, SharedServiceRunsOnRealTime) {
  Channel<int> ran(1);
  SharedTimerService().Schedule(Duration::zero(), [&] { ASSERT_TRUE(ran.TrySend(1)); });
  EXPECT_EQ(ran.Receive({}), 1);
}

}  // namespace
}  // namespace velkarin::base
