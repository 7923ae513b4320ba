/*
 * Checks reading RFC 3339 text into an instant plus its zone, and splitting an instant into UTC
 * calendar fields. Parsed values are compared as Unix nanoseconds and through FormatLongTime, so
 * both the instant and the offset count.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace velkarin::base {
namespace {

TEST(ParseRFC3339, ReadsZonesAndFractions) {
  auto utc = ParseRFC3339("2025-01-02T03:04:05Z");
  ASSERT_TRUE(utc.ok()) << utc.error();
  EXPECT_EQ(utc->time.UnixNanos(), 1'735'787'045'000'000'000);
  EXPECT_EQ(FormatLongTime(utc->time, utc->zone), "2025-01-02 03:04:05 +0000 UTC");

  // 05:04:05 at +02:00 is 03:04:05 UTC, the instant above plus a quarter second.
  auto east = ParseRFC3339("2025-01-02T05:04:05.25+02:00");
  ASSERT_TRUE(east.ok()) << east.error();
  EXPECT_EQ(east->time.UnixNanos(), 1'735'787'045'250'000'000);
  EXPECT_EQ(FormatLongTime(east->time, east->zone), "2025-01-02 05:04:05.25 +0200 +0200");

  // A negative offset is added back: 23:59:59 plus 30 minutes is 00:29:59 UTC on 1 March, the same
  // instant that ToCivilUTC splits below.
  EXPECT_EQ(ParseRFC3339("2024-02-29T23:59:59.123456789-00:30")->time.UnixNanos(), 1'709'252'999'123'456'789);
  for (const char* bad : {"2025-01-02", "2025-01-02 03:04:05Z", "2025-02-30T00:00:00Z", "2025-01-02T24:00:00Z",
                          "2025-01-02T03:04:60Z", "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05", "x",
                          "2025-01-02T03:04:05Zjunk", "2025-01-02T03:04:05.1234567891Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseRFC3339("x").error(), "parsing time \"x\" as RFC 3339: bad layout");
}

TEST(ToCivilUTC, FieldsOfAnInstant) {
  const auto c = ToCivilUTC(WallTime::FromUnixNanos(1'709'252'999'123'456'789));
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.minute, 29);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(c.nanosecond, 123'456'789);
  EXPECT_EQ(ToCivilUTC(WallTime()).year, 1);
  // One nanosecond before the epoch belongs to second 59 of the previous minute.
  EXPECT_EQ(ToCivilUTC(WallTime::FromUnixNanos(-1)).second, 59);
}

}  // namespace
}  // namespace velkarin::base
