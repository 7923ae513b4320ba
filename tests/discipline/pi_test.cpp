#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "discipline/algos/pi.h"

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::discipline::pi_test {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000'000'000;

base::WallTime At(double seconds) {
  return base::WallTime::FromUnixNanos(kStart + static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

TEST(Pi, GainsByIntervalAndKind) {
  const struct {
    bool hardware;
    std::int8_t interval;
    double kp, ki;
  } cases[] = {
      {false, 0, 0.1, 0.001},
      {true, 0, 0.7, 0.3},
      {true, -3, 1.30625, 0.16077},
      {false, -3, 0.18661, 0.000536},
      {true, 2, 0.25, 0.45471},  // kp capped at 1.0 / 4 s
      {true, 4, 0.0625, 0.125},  // both capped
  };
  for (const auto& c : cases) {
    Pi pi(0, 0, c.hardware);
    pi.UpdatePPS(c.interval);
    EXPECT_NEAR(pi.Servo().kp, c.kp, 1e-5) << c.hardware << " " << int{c.interval};
    EXPECT_NEAR(pi.Servo().ki, c.ki, 1e-5) << c.hardware << " " << int{c.interval};
  }
}

TEST(Pi, TimestampTypeSwitchesTheGainScales) {
  Pi pi(0, 0, false);
  pi.UpdatePPS(-3);
  pi.SetTSType(1);
  EXPECT_NEAR(pi.Servo().kp, 1.30625, 1e-5);
  pi.SetTSType(0);
  EXPECT_NEAR(pi.Servo().kp, 0.18661, 1e-5);
}

// Software gains at interval 0: the second sample must lie 16 s / 1.001 =
// 15.984 s after the first before the drift is estimated.
TEST(Pi, WaitsBeforeEstimatingTheDrift) {
  const struct {
    double second_at;
    int state;
    std::int64_t answer;
  } cases[] = {
      {1, kAlgoUnlocked, 1234},
      {15.983, kAlgoUnlocked, 1234},
      {15.985, kAlgoLocked, 1234 + 1248},  // (10^9 - 1234) x 19950 / 15.985e9
      {20, kAlgoLocked, 1234 + 997},       // (10^9 - 1234) x 19950 / 20e9
  };
  for (const auto& c : cases) {
    Pi pi(0, 1234, false);
    const AlgoAnswer first = pi.CalculateFrequency(50, At(0));
    EXPECT_EQ(first.state, kAlgoUnlocked);
    EXPECT_EQ(first.entry.Frequency, 1234);
    const AlgoAnswer second = pi.CalculateFrequency(20'000, At(c.second_at));
    EXPECT_EQ(second.state, c.state) << c.second_at;
    EXPECT_EQ(second.entry.Frequency, c.answer) << c.second_at;
  }
}

TEST(Pi, LateSecondSampleReplacesTheEarlyOne) {
  Pi pi(0, 0, false);
  pi.CalculateFrequency(0, At(0));
  EXPECT_EQ(pi.CalculateFrequency(900'000, At(1)).state, kAlgoUnlocked);  // too early; forgotten
  const AlgoAnswer a = pi.CalculateFrequency(20'000, At(20));
  EXPECT_EQ(a.state, kAlgoLocked);
  EXPECT_EQ(a.entry.Frequency, 1000);  // from the sample at 0 s only
}

TEST(Pi, TimeGoingBackRestarts) {
  Pi pi(0, 77, false);
  pi.CalculateFrequency(0, At(10));
  EXPECT_EQ(pi.CalculateFrequency(0, At(10)).state, kAlgoUnlocked);
  EXPECT_EQ(pi.Servo().count, 0);
  pi.CalculateFrequency(0, At(30));
  EXPECT_EQ(pi.Servo().count, 1);
}

TEST(Pi, LargeOffsetAtTheEstimateAsksForAJump) {
  Pi pi(0, 0, false);
  pi.CalculateFrequency(0, At(0));
  const AlgoAnswer a = pi.CalculateFrequency(600'000'000, At(20));
  EXPECT_EQ(a.state, kAlgoJump);
  EXPECT_EQ(pi.Servo().servo.first_update, 0);
  // 600 ms over 20 s is 3 x 10^7 ppb, inside the limit.
  EXPECT_EQ(a.entry.Frequency, 30'000'000);
}

class LockedPi : public testing::Test {
 protected:
  void SetUp() override {
    pi_.CalculateFrequency(0, At(0));
    ASSERT_EQ(pi_.CalculateFrequency(20'000, At(20)).state, kAlgoLocked);  // drift 1000 ppb
  }
  Pi pi_{0, 0, false};
};

TEST_F(LockedPi, OffsetBeyondFiveMillisecondsStartsOver) {
  const struct {
    double offset;
    int state;
    int count;
  } cases[] = {{6e6, kAlgoUnlocked, 0}, {-6e6, kAlgoUnlocked, 0}, {4e6, kAlgoLocked, 2}, {-4e6, kAlgoLocked, 2}};
  for (const auto& c : cases) {
    Pi pi = pi_;
    const AlgoAnswer a = pi.CalculateFrequency(c.offset, At(21));
    EXPECT_EQ(a.state, c.state) << c.offset;
    EXPECT_EQ(pi.Servo().count, c.count) << c.offset;
    if (c.state == kAlgoUnlocked) {
      EXPECT_EQ(a.entry.Frequency, 1000) << "keeps the last answer";
    }
  }
}

TEST_F(LockedPi, SteersWithProportionalAndIntegralTerms) {
  const AlgoAnswer a = pi_.CalculateFrequency(10'000, At(21));
  EXPECT_EQ(a.entry.Frequency, 1000 + 1000 + 10);  // drift + 0.1 x 10 us + 0.001 x 10 us
  EXPECT_DOUBLE_EQ(pi_.Servo().drift, 1010);
  EXPECT_EQ(a.entry.URI, "");
  EXPECT_EQ(a.entry.WindowsFreqDelta, 0);
}

// A maximum of 0 means the PID's limit, 10^8 ppb: the servo steers, and
// its drift and output stay inside that limit.
TEST(Pi, OutputAndDriftStayWithinTheLimit) {
  for (double sign : {1.0, -1.0}) {
    Pi pi(0, 0, false);
    pi.CalculateFrequency(0, At(0));
    const AlgoAnswer jump = pi.CalculateFrequency(sign * 4e9, At(20));  // asks for 2 x 10^8 ppb
    EXPECT_EQ(jump.state, kAlgoJump);
    EXPECT_EQ(jump.entry.Frequency, sign * 1e8);
    EXPECT_EQ(pi.Servo().drift, sign * 1e8);
    const AlgoAnswer held = pi.CalculateFrequency(sign * 1e6, At(21));
    EXPECT_EQ(held.state, kAlgoLocked);
    EXPECT_EQ(held.entry.Frequency, sign * 1e8);
    EXPECT_EQ(pi.Servo().drift, sign * 1e8) << "frozen while clamped";
  }
}

TEST(Pi, RateLimitMovesTheOutputAtMostMaxAdjust) {
  Pi pi(100, 0, false);  // also the clamp: +-100 ppb
  pi.CalculateFrequency(0, At(0));
  EXPECT_EQ(pi.CalculateFrequency(20'000, At(20)).entry.Frequency, 100);
  EXPECT_EQ(pi.CalculateFrequency(-10'000, At(21)).entry.Frequency, 0);  // -100 asked, 100 from 100
  EXPECT_EQ(pi.CalculateFrequency(-10'000, At(22)).entry.Frequency, -100);
}

TEST(Pi, ResetStartsTheEstimateAgain) {
  Pi pi(0, 0, false);
  pi.CalculateFrequency(0, At(0));
  pi.CalculateFrequency(20'000, At(20));
  pi.ResetServo();
  EXPECT_EQ(pi.Servo().count, 0);
  EXPECT_EQ(pi.CalculateFrequency(0, At(21)).state, kAlgoUnlocked);
}

}  // namespace
}  // namespace velkarin::discipline::pi_test
