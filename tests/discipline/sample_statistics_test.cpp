#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "discipline/statistics/best_fit_filtered.h"
#include "discipline/statistics/interval_to_pps.h"
#include "discipline/statistics/rms.h"
#include "discipline/statistics/std_dev.h"

namespace velkarin::discipline {
namespace {

// ---- StdDev ----

TEST(StdDev, EmptyRingLooksMaximallyUncertain) {
  StdDev s(100);
  EXPECT_EQ(s.GetStdDev(), 1e9);
  EXPECT_EQ(s.GetMean(), 1e9);
  EXPECT_EQ(s.GetVariance(), 1e9);
  EXPECT_EQ(s.GetN(), 0u);
  EXPECT_EQ(s.GetResults(), std::vector<double>(100, 0.0));  // nothing recorded
}

TEST(StdDev, SampleStatisticsUseDivisorNMinusOne) {
  StdDev s(10);
  for (double v : {2, 4, 4, 4, 5, 5, 7, 9}) s.AddValue(v);
  EXPECT_DOUBLE_EQ(s.GetMean(), 5.0);
  EXPECT_DOUBLE_EQ(s.GetVariance(), 32.0 / 7);
  EXPECT_DOUBLE_EQ(s.GetStdDev(), std::sqrt(32.0 / 7));
  EXPECT_EQ(s.GetData(), (std::vector<double>{2, 4, 4, 4, 5, 5, 7, 9}));
  EXPECT_DOUBLE_EQ(s.GetResults()[0], std::sqrt(32.0 / 7));
}

TEST(StdDev, OnlyTheNewestValuesCount) {
  StdDev s(100);
  for (int i = 0; i < 150; ++i) s.AddValue(i);
  EXPECT_EQ(s.GetN(), 100u);
  EXPECT_DOUBLE_EQ(s.GetMean(), 99.5);  // 50 ... 149
  EXPECT_NEAR(s.GetVariance(), 841.6666666666666, 1e-9);
}

TEST(StdDev, ResultsRingWrapsAround) {
  StdDev s(2);
  s.AddValue(1);
  s.AddValue(3);
  s.GetStdDev();   // {1, 3}: sqrt(2)
  s.AddValue(7);
  s.GetStdDev();   // {7, 3}: sqrt(8)
  s.AddValue(15);
  s.GetStdDev();   // {7, 15}: sqrt(32), over the first result
  EXPECT_NEAR(s.GetResults()[0], std::sqrt(32.0), 1e-12);
  EXPECT_NEAR(s.GetResults()[1], std::sqrt(8.0), 1e-12);
}

TEST(StdDev, OneValueHasNoDeviation) {
  StdDev s(5);
  s.AddValue(42);
  EXPECT_TRUE(std::isnan(s.GetStdDev()));
  EXPECT_DOUBLE_EQ(s.GetMean(), 42);
}

TEST(StdDev, LargeMeanDoesNotSwallowSmallSpread) {
  StdDev s(3);
  for (double v : {1e15 + 1, 1e15 + 2, 1e15 + 3}) s.AddValue(v);
  EXPECT_DOUBLE_EQ(s.GetVariance(), 1.0);
}

TEST(StdDev, IsATTestSample) {
  StdDev s(4);
  for (double v : {1, 2, 3, 4, 5}) s.AddValue(v);
  const TTestSample& sample = s;
  EXPECT_DOUBLE_EQ(sample.Mean(), 3.5);
  EXPECT_DOUBLE_EQ(sample.Variance(), 5.0 / 3);
  EXPECT_DOUBLE_EQ(sample.Weight(), 4.0);
}

// ---- BestFitFiltered ----

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(BestFitFiltered, GradientOnlyOnceEverySlotIsWritten) {
  BestFitFiltered fit(7);
  for (int k = 0; k < 6; ++k) {
    fit.AddValue({k * kSecond, k * 1000});
    EXPECT_EQ(fit.GetLeastSquaresGradientFiltered(), 0.0) << "point " << k;
  }
  fit.AddValue({6 * kSecond, 6000});
  EXPECT_NEAR(fit.GetLeastSquaresGradientFiltered(), 10.0, 1e-9);  // 10^7 x 10^-6
}

TEST(BestFitFiltered, GradientOfRealTimeStamps) {
  // Nanoseconds since 1970: the squares of such values overflow 64 bits.
  const std::int64_t start = 1'700'000'000 * kSecond;
  for (std::size_t size : {7u, 100u}) {
    BestFitFiltered fit(size);
    for (std::size_t k = 0; k < size + 3; ++k) {
      const auto i = static_cast<std::int64_t>(k);
      fit.AddValue({start + i * kSecond, -250 * i + 40});
    }
    EXPECT_NEAR(fit.GetLeastSquaresGradientFiltered(), -2.5, 1e-9) << "size " << size;
  }
}

TEST(BestFitFiltered, NoSlopeWithoutSpreadInTime) {
  BestFitFiltered fit(3);
  for (std::int64_t y : {1, 5, 9}) fit.AddValue({77, y});
  EXPECT_EQ(fit.GetLeastSquaresGradientFiltered(), 0.0);
}

TEST(BestFitFiltered, MeanCountsUnwrittenSlotsAsZero) {
  BestFitFiltered fit(7);
  for (int k = 0; k < 3; ++k) fit.AddValue({k, -70});
  EXPECT_DOUBLE_EQ(fit.GetMean(), -30.0);
  EXPECT_DOUBLE_EQ(fit.GetAbsMean(), 30.0);
}

TEST(BestFitFiltered, ListsSlotsFromTheOldest) {
  BestFitFiltered fit(3);
  for (std::int64_t k : {10, 20, 30, 40}) fit.AddValue({k, k * 2});
  // Slots: 40, 20, 30; the oldest is 20.
  EXPECT_EQ(fit.TransposeXValues(), (std::vector<DataPoint>{{0, 40}, {10, 60}, {20, 80}}));
  EXPECT_EQ(fit.RemoveExtremes(), (std::vector<DataPoint>{{30, 60}, {40, 80}, {20, 40}}));
}

TEST(BestFitFiltered, ExtremesKeepTheFirstOfEqualValues) {
  BestFitFiltered fit(4);
  for (DataPoint p : {DataPoint{1, 5}, DataPoint{2, -3}, DataPoint{3, 9}, DataPoint{4, -3}}) fit.AddValue(p);
  fit.DetermineExtremes();
  EXPECT_EQ(fit.Lowest().value, (DataPoint{2, -3}));
  EXPECT_EQ(fit.Lowest().position, 1);
  EXPECT_EQ(fit.Highest().value, (DataPoint{3, 9}));
  EXPECT_EQ(fit.Highest().position, 2);
  fit.ResetFilter();
  EXPECT_EQ(fit.Lowest().position, -1);
  EXPECT_EQ(fit.Lowest().value.YValue, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(fit.Highest().value.YValue, std::numeric_limits<std::int64_t>::min());
}

TEST(BestFitFiltered, DebugPrintsThePointsAndTheAnswer) {
  BestFitFiltered fit(3);
  for (std::int64_t k : {0, 1, 2}) fit.AddValue({k, k});
  fit.SetDebug(true);
  testing::internal::CaptureStdout();
  fit.GetLeastSquaresGradientFiltered();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Elements: [{0 0} {1 1} {2 2}]\na: 1e+07\n\n");
}

TEST(BestFitFiltered, ExtremeInputsGiveAFiniteAnswer) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  BestFitFiltered fit(3);
  fit.AddValue({kMin, kMax});
  fit.AddValue({kMax, kMin});
  fit.AddValue({0, kMax});
  EXPECT_TRUE(std::isfinite(fit.GetLeastSquaresGradientFiltered()));
  EXPECT_EQ(fit.TransposeXValues()[1].XValue, kMax);  // saturated, not wrapped
}

// ---- IntervalToPPS and RMS ----

TEST(IntervalToPPS, IsOneOverTwoToTheInterval) {
  const struct {
    std::int8_t interval;
    double pps;
  } cases[] = {{-7, 128}, {-3, 8}, {0, 1}, {2, 0.25}, {127, std::ldexp(1.0, -127)}, {-128, std::ldexp(1.0, 128)}};
  for (const auto& c : cases) EXPECT_EQ(IntervalToPPS(c.interval), c.pps) << int{c.interval};
}

TEST(IntervalToDuration, TwoToTheIntervalWithinSevenElseZero) {
  const struct {
    std::int8_t interval;
    std::int64_t ns;
  } cases[] = {{-7, 7'812'500}, {-1, 500'000'000}, {0, 1'000'000'000}, {3, 8'000'000'000},
               {7, 128'000'000'000}, {-8, 0}, {8, 0}, {127, 0}, {-128, 0}};
  for (const auto& c : cases) EXPECT_EQ(IntervalToDuration(c.interval).count(), c.ns) << int{c.interval};
}

TEST(RMS, SquareRootOfTheIntegerMeanSquare) {
  const struct {
    std::vector<std::int64_t> values;
    std::int64_t rms;
  } cases[] = {
      {{}, 0},
      {{3, 4}, 3},                        // sqrt(25 / 2 = 12)
      {{-5}, 5},
      {{3'000'000'000, 4'000'000'000}, 3'535'533'905},  // squares beyond 64 bits
      {{std::numeric_limits<std::int64_t>::min()}, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    RMS rms;
    for (auto v : c.values) rms.Add(v);
    EXPECT_EQ(rms.Get(), c.rms) << c.values.size() << " values";
  }
}

TEST(RMS, ResetStartsOver) {
  RMS rms;
  rms.Add(1000);
  rms.Reset();
  EXPECT_EQ(rms.Get(), 0);
  rms.Add(6);
  EXPECT_EQ(rms.Get(), 6);
}

}  // namespace
}  // namespace velkarin::discipline
