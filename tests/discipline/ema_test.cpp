#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "discipline/servo/ema.h"

namespace velkarin::discipline {
namespace {

struct SeedCase {
  const char* name;
  std::vector<std::int64_t> seed;  // the first 20 values
  std::int64_t seed_mean;          // answer to the 21st value
};

TEST(EMA, FirstTwentyValuesOnlySeed) {
  const SeedCase cases[] = {
      {"ramp", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 10},  // 10.5
      {"negative_truncates_toward_zero", std::vector<std::int64_t>(19, -1), 0},             // with a 0: -0.95
      {"minus_three", std::vector<std::int64_t>(20, -3), -3},
      {"sum_beyond_64_bits", std::vector<std::int64_t>(20, std::numeric_limits<std::int64_t>::max()),
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> seed = c.seed;
    seed.resize(20, 0);
    EMA ema;
    for (std::int64_t v : seed) EXPECT_EQ(ema.AddValue(v), 0) << c.name;
    EXPECT_EQ(ema.GetValue(), 0) << c.name;
    // The 21st value completes the seed and is not used itself.
    EXPECT_EQ(ema.AddValue(1'000'000'000), c.seed_mean) << c.name;
  }
}

TEST(EMA, MovesByTwoTwentyFirstsOfTheDifference) {
  EMA ema;
  for (int i = 0; i < 20; ++i) ema.AddValue(-3);
  EXPECT_EQ(ema.AddValue(123456), -3);
  EXPECT_EQ(ema.AddValue(18), -1);            // -3 + 21 x 2/21
  EXPECT_EQ(ema.AddValue(2099), 199);         // -1 + 2100 x 2/21
  EXPECT_EQ(ema.GetValue(), 199);
}

TEST(EMA, ResetSeedsAgainButKeepsTheAverage) {
  EMA ema;
  for (int i = 0; i < 21; ++i) ema.AddValue(500);
  ASSERT_EQ(ema.GetValue(), 500);
  ema.reset();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ema.AddValue(-100), 0);
    EXPECT_EQ(ema.GetValue(), 500);
  }
  EXPECT_EQ(ema.AddValue(0), -100);
}

TEST(EMA, ExtremeDifferencesDoNotWrap) {
  EMA ema;
  for (int i = 0; i < 21; ++i) ema.AddValue(std::numeric_limits<std::int64_t>::min());
  // The difference is 2^64: computed in double, not in wrapping integers.
  EXPECT_DOUBLE_EQ(static_cast<double>(ema.AddValue(std::numeric_limits<std::int64_t>::max())),
                   -0x1p63 + 0x1p64 * (2.0 / 21));
}

}  // namespace
}  // namespace velkarin::discipline
