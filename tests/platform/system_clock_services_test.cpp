// The system backend against a stand-in kernel: the mapping of the
// adjustment model onto tick and frequency, the kernel discipline switch-off,
// reads, steps and the capability check. A read-only smoke test touches the
// real clock services without changing anything; the one test that really
// adjusts this host's clock runs only when asked for by environment variable.
#include "platform/system_clock_services.h"

#include <gtest/gtest.h>
#include <linux/capability.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/time.h"

namespace velkarin::platform {
namespace {

// A kernel clock as clock_adjtime sees it, with the calls it was given.
class FakeKernel final : public SystemCalls {
 public:
  long tick = 10'000;
  long freq = 0;
  int status = STA_UNSYNC;
  int state = TIME_OK;  // returned on success
  int adjtime_error = 0;
  int gettime_error = 0;
  int settime_error = 0;
  int capget_error = 0;
  std::uint64_t capabilities = 0;
  timespec realtime{1'700'000'000, 123'456'789};
  timespec coarse{1'700'000'000, 120'000'000};
  std::vector<timex> writes;
  std::vector<timespec> steps;

  int ClockGetTime(clockid_t clock, timespec* ts) override {
    if (gettime_error) return -gettime_error;
    *ts = clock == CLOCK_REALTIME_COARSE ? coarse : realtime;
    return 0;
  }
  int ClockAdjTime(clockid_t, timex* tx) override {
    if (adjtime_error) return -adjtime_error;
    if (tx->modes != 0) {
      writes.push_back(*tx);
      if ((tx->modes & ADJ_TICK) != 0) {
        if (tx->tick < 9'000 || tx->tick > 11'000) return -EINVAL;
        tick = tx->tick;
      }
      if ((tx->modes & ADJ_FREQUENCY) != 0) freq = tx->freq;
      if ((tx->modes & ADJ_STATUS) != 0) status = tx->status;
    }
    tx->tick = tick;
    tx->freq = freq;
    tx->status = status;
    return state;
  }
  int ClockSetTime(clockid_t, const timespec* ts) override {
    if (settime_error) return -settime_error;
    steps.push_back(*ts);
    return 0;
  }
  int EffectiveCapabilities(std::uint64_t* effective) override {
    if (capget_error) return -capget_error;
    *effective = capabilities;
    return 0;
  }
  long TicksPerSecond() override { return 100; }
};

class SystemClockTest : public ::testing::Test {
 protected:
  FakeKernel kernel_;
  SystemClockServices services_{kernel_};

  std::uint64_t ReadPrecise() {
    std::uint64_t adjustment = 0, increment = 0;
    bool disabled = true;
    EXPECT_TRUE(services_.GetSystemTimeAdjustmentPrecise(&adjustment, &increment, &disabled).result);
    EXPECT_EQ(increment, 10'000'000u);
    return adjustment;
  }
  std::uint32_t ReadOrdinary() {
    std::uint32_t adjustment = 0, increment = 0;
    bool disabled = true;
    EXPECT_TRUE(services_.GetSystemTimeAdjustment(&adjustment, &increment, &disabled).result);
    EXPECT_EQ(increment, 156'250u);
    return adjustment;
  }
};

// --- the adjustment model on tick and frequency ----------------------------

TEST_F(SystemClockTest, EveryPreciseUnitWithinTenPercentRoundTrips) {
  for (std::uint64_t adjustment = 9'000'000; adjustment <= 11'000'000; ++adjustment) {
    const CallResult r = services_.SetSystemTimeAdjustmentPrecise(adjustment, false);
    ASSERT_TRUE(r.result) << adjustment;
    ASSERT_EQ(ReadPrecise(), adjustment);
    ASSERT_LE(std::abs(kernel_.freq), 50L * 65'536) << adjustment;  // the tick takes the whole steps
  }
}

TEST_F(SystemClockTest, EveryOrdinaryUnitWithinTenPercentRoundTrips) {
  for (std::uint32_t adjustment = 140'625; adjustment <= 171'875; ++adjustment) {
    ASSERT_TRUE(services_.SetSystemTimeAdjustment(adjustment, false).result) << adjustment;
    ASSERT_EQ(ReadOrdinary(), adjustment);
  }
}

TEST_F(SystemClockTest, RatesMapOntoTickAndFrequency) {
  struct Case {
    std::uint64_t adjustment;
    std::uint64_t increment;
    long tick;
    long freq;
  };
  const Case cases[] = {
      {10'000'000, 10'000'000, 10'000, 0},
      {10'000'002, 10'000'000, 10'000, 13'107},     // +0.2 ppm
      {9'999'998, 10'000'000, 10'000, -13'107},     // -0.2 ppm
      {10'000'500, 10'000'000, 10'001, -3'276'800}, // +50 ppm: the half goes to the tick
      {10'500'000, 10'000'000, 10'500, 0},          // +5 %
      {11'000'000, 10'000'000, 11'000, 0},          // +10 %, the kernel's limit
      {9'000'000, 10'000'000, 9'000, 0},
      {11'005'000, 10'000'000, 11'000, 500 * 65'536},  // past the tick range: the frequency's 500 ppm
      {8'995'000, 10'000'000, 9'000, -500 * 65'536},
      {156'252, 156'250, 10'000, 838'861},          // +12.8 ppm
      {156'249, 156'250, 10'000, -419'430},         // -6.4 ppm
  };
  for (const Case& c : cases) {
    const auto rate = RateToKernel(c.adjustment, c.increment, 100);
    ASSERT_TRUE(rate.has_value()) << c.adjustment;
    EXPECT_EQ(rate->tick, c.tick) << c.adjustment;
    EXPECT_EQ(rate->freq, c.freq) << c.adjustment;
    EXPECT_EQ(KernelToAdjustment(*rate, c.increment, 100), c.adjustment);
  }
}

TEST_F(SystemClockTest, RatesBeyondTheKernelRangeAreRefused) {
  for (std::uint64_t adjustment : {8'994'999ULL, 11'005'001ULL, 0ULL, 30'000'000ULL}) {
    const CallResult r = services_.SetSystemTimeAdjustmentPrecise(adjustment, false);
    EXPECT_FALSE(r.result) << adjustment;
    EXPECT_EQ(r.error, static_cast<std::uint32_t>(EINVAL));
  }
  EXPECT_FALSE(RateToKernel(10'000'000, 0, 100).has_value());
  EXPECT_TRUE(kernel_.writes.empty());
}

TEST_F(SystemClockTest, DisabledAdjustmentRestoresTheNaturalRate) {
  ASSERT_TRUE(services_.SetSystemTimeAdjustmentPrecise(10'300'000, false).result);
  ASSERT_TRUE(services_.SetSystemTimeAdjustmentPrecise(12'345, true).result);
  EXPECT_EQ(kernel_.tick, 10'000);
  EXPECT_EQ(kernel_.freq, 0);
  EXPECT_EQ(ReadPrecise(), 10'000'000u);
}

TEST_F(SystemClockTest, OnlyANegativeResultIsAnError) {
  kernel_.state = TIME_ERROR;  // the clock state, returned on success
  EXPECT_TRUE(services_.SetSystemTimeAdjustmentPrecise(10'000'100, false).result);
  EXPECT_EQ(ReadPrecise(), 10'000'100u);

  kernel_.adjtime_error = EPERM;
  const CallResult set = services_.SetSystemTimeAdjustment(156'250, false);
  EXPECT_FALSE(set.result);
  EXPECT_EQ(set.error, static_cast<std::uint32_t>(EPERM));
  std::uint64_t adjustment = 0, increment = 0;
  bool disabled = false;
  const CallResult read = services_.GetSystemTimeAdjustmentPrecise(&adjustment, &increment, &disabled);
  EXPECT_FALSE(read.result);
  EXPECT_EQ(read.error, static_cast<std::uint32_t>(EPERM));
}

// --- a kernel discipline left on by someone else ----------------------------

TEST_F(SystemClockTest, KernelDisciplineIsReportedAndSwitchedOffKeepingUnsync) {
  kernel_.status = STA_PLL | STA_FLL | STA_UNSYNC | STA_NANO;
  const auto warning = services_.StartupWarning();
  ASSERT_TRUE(warning.has_value());
  EXPECT_NE(warning->find("PLL/FLL"), std::string::npos) << *warning;
  EXPECT_TRUE(kernel_.writes.empty()) << "reporting changes nothing";

  bool disabled = false;
  std::uint64_t adjustment = 0, increment = 0;
  ASSERT_TRUE(services_.GetSystemTimeAdjustmentPrecise(&adjustment, &increment, &disabled).result);
  EXPECT_TRUE(disabled);

  ASSERT_TRUE(services_.SetSystemTimeAdjustmentPrecise(10'000'000, false).result);
  ASSERT_EQ(kernel_.writes.size(), 1u);
  EXPECT_EQ(kernel_.writes[0].modes, ADJ_TICK | ADJ_FREQUENCY | ADJ_STATUS);
  EXPECT_EQ(kernel_.status, STA_UNSYNC | STA_NANO);
  EXPECT_FALSE(services_.StartupWarning().has_value());

  kernel_.status = STA_PLL;  // synchronised: STA_UNSYNC stays off
  ASSERT_TRUE(services_.SetSystemTimeAdjustmentPrecise(10'000'000, false).result);
  EXPECT_EQ(kernel_.status, 0);
}

TEST_F(SystemClockTest, WithoutKernelDisciplineTheStatusIsNotWritten) {
  kernel_.status = STA_UNSYNC;
  EXPECT_FALSE(services_.StartupWarning().has_value());
  ASSERT_TRUE(services_.SetSystemTimeAdjustment(156'260, false).result);
  ASSERT_EQ(kernel_.writes.size(), 1u);
  EXPECT_EQ(kernel_.writes[0].modes, ADJ_TICK | ADJ_FREQUENCY);
  EXPECT_EQ(kernel_.status, STA_UNSYNC);
}

// --- reads and steps ---------------------------------------------------------

TEST_F(SystemClockTest, ReadsAreFileTimesOfTheRealtimeClocks) {
  const FileTime base = kUnixEpochFileTime + 17'000'000'000'000'000ULL;
  const FileTimeRead precise = services_.GetSystemTimePreciseAsFileTime();
  EXPECT_EQ(precise.error, 0u);
  EXPECT_EQ(precise.time, base + 1'234'567);  // 123,456,789 ns truncated to 100 ns
  EXPECT_EQ(services_.GetSystemTimeAsFileTime().time, base + 1'200'000);

  kernel_.gettime_error = EINVAL;
  EXPECT_EQ(services_.GetSystemTimePreciseAsFileTime().error, static_cast<std::uint32_t>(EINVAL));
}

TEST_F(SystemClockTest, SetSystemTimeKeepsTheHundredNanoseconds) {
  const SystemTime t{.year = 2024, .month = 2, .day = 29, .hour = 23, .minute = 59, .second = 58,
                     .milliseconds = 765, .hundred_nanoseconds = 4321};
  ASSERT_TRUE(services_.SetSystemTime(t).result);
  ASSERT_EQ(kernel_.steps.size(), 1u);
  EXPECT_EQ(kernel_.steps[0].tv_sec, 1'709'251'198);
  EXPECT_EQ(kernel_.steps[0].tv_nsec, 765'432'100);

  SystemTime invalid = t;
  invalid.month = 13;
  const CallResult r = services_.SetSystemTime(invalid);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(EINVAL));
  kernel_.settime_error = EPERM;
  EXPECT_EQ(services_.SetSystemTime(t).error, static_cast<std::uint32_t>(EPERM));
  EXPECT_EQ(kernel_.steps.size(), 1u);
}

TEST_F(SystemClockTest, StepsBeforeTheUnixEpochUseAPositiveNanosecondField) {
  const SystemTime t{.year = 1969, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59,
                     .milliseconds = 999, .hundred_nanoseconds = 9999};
  ASSERT_TRUE(services_.SetSystemTime(t).result);
  EXPECT_EQ(kernel_.steps.at(0).tv_sec, -1);
  EXPECT_EQ(kernel_.steps.at(0).tv_nsec, 999'999'900);
}

// --- the privilege as CAP_SYS_TIME ------------------------------------------

TEST_F(SystemClockTest, PrivilegeIsTheSysTimeCapability) {
  Luid luid;
  Handle process = 0, token = 0;
  ASSERT_TRUE(services_.LookupPrivilegeValue("", kSystemtimePrivilege, &luid).result);
  EXPECT_FALSE(services_.LookupPrivilegeValue("", "SeDebugPrivilege", &luid).result);
  ASSERT_TRUE(services_.GetCurrentProcess(&process).result);
  ASSERT_TRUE(services_.OpenProcessToken(process, kTokenAdjustPrivileges | kTokenQuery, &token).result);
  const TokenPrivilege enable{luid, kSePrivilegeEnabled};

  struct Case {
    std::uint64_t capabilities;
    int capget_error;
    bool granted;
  };
  const Case cases[] = {
      {std::uint64_t{1} << CAP_SYS_TIME, 0, true},
      {~(std::uint64_t{1} << CAP_SYS_TIME), 0, false},
      {~std::uint64_t{0}, EPERM, false},
  };
  for (const Case& c : cases) {
    kernel_.capabilities = c.capabilities;
    kernel_.capget_error = c.capget_error;
    const CallResult r = services_.AdjustTokenPrivileges(token, false, enable);
    EXPECT_EQ(r.result && r.error == 0, c.granted) << c.capabilities;
  }

  Handle query_only = 0;
  ASSERT_TRUE(services_.OpenProcessToken(process, kTokenQuery, &query_only).result);
  kernel_.capabilities = ~std::uint64_t{0};
  kernel_.capget_error = 0;
  EXPECT_FALSE(services_.AdjustTokenPrivileges(query_only, false, enable).result);
}

// --- this host's clock, read only -------------------------------------------

TEST(SystemClockSmokeTest, ReadsTheRealClockAndAdjustmentWithoutChangingThem) {
  SystemClockServices services(ReadOnlySystemCalls());
  const FileTimeRead read = services.GetSystemTimePreciseAsFileTime();
  ASSERT_EQ(read.error, 0u);
  const std::int64_t now = base::Now().UnixNanos();
  EXPECT_LT(std::abs(FileTimeToUnixNanos(read.time) - now), 1'000'000'000);

  std::uint64_t adjustment = 0, increment = 0;
  bool disabled = false;
  const CallResult r = services.GetSystemTimeAdjustmentPrecise(&adjustment, &increment, &disabled);
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(increment, 10'000'000u);
  EXPECT_GE(adjustment, 9'000'000u);
  EXPECT_LE(adjustment, 11'000'000u);

  // The read-only calls refuse every change before it reaches the kernel.
  EXPECT_EQ(services.SetSystemTimeAdjustmentPrecise(adjustment, false).error, static_cast<std::uint32_t>(EPERM));
  EXPECT_EQ(services.SetSystemTime(*FileTimeToCalendar(read.time)).error, static_cast<std::uint32_t>(EPERM));
}

// Adjusts this host's clock for real: runs only with
// VELKARIN_ADJUST_REAL_CLOCK=1 (and CAP_SYS_TIME), never in CI.
TEST(SystemClockRealAdjustTest, SetsAndRestoresTheKernelFrequency) {
  const char* opt_in = std::getenv("VELKARIN_ADJUST_REAL_CLOCK");
  if (opt_in == nullptr || std::string(opt_in) != "1") GTEST_SKIP() << "set VELKARIN_ADJUST_REAL_CLOCK=1 to run";
  SystemCalls& calls = RealSystemCalls();
  timex saved{};
  ASSERT_GE(calls.ClockAdjTime(CLOCK_REALTIME, &saved), 0);

  SystemClockServices services(calls);
  std::uint64_t before = 0, increment = 0;
  bool disabled = false;
  ASSERT_TRUE(services.GetSystemTimeAdjustmentPrecise(&before, &increment, &disabled).result);
  const std::uint64_t target = before + 3;  // +300 ppb
  const CallResult set = services.SetSystemTimeAdjustmentPrecise(target, false);
  std::uint64_t after = 0;
  const CallResult read = services.GetSystemTimeAdjustmentPrecise(&after, &increment, &disabled);

  timex restore{};
  restore.modes = ADJ_TICK | ADJ_FREQUENCY | ADJ_STATUS;
  restore.tick = saved.tick;
  restore.freq = saved.freq;
  restore.status = saved.status;
  EXPECT_GE(calls.ClockAdjTime(CLOCK_REALTIME, &restore), 0);

  ASSERT_TRUE(set.result) << "needs CAP_SYS_TIME; error " << set.error;
  ASSERT_TRUE(read.result);
  EXPECT_EQ(after, target);
}

}  // namespace
}  // namespace velkarin::platform
