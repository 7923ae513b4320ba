// The simulated clock: phase and frequency error in virtual time, the
// adjustment model under both forms, steps, the privilege, configurable
// failures, the journal and seeded wander.
#include "platform/simulated_clock_services.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/virtual_time_base.h"

namespace velkarin::platform {
namespace {

using base::kMicrosecond;
using base::kMillisecond;
using base::kSecond;

void EnablePrivilege(ClockServices& services) {
  Luid luid;
  Handle process = 0, token = 0;
  ASSERT_TRUE(services.LookupPrivilegeValue("", kSystemtimePrivilege, &luid).result);
  ASSERT_TRUE(services.GetCurrentProcess(&process).result);
  ASSERT_TRUE(services.OpenProcessToken(process, kTokenAdjustPrivileges | kTokenQuery, &token).result);
  const CallResult r = services.AdjustTokenPrivileges(token, false, {luid, kSePrivilegeEnabled});
  ASSERT_TRUE(r.result && r.error == 0);
}

class SimulatedClockTest : public ::testing::Test {
 protected:
  SimulatedClockServices& Make(SimulatedClockConfig config = {}) {
    sim_.emplace(time_, std::move(config));
    return *sim_;
  }
  std::int64_t ReadNanos() { return FileTimeToUnixNanos(sim_->GetSystemTimePreciseAsFileTime().time); }

  base::VirtualTimeBase time_;
  std::optional<SimulatedClockServices> sim_;
};

TEST_F(SimulatedClockTest, PhaseAndFrequencyErrorsAccumulate) {
  auto& sim = Make({.offset = 300 * kMicrosecond, .drift_ppb = 20'000});
  EXPECT_EQ(sim.TrueOffset(), 300 * kMicrosecond);
  time_.Advance(10 * kSecond);
  EXPECT_EQ(sim.TrueOffset(), 500 * kMicrosecond);
  EXPECT_DOUBLE_EQ(sim.EffectiveFrequencyPpb(), 20'000);
  EXPECT_EQ(ReadNanos(), sim.TrueNow().UnixNanos() + 500'000);
}

TEST_F(SimulatedClockTest, ReadsAreTruncatedToHundredNanoseconds) {
  auto& sim = Make({.offset = base::Duration(199)});
  const std::int64_t truth = sim.TrueNow().UnixNanos();
  EXPECT_EQ(ReadNanos(), truth + 100);
  EXPECT_EQ(FileTimeToUnixNanos(sim.GetSystemTimeAsFileTime().time), truth + 100);
}

TEST_F(SimulatedClockTest, AdjustmentSetsTheRateInEitherForm) {
  struct Case {
    bool precise;
    std::uint64_t adjustment;
    double expected_ppb;
  };
  const Case cases[] = {
      {true, 10'000'000, 0},       {true, 10'000'002, 200},      {true, 9'999'998, -200},
      {false, 156'250, 0},         {false, 156'252, 12'800},     {false, 156'249, -6'400},
  };
  for (const Case& c : cases) {
    auto& sim = Make();
    EnablePrivilege(sim);
    const CallResult r = c.precise ? sim.SetSystemTimeAdjustmentPrecise(c.adjustment, false)
                                   : sim.SetSystemTimeAdjustment(static_cast<std::uint32_t>(c.adjustment), false);
    ASSERT_TRUE(r.result);
    EXPECT_NEAR(sim.EffectiveFrequencyPpb(), c.expected_ppb, 1e-6) << c.adjustment;
    time_.Advance(kSecond);
    EXPECT_EQ(sim.TrueOffset().count(), std::llround(c.expected_ppb)) << c.adjustment;
  }
}

TEST_F(SimulatedClockTest, AdjustmentScalesTheNaturalRate) {
  auto& sim = Make({.drift_ppb = 20'000});
  EnablePrivilege(sim);
  ASSERT_TRUE(sim.SetSystemTimeAdjustmentPrecise(10'000'000 - 200, false).result);
  // (1 + 20e-6) * (1 - 20e-6) - 1 = -4e-10
  EXPECT_NEAR(sim.EffectiveFrequencyPpb(), -0.4, 1e-6);
  ASSERT_TRUE(sim.SetSystemTimeAdjustmentPrecise(10'000'000 - 200, true).result);
  EXPECT_NEAR(sim.EffectiveFrequencyPpb(), 20'000, 1e-6);
}

TEST_F(SimulatedClockTest, EachFormReadsBackWhatTheOtherSet) {
  auto& sim = Make();
  EnablePrivilege(sim);
  std::uint64_t precise = 0, precise_increment = 0;
  std::uint32_t ordinary = 0, ordinary_increment = 0;
  bool disabled = false;

  ASSERT_TRUE(sim.GetSystemTimeAdjustmentPrecise(&precise, &precise_increment, &disabled).result);
  EXPECT_EQ(precise, 10'000'000u);
  EXPECT_TRUE(disabled) << "nobody has set an adjustment yet";

  ASSERT_TRUE(sim.SetSystemTimeAdjustment(156'252, false).result);
  ASSERT_TRUE(sim.GetSystemTimeAdjustmentPrecise(&precise, &precise_increment, &disabled).result);
  EXPECT_EQ(precise, 10'000'128u);
  EXPECT_FALSE(disabled);
  ASSERT_TRUE(sim.GetSystemTimeAdjustment(&ordinary, &ordinary_increment, &disabled).result);
  EXPECT_EQ(ordinary, 156'252u);
  EXPECT_EQ(ordinary_increment, 156'250u);

  ASSERT_TRUE(sim.SetSystemTimeAdjustmentPrecise(10'000'040, false).result);
  ASSERT_TRUE(sim.GetSystemTimeAdjustment(&ordinary, &ordinary_increment, &disabled).result);
  EXPECT_EQ(ordinary, 156'251u);  // 156,250.625 rounded
}

TEST_F(SimulatedClockTest, StepSetsTheClockExactlyAndIsJournaled) {
  auto& sim = Make({.offset = 3 * kSecond});
  EnablePrivilege(sim);
  time_.Advance(kSecond);
  const FileTime target = UnixNanosToFileTime(sim.TrueNow().UnixNanos() - 1'500'000'000) + 7;
  ASSERT_TRUE(sim.SetSystemTime(*FileTimeToCalendar(target)).result);
  EXPECT_EQ(sim.GetSystemTimePreciseAsFileTime().time, target);
  EXPECT_EQ(sim.TrueOffset(), base::Duration(-1'500'000'000 + 700));

  const auto journal = sim.Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].kind, JournalEntry::Kind::kSetSystemTime);
  EXPECT_EQ(journal[0].time, target);
  EXPECT_EQ(journal[0].monotonic, kSecond);
  EXPECT_EQ(journal[0].true_time, sim.TrueNow());
  EXPECT_TRUE(journal[0].accepted);
}

TEST_F(SimulatedClockTest, SetsAndStepsNeedThePrivilege) {
  auto& sim = Make({.offset = kSecond});
  const SystemTime when = *FileTimeToCalendar(UnixNanosToFileTime(sim.TrueNow().UnixNanos()));
  EXPECT_EQ(sim.SetSystemTimeAdjustmentPrecise(10'000'001, false).error, static_cast<std::uint32_t>(EPERM));
  EXPECT_EQ(sim.SetSystemTime(when).error, static_cast<std::uint32_t>(EPERM));
  EXPECT_EQ(sim.TrueOffset(), kSecond);
  EXPECT_EQ(sim.EffectiveFrequencyPpb(), 0);
  const auto journal = sim.Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_FALSE(journal[0].accepted);
  EXPECT_FALSE(journal[1].accepted);
}

TEST_F(SimulatedClockTest, EachPrivilegeStepCanBeRefused) {
  struct Case {
    PrivilegeFailure failure;
    int failing_step;  // 0 lookup, 1 process, 2 token, 3 adjust
  };
  const Case cases[] = {{PrivilegeFailure::kLookup, 0},
                        {PrivilegeFailure::kCurrentProcess, 1},
                        {PrivilegeFailure::kOpenToken, 2},
                        {PrivilegeFailure::kAdjust, 3}};
  for (const Case& c : cases) {
    auto& sim = Make({.privilege_failure = c.failure});
    Luid luid;
    Handle process = 0, token = 0;
    const CallResult steps[] = {
        sim.LookupPrivilegeValue("", kSystemtimePrivilege, &luid),
        sim.GetCurrentProcess(&process),
        sim.OpenProcessToken(process, kTokenAdjustPrivileges | kTokenQuery, &token),
        sim.AdjustTokenPrivileges(token, false, {luid, kSePrivilegeEnabled}),
    };
    for (int i = 0; i <= c.failing_step; ++i) {
      const bool failed = !steps[i].result || steps[i].error != 0;
      EXPECT_EQ(failed, i == c.failing_step) << c.failing_step << " step " << i;
    }
    EXPECT_FALSE(sim.SetSystemTimeAdjustmentPrecise(10'000'000, false).result);
  }
}

TEST_F(SimulatedClockTest, MissingProceduresAndLibraries) {
  auto& sim = Make({.missing = {{Library::kKernelBase, Procedure::kSetSystemTimeAdjustmentPrecise},
                                {Library::kKernelBase, Procedure::kSetSystemTime}},
                    .kernel32_fails_to_load = true});
  EXPECT_TRUE(sim.LoadLibrary(Library::kKernelBase).ok());
  EXPECT_FALSE(sim.LoadLibrary(Library::kKernel32).ok());
  EXPECT_FALSE(sim.HasProcedure(Library::kKernelBase, Procedure::kSetSystemTimeAdjustmentPrecise));
  EXPECT_FALSE(sim.HasProcedure(Library::kKernel32, Procedure::kSetSystemTimeAdjustmentPrecise));
  EXPECT_FALSE(sim.HasProcedure(Library::kKernelBase, Procedure::kSetSystemTime));
  EXPECT_TRUE(sim.HasProcedure(Library::kKernel32, Procedure::kSetSystemTime));
  EXPECT_TRUE(sim.HasProcedure(Library::kKernelBase, Procedure::kGetSystemTimeAdjustmentPrecise));
  EXPECT_FALSE(sim.HasProcedure(Library::kKernel32, Procedure::kGetSystemTimePreciseAsFileTime));
  EnablePrivilege(sim);
  EXPECT_EQ(sim.SetSystemTimeAdjustmentPrecise(10'000'000, false).error, static_cast<std::uint32_t>(ENOSYS));
}

// The clock holds nanoseconds since 1970 in 64 bits. A step it cannot hold,
// or one that leaves it under 30 years (of 365 days) before the end of that
// range, is refused with EINVAL and leaves the clock as it was.
TEST_F(SimulatedClockTest, StepsOutsideTheRangeAreRefused) {
  constexpr std::int64_t kIntervalsMin = std::numeric_limits<std::int64_t>::min() / 100;  // toward zero
  constexpr std::int64_t kLimitIntervals = (9'223'372'036LL - 30LL * 365 * 86'400) * 10'000'000;
  auto at = [](std::int64_t intervals_since_1970) {
    return static_cast<FileTime>(static_cast<std::int64_t>(kUnixEpochFileTime) + intervals_since_1970);
  };
  struct Case {
    const char* name;
    FileTime target;
    bool accepted;
  };
  const Case cases[] = {
      {"1601, the start of the calendar", 0, false},
      {"the last 100 ns the clock cannot hold", at(kIntervalsMin - 1), false},
      {"the first 100 ns it can", at(kIntervalsMin), true},
      {"1970", kUnixEpochFileTime, true},
      {"the last 100 ns with 30 years to run", at(kLimitIntervals - 1), true},
      {"30 years before the end", at(kLimitIntervals), false},
      {"the end of the nanosecond range", at(std::numeric_limits<std::int64_t>::max() / 100), false},
      {"the last FILETIME", kFileTimeLimit - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& sim = Make({.offset = kSecond});
    EnablePrivilege(sim);
    const auto calendar = FileTimeToCalendar(c.target);
    ASSERT_TRUE(calendar.has_value());
    const FileTime before = sim.GetSystemTimePreciseAsFileTime().time;
    const CallResult r = sim.SetSystemTime(*calendar);
    EXPECT_EQ(r.result, c.accepted);
    EXPECT_EQ(r.error, c.accepted ? 0u : static_cast<std::uint32_t>(EINVAL));
    const FileTime after = sim.GetSystemTimePreciseAsFileTime().time;
    EXPECT_EQ(after, c.accepted ? c.target : before);
    ASSERT_EQ(sim.Journal().size(), 1u);
    EXPECT_EQ(sim.Journal()[0].accepted, c.accepted);
    // Whatever was set, the clock runs on without wrapping.
    time_.Advance(kSecond);
    EXPECT_EQ(sim.GetSystemTimePreciseAsFileTime().time, after + 10'000'000);
  }
}

// However fast it is set to run, the clock stops at the end of its range
// rather than wrapping round to before 1970.
TEST_F(SimulatedClockTest, ClockThatRunsToTheEndOfItsRangeStaysThere) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    SimulatedClockConfig config;
    std::uint64_t adjustment;  // precise form; the increment is 10,000,000
  };
  const Case cases[] = {
      {"the fastest adjustment", {}, std::numeric_limits<std::uint64_t>::max()},
      {"an initial error at the end of the range", {.offset = base::Duration(kMax)}, 10'000'000},
      {"a natural rate a million times too fast", {.drift_ppb = 1e15}, 10'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualTimeBase time;
    SimulatedClockServices sim(time, c.config);
    EnablePrivilege(sim);
    ASSERT_TRUE(sim.SetSystemTimeAdjustmentPrecise(c.adjustment, false).result);
    for (int i = 0; i < 3; ++i) {
      time.Advance(10'000 * kSecond);
      EXPECT_EQ(sim.GetSystemTimePreciseAsFileTime().time, UnixNanosToFileTime(kMax));
      EXPECT_EQ(sim.TrueOffset().count(), kMax - sim.TrueNow().UnixNanos());
    }
  }
}

TEST_F(SimulatedClockTest, InjectedFaultsFailReadsAndSets) {
  auto& sim = Make();
  EnablePrivilege(sim);
  std::uint64_t adjustment = 0, increment = 0;
  bool disabled = false;
  sim.FailAdjustmentReads(true);
  EXPECT_FALSE(sim.GetSystemTimeAdjustmentPrecise(&adjustment, &increment, &disabled).result);
  sim.FailAdjustmentReads(false);
  EXPECT_TRUE(sim.GetSystemTimeAdjustmentPrecise(&adjustment, &increment, &disabled).result);
  sim.FailAdjustmentSets(true);
  EXPECT_FALSE(sim.SetSystemTimeAdjustmentPrecise(10'000'002, false).result);
  EXPECT_EQ(sim.EffectiveFrequencyPpb(), 0);
}

TEST_F(SimulatedClockTest, WanderFollowsTheSeedAndAgeingAddsUp) {
  auto run = [&](std::uint64_t seed) {
    base::VirtualTimeBase time;
    SimulatedClockServices sim(time, {.wander_ppb = 5, .seed = seed});
    time.Advance(100 * kSecond);
    return sim.TrueOffset();
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));

  auto& sim = Make({.ageing_ppb_per_day = 86'400});  // 1 ppb per second
  time_.Advance(10 * kSecond);
  EXPECT_NEAR(sim.EffectiveFrequencyPpb(), 10, 1e-9);
  // 0 + 1 + ... + 9 ppb over successive seconds
  EXPECT_EQ(sim.TrueOffset(), base::Duration(45));
}

TEST_F(SimulatedClockTest, SameStateWhateverTheReadPattern) {
  auto sample = [](bool read_often) {
    base::VirtualTimeBase time;
    SimulatedClockServices sim(time, {.drift_ppb = 12'345.678, .wander_ppb = 3, .seed = 3});
    for (int i = 0; i < 1000; ++i) {
      time.Advance(7 * kMillisecond);
      if (read_often) (void)sim.GetSystemTimePreciseAsFileTime();
    }
    return sim.TrueOffset();
  };
  EXPECT_EQ(sample(true), sample(false));
}

TEST(SimulatedClockRealTimeTest, RunsOnRealMonotonicTime) {
  SimulatedClockServices sim(base::RealTimeBase(), {.offset = 5 * kMillisecond});
  const std::int64_t host = base::Now().UnixNanos();
  const std::int64_t read = FileTimeToUnixNanos(sim.GetSystemTimePreciseAsFileTime().time);
  EXPECT_NEAR(static_cast<double>(read - host), 5e6, 1e8);
  const FileTime first = sim.GetSystemTimePreciseAsFileTime().time;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GT(sim.GetSystemTimePreciseAsFileTime().time, first);
}

// A time base whose monotonic readings come from a list, so the test can
// preempt the start readings between the two around the wall one.
class ScriptedTimeBase final : public base::TimeBase {
 public:
  explicit ScriptedTimeBase(std::vector<std::int64_t> mono_ns) : mono_ns_(std::move(mono_ns)) {}
  base::Duration Monotonic() const override { return base::Duration(mono_ns_.at(next_++)); }
  base::WallTime WallNow() const override { return base::WallTime::FromUnixNanos(1'000'000'000 + 1000 * ++walls_); }
  int WaitUntil(base::Wakeup&, base::Duration) override { return 0; }

 private:
  std::vector<std::int64_t> mono_ns_;
  mutable std::size_t next_ = 0;
  mutable int walls_ = 0;
};

TEST(SimulatedClockStart, APreemptedStartReadingIsTakenAgainAndTheBracketsMidpointUsed) {
  // First bracket 80 us wide (preempted), the second 400 ns: its wall
  // reading (the second) and the middle of its bracket are the start.
  ScriptedTimeBase time({0, 80'000, 100'000, 100'400});
  const auto start = SimulatedClockServices::ReadStart(time);
  EXPECT_EQ(start.wall_ns, 1'000'002'000);
  EXPECT_EQ(start.mono, base::Duration(100'200));
}

}  // namespace
}  // namespace velkarin::platform
