#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "discipline/algos/algo_pid.h"

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::discipline::pid_test {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kStart = 1'700'000'000 * kSecond;

base::WallTime At(std::int64_t seconds) { return base::WallTime::FromUnixNanos(kStart + seconds * kSecond); }

class PIDTest : public testing::Test {
 protected:
  std::unique_ptr<AlgoPID> Make(double initial = 0, std::int64_t max_adjust = 0, bool tuner = false) {
    PIDOptions options;
    options.uri = "system";
    options.maxAdjust = max_adjust;
    options.initialFrequency = initial;
    options.usePIDTuner = tuner;
    options.enableLogging = true;
    return std::make_unique<AlgoPID>(options, store_);
  }
  CoefficientStore store_{CoefficientSettings{}};
};

// Offsets 1000 k ns at k s: P = 0.1 offset, I = 0.001 x the running sum,
// D = 0 until seven points exist, then 10 (the gradient) x log10(4000).
TEST_F(PIDTest, FirstSixComputationsHaveNoDerivative) {
  const struct {
    std::int64_t frequency, p, i, d;
  } expected[] = {{101, 100, 1, 0},   {203, 200, 3, 0},   {306, 300, 6, 0},  {410, 400, 10, 0},
                  {515, 500, 15, 0},  {621, 600, 21, 0},  {764, 700, 28, 36}};
  auto pid = Make();
  for (int k = 1; k <= 7; ++k) {
    const AlgoAnswer a = pid->CalculateFrequency(1000.0 * k, At(k));
    const auto& e = expected[k - 1];
    EXPECT_EQ(a.state, kAlgoLocked);
    EXPECT_EQ(a.entry.Frequency, e.frequency) << "computation " << k;
    EXPECT_EQ(a.entry.PComponent, e.p) << k;
    EXPECT_EQ(a.entry.IComponent, e.i) << k;
    EXPECT_EQ(a.entry.DComponent, e.d) << k;
  }
}

TEST_F(PIDTest, ZeroMeanOffsetGivesNoDerivative) {
  auto pid = Make();
  AlgoAnswer a;
  for (int k = -3; k <= 3; ++k) a = pid->CalculateFrequency(1000.0 * k, At(k + 3));
  EXPECT_EQ(a.entry.DComponent, 0);
}

TEST_F(PIDTest, StartsFromTheClocksFrequency) {
  auto pid = Make(-4321);
  EXPECT_EQ(pid->GetIntegral(), -4321);
  EXPECT_EQ(pid->GetLastAdjustment(), -4321);
  EXPECT_EQ(pid->CalculateFrequency(0, At(0)).entry.Frequency, -4321);
}

TEST_F(PIDTest, SaturatesWithAFrozenIntegral) {
  const struct {
    double offset;
    std::int64_t limit;
  } cases[] = {{2e9, 100'000'000}, {-2e9, -100'000'000}, {1e300, 100'000'000}, {-INFINITY, -100'000'000}};
  for (const auto& c : cases) {
    auto pid = Make();
    pid->CalculateFrequency(1000, At(0));
    const double integral = pid->GetIntegral();
    const AlgoAnswer a = pid->CalculateFrequency(c.offset, At(1));
    EXPECT_EQ(a.entry.Frequency, c.limit) << c.offset;
    EXPECT_EQ(pid->GetIntegral(), integral) << c.offset;
    pid->CalculateFrequency(1000, At(2));
    EXPECT_EQ(pid->GetIntegral(), integral + 1) << "integrates again once inside the limit";
  }
}

TEST_F(PIDTest, LimitIsTheSmallerOfReasonableAndMaximum) {
  const struct {
    std::int64_t max_adjust, reasonable;
    std::int64_t limit;
  } cases[] = {{0, 100'000'000, 100'000'000}, {500, 100'000'000, 500}, {500, 0, 500}, {0, 0, 10000}};
  for (const auto& c : cases) {
    auto pid = Make(0, c.max_adjust);
    pid->SetReasonableFrequency(c.reasonable);
    EXPECT_EQ(pid->enforceAdjustmentLimit(1'000'000'000), std::make_pair(c.limit, true));
    EXPECT_EQ(pid->enforceAdjustmentLimit(-1'000'000'000), std::make_pair(-c.limit, true));
    EXPECT_EQ(pid->enforceAdjustmentLimit(c.limit), std::make_pair(c.limit, false));
  }
}

TEST_F(PIDTest, NotANumberOffsetCountsAsZero) {
  auto pid = Make(50);
  const AlgoAnswer a = pid->CalculateFrequency(std::nan(""), At(0));
  EXPECT_EQ(a.entry.Frequency, 50);
  EXPECT_EQ(pid->GetIntegral(), 50);
}

TEST_F(PIDTest, ResetLeavesTheIntegral) {
  auto pid = Make();
  pid->CalculateFrequency(20'000, At(0));
  const double integral = pid->GetIntegral();
  pid->ResetServo();
  pid->UpdateClockFreq(123456);
  EXPECT_EQ(pid->GetIntegral(), integral);
  EXPECT_EQ(pid->CalculateFrequency(0, At(1)).entry.Frequency, 20);
}

TEST_F(PIDTest, GainsFollowTheInterval) {
  auto pid = Make();
  pid->UpdatePPS(-3);
  EXPECT_NEAR(pid->Coefficients().KP, 0.1866, 1e-4);
  EXPECT_NEAR(pid->Coefficients().KI, 0.000536, 1e-6);
  EXPECT_NEAR(pid->Coefficients().KD, 0.8123, 1e-4);
  pid->SetTSType(1);  // hardware gains: the same scaled set, same interval
  EXPECT_NEAR(pid->Coefficients().KP, 0.1866, 1e-4);
  pid->UpdatePPS(0);
  EXPECT_EQ(pid->Coefficients().KP, 0.1);
  // 10 us at interval -3: P = 1866 ppb.
  pid->UpdatePPS(-3);
  EXPECT_EQ(pid->CalculateFrequency(10'000, At(0)).entry.PComponent, 1866);
}

TEST_F(PIDTest, AnswerCarriesTheClockAndItsOutput) {
  auto pid = Make();
  const AlgoAnswer a = pid->CalculateFrequency(-5000, At(0));
  EXPECT_EQ(a.entry.URI, "system");
  EXPECT_EQ(a.entry.Frequency, -505);
  EXPECT_EQ(a.entry.WindowsFreqDelta, -505);
  EXPECT_TRUE(a.entry.LoggingEnabled);
  EXPECT_EQ(a.entry.SteeringType, "");
  EXPECT_EQ(a.entry.FilteredOffset, 0);
}

TEST_F(PIDTest, OptionalMedianSmoothsTheOffset) {
  auto pid = Make();
  pid->SetMovingMinimum(true, 3);
  pid->CalculateFrequency(0, At(0));
  pid->CalculateFrequency(0, At(1));
  EXPECT_EQ(pid->CalculateFrequency(1'000'000, At(2)).entry.PComponent, 0);  // median of 0, 0, 1 ms
  pid->SetMovingMinimum(false, 3);
  EXPECT_EQ(pid->CalculateFrequency(1'000'000, At(3)).entry.PComponent, 100'000);
}

TEST_F(PIDTest, TunerPredictsTheGainsOfEachComputation) {
  auto pid = Make(0, 0, true);
  testing::internal::CaptureStdout();
  for (int k = 0; k < 3; ++k) pid->CalculateFrequency(0, At(k));
  const std::string out = testing::internal::GetCapturedStdout();
  int lines = 0;
  for (std::size_t at = out.find("PID Coefficients: ["); at != std::string::npos;
       at = out.find("PID Coefficients: [", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3);
  EXPECT_GE(pid->Coefficients().KP, 0.01);
  EXPECT_LE(pid->Coefficients().KP, 2.0);
}

TEST(PIDFactory, HostClockPID) {
  auto pid = NewAlgoPIDWithTuner("system", 0, 75, 0, false, false);
  EXPECT_EQ(pid->GetLastAdjustment(), 75);
  EXPECT_EQ(pid->Coefficients().KP, 0.1);
  EXPECT_FALSE(pid->CalculateFrequency(0, At(0)).entry.LoggingEnabled);
}

}  // namespace
}  // namespace velkarin::discipline::pid_test
