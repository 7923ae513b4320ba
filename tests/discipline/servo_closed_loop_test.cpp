// A whole servo in virtual time (store, snapshot, host clock, algorithm,
// clock adjustment, simulated clock), fed by a synthetic source, under the
// precise and the ordinary adjustment conventions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../../bench/servo_sim/servo_stack.h"
#include "support/servo_fakes.h"

namespace velkarin::servo_sim {
namespace {

using platform::JournalEntry;

// The bench's nominal scenario: 20 ppm, 1 ms, 1 µs noise, random walk
// 0.01 ppb/√s, one sample a second.
Scenario Nominal(double freq_ppb = 20'000, std::int64_t quantum = 100) {
  Scenario s;
  s.oscillator.initial_frequency_ppb = freq_ppb;
  s.oscillator.initial_offset_ns = 1e6;
  s.oscillator.random_walk_ppb = 0.01;
  s.measurement.white_noise_ns = 1000;
  s.quantum_ppb = quantum;
  s.duration_s = 1200;
  s.step_at_s = -1;
  s.seed = 1;
  return s;
}

Scenario WithOffset(double offset_ns, double duration_s = 1500) {
  Scenario s = Nominal();
  s.oscillator.initial_offset_ns = offset_ns;
  s.duration_s = duration_s;
  return s;
}

std::vector<JournalEntry> Steps(const ServoStack& stack) {
  std::vector<JournalEntry> out;
  for (const auto& e : stack.Journal()) {
    if (e.kind == JournalEntry::Kind::kSetSystemTime) out.push_back(e);
  }
  return out;
}

std::size_t AnnotationsStartingWith(const ServoStack& stack, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : stack.Events().Events()) {
    const auto& cs = e.fields["clock_sync"];
    if (cs.contains("host") && cs["host"].contains("annotation") &&
        cs["host"]["annotation"]["text"].get<std::string>().starts_with(prefix)) {
      ++n;
    }
  }
  return n;
}

class ServoClosedLoop : public ::testing::Test {
 protected:
  discipline::servo::testing::LogCapture quiet_;
};

struct LockCase {
  const char* name;
  Scenario scenario;
  double max_lock_s;
  double max_rms_ns;
};

class ServoClosedLoopLock : public ServoClosedLoop, public ::testing::WithParamInterface<LockCase> {};

TEST_P(ServoClosedLoopLock, LocksAndHolds) {
  const LockCase& c = GetParam();
  const Result r = RunServo(c.scenario);
  ASSERT_TRUE(r.lock_s) << "never locked";
  EXPECT_LE(*r.lock_s, c.max_lock_s);
  EXPECT_LT(r.rms_ns, c.max_rms_ns);
  RecordProperty("lock_s", std::to_string(*r.lock_s));
  RecordProperty("rms_ns", std::to_string(r.rms_ns));
}

Scenario EightPerSecond() {
  Scenario s = Nominal();
  s.interval = -3;
  return s;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ServoClosedLoopLock,
                         ::testing::Values(LockCase{"precise", Nominal(), 400, 350},
                                           LockCase{"minus_20ppm", Nominal(-20'000), 400, 350},
                                           LockCase{"ordinary", Nominal(20'000, 6400), 450, 2500},
                                           LockCase{"eight_per_second", EightPerSecond(), 200, 170}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServoClosedLoop, SameSeedSameFigures) {
  const Result a = RunServo(Nominal());
  const Result b = RunServo(Nominal());
  EXPECT_EQ(a.lock_s, b.lock_s);
  EXPECT_EQ(a.rms_ns, b.rms_ns);
  EXPECT_EQ(a.max_ns, b.max_ns);
}

TEST_F(ServoClosedLoop, EightObservationsASecondMakeAPeriodOf125ms) {
  ServoStack stack(EightPerSecond());
  stack.RunUntil(5);
  EXPECT_EQ(stack.Servo().ServoPeriod(), base::Duration(125'000'000));
}

TEST_F(ServoClosedLoop, SixHundredMillisecondsAreSlewedWithoutAStep) {
  ServoStack stack(WithOffset(6e8));
  const Trace trace = stack.Record();
  EXPECT_TRUE(Steps(stack).empty());
  // Under the 500 ms boundary before the step check could count to 11.
  const auto under = std::find_if(trace.offset_ns.begin(), trace.offset_ns.end(),
                                  [](double o) { return std::fabs(o) < 5e8; });
  ASSERT_NE(under, trace.offset_ns.end());
  EXPECT_LT(under - trace.offset_ns.begin(), 10);
  const Result r = Analyse(WithOffset(6e8), trace);
  ASSERT_TRUE(r.lock_s);
  EXPECT_LE(*r.lock_s, 900);
}

TEST_F(ServoClosedLoop, ThreeSecondsAreSteppedOnceAtTheEleventhCheck) {
  ServoStack stack(WithOffset(3e9));
  const Trace trace = stack.Record();
  const auto steps = Steps(stack);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].monotonic, base::Duration(11'000'000'000));
  const Result r = Analyse(WithOffset(3e9), trace);
  ASSERT_TRUE(r.lock_s);
  EXPECT_LE(*r.lock_s, 900);
}

TEST_F(ServoClosedLoop, ABackwardStepBeyondTheLimitWaitsUntilSlewingBringsItWithin) {
  ServoStack stack(WithOffset(-3e9), StackOptions{true, "1s", true});
  const Trace trace = stack.Record();
  const auto steps = Steps(stack);
  ASSERT_EQ(steps.size(), 1u);
  // When it stepped, the clock was within the limit.
  const auto at = static_cast<std::size_t>(steps[0].monotonic.count() / 1'000'000'000);
  ASSERT_LT(at, trace.offset_ns.size());
  EXPECT_LT(std::fabs(trace.offset_ns[at - 1]), 1e9);
  EXPECT_EQ(AnnotationsStartingWith(stack, "Did not step the host's system clock"), 1u);
  const Result r = Analyse(WithOffset(-3e9), trace);
  ASSERT_TRUE(r.lock_s);
  EXPECT_LE(*r.lock_s, 900);
  RecordProperty("step_s", std::to_string(at));
  RecordProperty("lock_s", std::to_string(*r.lock_s));
}

TEST_F(ServoClosedLoop, ARestartedServoKeepsTheClockWhereItWas) {
  for (auto [quantum, bound_ns] : {std::pair<std::int64_t, double>{100, 5'000}, {6400, 100'000}}) {
    Scenario s = Nominal(20'000, quantum);
    ServoStack stack(s);
    stack.RunUntil(1800);
    ASSERT_LT(std::fabs(stack.TrueOffsetNs()), 10'000) << quantum;
    stack.Restart();
    stack.RunUntil(1805);
    EXPECT_LT(std::fabs(stack.TrueOffsetNs()), bound_ns) << quantum;
  }
}

// The source falls silent after a lock of `silent_at_s`; once it has
// expired the clock runs on the holdover frequency. The agent's clock starts
// 2 ms off and 20 ppm fast, with 30 µs of measurement noise (each frequency
// the PID writes carries about 3 ppm of it).
struct HoldoverLoopCase {
  const char* name;
  double silent_at_s;
  bool keeps_last_frequency;  // else: the mean of the locked runs
  double max_error_ppb;       // of the holdover frequency against the clock's own
};

void PrintTo(const HoldoverLoopCase& c, std::ostream* os) { *os << c.name; }

class ServoClosedLoopHoldover : public ServoClosedLoop, public ::testing::WithParamInterface<HoldoverLoopCase> {};

TEST_P(ServoClosedLoopHoldover, HoldsTheFrequencyOfTheLock) {
  const HoldoverLoopCase& c = GetParam();
  Scenario s = Nominal();
  s.oscillator.initial_offset_ns = 2e6;
  s.measurement.white_noise_ns = 30'000;
  s.measurement.gaps = {{c.silent_at_s, 1e9}};
  ServoStack stack(s);
  stack.RunUntil(c.silent_at_s);
  const double in_force_ppb = stack.FrequencyErrorPpb();
  stack.RunUntil(c.silent_at_s + 30);
  ASSERT_EQ(AnnotationsStartingWith(stack, "Primary time source expired"), 1u);
  const double holdover_ppb = stack.FrequencyErrorPpb();
  RecordProperty("in_force_ppb", std::to_string(in_force_ppb));
  RecordProperty("holdover_ppb", std::to_string(holdover_ppb));
  if (c.keeps_last_frequency) {
    EXPECT_NEAR(holdover_ppb, in_force_ppb, s.quantum_ppb) << "the frequency of the last run";
  }
  EXPECT_LT(std::fabs(holdover_ppb), c.max_error_ppb)
      << "ppb off in holdover; " << in_force_ppb << " ppb off when the source fell silent";
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ServoClosedLoopHoldover,
    // Free running is 20,000 ppb off; the mean of every frequency written in
    // a 75 s lock is about 30,000 ppb off, since it still holds the pull-in.
    ::testing::Values(HoldoverLoopCase{"after_75_s", 75, true, 5'000},
                      HoldoverLoopCase{"after_30_min", 1800, false, 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServoClosedLoop, MonitorOnlyLeavesTheClockAlone) {
  Scenario s = Nominal();
  s.measurement.gaps = {{100, 1e9}};  // the source falls silent at 100 s
  ServoStack stack(s, StackOptions{false, "", true});
  stack.RunUntil(200);
  EXPECT_EQ(AnnotationsStartingWith(stack, "New primary time source reporting"), 1u);
  EXPECT_EQ(AnnotationsStartingWith(stack, "Primary time source expired"), 1u);
  for (const auto& e : stack.Journal()) {
    EXPECT_NE(e.kind, JournalEntry::Kind::kSetSystemTime);
  }
  EXPECT_TRUE(std::none_of(stack.Journal().begin(), stack.Journal().end(), [](const JournalEntry& e) {
    return e.kind != JournalEntry::Kind::kSetSystemTime && e.monotonic > base::Duration{0};
  })) << "no adjustment after start";
}

}  // namespace
}  // namespace velkarin::servo_sim
