#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "discipline/algos/tuner/online_pid_tuner.h"

namespace velkarin::discipline::tuner {
namespace {

TEST(TunerKalmanFilter, FirstUpdateFollowsTheGain) {
  KalmanFilter k;
  const double p = 1.0 + 0.00001;
  EXPECT_DOUBLE_EQ(k.Update(10.0), 10.0 * p / (p + 0.001));
}

TEST(TunerKalmanFilter, SettlesOnAConstant) {
  KalmanFilter k;
  double x = 0;
  for (int i = 0; i < 500; ++i) x = k.Update(-42.0);
  EXPECT_NEAR(x, -42.0, 1e-6);
}

TEST(OnlinePIDTuner, QuietStartPredictsTheGivenGains) {
  OnlinePIDTuner tuner(20, 0.001, 0.0, 0.1, 0.001, 1.0, 5);
  tuner.Update(0);  // history of zeros: no learning, no weight counts
  testing::internal::CaptureStdout();
  const Gains g = tuner.Predict();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PID Coefficients: [0.1 0.001 1]\n");
  EXPECT_DOUBLE_EQ(g.kp, 0.1);
  EXPECT_DOUBLE_EQ(g.ki, 0.001);
  EXPECT_DOUBLE_EQ(g.kd, 1.0);
}

TEST(OnlinePIDTuner, PredictionsStayInTheirRanges) {
  const struct {
    std::int8_t interval;
    double offset;
  } cases[] = {{0, 1e3}, {0, -1e9}, {-3, 5e4}, {-7, 1e12}, {4, -7}, {0, 1e300}, {0, -INFINITY}};
  for (const auto& c : cases) {
    OnlinePIDTuner tuner(20, 0.001, 0.01, 0.1, 0.001, 1.0, 11);
    tuner.SetInterval(c.interval);
    const double u = std::ldexp(1.0, c.interval);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i) {
      tuner.Update(i % 3 ? c.offset : -c.offset / 2);
      const Gains g = tuner.Predict();
      ASSERT_GE(g.kp, 0.01 * u) << c.offset;
      ASSERT_LE(g.kp, 2 * u) << c.offset;
      ASSERT_GE(g.ki, 1e-9 * u) << c.offset;
      ASSERT_LE(g.ki, 0.01 * u) << c.offset;
      ASSERT_GE(g.kd, 0.01 * u) << c.offset;
      ASSERT_LE(g.kd, 50 * u) << c.offset;
    }
    testing::internal::GetCapturedStdout();
  }
}

TEST(OnlinePIDTuner, SameSeedSamePredictions) {
  auto run = [] {
    OnlinePIDTuner tuner(20, 0.001, 0.01, 0.1, 0.001, 1.0, 99);
    testing::internal::CaptureStdout();
    for (double offset : {100.0, 50.0, -20.0}) tuner.Update(offset);
    tuner.Predict();
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace velkarin::discipline::tuner
