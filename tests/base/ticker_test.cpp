#include "base/ticker.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(time.WaitForSleepers(1));
  ticker.Stop();
  time.Advance(5 * kSecond);
  ExpectNoTick(ticker);
  EXPECT_EQ(time.Sleepers(), 0u);

  ticker.Reset(2 * kSecond);
  Step(2 * kSecond);
  ExpectTickAt(ticker, 7 * kSecond);
}

}  // namespace
}  // namespace velkarin::base
