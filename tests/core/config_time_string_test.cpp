#include "core/config/time_string.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velkarin::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Good {
  std::string text;
  base::Duration want;
};

TEST(ParseTimeString, ReadsDaysAndTheDurationSyntax) {
  const Good cases[] = {
      {"2d", hours(48)},
      {"0d", nanoseconds(0)},
      {"-0d", nanoseconds(0)},
      {"-1d", -hours(24)},
      {"+3d", hours(72)},
      {"106751d", hours(24) * 106751},  // the largest whole day count a duration holds
      {"-106751d", -hours(24) * 106751},
      {"500ms", milliseconds(500)},
      {"11m", minutes(11)},
      {"-1m", -minutes(1)},
      {"+5s", seconds(5)},
      {"1h30m", minutes(90)},
      {"1h1h", hours(2)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"2us", microseconds(2)},
      {"1.5\u00b5s", nanoseconds(1500)},
      {"3ns", nanoseconds(3)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto got = ParseTimeString(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

TEST(ParseTimeString, RefusesWithTheWholeText) {
  const std::string refused[] = {
      "xd",      "d",          "1.5d",        "2h1d",     "1d2h",  "5",     "0s",   "0",
      "-0s",     "0h0m",       "5 s",         " 5s",      "5s ",   "s",     "-",    "1x",
      "106752d", "-106752d",   "99999999999999999999d",   "2562047h47m16.854775808s",
  };
  for (const auto& text : refused) {
    auto got = ParseTimeString(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error(), "time string is not valid: " + text);
  }
}

TEST(ParseTimeString, EmptyTextHasItsOwnError) {
  auto got = ParseTimeString("");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "time string is empty");
}

}  // namespace
}  // namespace velkarin::core
