/*
 * Pins how an instant is written in the long form and in two RFC 3339 forms. Most instants are
 * built from Unix nanoseconds, with an optional monotonic reading, and are paired with an explicit
 * zone so that the result does not depend on the host. The LocalZone fixture covers the overloads
 * that consult the process's own zone, by setting TZ around its test. A default WallTime stands
 * for the zero time in year 1.
 */
#include "base/go_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::base::go_time_test {
namespace {

// A plain count, so that it can scale Unix seconds into the nanoseconds that At takes.
constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-05-01T10:00:00Z
constexpr std::int64_t kMayFirst = 1'714'557'600 * kSecond;

// Builds an instant without a monotonic reading, so its long text carries no m= suffix.
WallTime At(std::int64_t unix_nanos) { return WallTime::FromUnixNanos(unix_nanos); }

// A zone without an abbreviation has its offset printed twice, as in +0530 +0530. The offset of -1
// s moves the clock back to 23:59:59 on the leap day, yet prints as +0000 because seconds are left
// out. At(-1) must round down to the previous second and give .999999999, not a negative fraction.
TEST(FormatLongTime, PrintsDateTimeOffsetAndZone) {
  const Zone cest{7'200, "CEST"};
  const struct {
    WallTime time;
    Zone zone;
    const char* text;
  } cases[] = {
      {At(kMayFirst + 500'000'000), cest, "2024-05-01 12:00:00.5 +0200 CEST"},
      {At(kMayFirst), cest, "2024-05-01 12:00:00 +0200 CEST"},
      {At(kMayFirst + 123'456'789), UtcZone(), "2024-05-01 10:00:00.123456789 +0000 UTC"},
      {At(kMayFirst + 100), UtcZone(), "2024-05-01 10:00:00.0000001 +0000 UTC"},
      {At(kMayFirst), Zone{19'800, ""}, "2024-05-01 15:30:00 +0530 +0530"},
      {At(kMayFirst), Zone{-12'600, ""}, "2024-05-01 06:30:00 -0330 -0330"},
      {At(kMayFirst), Zone{-18'000, "EST"}, "2024-05-01 05:00:00 -0500 EST"},
      // The local date moves across a year end and onto a leap day.
      {At(1'704'065'400 * kSecond), Zone{3'600, "CET"}, "2024-01-01 00:30:00 +0100 CET"},
      {At(1'709'251'199 * kSecond), UtcZone(), "2024-02-29 23:59:59 +0000 UTC"},
      {At(951'868'800 * kSecond), Zone{-1, ""}, "2000-02-29 23:59:59 +0000 +0000"},
      {At(0), UtcZone(), "1970-01-01 00:00:00 +0000 UTC"},
      {At(-1), UtcZone(), "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {At(std::numeric_limits<std::int64_t>::min()), UtcZone(), "1677-09-21 00:12:43.145224192 +0000 UTC"},
      {At(std::numeric_limits<std::int64_t>::max()), UtcZone(), "2262-04-11 23:47:16.854775807 +0000 UTC"},
      // The zero time is shown in UTC whatever zone is given.
      {WallTime(), cest, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLongTime(c.time, c.zone), c.text);
  }
}

// Unlike the wall fraction, this one keeps all nine digits and an explicit sign. A reading of 0
// still prints, so it differs from having none. The lowest reading has a magnitude that does not
// fit in int64, so it cannot simply be negated.
TEST(FormatLongTime, AppendsTheMonotonicReadingOnlyWhenPresent) {
  const struct {
    std::optional<std::int64_t> reading;
    const char* suffix;
  } cases[] = {
      {std::nullopt, ""},
      {0, " m=+0.000000000"},
      {12'000'345'678, " m=+12.000345678"},
      {-1'500'000'000, " m=-1.500000000"},
      {1'000'000'000'000'000'001, " m=+1000000000.000000001"},
      {std::numeric_limits<std::int64_t>::min(), " m=-9223372036.854775808"},
  };
  for (const auto& c : cases) {
    const WallTime t = c.reading ? WallTime::FromUnixNanos(kMayFirst, *c.reading) : At(kMayFirst);
    EXPECT_EQ(FormatLongTime(t, UtcZone()), std::string("2024-05-01 10:00:00 +0000 UTC") + c.suffix);
  }
}

// Sets TZ for one test and restores it afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // A full rule rather than a zone name, so no zone database is needed. POSIX counts offsets
    // westward, hence -1 for one hour east; summer time runs from the last Sunday of March to the
    // last Sunday of October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library take up the new TZ; without it, conversions might go on using the old
    // zone.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set, which TearDown must restore by unsetting it rather than by setting
  // an empty value.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, FollowsTheZoneInForceAtTheInstant) {
  // 2024-01-15T12:00:00Z falls in winter time.
  EXPECT_EQ(FormatLongTime(At(1'705'320'000 * kSecond)), "2024-01-15 13:00:00 +0100 CET");
  EXPECT_EQ(FormatLongTime(At(kMayFirst + 500'000'000)), "2024-05-01 12:00:00.5 +0200 CEST");
  EXPECT_EQ(FormatLongTime(WallTime()), "0001-01-01 00:00:00 +0000 UTC");
  // LocalZoneAt takes Unix seconds, not nanoseconds, hence the division.
  const Zone summer = LocalZoneAt(kMayFirst / kSecond);
  EXPECT_EQ(summer.offset_seconds, 7'200);
  EXPECT_EQ(summer.abbreviation, "CEST");
}

// An offset of zero is written as Z even when the zone is passed explicitly, and the abbreviation
// is left out. A fraction of 250,000,000 ns is trimmed to .25, and a zero one vanishes with its
// point.
TEST(FormatRFC3339Nano, TrimsTheFraction) {
  const struct {
    WallTime time;
    std::optional<Zone> zone;
    const char* text;
  } cases[] = {
      {At(kMayFirst + 500'000'000), std::nullopt, "2024-05-01T10:00:00.5Z"},
      {At(kMayFirst), std::nullopt, "2024-05-01T10:00:00Z"},
      {At(kMayFirst + 1), std::nullopt, "2024-05-01T10:00:00.000000001Z"},
      {At(-1), std::nullopt, "1969-12-31T23:59:59.999999999Z"},
      {WallTime(), std::nullopt, "0001-01-01T00:00:00Z"},
      {At(kMayFirst + 250'000'000), Zone{7'200, "CEST"}, "2024-05-01T12:00:00.25+02:00"},
      {At(kMayFirst), Zone{-16'200, ""}, "2024-05-01T05:30:00-04:30"},
      {At(kMayFirst), UtcZone(), "2024-05-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.zone ? FormatRFC3339Nano(c.time, *c.zone) : FormatRFC3339Nano(c.time), c.text);
  }
}

// The row with a monotonic reading of 5 shows that the reading leaves no trace in this form.
TEST(FormatRFC3339NanoUTC, AlwaysWritesNineDigits) {
  const struct {
    WallTime time;
    const char* text;
  } cases[] = {
      {At(kMayFirst + 500'000'000), "2024-05-01T10:00:00.500000000Z"},
      {At(kMayFirst), "2024-05-01T10:00:00.000000000Z"},
      {WallTime::FromUnixNanos(-1, 5), "1969-12-31T23:59:59.999999999Z"},
      {WallTime(), "0001-01-01T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339NanoUTC(c.time), c.text);
  }
}

}  // namespace
}  // namespace velkarin::base::go_time_test
