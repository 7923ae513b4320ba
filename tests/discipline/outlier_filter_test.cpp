#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "discipline/filters/kalman_filter.h"
#include "discipline/filters/none_gaussian_filter.h"

namespace velkarin::discipline {
namespace {

std::unique_ptr<NoneGaussianFilter> Filter(int type, bool enabled = true) {
  return NewNoneGausianFilter(type, enabled, "Test");
}

// Fills a filter's window (and its warm-up) so that it holds `window`,
// with window[0] the oldest value, the next to leave.
void Prime(NoneGaussianFilter& f, const std::vector<std::int64_t>& window) {
  const std::size_t n = window.size();
  ASSERT_EQ(n, f.Config().filterSize);
  // Warm-up values 0 ... n-1 go to slots 0 ... n-1; value n replaces slot 0.
  // Writing window[1 ...] to slots 1 ... n-1, then window[0] to slot 0 ...
  // would make window[0] the newest. Instead put window[k] in slot k + 1
  // (mod n) so that after value n the oldest slot, 1, holds window[0].
  std::vector<std::int64_t> slots(n);
  for (std::size_t k = 0; k < n; ++k) slots[(k + 1) % n] = window[k];
  for (std::size_t i = 0; i < n; ++i) ASSERT_FALSE(f.IsFiltered(slots[i]));
  ASSERT_FALSE(f.IsFiltered(slots[0]));
}

std::vector<std::int64_t> Range(std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(FilterConfig, FourTypes) {
  const struct {
    int type;
    std::size_t size;
    double range;
    std::size_t higher, lower;
  } cases[] = {{1, 100, 3.0, 89, 10}, {2, 20, 3.0, 17, 2}, {4, 100, 10.0, 89, 10}, {5, 200, 30.0, 89, 10}};
  for (const auto& c : cases) {
    auto config = NewFilterConfig(c.type, true);
    ASSERT_TRUE(config) << c.type;
    EXPECT_EQ(config->filterSize, c.size);
    EXPECT_EQ(config->rangeCoefficient, c.range);
    EXPECT_EQ(config->higherLimit, c.higher);
    EXPECT_EQ(config->lowerLimit, c.lower);
    EXPECT_TRUE(config->enabled);
  }
  for (int type : {0, 3, 6, -1}) {
    EXPECT_FALSE(NewFilterConfig(type, true)) << type;
    EXPECT_EQ(Filter(type), nullptr) << type;
  }
}

TEST(NoneGaussianFilter, WarmUpAcceptsEverything) {
  auto f = Filter(kFilterStrict);
  for (int i = 0; i <= 100; ++i) {
    EXPECT_FALSE(f->IsFiltered(i % 2 ? 1'000'000'000 : -1'000'000'000)) << i;
  }
}

struct WindowCase {
  const char* name;
  int type;
  std::vector<std::int64_t> window;  // oldest first
  std::int64_t value;
  bool rejected;
};

class FilterWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(FilterWindow, DecidesByTheWidenedBand) {
  const auto& c = GetParam();
  auto f = Filter(c.type);
  Prime(*f, c.window);
  EXPECT_EQ(f->IsFiltered(c.value), c.rejected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterWindow,
    testing::Values(
        // Window 0 ... 99: after 400 enters, higher 90, lower 11, band 237.
        WindowCase{"above_upper_bound", kFilterStrict, Range(100), 400, true},
        WindowCase{"just_inside_upper_bound", kFilterStrict, Range(100), 326, false},
        WindowCase{"at_upper_bound", kFilterStrict, Range(100), 327, false},
        WindowCase{"just_beyond_upper_bound", kFilterStrict, Range(100), 328, true},
        // After -300 enters: higher 89, lower 10, lower bound -227.
        WindowCase{"below_lower_bound", kFilterStrict, Range(100), -300, true},
        WindowCase{"at_lower_bound", kFilterStrict, Range(100), -227, false},
        // Moderate: band 79 x 10 = 790 above 90.
        WindowCase{"moderate_accepts_what_strict_rejects", kFilterModerate, Range(100), 400, false},
        WindowCase{"moderate_upper_bound", kFilterModerate, Range(100), 881, true},
        // Relaxed keeps places 89 and 10 of its 200 values: bound 90 + 79 x 30.
        WindowCase{"relaxed_uses_places_89_and_10", kFilterRelaxed, Range(200), 2500, true},
        WindowCase{"relaxed_inside", kFilterRelaxed, Range(200), 2460, false},
        // Host clocks: 20 values, places 17 and 2.
        WindowCase{"host_clock", kFilterHostClock, Range(20), 70, true},
        WindowCase{"host_clock_inside", kFilterHostClock, Range(20), 63, false},
        // A zero band still lets values within 10 ns of zero through.
        WindowCase{"zero_band_11", kFilterStrict, std::vector<std::int64_t>(100, 0), 11, true},
        WindowCase{"zero_band_minus_11", kFilterStrict, std::vector<std::int64_t>(100, 0), -11, true},
        WindowCase{"zero_band_10", kFilterStrict, std::vector<std::int64_t>(100, 0), 10, false},
        WindowCase{"zero_band_minus_10", kFilterStrict, std::vector<std::int64_t>(100, 0), -10, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoneGaussianFilter, SixthOutlierInARowIsAccepted) {
  auto f = Filter(kFilterStrict);
  Prime(*f, std::vector<std::int64_t>(100, 0));
  std::vector<bool> answers;
  for (int i = 0; i < 7; ++i) answers.push_back(f->IsFiltered(5000));
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true, true, false, true}));
}

TEST(NoneGaussianFilter, AcceptedValueRestartsTheCount) {
  auto f = Filter(kFilterStrict);
  Prime(*f, std::vector<std::int64_t>(100, 0));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f->IsFiltered(5000));
  EXPECT_FALSE(f->IsFiltered(0));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f->IsFiltered(-5000)) << i;
}

TEST(NoneGaussianFilter, RejectedValuesStayInTheWindow) {
  auto f = Filter(kFilterHostClock);
  Prime(*f, std::vector<std::int64_t>(20, 0));
  // Two rejected 1000s still count: with the third, the upper place (17 of
  // 20) holds 1000 and the value is inside the band.
  EXPECT_TRUE(f->IsFiltered(1000));
  EXPECT_TRUE(f->IsFiltered(1000));
  EXPECT_FALSE(f->IsFiltered(1000));
}

TEST(NoneGaussianFilter, CacheAsksWithoutChanging) {
  auto f = Filter(kFilterStrict);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(f->IsFilteredCache(1'000'000)) << "warm-up " << i;
    f->IsFiltered(0);
  }
  EXPECT_EQ(f->Position(), 100);
  f->IsFiltered(0);  // full window: the band is known from here on
  EXPECT_TRUE(f->IsFilteredCache(5000));
  EXPECT_FALSE(f->IsFilteredCache(10));
  EXPECT_EQ(f->Position(), 101);
  // Asking the cache counts no outlier: five real rejections still follow.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f->IsFiltered(5000)) << i;
  EXPECT_FALSE(f->IsFilteredCache(5000));  // the sixth would be accepted
}

TEST(NoneGaussianFilter, CacheRightAfterWarmUpUsesTheWindowsBand) {
  auto f = Filter(kFilterStrict);
  for (int i = 0; i <= 100; ++i) f->IsFiltered(i * 10);
  EXPECT_FALSE(f->IsFilteredCache(500));
  EXPECT_TRUE(f->IsFilteredCache(50'000));
}

TEST(NoneGaussianFilter, DisabledAcceptsAndRecordsNothing) {
  auto f = Filter(kFilterStrict, false);
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(f->IsFiltered(i % 7 ? 0 : 1'000'000'000));
  EXPECT_FALSE(f->IsFilteredCache(1'000'000'000));
  EXPECT_EQ(f->Position(), 0);
}

TEST(NoneGaussianFilter, ExtremeValuesDoNotOverflowTheBand) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  auto f = Filter(kFilterHostClock);
  std::vector<std::int64_t> window;
  for (int i = 0; i < 20; ++i) window.push_back(i % 2 ? kMax : kMin);
  Prime(*f, window);
  EXPECT_FALSE(f->IsFiltered(0));
  EXPECT_FALSE(f->IsFiltered(kMax));
  EXPECT_FALSE(f->IsFiltered(kMin));
}

TEST(KalmanFilter, SettlesOnAConstantValue) {
  KalmanFilter k = NewKalmanFilter("system");
  double estimate = 0;
  for (int i = 0; i < 200; ++i) estimate = k.AddValue(250.0, 1.0);
  EXPECT_NEAR(estimate, 250.0, 1.0);
  EXPECT_EQ(k.Id(), "system");
}

}  // namespace
}  // namespace velkarin::discipline
