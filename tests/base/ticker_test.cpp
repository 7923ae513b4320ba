#include "base/ticker.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/select.h"
#include "base/virtual_time_base.h"

namespace velkarin::base {
namespace {

class TickerTest : public ::testing::Test {
 protected:
  // Moves time and waits until the ticker has handled it and waits again.
  void Step(Duration d) {
    time.Advance(d);
    ASSERT_TRUE(time.WaitForSleepers(1));
  }
  // The next tick, which must carry the wall time `elapsed` after start.
  void ExpectTickAt(Ticker& ticker, Duration elapsed) {
    const std::optional<WallTime> tick = ticker.C().Receive({});
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ(tick->UnixNanos() - VirtualTimeBase::kDefaultWallStart.UnixNanos(), elapsed.count());
  }
  void ExpectNoTick(Ticker& ticker) { EXPECT_EQ(ticker.C().TryReceive(), std::nullopt); }

  VirtualTimeBase time;
};

TEST_F(TickerTest, FirstTickComesOnePeriodAfterStart) {
  Ticker ticker(time, kSecond);
  ticker.C();
  ASSERT_TRUE(time.WaitForSleepers(1));
  Step(kSecond - kNanosecond);
  ExpectNoTick(ticker);
  Step(kNanosecond);
  ExpectTickAt(ticker, kSecond);
  Step(kSecond);
  ExpectTickAt(ticker, 2 * kSecond);
}

TEST_F(TickerTest, SlowConsumerGetsOneTickNotABurst) {
  Ticker ticker(time, kSecond);
  ticker.C();
  ASSERT_TRUE(time.WaitForSleepers(1));
  for (int i = 0; i < 5; ++i) Step(kSecond);
  ExpectTickAt(ticker, kSecond);
  ExpectNoTick(ticker);
  // The grid is kept: the next tick is at 6 s.
  Step(kSecond);
  ExpectTickAt(ticker, 6 * kSecond);

  // One long jump, then the first grid point after it.
  Step(10 * kSecond + kSecond / 2);
  ExpectTickAt(ticker, 16 * kSecond + kSecond / 2);
  ExpectNoTick(ticker);
  Step(kSecond / 2);
  ExpectTickAt(ticker, 17 * kSecond);
}

TEST_F(TickerTest, NewPeriodTakesEffectAtTheNextTick) {
  Ticker ticker(time, kSecond);
  ticker.C();
  Channel<int> other(1);
  ASSERT_TRUE(time.WaitForSleepers(1));
  Step(kSecond);
  auto first = Select({}, other, ticker.C());
  ASSERT_EQ(first.Index(), 1);

  ticker.Reset(3 * kSecond);
  ASSERT_TRUE(time.WaitForSleepers(1));
  Step(2 * kSecond);
  ExpectNoTick(ticker);
  Step(kSecond);
  ExpectTickAt(ticker, 4 * kSecond);
  Step(3 * kSecond);
  ExpectTickAt(ticker, 7 * kSecond);

  // Mid-period: the pending tick at 10 s gives way to one at 7.5 + 0.5 s.
  Step(kSecond / 2);
  ticker.Reset(kSecond / 2);
  ASSERT_TRUE(time.WaitForSleepers(1));
  Step(kSecond / 2);
  ExpectTickAt(ticker, 8 * kSecond);
}

TEST_F(TickerTest, StopEndsTicksAndResetRestarts) {
  Ticker ticker(time, kSecond);
  ticker.C();
  ASSERT_TRUE(time.WaitForSleepers(1));
  ticker.Stop();
  time.Advance(5 * kSecond);
  ExpectNoTick(ticker);
  EXPECT_EQ(time.Sleepers(), 0u);

  ticker.Reset(2 * kSecond);
  Step(2 * kSecond);
  ExpectTickAt(ticker, 7 * kSecond);
}

// Received through Next(), a ticker has no task of its own: the caller
// waits for the due tick itself, and nothing waits while no one asks.
class TickerNextTest : public TickerTest {
 protected:
  // Asks for the next tick on a task of its own; the future holds the
  // tick's time after start, or nothing when stopped.
  std::future<std::optional<Duration>> Ask(Ticker& ticker) {
    return std::async(std::launch::async, [this, &ticker]() -> std::optional<Duration> {
      const auto tick = ticker.Next(stop.get_token());
      if (!tick) return std::nullopt;
      return Duration(tick->UnixNanos() - VirtualTimeBase::kDefaultWallStart.UnixNanos());
    });
  }
  static bool Pending(std::future<std::optional<Duration>>& f) {
    return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
  }

  std::stop_source stop;
};

TEST_F(TickerNextTest, TheCallerWaitsForTheGridAndNothingWaitsBetweenCalls) {
  Ticker ticker(time, kSecond);
  EXPECT_EQ(time.Sleepers(), 0u);
  auto first = Ask(ticker);
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(kSecond - kNanosecond);
  EXPECT_TRUE(Pending(first));
  time.Advance(kNanosecond);
  EXPECT_EQ(first.get(), kSecond);
  EXPECT_EQ(time.Sleepers(), 0u);

  // A caller back 1.5 periods late gets one tick at once, then the grid.
  time.Advance(kSecond + kSecond / 2);
  EXPECT_EQ(Ask(ticker).get(), 2 * kSecond + kSecond / 2);
  auto next = Ask(ticker);
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(kSecond / 2 - kNanosecond);
  EXPECT_TRUE(Pending(next));
  time.Advance(kNanosecond);
  EXPECT_EQ(next.get(), 3 * kSecond);
}

TEST_F(TickerNextTest, ResetAndStopReachAWaitingCaller) {
  Ticker ticker(time, kSecond);
  auto tick = Ask(ticker);
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(kSecond / 2);
  ticker.Reset(2 * kSecond);  // due at 2.5 s now, not 1 s
  time.Advance(kSecond);
  ASSERT_TRUE(time.WaitForSleepers(1));
  EXPECT_TRUE(Pending(tick));
  time.Advance(kSecond);
  EXPECT_EQ(tick.get(), 2 * kSecond + kSecond / 2);

  // Stopped, the caller waits without a deadline until a Reset.
  auto after_stop = Ask(ticker);
  ASSERT_TRUE(time.WaitForSleepers(1));
  ticker.Stop();
  for (int i = 0; i < 200 && time.Sleepers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(time.Sleepers(), 0u);
  time.Advance(10 * kSecond);
  EXPECT_TRUE(Pending(after_stop));
  ticker.Reset(kSecond);
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(kSecond);
  EXPECT_EQ(after_stop.get(), 13 * kSecond + kSecond / 2);
}

TEST_F(TickerNextTest, AStopTokenEndsTheWait) {
  Ticker ticker(time, kSecond);
  auto tick = Ask(ticker);
  ASSERT_TRUE(time.WaitForSleepers(1));
  stop.request_stop();
  EXPECT_EQ(tick.get(), std::nullopt);
  EXPECT_EQ(ticker.Next(stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace velkarin::base
