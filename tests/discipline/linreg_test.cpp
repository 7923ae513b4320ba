/*
 * Feeds the linear-regression servo made-up offsets at chosen wall times and checks the state and
 * frequency it answers. Each test builds its own LinReg and plays the part of the clock: it passes
 * points to CalculateFrequency in turn and, where needed, reports the correction in force through
 * UpdateClockFreq. No real time passes, as the stamps are computed from one fixed start. The
 * checks cover locking, signs, reset, interval length and the limits on the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "discipline/algos/linreg.h"

namespace velkarin::discipline {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1'700'000'000 * kSecond;

base::WallTime At(std::int64_t seconds) { return base::WallTime::FromUnixNanos(kStart + seconds * kSecond); }

TEST(LinReg, UnlockedUntilFourPoints) {
  // The second argument is the frequency in force, which the servo repeats until it has enough
  // points to fit.
  LinReg linreg(0, 500);
  for (int k = 0; k < 3; ++k) {
    const AlgoAnswer a = linreg.CalculateFrequency(1000.0 * k, At(k));
    EXPECT_EQ(a.state, kAlgoUnlocked) << k;
    EXPECT_EQ(a.entry.Frequency, 500) << "keeps the frequency in force";
  }
  EXPECT_EQ(linreg.CalculateFrequency(3000, At(3)).state, kAlgoLocked);
}

// An open loop: the clock falls behind by `drift` ns every second while
// its correction stays 0. Four points fit the frequency -(-drift) and the
// remaining offset 4 x drift is corrected over one interval.
TEST(LinReg, SteersTowardTheReference) {
  for (double drift : {1000.0, -1000.0}) {
    LinReg linreg(0, 0);
    AlgoAnswer a;
    for (int k = 1; k <= 4; ++k) {
      a = linreg.CalculateFrequency(drift * k, At(k));
      // Reporting 0 means the answer was not applied, so the offsets go on growing by the full
      // drift.
      linreg.UpdateClockFreq(0);
    }
    EXPECT_EQ(a.state, kAlgoLocked);
    // For a drift of 1000 this is 1000 + 4 x 1000 = 5000; for -1000 it is -5000.
    EXPECT_NEAR(static_cast<double>(a.entry.Frequency), drift + 4 * drift, 2) << drift;
    EXPECT_EQ(linreg.Servo().size, 2);
  }
}

TEST(LinReg, FrequencyInForceIsKeptWithItsSign) {
  LinReg linreg(0, 0);
  // The servo stores the frequency negated, 777 for -777, and turns it back in its answer.
  linreg.UpdateClockFreq(-777);
  EXPECT_EQ(linreg.Servo().clock_freq, 777);
  EXPECT_EQ(linreg.CalculateFrequency(0, At(0)).entry.Frequency, -777);
}

TEST(LinReg, NoFitWithoutElapsedTime) {
  LinReg linreg(0, 321);
  // All ten points share one stamp, so no slope exists and the servo stays unlocked even past the
  // fourth point.
  for (int k = 0; k < 10; ++k) {
    const AlgoAnswer a = linreg.CalculateFrequency(1000.0 * k, At(5));
    EXPECT_EQ(a.state, kAlgoUnlocked) << k;
    EXPECT_EQ(a.entry.Frequency, 321) << k;
  }
}

TEST(LinReg, ResetForgetsTheFits) {
  LinReg linreg(0, 0);
  for (int k = 0; k < 8; ++k) linreg.CalculateFrequency(100.0 * k, At(k));
  linreg.ResetServo();
  EXPECT_EQ(linreg.Servo().num_points, 0);
  EXPECT_EQ(linreg.Servo().frequency_ratio, 1.0);
  // The eight earlier points no longer count: three new ones leave it unlocked and the fourth
  // locks it.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(linreg.CalculateFrequency(0, At(20 + k)).state, kAlgoUnlocked) << k;
  EXPECT_EQ(linreg.CalculateFrequency(0, At(23)).state, kAlgoLocked);
}

// A maximum of 0 means the PID's limit, 10^8 ppb.
TEST(LinReg, OutputStaysWithinTheLimit) {
  for (double drift : {5e8, -5e8}) {
    LinReg linreg(0, 0);
    AlgoAnswer a;
    // The drift alone is five times the limit, so the answer must be cut to exactly the limit, on
    // either side.
    for (int k = 0; k < 6; ++k) a = linreg.CalculateFrequency(drift * k, At(k));
    EXPECT_EQ(a.entry.Frequency, drift > 0 ? 100'000'000 : -100'000'000);
  }
}

TEST(LinReg, LongerIntervalCorrectsMoreSlowly) {
  auto answer = [](std::int8_t interval) {
    LinReg linreg(0, 0);
    // The interval is an exponent of two: 0 stands for 1 s and 2 for 4 s.
    linreg.UpdatePPS(interval);
    AlgoAnswer a;
    // The same points, spaced 2^interval s apart: 0 ppb drift, 1 us away.
    for (int k = 0; k < 4; ++k) {
      a = linreg.CalculateFrequency(1000, base::WallTime::FromUnixNanos(kStart + k * (kSecond << interval)));
    }
    return a.entry.Frequency;
  };
  EXPECT_NEAR(static_cast<double>(answer(0)), 1000, 1);
  // The same 1000 ns is spread over 4 s, which gives 250 ppb.
  EXPECT_NEAR(static_cast<double>(answer(2)), 250, 1);
}

TEST(LinReg, RateLimitKeepsTheServosSign) {
  LinReg linreg(100, -50);
  AlgoAnswer a;
  for (int k = 1; k <= 4; ++k) a = linreg.CalculateFrequency(1000.0 * k, At(k));
  EXPECT_EQ(a.entry.Frequency, 50);  // 100 asked, at most 100 above -50
  // The stored value is the answer 50 with its sign turned.
  EXPECT_EQ(linreg.Servo().clock_freq, -50);
}

TEST(LinReg, ExtremeTimeStampsStayFinite) {
  LinReg linreg(0, 0);
  // The jumps between the extremes are wider than a signed 64-bit difference can hold, and some go
  // backwards.
  const std::int64_t stamps[] = {INT64_MIN, INT64_MAX, 0, INT64_MAX, INT64_MIN, 1, -1, INT64_MAX};
  for (std::int64_t t : stamps) {
    const AlgoAnswer a = linreg.CalculateFrequency(1e18, base::WallTime::FromUnixNanos(t));
    EXPECT_LE(std::abs(a.entry.Frequency), 100'000'000);
    // Each answer is fed back as the frequency in force, so a bad value would carry into the next
    // round.
    linreg.UpdateClockFreq(static_cast<double>(a.entry.Frequency));
  }
}

}  // namespace
}  // namespace velkarin::discipline
