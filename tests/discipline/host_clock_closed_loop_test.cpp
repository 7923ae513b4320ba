// The host clock closed loop: controller, adjusttime and the simulated
// clock in virtual time on the benchmark's nominal scenario (20 ppm, 1 ms,
// 1 µs noise, random walk 0.01 ppb/√s, one sample a second). A wrong sign
// anywhere between the algorithm and the clock's rate, or a restart that
// throws away the frequency in force, shows up as a lost lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../../bench/servo_sim/host_loop.h"

namespace velkarin::servo_sim {
namespace {

Scenario Nominal(std::string algo = "sigma") {
  Scenario s;
  s.algo = std::move(algo);
  s.oscillator.initial_frequency_ppb = 20'000;
  s.oscillator.initial_offset_ns = 1e6;
  s.oscillator.random_walk_ppb = 0.01;
  s.measurement.white_noise_ns = 1000;
  s.duration_s = 1800;
  s.step_at_s = -1;
  s.seed = 1;
  return s;
}

struct LoopCase {
  const char* name;
  const char* algo;
  double freq_ppb;
  double offset_ns;
  std::int64_t quantum;
  double duration_s;
  double max_lock_s;
  double max_rms_ns;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class HostClockClosedLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(HostClockClosedLoop, LocksAndHolds) {
  const LoopCase& c = GetParam();
  Scenario s = Nominal(c.algo);
  s.oscillator.initial_frequency_ppb = c.freq_ppb;
  s.oscillator.initial_offset_ns = c.offset_ns;
  s.quantum_ppb = c.quantum;
  s.duration_s = c.duration_s;
  const Result r = RunThroughHost(s);
  ASSERT_TRUE(r.lock_s) << "never locked";
  EXPECT_LE(*r.lock_s, c.max_lock_s);
  EXPECT_LE(r.rms_ns, c.max_rms_ns);
  EXPECT_LE(r.max_ns, r.threshold_ns) << "left the lock";
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, HostClockClosedLoop,
    ::testing::Values(LoopCase{"sigma_precise", "sigma", 20'000, 1e6, 100, 1200, 400, 350},
                      LoopCase{"sigma_precise_minus20ppm", "sigma", -20'000, 1e6, 100, 1200, 400, 350},
                      LoopCase{"sigma_ordinary", "sigma", 20'000, 1e6, 6400, 1200, 450, 2500},
                      LoopCase{"sigma_ordinary_minus20ppm", "sigma", -20'000, 1e6, 6400, 1200, 450, 2500},
                      LoopCase{"alpha_50ms", "alpha", 20'000, 50e6, 100, 1800, 700, 2000},
                      LoopCase{"beta_1ms", "beta", 20'000, 1e6, 100, 900, 120, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// After 1800 s locked (lock comes within 400 s), a new controller (new adjusttime, new algorithm)
// takes over the same clock: it starts from the frequency in force, so the
// clock stays where it was.
class HostClockRestart : public ::testing::TestWithParam<std::pair<std::int64_t, double>> {};

TEST_P(HostClockRestart, NewControllerCarriesOn) {
  const auto [quantum, bound_ns] = GetParam();
  Scenario s = Nominal();
  s.quantum_ppb = quantum;
  s.duration_s = 2800;
  HostLoop loop(s);
  const Trace trace = loop.Run(2200.0);
  double worst = 0;
  for (std::size_t i = 2200; i < trace.offset_ns.size(); ++i) worst = std::max(worst, std::fabs(trace.offset_ns[i]));
  RecordProperty("worst_ns", std::to_string(static_cast<long>(worst)));
  EXPECT_LT(worst, bound_ns) << "ns over the 600 s after the restart";
}

INSTANTIATE_TEST_SUITE_P(BothConventions, HostClockRestart,
                         ::testing::Values(std::pair<std::int64_t, double>{100, 5'000},
                                           std::pair<std::int64_t, double>{6400, 100'000}),
                         [](const auto& info) { return info.param.first == 100 ? "precise" : "ordinary"; });

TEST(HostClockClosedLoopRepeat, SameSeedSameFigures) {
  Scenario s = Nominal();
  s.duration_s = 300;
  const Trace a = HostLoop(s).Run();
  const Trace b = HostLoop(s).Run();
  EXPECT_EQ(a.offset_ns, b.offset_ns);
}

}  // namespace
}  // namespace velkarin::servo_sim
