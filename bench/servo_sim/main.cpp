// Closed-loop servo simulation: runs a matrix of scenarios in virtual time
// for the steering algorithms (or an external servo process) and prints one
// table. See servo_sim.h for the model.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "costs.h"
#include "framework/log.h"
#include "host_loop.h"
#include "servo_sim.h"
#include "servo_stack.h"

namespace sim = velkarin::servo_sim;

namespace {

// These defaults apply to each option not given on the command line; a list that is given replaces
// its default list.
struct Options {
  std::vector<std::string> algos{"sigma", "alpha", "beta"};
  // Exponents of two in seconds: 0 is one sample per second, -3 is one every 0.125 s and -7 one
  // every 7.8125 ms.
  std::vector<int> intervals{0, -3, -7};
  std::vector<double> frequencies_ppm{0, 20, -20, 100};
  std::vector<double> offsets_ms{1, 600, 2000};
  std::vector<double> noises_us{0.1, 1, 10};
  // On the host path a value above 100 makes SimulatedOscillator remove the precise adjustment
  // procedures, leaving the ordinary one.
  std::vector<long> quanta{100, 6400};
  double duration_s = 3000;
  double step_at_s = 1800;
  double random_walk = 0.01;
  unsigned long seed = 1;
  std::string external;
  std::string serve;
  std::vector<std::string> through{"algo"};
};

// Builds the full cross product, 3 x 2 x 3 x 3 x 4 x 3 = 648 scenarios with the defaults. The
// initial offset varies fastest, so neighbouring rows differ in that first. One empty list makes
// the whole matrix empty.
std::vector<sim::Scenario> Matrix(const Options& o) {
  std::vector<sim::Scenario> all;
  for (const auto& algo : o.algos)
    for (long quantum : o.quanta)
      for (int interval : o.intervals)
        for (double noise : o.noises_us)
          for (double freq : o.frequencies_ppm)
            for (double offset : o.offsets_ms) {
              sim::Scenario s;
              s.algo = algo;
              // The options come in ppm, ms and us, the scenario takes ppb and ns: 20 ppm becomes
              // 20,000 ppb, 600 ms becomes 6e8 ns and 0.1 us becomes 100 ns.
              s.oscillator.initial_frequency_ppb = freq * 1000;
              s.oscillator.initial_offset_ns = offset * 1e6;
              s.oscillator.random_walk_ppb = o.random_walk;
              s.measurement.white_noise_ns = noise * 1000;
              s.quantum_ppb = quantum;
              s.interval = static_cast<std::int8_t>(interval);
              s.duration_s = o.duration_s;
              s.step_at_s = o.step_at_s;
              s.seed = o.seed;
              all.push_back(s);
            }
  return all;
}

// A few runs with the other disturbances of the measurement model, at one
// nominal point per algorithm.
std::vector<sim::Scenario> Disturbances(const Options& o) {
  std::vector<sim::Scenario> all;
  for (const auto& algo : o.algos) {
    sim::Scenario s;
    s.algo = algo;
    s.oscillator.initial_frequency_ppb = 20'000;
    s.oscillator.initial_offset_ns = 1e6;
    s.oscillator.random_walk_ppb = o.random_walk;
    s.measurement.white_noise_ns = 1000;
    s.duration_s = o.duration_s;
    s.step_at_s = o.step_at_s;
    s.seed = o.seed;
    // The copies are taken once the shared values are set, so a common setting added below this
    // line would not reach them. Interval and quantum aren't set here and keep the Scenario
    // defaults.
    sim::Scenario spikes = s, asym = s, gaps = s, ageing = s;
    spikes.label = "spike";
    asym.label = "asym";
    gaps.label = "gaps";
    ageing.label = "age";
    spikes.measurement.spike_probability = 0.05;
    spikes.measurement.spike_mean_ns = 50'000;
    asym.measurement.asymmetry_ns = 5'000;
    // Start and end in seconds: outages of 60 s and 300 s, both over before the default frequency
    // step at 1800 s.
    gaps.measurement.gaps = {{600, 660}, {1200, 1500}};
    // Over the default 3000 s this adds up to about 35 ppb (1,000 x 3000 / 86,400).
    ageing.oscillator.ageing_ppb_per_day = 1'000;
    ageing.oscillator.random_walk_ppb = 0.5;
    all.insert(all.end(), {spikes, asym, gaps, ageing});
  }
  return all;
}

// Acts as an external servo: reads "offset_ns timestamp_ns" lines and
// answers "ppb state" with the named algorithm, taking each answer that
// is not "unlocked" as the correction now in force.
int Serve(const std::string& algo_name) {
  const char* env = std::getenv("SERVO_SIM_INTERVAL");
  // An unset variable, or one that doesn't begin with a number, gives interval 0.
  const auto interval = static_cast<std::int8_t>(env != nullptr ? std::atoi(env) : 0);
  auto algo = sim::MakeAlgorithm(algo_name, interval);
  double offset = 0;
  long long timestamp = 0;
  // The loop ends at end of input or at the first line that doesn't parse as two numbers.
  while (std::cin >> offset >> timestamp) {
    auto answer = algo->CalculateFrequency(offset, velkarin::base::WallTime::FromUnixNanos(timestamp));
    if (answer.state != velkarin::discipline::kAlgoUnlocked) {
      algo->UpdateClockFreq(static_cast<double>(answer.entry.Frequency));
    }
    std::printf("%lld %d\n", static_cast<long long>(answer.entry.Frequency), answer.state);
    // Stdout into a pipe is buffered in blocks. Without the flush a caller that waits for each
    // answer before sending its next line would wait forever.
    std::fflush(stdout);
  }
  return 0;
}

// The label set by Through selects the path: "host" and "spike/host" both go through the host
// controller. Other labels run the bare algorithm or, if a command was given, an external servo
// started afresh for each scenario, so nothing learned in one run reaches the next.
sim::Result RunOne(const Options& o, const sim::Scenario& s) {
  if (s.label == "servo" || s.label.ends_with("/servo")) return sim::RunServo(s);
  if (s.label == "host" || s.label.ends_with("/host")) return sim::RunThroughHost(s);
  if (o.external.empty()) return sim::RunAlgorithm(s);
  sim::PipeServo servo(o.external, s.interval);
  return sim::Simulate(s, servo);
}

// Each scenario once per path: "algo" the bare algorithm (or the external
// servo), "host" a host-clock controller and "servo" a whole servo, in the
// rows "<algo>/host" and "<algo>/servo".
std::vector<sim::Scenario> Through(const Options& o, const sim::Scenario& s) {
  std::vector<sim::Scenario> rows;
  for (const auto& path : o.through) {
    if (path == "algo") rows.push_back(s);
    // An external servo replaces only the bare algorithm, so these paths yield no row with it;
    // --external with --through host alone prints an empty table.
    if ((path == "servo" || path == "host") && o.external.empty()) {
      sim::Scenario row = s;
      row.label = s.label.empty() ? path : s.label + "/" + path;
      rows.push_back(row);
    }
  }
  return rows;
}

void PrintTable(const Options& o, const std::vector<sim::Scenario>& scenarios, const char* title) {
  std::printf("\n%s\n%s\n", title, sim::TableHeader().c_str());
  for (const auto& scenario : scenarios) {
    for (const auto& s : Through(o, scenario)) {
      std::printf("%s\n", sim::TableRow(s, RunOne(o, s)).c_str());
      // Runs can take long, so each row is flushed as soon as it is ready, even when stdout is a
      // file or pipe.
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Closed-loop simulation of the steering algorithms in virtual time"};
  app.add_option("--algo", o.algos, "steering algorithms (sigma, rho, alpha, gamma, beta)");
  app.add_option("--interval", o.intervals, "log2 sample intervals");
  app.add_option("--freq-ppm", o.frequencies_ppm, "initial frequency errors (ppm)");
  app.add_option("--offset-ms", o.offsets_ms, "initial offsets (ms)");
  app.add_option("--noise-us", o.noises_us, "white measurement noise (us, standard deviation)");
  app.add_option("--quantum", o.quanta, "adjustment quanta (ppb): 100 precise, 6400 ordinary");
  app.add_option("--duration", o.duration_s, "virtual seconds per run");
  app.add_option("--step-at", o.step_at_s, "time of the 1 ppm frequency step (s); negative: none");
  app.add_option("--random-walk", o.random_walk, "frequency random walk (ppb per sqrt(s))");
  app.add_option("--seed", o.seed, "random seed");
  app.add_option("--external", o.external,
                 "measure an external servo: a shell command reading \"offset_ns timestamp_ns\" lines "
                 "and answering \"ppb state\" lines");
  app.add_option("--serve", o.serve, "act as an external servo running this algorithm");
  app.add_option("--through", o.through,
                 "paths each scenario runs through: algo (the bare algorithm), host (a host-clock controller on "
                 "the simulated clock backend), servo (a whole servo: store, snapshot, host clock, clock "
                 "adjustment, simulated clock)")
      ->check(CLI::IsMember({"algo", "host", "servo"}));
  // The macro returns from main on a parse error and after --help, so nothing below runs then.
  CLI11_PARSE(app, argc, argv);
  // The controllers' start-up lines would drown the table.
  velkarin::framework::LogSettings quiet;
  quiet.level = "error";
  quiet.to_stderr = true;
  quiet.to_files = false;
  velkarin::framework::ConfigureLog(quiet);
  // Serve takes over before anything is printed, because its stdout may carry only answer lines.
  if (!o.serve.empty()) return Serve(o.serve);
  // The servo's log lines would be copied as events into this process's
  // event queue, which nothing ships here.
  velkarin::core::SetLogMirror([](velkarin::core::LogLevel, const std::string&) {});
  // Without this the same process would be measured once for each algorithm name; with the other
  // defaults the matrix shrinks from 648 scenarios to 216.
  if (!o.external.empty()) o.algos = {"ext"};  // one servo: the external process

  std::printf("servo_sim: offsets are reference minus clock; a positive correction speeds the clock up.\n");
  std::printf("lock: start of the first %.0f s with |offset| under max(10 us, 5 sigma); rms/mean/p99/max (ns)\n"
              "and f-rms (ppb): the last %.0f s before the 1 ppm step at %.0f s (not before lock); recov: seconds\n"
              "after the step until the offset is back under the threshold for %.0f s (0: it never left); peak: largest |offset| (ns) after it.\n",
              sim::kLockHold_s, sim::kSteadyWindow_s, o.step_at_s, sim::kLockHold_s);
  PrintTable(o, Matrix(o), "== matrix");
  PrintTable(o, Disturbances(o), "== disturbances (20 ppm, 1 ms, 1 us noise; spikes 5 % x 50 us, asymmetry 5 us, "
                                 "gaps 60 s + 300 s, ageing 1 ppm/day with 0.5 ppb/sqrt(s))");
  if (std::find(o.through.begin(), o.through.end(), "servo") != o.through.end()) {
    std::printf("\n== costs\n");
    sim::PrintRegisterCost();
    sim::PrintRunCost();
  }
  std::printf("\nreproduce: %s", argv[0]);
  // Each argument is put in quotes so that an --external command containing spaces stays one
  // argument when the line is pasted into a shell. The seed is printed separately since a default
  // one isn't in argv.
  for (int i = 1; i < argc; ++i) std::printf(" '%s'", argv[i]);
  std::printf("   (seed %lu; build: cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo, target bench_servo_sim)\n", o.seed);
  return 0;
}
