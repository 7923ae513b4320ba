// The host clock on a simulated clock: slews in each monitor state, steps
// within the limits, holdover, the manual override, the static offset and
// the records it publishes.
#include <gtest/gtest.h>

#include <numeric>

#include "base/go_time.h"
#include "discipline/algos/pi.h"
#include "support/host_clock_harness.h"

namespace velkarin::discipline::hostclocks {
namespace {

using testing::ClockSetup;
using testing::HostClockHarness;
using testing::LogLine;
using core::LogLevel;
using Kind = platform::JournalEntry::Kind;

std::size_t Sets(HostClockHarness& h) {
  std::size_t n = 0;
  for (const auto& e : h.sim.Journal()) n += e.kind != Kind::kSetSystemTime;
  return n;
}
std::size_t Steps(HostClockHarness& h) {
  std::size_t n = 0;
  for (const auto& e : h.sim.Journal()) n += e.kind == Kind::kSetSystemTime;
  return n;
}
LogLine ClockLine(LogLevel level, std::string msg) { return {"Client/Clock/system", level, std::move(msg)}; }

class HostClockSlew : public ::testing::TestWithParam<bool> {};

TEST_P(HostClockSlew, ActiveSlewSpeedsUpABehindClockAndRecordsTheReadback) {
  HostClockHarness h(ClockSetup{.ordinary = GetParam()});
  h.Make();
  ASSERT_EQ(h.adjust->Precise(), !GetParam());
  h.time.Advance(base::kSecond);
  h.Slew(2'000'000, h.adjust->GetPreciseTime());  // 2 ms behind

  const std::int64_t readback = h.adjust->GetClockFrequency(0);
  const auto& entry = h.Master().GetInternals().lastAlgologgingEntry;
  EXPECT_GT(entry.WindowsFreqDelta, 0) << "the PID asks for a faster clock";
  EXPECT_GT(readback, 0);
  EXPECT_LE(entry.WindowsFreqDelta - readback, h.adjust->FrequencyScale()) << "truncated toward zero";
  EXPECT_EQ(entry.Frequency, readback);
  EXPECT_EQ(entry.SteeringType, "NORMAL");
  EXPECT_EQ(entry.URI, "system");
  EXPECT_NEAR(h.sim.EffectiveFrequencyPpb(), static_cast<double>(readback), 1e-6);
  EXPECT_EQ(h.Master().GetInterferenceMonitor().LastFrequency(), readback);
  // The master's time stamp is consumed.
  EXPECT_EQ(h.Master().GetRawData().LocalTS, base::WallTime::FromUnixNanos(0));
}

INSTANTIATE_TEST_SUITE_P(BothConventions, HostClockSlew, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ordinary" : "precise"; });

struct StateCase {
  const char* name;
  bool adjust_clock;
  std::int8_t state;
  std::size_t sets;  // after the slew
  bool manual_record;
};

class HostClockSlewState : public ::testing::TestWithParam<StateCase> {};

TEST_P(HostClockSlewState, OnlyActiveSlews) {
  const StateCase& c = GetParam();
  HostClockHarness h;
  h.config.clock_sync.adjust_clock = c.adjust_clock;
  h.config.clock_sync.advanced.steering.algo_logging = true;
  h.Make();
  if (c.state == IN_MANUAL) {
    h.controller->WithMasterClock([](HostClock& m) { m.SetManualOverride(5000, true); });
  } else if (c.state != IN_PASSIVE) {
    h.Master().GetInterferenceMonitor().setState(c.state);
  }
  const std::size_t before = Sets(h);
  h.ForgetEvents();
  h.Slew(2'000'000, h.adjust->GetPreciseTime());
  EXPECT_EQ(Sets(h) - before, c.sets);
  EXPECT_EQ(h.Master().GetRawData().Accuracy, 2'000'000) << "the offset stays as the servo wrote it";
  std::vector<std::string> types;
  for (const auto& body : h.HostBodies()) types.push_back(body["algo"]["steeringtype"]);
  EXPECT_EQ(types, c.manual_record ? std::vector<std::string>{"MANUAL_OVERRIDE"} : std::vector<std::string>{});
  if (c.manual_record) {
    EXPECT_EQ(h.HostBodies()[0]["algo"]["adjustment"], 5000);
  }
}

INSTANTIATE_TEST_SUITE_P(States, HostClockSlewState,
                         ::testing::Values(StateCase{"active", true, IN_ACTIVE, 1, false},
                                           StateCase{"passive", false, IN_PASSIVE, 0, false},
                                           StateCase{"interference", true, IN_INTERFERENCE, 0, false},
                                           StateCase{"manual", true, IN_MANUAL, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostClock, AdjustmentDisabledForSystemOnlyRefreshesTheOffset) {
  HostClockHarness h;
  h.config.clock_sync.advanced.linux_specific.disable_adjustment = {"eth0", "system"};
  h.Make();
  h.logs.Take();
  h.Slew(5'000, h.adjust->GetPreciseTime());
  EXPECT_EQ(h.Master().GetRawData().Accuracy, 0);
  h.controller->WithMasterClock([](HostClock& m) {
    m.GetRawData().Accuracy = 3'000'000'000;
    EXPECT_FALSE(m.StepClock(base::Duration(-1)));
  });
  EXPECT_EQ(h.sim.Journal().size(), 0u);
  EXPECT_TRUE(h.logs.Take().empty());
}

TEST(HostClock, MasterAccuracyFollowsTheNegatedStaticOffset) {
  HostClockHarness h;
  h.Make();
  h.controller->WithMasterClock([](HostClock& m) {
    m.SetPHCStaticOffset(37 * base::kSecond);
    m.AddCurrentPHCOffset();
    EXPECT_EQ(m.GetRawData().Accuracy, -37'000'000'000);
    EXPECT_FALSE(m.GetInternals().lastOffsetFiltered);
  });
}

// StepClock with the offset and limit given; the log lines after the first.
struct StepCase {
  const char* name;
  bool adjust_clock;
  std::int64_t accuracy;
  std::int64_t limit;
  bool stepped;
  std::vector<LogLine> lines;  // after "Considering step of system clock...."; "<target>" is replaced
};

class HostClockStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(HostClockStep, StepsOnlyWhenActiveAndWithinTheLimit) {
  const StepCase& c = GetParam();
  HostClockHarness h;
  h.config.clock_sync.adjust_clock = c.adjust_clock;
  h.Make();
  h.logs.Take();
  const std::int64_t offset_before = h.TrueOffsetNs();
  const std::string target =
      base::FormatLongTime(base::WallTime::FromUnixNanos(h.adjust->GetPreciseTime().UnixNanos() + c.accuracy));
  bool stepped = false;
  h.controller->WithMasterClock([&](HostClock& m) {
    m.GetRawData().Accuracy = c.accuracy;
    stepped = m.StepClock(base::Duration(c.limit));
  });
  EXPECT_EQ(stepped, c.stepped);
  std::vector<LogLine> expected{ClockLine(LogLevel::kWarn, "Considering step of system clock....")};
  for (LogLine l : c.lines) {
    if (auto at = l.msg.find("<target>"); at != std::string::npos) l.msg.replace(at, 8, target);
    expected.push_back(l);
  }
  EXPECT_EQ(h.logs.Take(), expected);
  EXPECT_EQ(Steps(h), c.stepped ? 1u : 0u);
  if (c.stepped) {
    EXPECT_NEAR(static_cast<double>(h.TrueOffsetNs() - offset_before), static_cast<double>(c.accuracy), 100);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostClockStep,
    ::testing::Values(
        StepCase{"over_one_second_limit", true, 1'500'000'000, 1'000'000'000, false,
                 {ClockLine(LogLevel::kWarn, "Proposed time step is outside of the step limit set to 1 seconds")}},
        StepCase{"over_sub_second_limit", true, 2'000'000'000, 500'000'000, false,
                 {ClockLine(LogLevel::kWarn,
                            "Proposed time step is outside of the step limit set to 500000000 nanoseconds")}},
        StepCase{"backward_over_limit", true, -2'000'000'000, 1'000'000'000, false,
                 {ClockLine(LogLevel::kWarn, "Proposed time step is outside of the step limit set to 1 seconds")}},
        StepCase{"no_limit", true, 3'000'000'000, -1, true,
                 {ClockLine(LogLevel::kWarn, "Stepping to: <target>"),
                  ClockLine(LogLevel::kInfo, "Stepping successful")}},
        StepCase{"within_limit_backward", true, -700'000'000, 1'000'000'000, true,
                 {ClockLine(LogLevel::kWarn, "Stepping to: <target>"),
                  ClockLine(LogLevel::kInfo, "Stepping successful")}},
        StepCase{"passive_within", false, 3'000'000'000, -1, false,
                 {ClockLine(LogLevel::kInfo, "Time adjustments disabled, but would have stepped to: <target>")}},
        StepCase{"passive_beyond", false, 2'500'000'000, 2'000'000'000, false,
                 {ClockLine(LogLevel::kWarn,
                            "Time adjustments disabled and proposed time step is (in any event) outside of the "
                            "step limit set to 2 seconds")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostClock, StepPublishesItsAnnotationAndRestartsTheAlgorithm) {
  HostClockHarness h;
  h.config.clock_sync.advanced.steering.algo = "gamma";
  h.Make();
  h.Slew(3'000'000'000, h.adjust->GetPreciseTime());
  ASSERT_EQ(dynamic_cast<Pi&>(h.Master().SteeringAlgo()).Servo().count, 1);
  h.ForgetEvents();
  h.controller->WithMasterClock([](HostClock& m) {
    m.GetRawData().Accuracy = -3'000'000'000;
    EXPECT_TRUE(m.StepClock(base::Duration(-1)));
  });
  EXPECT_EQ(dynamic_cast<Pi&>(h.Master().SteeringAlgo()).Servo().count, 0);
  const auto annotations = h.Annotations();
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations[0]["text"], "system clock stepped back 3 seconds.");
}

TEST(HostClock, RefusedStepIsReportedOncePer900Seconds) {
  HostClockHarness h;
  h.Make();
  h.ForgetEvents();
  const auto refuse = [&] {
    h.controller->WithMasterClock([](HostClock& m) {
      m.GetRawData().Accuracy = 1'500'000'000;
      EXPECT_FALSE(m.StepClock(base::kSecond));
    });
    return h.Annotations().size();
  };
  EXPECT_EQ(refuse(), 1u);
  EXPECT_TRUE(h.Master().GetInternals().pauseDidntStepMessages.load());
  ASSERT_TRUE(h.time.WaitForSleepers(1));
  h.time.Advance(899 * base::kSecond);
  EXPECT_EQ(refuse(), 1u);
  h.time.Advance(base::kSecond);
  for (int i = 0; i < 1000 && h.Master().GetInternals().pauseDidntStepMessages.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(refuse(), 2u);
  EXPECT_EQ(h.Annotations()[0]["tags"], "step");
}

// Holdover applies the mean of the locked actuations (the offset within
// 100 µs for ten runs running), and the last frequency written while fewer
// than ten exist. One slew a second at each offset of the case; the mean is
// over the frequencies of the slews [mean_from, mean_to), none meaning the
// last one.
struct HoldoverCase {
  const char* name;
  std::vector<std::int64_t> offsets;
  std::size_t mean_from = 0;
  std::size_t mean_to = 0;
};

void PrintTo(const HoldoverCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::int64_t> Repeat(std::initializer_list<std::pair<std::size_t, std::int64_t>> runs) {
  std::vector<std::int64_t> out;
  for (const auto& [n, offset] : runs) out.insert(out.end(), n, offset);
  return out;
}

class HostClockHoldover : public ::testing::TestWithParam<HoldoverCase> {};

TEST_P(HostClockHoldover, AppliesTheMeanOfTheLockedRunsOrTheLastFrequency) {
  const HoldoverCase& c = GetParam();
  HostClockHarness h(ClockSetup{.drift_ppb = -20'000});
  h.Make();
  std::vector<std::int64_t> applied;
  for (std::size_t i = 0; i < c.offsets.size(); ++i) {
    h.time.Advance(base::kSecond);
    // Alternating signs, so that the pull-in does not run away.
    h.Slew(i % 2 == 0 ? c.offsets[i] : -c.offsets[i], h.adjust->GetPreciseTime());
    applied.push_back(h.Master().GetInternals().lastAlgologgingEntry.WindowsFreqDelta);
  }
  std::int64_t expected = applied.back();
  if (c.mean_to > c.mean_from) {
    expected = std::accumulate(applied.begin() + static_cast<std::ptrdiff_t>(c.mean_from),
                               applied.begin() + static_cast<std::ptrdiff_t>(c.mean_to), std::int64_t{0}) /
               static_cast<std::int64_t>(c.mean_to - c.mean_from);
  }
  h.controller->EnableHoldover();
  EXPECT_TRUE(h.controller->InHoldover());
  const std::int64_t scale = h.adjust->FrequencyScale();
  EXPECT_EQ(h.adjust->GetClockFrequency(0), expected / scale * scale);
  EXPECT_EQ(h.Master().GetInterferenceMonitor().LastFrequency(), expected / scale * scale);
  h.controller->DisableHoldover();
  EXPECT_FALSE(h.controller->InHoldover());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostClockHoldover,
    ::testing::Values(
        // A pull-in, then six locked runs: too few for a mean.
        HoldoverCase{"short_lock_keeps_the_last_frequency", Repeat({{15, 1'000'000}, {15, 50'000}})},
        // Locked from the tenth run within the bound: the pull-in is left out.
        HoldoverCase{"long_lock_leaves_out_the_pull_in", Repeat({{10, 1'000'000}, {40, 50'000}}), 19, 50},
        // An excursion ends the lock; the five runs after it do not count.
        HoldoverCase{"an_excursion_restarts_the_count", Repeat({{20, 50'000}, {1, 1'000'000}, {5, 50'000}}), 9, 20},
        // Nothing within the bound at all.
        HoldoverCase{"never_locked_keeps_the_last_frequency", Repeat({{5, 1'000'000}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostClock, HoldoverWithNothingWrittenKeepsTheFrequency) {
  HostClockHarness h;
  h.Make();
  h.controller->WithMasterClock([](HostClock& m) { m.SetManualOverride(12'300, true); });
  h.controller->WithMasterClock([](HostClock& m) { m.SetManualOverride(0, false); });
  const std::size_t sets = Sets(h);
  h.logs.Take();
  h.controller->EnableHoldover();
  EXPECT_EQ(Sets(h), sets);
  EXPECT_EQ(h.adjust->GetClockFrequency(0), 12'300);
  EXPECT_EQ(h.logs.Take(), (std::vector<LogLine>{ClockLine(LogLevel::kWarn, "Entering Holdover")}));
}

TEST(HostClock, HoldoverOfAMonitorOnlyAgentSetsNothing) {
  HostClockHarness h;
  h.config.clock_sync.adjust_clock = false;
  h.Make();
  h.controller->EnableHoldover();
  EXPECT_TRUE(h.sim.Journal().empty());
}

TEST(HostClock, ManualOverrideSetsAndReadsBackThenReturnsToActive) {
  for (bool ordinary : {false, true}) {
    HostClockHarness h(ClockSetup{.ordinary = ordinary});
    h.Make();
    std::int64_t got = 0;
    h.controller->WithMasterClock([&](HostClock& m) { got = m.SetManualOverride(-12'800, true); });
    EXPECT_EQ(got, -12'800);
    EXPECT_NEAR(h.sim.EffectiveFrequencyPpb(), -12'800, 1e-6) << "negative slows the clock";
    EXPECT_EQ(h.Master().GetInterferenceMonitor().getState(), IN_MANUAL);
    h.controller->WithMasterClock([&](HostClock& m) { got = m.SetManualOverride(0, false); });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(h.Master().GetInterferenceMonitor().getState(), IN_ACTIVE);
  }
}

TEST(HostClock, LogPublishesTheClockRecordAndTheAdjLine) {
  HostClockHarness h;
  h.config.clock_sync.advanced.steering.algo_logging = true;
  h.Make();
  h.Slew(2'000'000, h.adjust->GetPreciseTime());
  const std::int64_t readback = h.adjust->GetClockFrequency(0);
  const std::int64_t asked = h.Master().GetInternals().lastAlgologgingEntry.WindowsFreqDelta;
  h.ForgetEvents();
  h.controller->WithMasterClock([](HostClock& m) { m.LogRawAndEMAData(42, false); });
  const auto bodies = h.HostBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["role"], "master");
  EXPECT_EQ(bodies[0]["raw"]["accuracy"], 2'000'000);
  EXPECT_EQ(bodies[0]["raw"]["steering_status"], "IN_ACTIVE");
  EXPECT_EQ(bodies[0]["ema"]["traceability"], 42);
  EXPECT_EQ(bodies[0]["ema"]["accuracy"], 0) << "no average before 20 values";
  EXPECT_EQ(bodies[1]["algo"]["adjustment"], asked);
  EXPECT_EQ(h.NewLines(), (std::vector<std::string>{fmt::format("adj,system,2ms,0s,{}", readback)}));
}

TEST(HostClock, FixedAnswers) {
  HostClockHarness h;
  h.Make();
  HostClock& m = h.Master();
  EXPECT_FALSE(m.IsUsingPPSOffsetStrategy());
  EXPECT_FALSE(m.IsProvidingHWTSForSource());
  EXPECT_FALSE(m.IsVelkarinHardware());
  EXPECT_FALSE(m.StepFromMasterClock(base::kSecond));
  EXPECT_EQ(m.GetClockID(), 0);
  EXPECT_EQ(m.GetPHCOffsetStrategy(), 0);
  EXPECT_EQ(m.GetTimeNow(), h.adjust->GetPreciseTime());
  m.PPSRegistered();
  EXPECT_TRUE(h.sim.Journal().empty());
}

}  // namespace
}  // namespace velkarin::discipline::hostclocks

namespace velkarin::discipline::hostclocks {
namespace {

// The PI's jump answer: the clock is stepped by the offset when it lies
// beyond the boundary and within the limit, then the drift estimate is
// applied.
struct JumpCase {
  const char* name;
  std::string step_limit;
  std::size_t steps;
};

class HostClockJump : public ::testing::TestWithParam<JumpCase> {};

TEST_P(HostClockJump, PiJumpStepsWithinTheLimits) {
  HostClockHarness h(ClockSetup{.offset = -2 * base::kSecond, .drift_ppb = 10'000});
  h.config.clock_sync.advanced.steering.algo = "gamma";
  h.config.clock_sync.step_limit = GetParam().step_limit;
  h.Make();
  // The jump threshold is the larger step boundary, not the PI's own 5 ms.
  EXPECT_EQ(dynamic_cast<Pi&>(h.Master().SteeringAlgo()).Servo().servo.step_threshold, 5e8);
  h.Slew(-h.TrueOffsetNs(), h.adjust->GetPreciseTime());
  h.time.Advance(20 * base::kSecond);
  h.Slew(-h.TrueOffsetNs(), h.adjust->GetPreciseTime());
  EXPECT_EQ(Steps(h), GetParam().steps);
  if (GetParam().steps == 1) {
    EXPECT_LT(std::abs(h.TrueOffsetNs()), 1'000);
  } else {
    EXPECT_LT(h.TrueOffsetNs(), -base::kSecond.count());
  }
  // The drift estimate has the sign of a locked answer: it slows a fast clock.
  EXPECT_LT(h.adjust->GetClockFrequency(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostClockJump,
                         ::testing::Values(JumpCase{"no_limit", "", 1}, JumpCase{"limit_below_offset", "1s", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkarin::discipline::hostclocks
