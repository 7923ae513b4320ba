/*
 * Pins the text form of Duration in both directions, and the multiplication that detects overflow.
 * Tables of literal texts and nanosecond counts check FormatDuration and ParseDuration apart, then
 * a round trip over random values joins them. A refused parse carries its message in the Result,
 * while a refused product comes back as nullopt. The hardest rows sit at the two ends of the
 * 64-bit nanosecond range.
 */
#include "base/go_duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace velkarin::base {
namespace {

// The range is not symmetric: kMin lies one nanosecond further from zero than kMax, so its text
// ends in 808 where that of kMax ends in 807.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Below one second a single unit is used, the largest that leaves a nonzero whole part, as in
// 999.999999ms. From a minute on, smaller units stay even when zero: 60 s gives 1m0s.
TEST(FormatDuration, MatchesTheStandardText) {
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {-1, "-1ns"},
      {-250, "-250ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'100, "1.1\u00b5s"},
      {250'000'000, "250ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {30'000'000'000, "30s"},
      {1'500'000'000, "1.5s"},
      {-1'500'000'000, "-1.5s"},
      {60'000'000'000, "1m0s"},
      {120'000'000'000, "2m0s"},
      {61'000'000'000, "1m1s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'004'005'006, "1h2m3.004005006s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration{c.nanos}), c.text) << c.nanos;
  }
}

// Terms add up in whatever order they come: 10.5s4m is 10.5 s + 240 s = 250.5 s. A bare 0 needs no
// unit, though 00 does. The kMin rows need a magnitude one above kMax, which is accepted after a
// minus sign.
TEST(ParseDuration, ReadsTheGrammar) {
  const struct {
    const char* text;
    std::int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"1.s", 1'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"12\u03bcs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-1m30s", -90'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0.3333333333333333333h", 1'200'000'000'000},
      // Fraction digits past 64 bits stop counting; double arithmetic
      // decides the last nanosecond.
      {"0.830103483285477580700h", 2'988'372'539'827},
      {"0.100000000000000000000h", 360'000'000'000},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    const Result<Duration> parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value().count(), c.nanos) << c.text;
  }
}

// A unit runs up to the next digit or point, so 1s-2s fails on the unit "s-". Bytes outside ASCII
// are escaped one by one, even those of the micro sign. The literal "\xff" is split from "ff"
// because a hex escape would otherwise take in those letters too.
TEST(ParseDuration, RefusesWithGoWording) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& c : cases) {
    const Result<Duration> parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(ParseDuration, ReadsBackEveryStandardText) {
  std::mt19937_64 random(20240501);
  std::uniform_int_distribution<std::int64_t> any(kMin, kMax);
  // Draws from the full range nearly all run to thousands of hours; this one stays within 10,000
  // s, or 2h46m40s, so that short texts are read back too.
  std::uniform_int_distribution<std::int64_t> small(-10'000'000'000'000, 10'000'000'000'000);
  for (int i = 0; i < 20'000; ++i) {
    const Duration d{i % 2 == 0 ? any(random) : small(random)};
    const Result<Duration> parsed = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(parsed.ok()) << FormatDuration(d);
    ASSERT_EQ(parsed.value(), d) << FormatDuration(d);
  }
}

// The limit falls between two whole days: 106,751 days are 9,223,286,400 s and fit, while 106,752
// days are 9,223,372,800 s, past the limit of about 9,223,372,036.85 s.
TEST(MultiplyDuration, RefusesProductsOutOfRange) {
  EXPECT_EQ(MultiplyDuration(2, kHour * 24), kHour * 48);
  EXPECT_EQ(MultiplyDuration(0, kHour * 24), Duration{0});
  EXPECT_EQ(MultiplyDuration(-106'751, kHour * 24), kHour * 24 * -106'751);
  EXPECT_EQ(MultiplyDuration(106'752, kHour * 24), std::nullopt);
  EXPECT_EQ(MultiplyDuration(-106'752, kHour * 24), std::nullopt);
  // The product would be 2^63, one more than kMax.
  EXPECT_EQ(MultiplyDuration(kMin, Duration{-1}), std::nullopt);
}

}  // namespace
}  // namespace velkarin::base
