/*
 * Checks the moving median and the moving minimum by feeding them sample streams and comparing the
 * answer given after each sample. Both are driven through the PathDelaySmoother interface by one
 * table of streams, where a window size and a kind select the smoother. Separate tests cover what
 * must not survive a reset, which windows are refused, and reading the median without adding a
 * sample. A last test compares the median with a simple reference over pseudo-random input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "discipline/statistics/moving_median.h"
#include "discipline/statistics/moving_minimum.h"

namespace velkarin::discipline {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

enum class Kind { kMedian, kMinimum };

// Passes on the null pointer that the factories return for a window below one, so callers check
// the result before sampling.
std::unique_ptr<PathDelaySmoother> Make(Kind kind, int window) {
  if (kind == Kind::kMedian) return NewMovingMedian(window);
  return NewMovingMinimum(window);
}

// The two vectors run in parallel: answers[i] is expected right after inputs[i]. The test indexes
// answers by the length of inputs, so answers must not be shorter.
struct StreamCase {
  const char* name;
  Kind kind;
  int window;
  std::vector<std::int64_t> inputs;
  std::vector<std::int64_t> answers;
};

class SmootherStream : public testing::TestWithParam<StreamCase> {};

// One smoother serves the whole stream, so later answers also show that old samples leave. For 10,
// 30, 20, 5 with a window of three, the 5 pushes out the 10 and leaves 30, 20, 5, whose median is
// 20.
TEST_P(SmootherStream, AnswersEachSample) {
  const auto& c = GetParam();
  auto smoother = Make(c.kind, c.window);
  ASSERT_NE(smoother, nullptr);
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    EXPECT_EQ(smoother->Sample(c.inputs[i]), c.answers[i]) << "sample " << i;
  }
}

// Until the window is full only the samples held so far count: 5, 3 in a window of four gives a
// minimum of 3, not the 0 of an empty slot. The pair kMax and kMin sums to -1, and its half
// truncates to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmootherStream,
    testing::Values(
        StreamCase{"median_of_three", Kind::kMedian, 3, {10, 30, 20, 5}, {10, 20, 20, 20}},
        StreamCase{"median_even_truncates_toward_zero", Kind::kMedian, 4, {-3, -4}, {-3, -3}},
        StreamCase{"median_window_one", Kind::kMedian, 1, {5, -7, 9}, {5, -7, 9}},
        StreamCase{"median_equal_values", Kind::kMedian, 3, {7, 7, 7, 7}, {7, 7, 7, 7}},
        StreamCase{"median_middle_of_two_extremes", Kind::kMedian, 2, {kMax, kMax, kMin}, {kMax, kMax, 0}},
        StreamCase{"median_replaces_oldest", Kind::kMedian, 3, {1, 2, 3, 100, 100}, {1, 1, 2, 3, 100}},
        StreamCase{"minimum_of_three", Kind::kMinimum, 3, {5, 7, 9, 8}, {5, 5, 5, 7}},
        StreamCase{"minimum_ignores_unwritten_slots", Kind::kMinimum, 4, {5, 3}, {5, 3}},
        StreamCase{"minimum_negative", Kind::kMinimum, 2, {-1, kMin, 4, 4}, {-1, kMin, kMin, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// The values before the reset are negative, so one left behind would pull down either answer.
// Afterwards 100 and 200 must give a median of 150 and a minimum of 100.
TEST(Smoothers, ResetForgetsHeldValues) {
  for (Kind kind : {Kind::kMedian, Kind::kMinimum}) {
    auto smoother = Make(kind, 3);
    smoother->Sample(-50);
    smoother->Sample(-60);
    smoother->Reset();
    EXPECT_EQ(smoother->Sample(100), 100);
    EXPECT_EQ(smoother->Sample(200), kind == Kind::kMedian ? 150 : 100);
  }
}

TEST(Smoothers, RefuseWindowsBelowOne) {
  for (int window : {0, -1}) {
    EXPECT_EQ(NewMovingMedian(window), nullptr);
    EXPECT_EQ(NewMovingMinimum(window), nullptr);
  }
  EXPECT_NE(NewMovingMedian(1), nullptr);
  EXPECT_NE(NewMovingMinimum(1), nullptr);
}

// The stored answer, (4 + 8) / 2 = 6, can be read again without a new sample changing the window.
TEST(Smoothers, MedianKeepsItsLastAnswer) {
  MovingMedian median(3);
  median.Sample(4);
  median.Sample(8);
  EXPECT_EQ(median.GetMovingMedian(), 6);
}

// Long streams with many repeated values against a median taken by sorting
// the window, for windows that cover the even and odd paths.
TEST(Smoothers, MedianMatchesSortedWindow) {
  // The fixed seed repeats the same stream on every run. Only 41 different values are possible, so
  // the larger windows hold many duplicates, where removing the oldest sample is easiest to get
  // wrong.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> value(-20, 20);
  for (int window : {1, 2, 5, 150}) {
    MovingMedian median(static_cast<std::size_t>(window));
    std::vector<std::int64_t> held;
    for (int i = 0; i < 2000; ++i) {
      const std::int64_t v = value(random);
      held.push_back(v);
      // The reference drops its oldest value once it exceeds the window, so it also covers the
      // stage where the window is still filling.
      if (held.size() > static_cast<std::size_t>(window)) held.erase(held.begin());
      std::vector<std::int64_t> sorted = held;
      std::sort(sorted.begin(), sorted.end());
      const std::size_t m = sorted.size() / 2;
      // The values stay within 20 of zero, so this plain sum can't overflow.
      const std::int64_t expected = sorted.size() % 2 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2;
      ASSERT_EQ(median.Sample(v), expected) << "window " << window << " sample " << i;
    }
  }
}

}  // namespace
}  // namespace velkarin::discipline
