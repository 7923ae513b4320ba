// A few closed-loop scenarios in virtual time, with generous thresholds: a
// sign or unit error in a steering algorithm keeps it from locking.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "../../bench/servo_sim/servo_sim.h"

namespace velkarin::servo_sim {
namespace {

// One row of the table below, filled by position, so swapping two of the doubles still compiles.
// Make copies algo through interval into a Scenario; the two max_ values never reach the
// simulation and are only compared with its result.
struct SimCase {
  const char* name;
  const char* algo;
  double freq_ppb;
  double offset_ns;
  double noise_ns;
  std::int64_t quantum;
  std::int8_t interval;
  double max_lock_s;
  double max_rms_ns;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SimCase; without it a failing case is printed as raw bytes.
void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

Scenario Make(const SimCase& c) {
  Scenario s;
  s.algo = c.algo;
  s.oscillator.initial_frequency_ppb = c.freq_ppb;
  s.oscillator.initial_offset_ns = c.offset_ns;
  s.oscillator.random_walk_ppb = 0.01;
  s.measurement.white_noise_ns = c.noise_ns;
  s.quantum_ppb = c.quantum;
  s.interval = c.interval;
  s.duration_s = 2400;
  // The step comes at 1800 s of 2400 s, which leaves 600 s in which to measure recovery.
  s.step_at_s = 1800;
  s.seed = 3;
  return s;
}

class ClosedLoop : public testing::TestWithParam<SimCase> {};

TEST_P(ClosedLoop, LocksAndHolds) {
  const SimCase& c = GetParam();
  const Result r = RunAlgorithm(Make(c));
  ASSERT_TRUE(r.error.empty()) << r.error;
  // Asserted rather than expected, because the next check dereferences the optional.
  ASSERT_TRUE(r.lock_s) << "never locked";
  EXPECT_LE(*r.lock_s, c.max_lock_s);
  EXPECT_LE(r.rms_ns, c.max_rms_ns);
  EXPECT_LE(r.max_ns, r.threshold_ns) << "left the lock before the step";
  // The 1 ppm step is absorbed: the offset comes back and stays.
  EXPECT_TRUE(r.recovery_s) << "did not recover from the frequency step";
  // A 1 ppm frequency error drifts 1000 ns each second, so 50'000 ns equals 50 s of wholly
  // uncorrected drift.
  EXPECT_LE(r.step_peak_ns, 50'000);
}

// Frequencies are in ppb and offsets in ns: 20'000 is 20 ppm and 6e8 is 600 ms. An interval of -3
// means a sample every 2^-3 s, eight per second. The names become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ClosedLoop,
    testing::Values(
        SimCase{"sigma_20ppm_1us", "sigma", 20'000, 1e6, 1000, 100, 0, 450, 400},
        SimCase{"sigma_minus_20ppm_1us", "sigma", -20'000, 1e6, 1000, 100, 0, 450, 400},
        SimCase{"sigma_100ppm_600ms_eight_per_second", "sigma", 100'000, 6e8, 1000, 100, -3, 600, 300},
        SimCase{"sigma_ordinary_quantum", "sigma", 20'000, 1e6, 1000, 6400, -3, 400, 1500},
        SimCase{"alpha_20ppm_600ms_steps", "alpha", 20'000, 6e8, 1000, 100, 0, 120, 500},
        SimCase{"alpha_minus_20ppm_1ms", "alpha", -20'000, 1e6, 1000, 100, 0, 450, 500},
        SimCase{"beta_20ppm_1us", "beta", 20'000, 1e6, 1000, 100, 0, 60, 600},
        SimCase{"beta_minus_20ppm_2s_eight_per_second", "beta", -20'000, 2e9, 1000, 100, -3, 120, 500}),
    [](const auto& info) { return std::string(info.param.name); });

// A servo answering the negated correction must fail: the harness itself
// has no sign that could hide one in an algorithm.
class Negated : public SimServo {
 public:
  explicit Negated(std::unique_ptr<discipline::Algorithm> algo) : inner_(std::move(algo)) {}
  std::optional<Command> Sample(double offset_ns, std::int64_t timestamp_ns) override {
    auto c = inner_.Sample(offset_ns, timestamp_ns);
    // Only the correction changes sign; the state is kept, and an empty answer passes through as
    // it is.
    if (c) c->ppb = -c->ppb;
    return c;
  }

 private:
  AlgorithmServo inner_;
};

TEST(ServoSim, WrongSignNeverLocks) {
  for (const char* algo : {"sigma", "beta"}) {
    // The empty name and the two zero limits are placeholders that Make does not read.
    Scenario s = Make({"", algo, 20'000, 1e6, 1000, 100, 0, 0, 0});
    Negated servo(MakeAlgorithm(algo, s.interval));
    EXPECT_FALSE(Simulate(s, servo).lock_s) << algo;
  }
}

TEST(ServoSim, QuantumTruncatesTowardZero) {
  // The negative rows tell truncation from flooring: -250 with a quantum of 100 gives -200, not
  // -300. 1e300 does not fit in 64 bits and ends at the largest multiple of 100 that does.
  const struct {
    double ppb;
    std::int64_t quantum, applied;
  } cases[] = {{250, 100, 200},   {-250, 100, -200},  {99, 100, 0},        {-99, 100, 0},
               {6399, 6400, 0},   {12800, 6400, 12800}, {-6401, 6400, -6400}, {1e300, 100, 9223372036854775800}};
  for (const auto& c : cases) EXPECT_EQ(Quantise(c.ppb, c.quantum), c.applied) << c.ppb;
}

TEST(ServoSim, LockAndRecoveryAreMeasuredOnTheTrueOffset) {
  Scenario s;
  s.step_at_s = 300;
  Trace t;
  t.dt_s = 1;
  // One sample per second, so the index is the time in seconds. The expected rms of exactly 100
  // holds only if the 50'000 before the lock and the -20'000 after the step are both left out.
  for (int i = 0; i < 600; ++i) {
    double o = i < 30 ? 50'000 : 100;            // locks at 30 s
    if (i >= 320 && i < 340) o = -20'000;        // leaves after the step
    if (i == 345) o = 10'000;                    // at the threshold: out
    t.offset_ns.push_back(o);
    t.freq_error_ppb.push_back(i < 30 ? 0 : 2);
  }
  const Result r = Analyse(s, t);
  ASSERT_TRUE(r.lock_s);
  EXPECT_EQ(*r.lock_s, 30);
  EXPECT_DOUBLE_EQ(r.rms_ns, 100);
  EXPECT_DOUBLE_EQ(r.freq_rms_ppb, 2);
  ASSERT_TRUE(r.recovery_s);
  // The sample at 345 s counts as out, so recovery runs from 346 s: 346 - 300 = 46. Were the
  // threshold itself inside, it would be 340 - 300 = 40.
  EXPECT_EQ(*r.recovery_s, 46);  // back from 346 s
  EXPECT_EQ(r.step_peak_ns, 20'000);
}

TEST(ServoSim, SameSeedSameRun) {
  Scenario s = Make({"", "alpha", 20'000, 1e6, 1000, 100, 0, 0, 0});
  const Result a = RunAlgorithm(s);
  const Result b = RunAlgorithm(s);
  EXPECT_EQ(a.rms_ns, b.rms_ns);
  // Another seed must change the result, or the equality above would also pass with the seed
  // ignored.
  s.seed = 4;
  EXPECT_NE(RunAlgorithm(s).rms_ns, a.rms_ns);
}

// ---- an external servo over a pipe ----

TEST(PipeServo, DrivesAProportionalShellServo) {
  Scenario s;
  s.oscillator.initial_offset_ns = 1e6;
  s.measurement.white_noise_ns = 1000;
  s.duration_s = 400;
  // The process reads an offset and a timestamp per line and answers with ppb and state. Shell
  // arithmetic is integer only: an offset of 1'000'000 ns gives 100'000 ppb, which removes 100 µs,
  // a tenth of the offset, per second.
  PipeServo servo("while read o t; do echo \"$((o / 10)) 2\"; done", s.interval);
  const Result r = Simulate(s, servo);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.lock_s);
  EXPECT_LE(*r.lock_s, 120);
}

TEST(PipeServo, PassesTheIntervalInItsEnvironment) {
  // The script echoes the variable back as its ppb, so the interval can be read from the answer.
  PipeServo servo("while read o t; do echo \"$SERVO_SIM_INTERVAL 0\"; done", -3);
  const auto c = servo.Sample(0, 0);
  ASSERT_TRUE(c) << servo.Error();
  EXPECT_EQ(c->ppb, -3);
  EXPECT_EQ(c->state, 0);
}

TEST(PipeServo, BrokenServoEndsTheRunWithAnError) {
  const struct {
    const char* command;
    const char* error;
  } cases[] = {
      {"read o t; echo garbage", "malformed answer from the servo process: \"garbage\""},
      {"read o t; echo 100 5", "malformed answer from the servo process: \"100 5\""},
      {"read o t; echo 100 2 extra", "malformed answer from the servo process: \"100 2 extra\""},
      // Reading first keeps the process alive until the line is written, so
      // the missing answer, not a closed pipe, is what the run reports.
      {"read o t; exit 0", "no answer from the servo process"},
  };
  for (const auto& c : cases) {
    Scenario s;
    s.duration_s = 10;
    PipeServo servo(c.command, 0);
    const Result r = Simulate(s, servo);
    EXPECT_EQ(r.error, c.error) << c.command;
    // The run has to stop at the first bad answer instead of going on for its 10 s.
    EXPECT_LE(r.samples, 1u) << c.command;
  }
}

}  // namespace
}  // namespace velkarin::servo_sim
