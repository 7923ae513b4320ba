// The adjusttime unit on the simulated clock in virtual time: Start's
// lookups, log lines and privilege steps, the frequency model under both
// conventions, steps, reads, and the paths where nothing can be adjusted.
#include "discipline/adjusttime/adjusttime.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/exit_hook.h"
#include "base/virtual_time_base.h"
#include "core/logging/logger.h"
#include "core/support/log_capture.h"
#include "platform/simulated_clock_services.h"

namespace velkarin::discipline::adjusttime {
namespace {

using core::LogLevel;
using platform::JournalEntry;
using platform::Library;
using platform::PrivilegeFailure;
using platform::Procedure;
using platform::SimulatedClockConfig;

struct Line {
  LogLevel level;
  std::string text;
  bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << core::LevelWord(l.level) << " \"" << l.text << "\"";
}

Line Info(std::string t) { return {LogLevel::kInfo, std::move(t)}; }
Line Warn(std::string t) { return {LogLevel::kWarn, std::move(t)}; }
Line Err(std::string t) { return {LogLevel::kError, std::move(t)}; }
Line Miss(LogLevel level, std::string_view procedure) {
  return {level, "GetProcAddress call for " + std::string(procedure) + " returned error"};
}

const Line kSelectedPrecise = Info("Selected GetSystemPreciseTimeAsFileTime");
const Line kSelectedFallback = Info("Selected GetSystemTimeAsFileTime");
const Line kPrivileged = Info("Application privileges successfully adjusted");
const Line kSetErrno = Err("syscall.Syscall was unsuccessful for GetSystemTimeAdjustmentCommon");
const Line kSetFalse = Err("GetSystemTimeAdjustmentCommon call returned false");

struct ExitCalled {
  int status;
};

class AdjustTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetExitHook([](int status) { throw ExitCalled{status}; });
  }
  void TearDown() override {
    unit_.reset();
    base::SetExitHook(nullptr);
  }

  AdjustTime& Make(SimulatedClockConfig config = {}) {
    unit_.reset();
    sim_.emplace(time_, std::move(config));
    unit_.emplace(*sim_, time_);
    return *unit_;
  }
  // Starts with the guard off and forgets Start's log lines.
  AdjustTime& Started(SimulatedClockConfig config = {}) {
    Make(std::move(config)).Start(false);
    Lines();
    return *unit_;
  }
  std::vector<Line> Lines() {
    std::vector<Line> out;
    for (auto& l : log_.Take()) out.push_back({l.level, std::move(l.msg)});
    return out;
  }
  std::optional<JournalEntry> LastSet() {
    const auto journal = sim_->Journal();
    if (journal.empty()) return std::nullopt;
    return journal.back();
  }

  base::VirtualTimeBase time_;
  std::optional<platform::SimulatedClockServices> sim_;
  std::optional<AdjustTime> unit_;
  // The unit's lines go to the package logger, whose name is empty.
  core::testing::LogCapture log_{[](std::string_view name) { return name.empty(); }};
};

SimulatedClockConfig Missing(std::vector<platform::ProcedureLocation> missing) {
  SimulatedClockConfig config;
  config.missing = std::move(missing);
  return config;
}

const SimulatedClockConfig kOrdinaryOnly = Missing({{Library::kKernelBase, Procedure::kGetSystemTimeAdjustmentPrecise},
                                                    {Library::kKernelBase, Procedure::kSetSystemTimeAdjustmentPrecise}});

// --- Start -----------------------------------------------------------------

TEST_F(AdjustTimeTest, StartOnAFullLayoutChoosesThePreciseProcedures) {
  AdjustTime& unit = Make();
  EXPECT_TRUE(unit.Start(false));
  EXPECT_EQ(Lines(), (std::vector<Line>{kSelectedPrecise, kPrivileged}));
  EXPECT_TRUE(unit.Precise());
  EXPECT_EQ(unit.FrequencyScale(), 100);
  EXPECT_EQ(unit.ClockPeriod(), 10'000'000u);
  EXPECT_TRUE(unit.CanAdjust());
}

TEST_F(AdjustTimeTest, EveryLookupFailureIsLoggedInOrder) {
  using P = Procedure;
  constexpr Library kB = Library::kKernelBase;
  constexpr Library k32 = Library::kKernel32;
  const std::string kNoRead = "The system clock cannot be adjusted: no procedure to read the system time adjustment";
  const std::string kNoSet = "The system clock cannot be adjusted: no procedure to set the system time adjustment";
  struct Case {
    std::string name;
    std::vector<platform::ProcedureLocation> missing;
    std::vector<Line> lines;
    bool precise;
    bool can_adjust;
  };
  const Case cases[] = {
      {"precise read", {{kB, P::kGetSystemTimeAdjustmentPrecise}},
       {Miss(LogLevel::kInfo, "GetSystemTimeAdjustmentPrecise"), kSelectedPrecise, kPrivileged}, false, true},
      {"ordinary read in KernelBase",
       {{kB, P::kGetSystemTimeAdjustmentPrecise}, {kB, P::kGetSystemTimeAdjustment}},
       {Miss(LogLevel::kInfo, "GetSystemTimeAdjustmentPrecise"), Miss(LogLevel::kWarn, "GetSystemTimeAdjustment"),
        kSelectedPrecise, kPrivileged},
       false, true},
      {"every read",
       {{kB, P::kGetSystemTimeAdjustmentPrecise}, {kB, P::kGetSystemTimeAdjustment}, {k32, P::kGetSystemTimeAdjustment}},
       {Miss(LogLevel::kInfo, "GetSystemTimeAdjustmentPrecise"), Miss(LogLevel::kWarn, "GetSystemTimeAdjustment"),
        Miss(LogLevel::kError, "GetSystemTimeAdjustment"), kSelectedPrecise, kPrivileged, Err(kNoRead)},
       true, false},
      {"precise set", {{kB, P::kSetSystemTimeAdjustmentPrecise}},
       {Miss(LogLevel::kInfo, "SetSystemTimeAdjustmentPrecise"), kSelectedPrecise, kPrivileged}, false, true},
      {"ordinary set in KernelBase",
       {{kB, P::kSetSystemTimeAdjustmentPrecise}, {kB, P::kSetSystemTimeAdjustment}},
       {Miss(LogLevel::kInfo, "SetSystemTimeAdjustmentPrecise"), Miss(LogLevel::kWarn, "SetSystemTimeAdjustment"),
        kSelectedPrecise, kPrivileged},
       false, true},
      {"every set",
       {{kB, P::kSetSystemTimeAdjustmentPrecise}, {kB, P::kSetSystemTimeAdjustment}, {k32, P::kSetSystemTimeAdjustment}},
       {Miss(LogLevel::kInfo, "SetSystemTimeAdjustmentPrecise"), Miss(LogLevel::kWarn, "SetSystemTimeAdjustment"),
        Miss(LogLevel::kError, "SetSystemTimeAdjustment"), kSelectedPrecise, kPrivileged, Err(kNoSet)},
       false, false},
      {"file time conversion", {{kB, P::kFileTimeToSystemTime}},
       {Miss(LogLevel::kWarn, "FileTimeToSystemTime"), kSelectedPrecise, kPrivileged}, true, true},
      {"set time in KernelBase", {{kB, P::kSetSystemTime}},
       {Miss(LogLevel::kInfo, "SetSystemTime"), kSelectedPrecise, kPrivileged}, true, true},
      {"every set time", {{kB, P::kSetSystemTime}, {k32, P::kSetSystemTime}},
       {Miss(LogLevel::kInfo, "SetSystemTime"), Miss(LogLevel::kError, "SetSystemTime"), kSelectedPrecise,
        kPrivileged},
       true, true},
      {"precise time read", {{kB, P::kGetSystemTimePreciseAsFileTime}},
       {Miss(LogLevel::kInfo, "GetSystemTimePreciseAsFileTime"), kSelectedFallback, kPrivileged}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdjustTime& unit = Make(Missing(c.missing));
    EXPECT_EQ(unit.Start(false), c.precise);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_EQ(unit.CanAdjust(), c.can_adjust);
  }
}

TEST_F(AdjustTimeTest, NoTimeReadAtAllIsFatal) {
  Make(Missing({{Library::kKernelBase, Procedure::kGetSystemTimePreciseAsFileTime},
                {Library::kKernelBase, Procedure::kGetSystemTimeAsFileTime}}));
  try {
    unit_->Start(false);
    FAIL() << "Start returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, -1);
  }
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (Line{LogLevel::kCritical, "GetProcAddress call for GetSystemTimeAsFileTime returned error"}));
}

TEST_F(AdjustTimeTest, ALibraryThatDoesNotLoadEndsTheProcess) {
  struct Case {
    bool kernelbase_fails;
    std::string line;
  };
  const Case cases[] = {{true, "LoadLibrary call for KernelBase.dll returned error"},
                        {false, "LoadLibrary call for kernel32.dll returned error"}};
  for (const Case& c : cases) {
    SimulatedClockConfig config;
    config.kernelbase_fails_to_load = c.kernelbase_fails;
    config.kernel32_fails_to_load = !c.kernelbase_fails;
    Make(config);
    EXPECT_THROW(unit_->Start(false), ExitCalled);
    EXPECT_EQ(Lines(), std::vector<Line>{Warn(c.line)});
  }
}

TEST_F(AdjustTimeTest, EachPrivilegeFailureIsAWarningAndTheSetsAreRefused) {
  const std::pair<PrivilegeFailure, std::string> cases[] = {
      {PrivilegeFailure::kLookup, "Could not lookup privilege value"},
      {PrivilegeFailure::kCurrentProcess, "Could not get current process handle"},
      {PrivilegeFailure::kOpenToken, "Could not open process token value"},
      {PrivilegeFailure::kAdjust, "Could not adjust token privileges"},
  };
  for (const auto& [failure, warning] : cases) {
    SCOPED_TRACE(warning);
    SimulatedClockConfig config;
    config.privilege_failure = failure;
    AdjustTime& unit = Make(config);
    EXPECT_TRUE(unit.Start(false));
    EXPECT_EQ(Lines(), (std::vector<Line>{kSelectedPrecise, Warn(warning)}));
    ASSERT_TRUE(unit.CanAdjust()) << "start-up goes on";
    unit.SetFrequency(0, 250);
    EXPECT_EQ(Lines(), (std::vector<Line>{kSetErrno, kSetFalse}));
    unit.SetOffset(0, base::kSecond);
    EXPECT_EQ(Lines(), std::vector<Line>{Err("syscall.Syscall was unsuccessful for SetSystemTime")});
    EXPECT_EQ(sim_->TrueOffset(), base::Duration(0));
  }
}

// Linux timers do not relax, so the guard is recorded as asked for and
// takes no task: nothing of it ever wakes.
TEST_F(AdjustTimeTest, RelaxationGuardIsAskedForButNeverWakes) {
  for (bool asked : {false, true}) {
    AdjustTime& unit = Make();
    unit.Start(asked);
    EXPECT_EQ(unit.RelaxationGuarded(), asked);
    EXPECT_EQ(time_.Sleepers(), 0u) << asked;
  }
}

// --- the frequency -----------------------------------------------------------

TEST_F(AdjustTimeTest, SetFrequencyFollowsTheConventionOfTheSetProcedure) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    bool precise;
    std::int64_t ppb;
    std::uint64_t adjustment;
    std::int64_t read_back;
  };
  const Case cases[] = {
      {true, 250, 10'000'000 - 2, -200},
      {true, -250, 10'000'000 + 2, 200},
      {true, 99, 10'000'000, 0},
      {true, -99, 10'000'000, 0},
      {true, kMin, 10'000'000 + 92'233'720'368'547'758ULL, 9'223'372'036'854'775'800},
      {true, kMax, 0, -1'000'000'000},  // no adjustment below zero
      {false, 12'800, 156'250 + 2, 12'800},
      {false, -12'800, 156'250 - 2, -12'800},
      {false, 6'399, 156'250, 0},
      {false, kMax, std::numeric_limits<std::uint32_t>::max(), (4'294'967'295LL - 156'250) * 6'400},
      {false, kMin, 0, -1'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.precise ? "precise " : "ordinary ") << c.ppb);
    AdjustTime& unit = Started(c.precise ? SimulatedClockConfig{} : kOrdinaryOnly);
    ASSERT_EQ(unit.Precise(), c.precise);
    unit.SetFrequency(0, c.ppb);
    EXPECT_EQ(Lines(), std::vector<Line>{});
    const auto set = LastSet();
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->kind, c.precise ? JournalEntry::Kind::kSetAdjustmentPrecise : JournalEntry::Kind::kSetAdjustment);
    EXPECT_EQ(set->adjustment, c.adjustment);
    EXPECT_FALSE(set->disabled);
    EXPECT_EQ(unit.GetClockFrequency(0), c.read_back);
  }
}

TEST_F(AdjustTimeTest, ReadAndSetAreAMatchedPair) {
  struct Case {
    std::string name;
    SimulatedClockConfig config;
    JournalEntry::Kind kind;
  };
  const Case cases[] = {
      // The precise read would report a period of 10,000,000 to a set
      // procedure counting in 156,250ths: the ordinary read is taken instead.
      {"precise set missing", Missing({{Library::kKernelBase, Procedure::kSetSystemTimeAdjustmentPrecise}}),
       JournalEntry::Kind::kSetAdjustment},
      {"precise read missing", Missing({{Library::kKernelBase, Procedure::kGetSystemTimeAdjustmentPrecise}}),
       JournalEntry::Kind::kSetAdjustment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdjustTime& unit = Make(c.config);
    EXPECT_FALSE(unit.Start(false));
    EXPECT_EQ(unit.FrequencyScale(), 6'400);
    EXPECT_EQ(unit.ClockPeriod(), 156'250u);
    unit.SetFrequency(0, 12'800);  // the ordinary sign
    ASSERT_TRUE(LastSet().has_value());
    EXPECT_EQ(LastSet()->kind, c.kind);
    EXPECT_EQ(LastSet()->adjustment, 156'252u);
    EXPECT_EQ(unit.GetClockFrequency(0), 12'800);
    EXPECT_NEAR(sim_->EffectiveFrequencyPpb(), 12'800, 1e-6);
  }
}

TEST_F(AdjustTimeTest, WithoutAMatchingReadNothingIsSet) {
  AdjustTime& unit = Make(Missing({{Library::kKernelBase, Procedure::kSetSystemTimeAdjustmentPrecise},
                                   {Library::kKernelBase, Procedure::kGetSystemTimeAdjustment},
                                   {Library::kKernel32, Procedure::kGetSystemTimeAdjustment}}));
  EXPECT_FALSE(unit.Start(false));
  const auto lines = Lines();
  EXPECT_EQ(lines.back(), Err("The system clock cannot be adjusted: no procedure to read the system time "
                              "adjustment in the form that sets it"));
  unit.SetFrequency(0, 12'800);
  EXPECT_FALSE(LastSet().has_value());
}

TEST_F(AdjustTimeTest, AnUnusablePeriodMeansNoAdjustment) {
  struct Case {
    std::string name;
    std::uint64_t increment;
    bool fail_reads;
    std::vector<Line> lines;
  };
  const Line kUnusable = Err("The system clock cannot be adjusted: the clock period read is unusable");
  const Line kUnread = Err("The system clock cannot be adjusted: the clock period could not be read");
  const Line kReadErrno = Err("syscall.Syscall was unsuccessful for GetSystemTimeAdjustment");
  const Line kReadFalse = Err("GetSystemTimeAdjustment call returned false");
  const Case cases[] = {
      {"zero", 0, false, {kSelectedPrecise, kPrivileged, kUnusable}},
      {"longer than a second", 2'000'000'000, false, {kSelectedPrecise, kPrivileged, kUnusable}},
      {"unreadable", 10'000'000, true,
       {kSelectedPrecise, kPrivileged, kReadErrno, kReadFalse, kReadErrno, kReadFalse, kUnread}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClockConfig config;
    config.precise_increment = c.increment;
    AdjustTime& unit = Make(config);
    sim_->FailAdjustmentReads(c.fail_reads);
    unit.Start(false);
    EXPECT_EQ(Lines(), c.lines);
    EXPECT_FALSE(unit.CanAdjust());
    unit.SetFrequency(0, 1'000);
    unit.SetFrequency(0, -1'000);
    EXPECT_FALSE(LastSet().has_value());
    EXPECT_EQ(Lines(), std::vector<Line>{}) << "logged once, at start";
  }
}

TEST_F(AdjustTimeTest, AFailedReadKeepsTheLastGoodReading) {
  AdjustTime& unit = Started();
  unit.SetFrequency(0, -500);
  const SystemTimeAdjustmentParameters good = unit.GetSystemTimeAdjustmentParameters(0);
  EXPECT_EQ(good, (SystemTimeAdjustmentParameters{10'000'005, 10'000'000, 0}));

  sim_->FailAdjustmentReads(true);
  EXPECT_EQ(unit.GetSystemTimeAdjustmentParameters(0), good);
  EXPECT_EQ(unit.GetClockFrequency(0), 500);
  EXPECT_EQ(Lines(), (std::vector<Line>{Err("syscall.Syscall was unsuccessful for GetSystemTimeAdjustment"),
                                        Err("GetSystemTimeAdjustment call returned false"),
                                        Err("syscall.Syscall was unsuccessful for GetSystemTimeAdjustment"),
                                        Err("GetSystemTimeAdjustment call returned false")}));
}

TEST_F(AdjustTimeTest, FailedSetsAreLoggedAndLeaveTheClockAlone) {
  AdjustTime& unit = Started();
  sim_->FailAdjustmentSets(true);
  unit.SetFrequency(0, 1'000);
  EXPECT_EQ(Lines(), (std::vector<Line>{kSetErrno, kSetFalse}));
  EXPECT_EQ(sim_->EffectiveFrequencyPpb(), 0);
}

// --- reads and steps ---------------------------------------------------------

TEST_F(AdjustTimeTest, PreciseTimeComesFromTheChosenReadOnceStarted) {
  SimulatedClockConfig config;
  config.offset = 42 * base::kMillisecond;
  AdjustTime& unit = Make(config);
  const std::int64_t runtime = unit.GetPreciseTime().UnixNanos();
  EXPECT_LT(std::abs(runtime - base::Now().UnixNanos()), base::kSecond.count()) << "the runtime's clock before Start";
  EXPECT_FALSE(unit.GetPreciseTime().Monotonic().has_value());

  unit.Start(false);
  const std::int64_t truth = sim_->TrueNow().UnixNanos();
  EXPECT_EQ(unit.GetPreciseTime().UnixNanos(), truth + 42'000'000);
  EXPECT_FALSE(unit.GetPreciseTime().Monotonic().has_value());
  EXPECT_EQ(unit.GetClockGranularity(0), base::Duration(0)) << "virtual time stands still";

  AdjustTime& fallback = Make(Missing({{Library::kKernelBase, Procedure::kGetSystemTimePreciseAsFileTime}}));
  fallback.Start(false);
  EXPECT_EQ(fallback.GetPreciseTime().UnixNanos(), sim_->TrueNow().UnixNanos());
}

TEST_F(AdjustTimeTest, SetOffsetStepsFromThePreciseTimeToHundredNanoseconds) {
  SimulatedClockConfig config;
  config.offset = base::Duration(123'456'789);
  AdjustTime& unit = Started(config);
  const base::WallTime before = unit.GetPreciseTime();
  unit.SetOffset(0, base::Duration(-1'500'000'000));
  EXPECT_EQ(Lines(), std::vector<Line>{});
  const auto step = LastSet();
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->kind, JournalEntry::Kind::kSetSystemTime);
  EXPECT_EQ(step->time, platform::UnixNanosToFileTime(before.UnixNanos() - 1'500'000'000));
  EXPECT_EQ(unit.GetPreciseTime().UnixNanos(), before.UnixNanos() - 1'500'000'000);

  const std::int64_t target = sim_->TrueNow().UnixNanos() + 199;
  unit.setPlatformTime(base::WallTime::FromUnixNanos(target));
  EXPECT_EQ(LastSet()->time, platform::UnixNanosToFileTime(target - 99)) << "truncated to 100 ns";
  EXPECT_EQ(sim_->TrueOffset(), base::Duration(100));
}

TEST_F(AdjustTimeTest, WithoutStepProceduresAStepIsAnError) {
  const std::pair<Procedure, std::string> cases[] = {
      {Procedure::kFileTimeToSystemTime, "FileTimeToSystemTime"},
      {Procedure::kSetSystemTime, "SetSystemTime"},
  };
  for (const auto& [procedure, name] : cases) {
    AdjustTime& unit = Started(Missing({{Library::kKernelBase, procedure}, {Library::kKernel32, procedure}}));
    unit.SetOffset(0, base::kSecond);
    EXPECT_EQ(Lines(), std::vector<Line>{Err("The system clock cannot be stepped: " + name + " is not available")});
    EXPECT_FALSE(LastSet().has_value());
  }
}

// --- the compute module --------------------------------------------------------

TEST(ComputeModuleTest, DetectedFromTheCpuInfoText) {
  struct Case {
    std::string_view text;
    bool present;
    int model;
  };
  const Case cases[] = {
      {"", false, 0},
      {"processor\t: 0\nmodel name\t: Intel(R) Xeon(R)\n", false, 0},
      {"Model\t\t: Raspberry Pi Compute Module 4 Rev 1.1\n", true, 4},
      {"Model\t\t: Raspberry Pi Compute Module 5 Rev 1.0\n", true, 5},
      {"Compute Module 5\nCompute Module 4\n", true, 5},
      {"Model\t\t: Raspberry Pi Compute Module 3 Plus\n", false, 0},
  };
  for (const Case& c : cases) {
    const ComputeModule m = DetectComputeModule(c.text);
    EXPECT_EQ(m.present, c.present) << c.text;
    EXPECT_EQ(m.model, c.model) << c.text;
  }
}

}  // namespace
}  // namespace velkarin::discipline::adjusttime
