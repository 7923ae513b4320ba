/*
 * Checks that SaturatingCast turns floating-point values into integers without the undefined
 * behaviour of a plain cast out of range. Fractions are cut toward zero, values beyond the target
 * stop at its nearest end, and NaN becomes 0.
 */
#include "base/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace velkarin::base {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The top of int64 is not a double: 2^63 - 1 rounds up to 2^63, so comparing with the converted
// maximum using > would let 2^63 through. The next double below is 2^63 - 1024, which must convert
// exactly.
TEST(SaturatingCast, ClampsToTheTargetRange) {
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  const struct {
    double value;
    std::int64_t expected;
  } to_int64[] = {
      {kNaN, 0},
      {kInf, kMax64},
      {-kInf, kMin64},
      {0.0, 0},
      {-0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {9223372036854775807.0, kMax64},  // rounds to 2^63, one past the top
      {std::nextafter(9223372036854775808.0, 0.0), 9223372036854774784},
      {-9223372036854775808.0, kMin64},
      {std::nextafter(-9223372036854775808.0, 0.0), -9223372036854774784},
      {-1e300, kMin64},
      {1e300, kMax64},
  };
  for (const auto& c : to_int64) {
    EXPECT_EQ(SaturatingCast<std::int64_t>(c.value), c.expected) << c.value;
  }

  // Every int32 is exact in a double, so fractions matter at the ends: 2147483647.9 is cut to the
  // maximum and -2147483648.9 to the minimum.
  const struct {
    double value;
    std::int32_t expected;
  } to_int32[] = {
      {2147483647.0, 2147483647},
      {2147483647.9, 2147483647},
      {2147483648.0, 2147483647},
      {-2147483648.0, -2147483648},
      {-2147483648.9, -2147483648},
      {-2147483649.0, -2147483648},
      {kNaN, 0},
  };
  for (const auto& c : to_int32) {
    EXPECT_EQ(SaturatingCast<std::int32_t>(c.value), c.expected) << c.value;
  }

  const struct {
    double value;
    std::uint8_t expected;
  } to_uint8[] = {
      {255.0, 255}, {255.9, 255}, {256.0, 255}, {-0.5, 0}, {-1.0, 0}, {-kInf, 0}, {kInf, 255}, {kNaN, 0}, {7.5, 7},
  };
  for (const auto& c : to_uint8) {
    EXPECT_EQ(SaturatingCast<std::uint8_t>(c.value), c.expected) << c.value;
  }

  EXPECT_EQ(SaturatingCast<std::uint64_t>(-5.0), 0u);
  EXPECT_EQ(SaturatingCast<std::uint64_t>(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  // Just below 2^64 doubles lie 2048 apart, so this is the largest one that fits: 2^64 - 2048.
  EXPECT_EQ(SaturatingCast<std::uint64_t>(std::nextafter(18446744073709551616.0, 0.0)),
            18446744073709549568u);
}

TEST(SaturatingCast, WorksFromSinglePrecision) {
  EXPECT_EQ(SaturatingCast<std::int64_t>(std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::int64_t>::max());
  // 9.3e18 lies above 2^63, about 9.22e18, so a finite float also reaches the upper limit.
  EXPECT_EQ(SaturatingCast<std::int64_t>(9.3e18f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(SaturatingCast<std::int32_t>(-3e9f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(SaturatingCast<std::int32_t>(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(SaturatingCast<std::int32_t>(16777216.0f), 16777216);
}

}  // namespace
}  // namespace velkarin::base
