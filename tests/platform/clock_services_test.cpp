// The pieces shared by both backends: FILETIME <-> calendar and Unix
// nanoseconds, the standard library layout, and the process-wide choice of
// backend.
#include "platform/clock_services.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/simulated_clock_services.h"

namespace velkarin::platform {
namespace {

TEST(CalendarTest, FileTimesConvertToCalendarAndBack) {
  struct Case {
    FileTime time;
    SystemTime calendar;
  };
  // File times count 100 ns ticks from 1601. In the positional rows the weekday stands before the
  // day, with Sunday as 0, so {1969, 12, 3, 31, ...} is Wednesday, December 31. The start of 1901
  // is 109,572 days of 864,000,000,000 ticks; a leap day in 1900 would shift it by one. In the
  // 2024 row the last seven digits, 7,654,321, split into 765 ms and 4321 ticks.
  const Case cases[] = {
      {0, {.year = 1601, .month = 1, .day_of_week = 1, .day = 1}},
      {kUnixEpochFileTime, {.year = 1970, .month = 1, .day_of_week = 4, .day = 1}},
      {kUnixEpochFileTime - 1,
       {1969, 12, 3, 31, 23, 59, 59, 999, 9999}},
      // 1900 is no leap year, 2000 is, 2024 is.
      {94'670'208'000'000'000ULL, {.year = 1901, .month = 1, .day_of_week = 2, .day = 1}},
      {125'962'560'000'000'000ULL, {.year = 2000, .month = 2, .day_of_week = 2, .day = 29}},
      {133'537'247'987'654'321ULL, {2024, 2, 4, 29, 23, 59, 58, 765, 4321}},
      {kFileTimeLimit - 1, {30828, 9, 4, 14, 2, 48, 5, 477, 5807}},
  };
  for (const Case& c : cases) {
    const auto calendar = FileTimeToCalendar(c.time);
    ASSERT_TRUE(calendar.has_value()) << c.time;
    EXPECT_EQ(*calendar, c.calendar) << c.time;
    EXPECT_EQ(CalendarToFileTime(c.calendar), c.time);
  }
  // The limit itself is the first value refused; the row for one tick less, above, still converts.
  EXPECT_FALSE(FileTimeToCalendar(kFileTimeLimit).has_value());
  EXPECT_FALSE(FileTimeToCalendar(std::numeric_limits<FileTime>::max()).has_value());
}

TEST(CalendarTest, OutOfRangeFieldsAreRejected) {
  const SystemTime good{.year = 2023, .month = 2, .day = 28, .hour = 12};
  ASSERT_TRUE(CalendarToFileTime(good).has_value());
  // Changes one field of a date known to convert, so a refusal can come from that field alone.
  auto with = [&](auto change) {
    SystemTime t = good;
    change(t);
    return CalendarToFileTime(t);
  };
  EXPECT_FALSE(with([](SystemTime& t) { t.day = 29; }));  // 2023 is no leap year
  EXPECT_FALSE(with([](SystemTime& t) { t.day = 0; }));
  EXPECT_FALSE(with([](SystemTime& t) { t.month = 0; }));
  EXPECT_FALSE(with([](SystemTime& t) { t.month = 13; }));
  // Years before 1601 lie before file time 0 and have no unsigned value.
  EXPECT_FALSE(with([](SystemTime& t) { t.year = 1600; }));
  EXPECT_FALSE(with([](SystemTime& t) { t.hour = 24; }));
  EXPECT_FALSE(with([](SystemTime& t) { t.minute = 60; }));
  EXPECT_FALSE(with([](SystemTime& t) { t.second = 60; }));
  EXPECT_FALSE(with([](SystemTime& t) { t.milliseconds = 1000; }));
  EXPECT_FALSE(with([](SystemTime& t) { t.hundred_nanoseconds = 10000; }));
  // February 28, 2023 was a Tuesday, so 6 is wrong and is still accepted.
  EXPECT_TRUE(with([](SystemTime& t) { t.day_of_week = 6; })) << "the weekday is not checked";
}

TEST(CalendarTest, UnixNanosecondsTruncateTowardZero) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(UnixNanosToFileTime(0), kUnixEpochFileTime);
  // 199 ns is one whole tick and a remainder that is dropped. For -199 the result is one tick
  // before the epoch; rounding down would give two.
  EXPECT_EQ(UnixNanosToFileTime(199), kUnixEpochFileTime + 1);
  EXPECT_EQ(UnixNanosToFileTime(-199), kUnixEpochFileTime - 1);
  // The smallest 64-bit count of nanoseconds reaches back about 292 years from 1970, to 1677,
  // which is still after 1601, so this direction cannot go below zero.
  EXPECT_GT(UnixNanosToFileTime(kMin), 0u);
  EXPECT_EQ(FileTimeToUnixNanos(kUnixEpochFileTime + 1), 100);
  EXPECT_EQ(FileTimeToUnixNanos(0), kMin);  // before 1678: saturates
  EXPECT_EQ(FileTimeToUnixNanos(kFileTimeLimit), kMax);  // beyond 2262: saturates
}

TEST(LayoutTest, KernelBaseHasEverythingKernel32TheFallbacks) {
  const Procedure all[] = {Procedure::kGetSystemTimeAdjustmentPrecise, Procedure::kGetSystemTimeAdjustment,
                           Procedure::kSetSystemTimeAdjustmentPrecise, Procedure::kSetSystemTimeAdjustment,
                           Procedure::kFileTimeToSystemTime,           Procedure::kSetSystemTime,
                           Procedure::kGetSystemTimePreciseAsFileTime, Procedure::kGetSystemTimeAsFileTime};
  int in_kernel32 = 0;
  for (Procedure p : all) {
    EXPECT_TRUE(StandardLayoutHas(Library::kKernelBase, p)) << ProcedureName(p);
    // Adds 1 for each procedure found, so the exact count below also fails when kernel32 gains an
    // entry.
    in_kernel32 += StandardLayoutHas(Library::kKernel32, p);
  }
  EXPECT_EQ(in_kernel32, 3);
  EXPECT_TRUE(StandardLayoutHas(Library::kKernel32, Procedure::kSetSystemTime));
}

// One test: the process's backend can be chosen only until it is in use.
TEST(ProcessBackendTest, ConfiguredOnceBeforeUse) {
  auto options = [](std::string backend, double drift_ppm, std::string trace = "") {
    ClockOptions o;
    o.backend = std::move(backend);
    o.drift_ppm = drift_ppm;
    o.trace_path = std::move(trace);
    return o;
  };
  // None of these refusals may use up the one chance to configure: the valid options that follow
  // must still be accepted.
  EXPECT_FALSE(ConfigureClockServices(options("virtual", 0)).ok());
  EXPECT_FALSE(ConfigureClockServices(options("simulated", std::nan(""))).ok());
  EXPECT_FALSE(ConfigureClockServices(options("simulated", 2e6)).ok());
  EXPECT_FALSE(ConfigureClockServices(options("system", 0, "/tmp/trace")).ok()) << "a trace needs the simulation";
  EXPECT_FALSE(ConfigureClockServices(options("simulated", 0, "/nonexistent-dir/trace")).ok());
  ClockOptions good = options("simulated", 20);
  good.offset = base::kSecond * 5;
  ASSERT_TRUE(ConfigureClockServices(good).ok());

  // This first use fixes the choice; from here on a new configuration is refused.
  auto* sim = dynamic_cast<SimulatedClockServices*>(&GetClockServices());
  ASSERT_NE(sim, nullptr);
  // A drift of 20 ppm is 20 microseconds a second, so the tolerance of 1 ms around the 5 s offset
  // leaves room for the time that passes in the test.
  EXPECT_NEAR(static_cast<double>(sim->TrueOffset().count()), 5e9, 1e6);
  // The option is in parts per million and the result in parts per billion: 20 becomes 20,000.
  EXPECT_NEAR(sim->EffectiveFrequencyPpb(), 20'000, 1e-6);
  EXPECT_EQ(&GetClockServices(), sim);

  // The error text shows that the refusal is due to the time of the call and not to the options.
  const base::Status again = ConfigureClockServices(options("system", 0));
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "clock services are already in use");
}

}  // namespace
}  // namespace velkarin::platform
