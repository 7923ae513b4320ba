// The servo controller on fake host clocks in virtual time: what runs the
// servo, the servo period, start-up settings, stepping, step-and-exit, the
// pool in use, the clock logging, the announced quality and the commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <limits>

#include "discipline/servo/commands.h"
#include "support/servo_fixture.h"

namespace velkarin::discipline::servo {
namespace {

using namespace std::chrono_literals;
using core::LogLevel;
using testing::Annotations;
using testing::Obs;
using testing::ServoFixture;

constexpr base::Duration kPhase = 300ms;  // sources report off the ticker's grid

class ServoController : public ServoFixture {};

TEST_F(ServoController, ArrivalDrivenRunsOncePerSampleAndTickerRunsDoNotSlew) {
  AddSource(Obs("192.0.2.1", 100, 1, 1), kPhase, 250ms, 10s);
  Driver().RunUntil(20s);
  // A sample every 250 ms from 0.3 s to 9.8 s; silent afterwards, when
  // only ticker runs take place.
  EXPECT_EQ(clocks_.Slews().size(), 39u);
  EXPECT_LT(clocks_.SlewTimes().back(), 10s);
}

TEST_F(ServoController, TickerDrivenRunsOncePerPeriodWhateverTheSampleRate) {
  config_.clock_sync.advanced.steering.servo_offset_arrival_driven = false;
  AddSource(Obs("192.0.2.1", 100, 1, 1), kPhase, 250ms, 10s);
  Driver().RunUntil(20s);
  const auto times = clocks_.SlewTimes();
  ASSERT_EQ(times.size(), 10u);  // the ticks at 1 s .. 10 s; at 11 s nothing is fresh
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], base::kSecond * static_cast<int>(i + 1));
}

struct PeriodCase {
  const char* name;
  std::int8_t interval;
  base::Duration period;
  std::vector<std::string> calls;
};

class ServoPeriod : public ServoFixture, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(ServoPeriod, FollowsTheFastestSourceWithinMinusSevenAndZero) {
  const PeriodCase& c = GetParam();
  auto o = Obs("192.0.2.1", 100, 1, 1);
  o.Interval = c.interval;
  AddSource(o, kPhase, 1s);
  Driver().RunFor(3s);
  EXPECT_EQ(Servo().ServoPeriod(), c.period);
  std::vector<std::string> calls;
  for (const auto& call : clocks_.Calls()) {
    if (call != "StepSlaves -1") calls.push_back(call);  // the slave passes
  }
  EXPECT_EQ(calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, ServoPeriod,
    ::testing::Values(PeriodCase{"minus3", -3, 125ms, {"DisableHoldover", "UpdatePPS -3"}},
                      PeriodCase{"plus1", 1, 1s, {"DisableHoldover"}},
                      PeriodCase{"minus7", -7, 7'812'500ns, {"DisableHoldover", "UpdatePPS -7"}},
                      PeriodCase{"minus128", -128, 7'812'500ns, {"DisableHoldover", "UpdatePPS -7"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServoController, MainLoopAdoptsTheNewPeriodAtItsNextTick) {
  auto o = Obs("192.0.2.1", 100, 1, 1);
  o.Interval = -3;
  AddSource(o, kPhase, 125ms, 2s);
  Driver().RunUntil(10s);
  // With the source gone the ticker runs the servo every 125 ms; none of
  // those runs is fresh, so the slews stop with the samples.
  EXPECT_EQ(clocks_.Slews().size(), 14u);
  EXPECT_EQ(Servo().ServoPeriod(), 125ms);
}

TEST_F(ServoController, RealTimeClockIntervalSettings) {
  struct Case {
    bool enable;
    const char* interval;
    bool fatal;
  };
  const Case cases[] = {
      {true, "11m", false}, {true, "1m", false},  {true, "30s", true},  {false, "30s", true},
      {true, "-1m", true},  {false, "-1m", false}, {true, "bad", true}, {false, "bad", false},
  };
  for (const Case& c : cases) {
    criticals_.clear();
    servo_.reset();
    config_.clock_sync.advanced.synchronise_rtc.enable = c.enable;
    config_.clock_sync.advanced.synchronise_rtc.clock_interval = c.interval;
    Servo();
    EXPECT_EQ(criticals_.size(), c.fatal ? 1u : 0u) << c.enable << " " << c.interval;
    if (c.fatal) {
      EXPECT_EQ(criticals_[0], "RTC clock sync interval must be at least 1 minute");
    }
    // The start-up check refuses the same settings with the same text.
    EXPECT_EQ(CheckStartupSettings(config_), c.fatal ? "RTC clock sync interval must be at least 1 minute" : "");
  }
}

TEST_F(ServoController, AdjustClockDelayHoldsTheFirstRun) {
  config_.clock_sync.adjust_clock_delay = "2m";
  AddSource(Obs("192.0.2.1", 100, 1, 1), kPhase, 1s);
  Driver().RunUntil(119s);
  EXPECT_TRUE(clocks_.Slews().empty());
  Driver().RunUntil(125s);
  EXPECT_FALSE(clocks_.Slews().empty());
  EXPECT_GE(clocks_.SlewTimes().front(), 120s);
  EXPECT_EQ(logs_.Of("Servo/Controller", LogLevel::kInfo), std::vector<std::string>{"delay adjust clock set to 2m0s"});
  EXPECT_GE(logs_.Count("Unable to submit WakeUp notice type: TICKER") +
                logs_.Count("Unable to submit WakeUp notice type: OFFSETSTORE"),
            1u) << "notices beyond ten wait no longer";
}

TEST_F(ServoController, BadAdjustClockDelayIsLoggedAndIgnored) {
  config_.clock_sync.adjust_clock_delay = "soon";
  AddSource(Obs("192.0.2.1", 100, 1, 1), kPhase, 1s);
  Driver().RunUntil(2s);
  EXPECT_EQ(logs_.Count("unable to parse delay adjust clock: soon"), 1u);
  EXPECT_EQ(clocks_.Slews().size(), 2u);
}

// ---- stepping -------------------------------------------------------------

// A source whose unfiltered offset follows a schedule of (until, offset).
void AddScheduledSource(std::vector<std::pair<base::Duration, std::int64_t>> plan, base::VirtualTimeBase& time,
                        VirtualDriver& driver) {
  driver.AddSource(kPhase, 1s, [&time, plan]() -> std::optional<core::sources::SingleObservation> {
    std::int64_t offset = plan.back().second;
    for (const auto& [until, value] : plan) {
      if (time.Monotonic() < until) {
        offset = value;
        break;
      }
    }
    auto o = Obs("192.0.2.1", offset, 1, 1);
    o.LocalTS = time.WallNow().StripMonotonic();
    return o;
  });
}

TEST_F(ServoController, StepsAtTheEleventhCheckThenPausesFiveSeconds) {
  AddSource(Obs("192.0.2.1", 600'000'000, 1, 1), kPhase, 1s);
  Driver().RunUntil(40s);
  const auto steps = clocks_.Steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].at, 11s);
  EXPECT_EQ(steps[0].offset, 600'000'000);
  EXPECT_EQ(steps[0].limit.count(), std::numeric_limits<std::int64_t>::max());
  // Re-enabled at 16 s: counting starts again from 0 with that check.
  EXPECT_EQ(steps[1].at, 26s);
  const auto calls = clocks_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StepSlaves 9223372036854775807"), 2);
}

TEST_F(ServoController, AnOffsetOfExactlyTheBoundaryResetsTheCount) {
  AddScheduledSource({{8s, 600'000'000}, {9s, 500'000'000}, {1h, -600'000'000}}, time_, Driver());
  Driver().RunUntil(30s);
  const auto steps = clocks_.Steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].at, 20s);  // checks 1-8 count, 9 resets, 10-20 count again
  EXPECT_EQ(steps[0].offset, -600'000'000);
}

TEST_F(ServoController, ARefusedStepIsAskedForAgainEverySecond) {
  clocks_.SetStepAnswer(false);
  StepLimits limits;
  limits.backwardStepLimit = 1s;
  clocks_.SetStepLimits(limits);
  AddSource(Obs("192.0.2.1", -3'000'000'000, 1, 1), kPhase, 1s);
  Driver().RunUntil(15s);
  const auto steps = clocks_.Steps();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].at, 11s);
  EXPECT_EQ(steps[0].limit, 1s);
  EXPECT_EQ(Servo().ControlCounter(), 15);
}

TEST_F(ServoController, ChecksWithoutSourcesNeitherCountNorBreakTheRun) {
  AddScheduledSource({{1h, 600'000'000}}, time_, Driver());
  Driver().RunUntil(5s);
  EXPECT_EQ(Servo().ControlCounter(), 5);
}

TEST_F(ServoController, StepAndExitEndsInPeaceFiveSecondsAfterTheEleventhSteeringRun) {
  config_.clock_sync.advanced.stepandexit_enable = true;
  // Runs steering with a zero median are not counted.
  AddScheduledSource({{3s, 0}, {1h, 100}}, time_, Driver());
  Driver().RunUntil(30s);
  const auto slews = clocks_.SlewTimes();
  ASSERT_EQ(slews.size(), 14u) << "nothing runs once the servo is ending";
  ASSERT_EQ(exits_.size(), 1u);
  EXPECT_EQ(exits_[0].status, 0);
  EXPECT_EQ(exits_[0].at, slews.back() + 5s);
  EXPECT_EQ(Annotations(sink_).back(), "Step-And-Exit operation completed");
  EXPECT_EQ(logs_.Count("Step-And-Exit operation completed"), 1u);
  EXPECT_TRUE(criticals_.empty());
  // The step check asks for a step without limit from its 11th check on.
  ASSERT_EQ(clocks_.Steps().size(), 1u);  // at check 11, then paused until the end
  EXPECT_EQ(clocks_.Steps()[0].at, 11s);
  EXPECT_EQ(clocks_.Steps()[0].limit, base::Duration(-1));
}

TEST_F(ServoController, StepAndExitWithoutSourcesTimesOut) {
  config_.clock_sync.advanced.stepandexit_enable = true;
  config_.clock_sync.advanced.stepandexit_timeout = "2s";
  Driver().RunUntil(1999ms);
  EXPECT_TRUE(criticals_.empty());
  Driver().RunUntil(2s);
  EXPECT_EQ(criticals_, std::vector<std::string>{"Step-and-Exit operation timed out"});
  EXPECT_EQ(Annotations(sink_), std::vector<std::string>{"Step-and-Exit operation timed out"});
}

TEST_F(ServoController, UnparsableStepAndExitTimeoutIsFatalEvenWhenDisabled) {
  config_.clock_sync.advanced.stepandexit_timeout = "soon";
  Servo();
  EXPECT_EQ(criticals_, std::vector<std::string>{"Could not parse step-and-exit timeout valuetime string is not valid: soon"});
  EXPECT_EQ(CheckStartupSettings(config_), "Could not parse step-and-exit timeout valuetime string is not valid: soon");
}

// ---- the pool, the logging and the quality --------------------------------

TEST_F(ServoController, PoolSwitchesAreAnnouncedTwoSecondsLater) {
  AddSource(Obs("192.0.2.1", 100, 1, 1), kPhase, 1s, 3s);     // the primary stops at 3 s
  AddSource(Obs("192.0.2.2", 200, 2, 1), kPhase, 1s);
  Driver().RunUntil(3s);
  EXPECT_EQ(Annotations(sink_).back(), "Servo now using time from the primary sources");
  // The primary expires 15 s after its last sample (2.3 s).
  Driver().RunUntil(17400ms);
  EXPECT_EQ(Annotations(sink_).back(), "Primary time source expired: ptp:192.0.2.1:");
  Driver().RunUntil(19500ms);
  EXPECT_EQ(Annotations(sink_).back(), "Servo now using time from the secondary sources");
  EXPECT_EQ(Servo().SourcePoolInUse(), 2);
  EXPECT_EQ(clocks_.Slews().back(), 200);
}

TEST_F(ServoController, ClockLoggingReportsTheSpreadOfTheSecond) {
  AddSource(Obs("a", -20, 1, 1), kPhase, 1s);
  AddSource(Obs("b", 5, 1, 1), kPhase, 1s);
  AddSource(Obs("c", 40, 1, 1), kPhase, 1s);
  Driver().RunUntil(999ms);
  EXPECT_TRUE(clocks_.Logged().empty());
  Driver().RunUntil(1s);
  // The three runs at 0.3 s saw -20, then -20 and 5, then all three.
  EXPECT_EQ(clocks_.Logged(), std::vector<std::int64_t>{60});
}

TEST_F(ServoController, TheSteeringSourceSetsTheAnnouncedQualityOnce) {
  auto channel = Servo().GetClockQuality().Subscribe("NTP/Server");  // never waiting: each offer warns
  auto ntp = Obs("192.0.2.10", 100, 1, 2);
  AddSource(ntp, kPhase, 1s, 10s);
  Driver().RunUntil(10s);
  auto q = Servo().GetClockQuality().Get();
  EXPECT_EQ(q.TimeSource, 0x50);
  EXPECT_EQ(q.SourceIP, (IPAddr{192, 0, 2, 10}));
  EXPECT_EQ(q.ClockAccuracy, 0x22);
  EXPECT_EQ(logs_.Count("unable to broadcast clock quality update to: NTP/Server"), 1u);
  Driver().RunUntil(30s);  // expired at 24.3 s
  EXPECT_EQ(Servo().GetClockQuality().Get(), ClockQuality(core::DefaultConfig()).Get());
  EXPECT_EQ(logs_.Count("unable to broadcast clock quality update to: NTP/Server"), 2u);
}

TEST_F(ServoController, CommandsAnswerTheSourcesTableAndTheFrequencyCases) {
  Servo().GetOffsets().ProcessObservation(Obs("192.0.2.10", 1500, 1, 2));
  EXPECT_EQ(registry_.processCmd("show servo sources", nullptr),
            "ParentURI\t\tLast Offset\tInterface\r\n"
            "ntp:192.0.2.10:\t\t1.5µs\t\t\r\n");
  struct Case {
    const char* line;
    const char* answer;
  };
  const Case cases[] = {
      {"set phc device frequency eth0 100", ""},
      {"set phc device frequency eth0 +100", ""},
      {"set phc device frequency eth0 -100", ""},
      {"set phc device frequency eth0 disable", ""},
      {"set phc device frequency eth0 fast", "Unknown frequency argument: fast"},
      {"set phc device frequency eth0 99999999999999999999", "Unknown frequency argument: 99999999999999999999"},
      {"set phc device frequency eth0", "Usage: set phc device frequency <interface> <frequency>|disable"},
      {"set phc device frequency eth0 1 2", "Usage: set phc device frequency <interface> <frequency>|disable"},
  };
  for (const Case& c : cases) EXPECT_EQ(registry_.processCmd(c.line, nullptr), c.answer) << c.line;
}

TEST_F(ServoController, GroupOffsetAnswersTheGroupsRange) {
  auto member = Obs("192.0.2.10", 120, 1, 2);
  member.SourceGroup = "rack1";
  Servo().GetOffsets().ProcessObservation(member);
  const GroupOffset g = GetGroupOffset(Servo().GetOffsets(), "rack1");
  EXPECT_EQ(g.Group, "rack1");
  EXPECT_EQ(g.NumberOfSources, 1);
  EXPECT_EQ(g.MinOffset, 120);
  EXPECT_EQ(g.MaxOffset, 120);
  EXPECT_EQ(g.Uptime, 0);
  EXPECT_TRUE(g.Error.empty());
}

// ---- the main loop on its tasks --------------------------------------------

TEST_F(ServoController, RunTicksUntilDoneThenSaysServoExitingAndReturnsHalfASecondLater) {
  std::stop_source done;
  std::atomic<bool> returned{false};
  std::jthread run([&] {
    Servo().Run(done.get_token());
    returned = true;
  });
  // The main loop, the clock logging, the step check and the slave pass
  // each wait on a ticker; the real-time-clock task on its own.
  ASSERT_TRUE(time_.WaitForSleepers(5));
  Servo().GetOffsets().RegisterObservation(Obs("192.0.2.1", 100, 1, 1));
  // The intake takes the observation on its own task, so on a busy machine
  // the first ticks may pass before it has: tick on until the servo steers.
  for (int i = 0; i < 3 || (clocks_.Slews().empty() && i < 60); ++i) {
    time_.Advance(1s);
    ASSERT_TRUE(time_.WaitForSleepers(5));
    if (i >= 2) std::this_thread::sleep_for(10ms);
  }
  done.request_stop();
  for (int i = 0; i < 30000 && logs_.Count("Servo exiting") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(logs_.Count("Servo exiting"), 1u);
  // Only the final wait is left once the tasks have seen done.
  for (int stable = 0, i = 0; stable < 50 && i < 5000; ++i) {
    stable = time_.Sleepers() == 1 ? stable + 1 : 0;
    std::this_thread::sleep_for(1ms);
  }
  time_.Advance(499ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  time_.Advance(1ms);
  run.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(clocks_.Slews().size(), 1u) << "the intake and the wake-up task ran";
}

}  // namespace
}  // namespace velkarin::discipline::servo
