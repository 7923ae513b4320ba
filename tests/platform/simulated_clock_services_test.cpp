// The simulated clock: phase and frequency error in virtual time, the
// adjustment model under both forms, steps, the privilege, configurable
// failures, the journal and seeded wander.
#include "platform/simulated_clock_services.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <thread>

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

}  // namespace
}  // namespace velkarin::platform
