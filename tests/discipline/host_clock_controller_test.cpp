// The host-clock controller on a simulated clock: its start-up, the step
// limits, the election, the compliance record, the servo interval and the
// "show clocks offset" command.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/exit_hook.h"
#include "base/go_time.h"
#include "discipline/algos/pi.h"
#include "support/host_clock_harness.h"

namespace velkarin::discipline::hostclocks {
namespace {

using testing::Fatal;
using testing::HostClockHarness;
using testing::LogLine;
using core::LogLevel;

LogLine ControllerInfo(std::string msg) { return {"Host/Clock/Controller", LogLevel::kInfo, std::move(msg)}; }

TEST(HostClockController, StartsUpInOrderAndElectsTheSystemClock) {
  HostClockHarness h;
  HostClockController& controller = h.Make();
  EXPECT_EQ(h.logs.Take(), (std::vector<LogLine>{
                               ControllerInfo("Forward step limit: 2562047h47m16.854775807s"),
                               ControllerInfo("Forward step boundary: 500ms"),
                               ControllerInfo("Backward step boundary: 500ms"),
                               ControllerInfo("Backward step limit: 2562047h47m16.854775807s"),
                               ControllerInfo("TAI offset config: auto"),
                               {"Client/Clock/system", LogLevel::kInfo, "system using sigma steering algo"},
                               ControllerInfo("No master clock elected"),
                               ControllerInfo("Electing system clock as new master"),
                           }));
  const auto annotations = h.Annotations();
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations[0], (nlohmann::json{{"text", "New master clock: system"}, {"tags", "clockchange"}}));

  HostClock* master = controller.GetMasterHostClock();
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->GetClockName(), "system");
  EXPECT_EQ(master->GetRoleName(), "master");
  EXPECT_EQ(master->GetSyncedFrom(), nullptr);
  EXPECT_EQ(controller.GetClockWithURI("eth7"), master);
  EXPECT_EQ(controller.AllHostClocks().size(), 1u);
  EXPECT_TRUE(controller.GetTimeOfLastMasterClockAdjustment().IsZero());
  EXPECT_EQ(h.commands.CommandLines(), (std::vector<std::string>{"show clocks offset"}));
}

struct StepLimitCase {
  const char* name;
  std::string step_limit, forward_boundary, forward_limit, backward_boundary, backward_limit;
  StepLimits expected;
};

class StepLimitTest : public ::testing::TestWithParam<StepLimitCase> {};

constexpr base::Duration kMax{std::numeric_limits<std::int64_t>::max()};
constexpr base::Duration kHalf = 500 * base::kMillisecond;

TEST_P(StepLimitTest, LimitsComeFromTheirKeysThenStepLimitThenNoLimit) {
  const StepLimitCase& c = GetParam();
  HostClockHarness h;
  auto& limits = h.config.clock_sync.advanced.extended_step_limits;
  h.config.clock_sync.step_limit = c.step_limit;
  limits.forward.boundary = c.forward_boundary;
  limits.forward.limit = c.forward_limit;
  limits.backward.boundary = c.backward_boundary;
  limits.backward.limit = c.backward_limit;
  const StepLimits got = h.Make().GetStepLimits();
  EXPECT_EQ(got.forwardStepBoundary, c.expected.forwardStepBoundary);
  EXPECT_EQ(got.forwardStepLimit, c.expected.forwardStepLimit);
  EXPECT_EQ(got.backwardStepBoundary, c.expected.backwardStepBoundary);
  EXPECT_EQ(got.backwardStepLimit, c.expected.backwardStepLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepLimitTest,
    ::testing::Values(
        StepLimitCase{"defaults", "", "500ms", "", "500ms", "", {kHalf, kMax, kHalf, kMax}},
        StepLimitCase{"empty_boundaries", "", "", "", "", "", {kHalf, kMax, kHalf, kMax}},
        StepLimitCase{"step_limit_and_backward",
                      "2s", "500ms", "", "500ms", "10s",
                      {kHalf, 2 * base::kSecond, kHalf, 10 * base::kSecond}},
        StepLimitCase{"own_keys",
                      "", "1s", "3s", "2d", "1m",
                      {base::kSecond, 3 * base::kSecond, 48 * base::kHour, base::kMinute}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostClockController, UnusableStepLimitEndsThroughCritical) {
  for (auto set : {+[](core::Config& c) { c.clock_sync.step_limit = "0s"; },
                   +[](core::Config& c) { c.clock_sync.advanced.extended_step_limits.backward.boundary = "soon"; }}) {
    HostClockHarness h;
    set(h.config);
    try {
      h.Make();
      ADD_FAILURE() << "no Critical";
    } catch (const Fatal& f) {
      EXPECT_EQ(f.logger, "Host/Clock/Controller");
      EXPECT_TRUE(f.msg.starts_with("time string is not valid: ")) << f.msg;
    }
  }
}

TEST(HostClockController, ZeroStepLimitEndsTheProcessThroughTheExitHook) {
  struct Exited {
    int status;
  };
  HostClockHarness h;
  h.config.clock_sync.step_limit = "0s";
  auto old = base::SetExitHook([](int status) { throw Exited{status}; });
  ::testing::internal::CaptureStdout();
  try {
    HostClockController controller(Collaborators{*std::make_unique<adjusttime::AdjustTime>(h.sim, h.time), h.time,
                                                 h.events, h.config, h.commands});
    ADD_FAILURE() << "the controller was made";
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, -1);
  }
  base::SetExitHook(old);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Panic: Exiting on: \"time string is not valid: 0s\"\n");
}

TEST(HostClockController, BadInterferenceBackoffEndsThroughCritical) {
  HostClockHarness h;
  h.config.clock_sync.advanced.interference_monitor.backoff_timer = "5 minutes";
  try {
    h.Make();
    ADD_FAILURE() << "no Critical";
  } catch (const Fatal& f) {
    EXPECT_EQ(f.logger, "Client/Clock/system");
    EXPECT_EQ(f.msg, "time string is not valid: 5 minutes");
  }
}

TEST(HostClockController, ShowClocksOffsetAlignsTheMasterRow) {
  HostClockHarness h;
  h.Make();
  h.controller->WithMasterClock([](HostClock& c) { c.GetRawData().Accuracy = -1500; });
  const std::string now = base::FormatLongTime(h.adjust->GetPreciseTime());
  const std::string expected = fmt::format("{:<7}{:<7}{:<13}{:<11}{:<{}}\n{:<7}{:<7}{:<13}{:<11}{:<{}}\n",  //
                                           "Clock", "Role", "Clock Offset", "PHC Offset", "Time", now.size() + 1,
                                           "system", "master", "-1.5µs", "0s", now, now.size() + 1);
  EXPECT_EQ(h.commands.processCmd("show clocks offset", nullptr), expected);
}

TEST(HostClockController, UpdatePPSGivesTheMasterItsInterval) {
  HostClockHarness h;
  h.config.clock_sync.advanced.steering.algo = "gamma";
  h.Make();
  const double kp_at_1s = dynamic_cast<Pi&>(h.Master().SteeringAlgo()).Servo().kp;
  h.controller->UpdatePPS(-3);
  EXPECT_EQ(h.controller->Interval(), -3);
  const double kp = dynamic_cast<Pi&>(h.Master().SteeringAlgo()).Servo().kp;
  EXPECT_DOUBLE_EQ(kp, std::min(0.1 * std::pow(0.125, -0.3), 1.0 / 0.125));
  EXPECT_NE(kp, kp_at_1s);
}

TEST(HostClockController, SlewRecordsTheTimeOfTheAdjustment) {
  HostClockHarness h;
  h.Make();
  h.time.Advance(3 * base::kSecond);
  h.Slew(1000, h.adjust->GetPreciseTime());
  EXPECT_EQ(h.controller->GetTimeOfLastMasterClockAdjustment(), h.adjust->GetPreciseTime());
}

TEST(HostClockController, ComplianceRecordCarriesTheSystemOffsetAndNoAverageAtFirst) {
  HostClockHarness h;
  h.Make();
  h.controller->WithMasterClock([](HostClock& c) { c.GetRawData().Accuracy = -700; });
  h.controller->LogRawAndEMACompliance();
  std::vector<nlohmann::json> records;
  for (const auto& body : h.HostBodies()) {
    if (body.contains("compliance")) records.push_back(body["compliance"]);
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (nlohmann::json{{"accuracy", -700}, {"absaccuracy", 700}, {"accuracy_ema", 0},
                                        {"absaccuracy_ema", 0}}));
  EXPECT_EQ(h.controller->GetHostCompliance().lastPHC, 0);
}

TEST(HostClockController, ResetServosRestartsTheAlgorithm) {
  HostClockHarness h;
  h.config.clock_sync.advanced.steering.algo = "gamma";
  h.Make();
  h.Slew(1000, h.adjust->GetPreciseTime());
  EXPECT_EQ(dynamic_cast<Pi&>(h.Master().SteeringAlgo()).Servo().count, 1);
  h.controller->ResetServos();
  EXPECT_EQ(dynamic_cast<Pi&>(h.Master().SteeringAlgo()).Servo().count, 0);
}

}  // namespace
}  // namespace velkarin::discipline::hostclocks

namespace velkarin::discipline::hostclocks {
namespace {

// A second clock (a device other platforms would offer) elected master:
// the system clock becomes a slave that follows it.
TEST(HostClockController, ElectingAnotherClockDemotesTheSystemClock) {
  HostClockHarness h;
  h.Make();
  base::TimerService timers(h.time);  // stops before the controller and its clocks go
  const Collaborators collaborators{*h.adjust, h.time, h.events, h.config, h.commands};
  phc::PHCDevice nic;
  nic.Interface_name = {"eth0"};
  auto clock = std::make_unique<HostClock>(nic, true, collaborators, timers, h.controller.get());
  HostClock* eth0 = clock.get();
  h.controller->AddSlaveHostClock(std::move(clock));
  h.logs.Take();
  h.ForgetEvents();

  h.controller->ElectMasterClock(eth0);
  EXPECT_EQ(h.logs.Take(), (std::vector<LogLine>{ControllerInfo("Demoting system clock to slave"),
                                                  ControllerInfo("Electing eth0 clock as new master")}));
  EXPECT_EQ(h.Annotations().at(0)["text"], "New master clock: eth0");
  HostClock* system = h.controller->AllHostClocks().front().get();
  EXPECT_EQ(h.controller->GetMasterHostClock(), eth0);
  EXPECT_FALSE(system->IsMaster());
  EXPECT_EQ(system->GetSyncedFrom(), eth0);
  EXPECT_EQ(system->GetRoleName(), "slave");

  // The system clock's offset follows the master's static offset, negated.
  h.controller->WithMasterClock([](HostClock& m) { m.SetPHCStaticOffset(37 * base::kSecond); });
  h.controller->DetermineSlaveClockOffsets();
  EXPECT_EQ(system->GetRawData().Accuracy, -37'000'000'000);
  const std::string offsets = h.commands.processCmd("show clocks offset", nullptr);
  EXPECT_NE(offsets.find("\neth0   master 0s           37s "), std::string::npos) << offsets;
  EXPECT_NE(offsets.find("\nsystem slave  -37s         0s "), std::string::npos) << offsets;

  // A slave beyond 500 ms is stepped within the limit given.
  const auto steps = [&] {
    std::size_t n = 0;
    for (const auto& e : h.sim.Journal()) n += e.kind == platform::JournalEntry::Kind::kSetSystemTime;
    return n;
  };
  h.controller->StepSlaveClocksIfNecessary(base::kSecond);
  EXPECT_EQ(steps(), 0u) << "37 s is beyond the 1 s limit";
  h.controller->StepSlaveClocksIfNecessary(base::Duration(-1));
  EXPECT_EQ(steps(), 1u);
}

}  // namespace
}  // namespace velkarin::discipline::hostclocks
