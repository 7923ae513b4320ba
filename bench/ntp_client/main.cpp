// The NTP client beside chronyd's, in one run: the agent (simulated clock,
// 50 ms ahead and 20 ppm fast at start) and a chronyd client (-x) both
// follow one chronyd server over a veth pair between two network
// namespaces, each polling every second. A second agent on a clock without
// error measures the same server with monitor_only, so its measured
// offsets are its measuring error alone. Prints, for the agent and for
// chronyd, the time after which the offset stays within 1 ms and within
// 100 us, and the offset's mean and sd from the settling time on.
//
// The agent's offset is the true offset of its clock (its trace). chronyd
// -x never moves the clock it reads, which is the server's own, but
// corrects its own idea of the time: its raw measured offsets are what
// that correction leaves plus its measuring error, and its tracking
// offset is what it believes its error to be; both are printed.
//
// Last, the same start runs through a whole servo in virtual time (the
// store, the steering algorithm, the clock adjustment and a simulated
// clock), once measured without error and once with white noise of the
// monitor's measured sd: what the steering alone leaves at a 1 s poll.
//
// Needs root (namespaces), chronyd and the agent built beside it.
//
// Reproduce:
//   cmake --preset release && cmake --build build/release -j4 --target bench_ntp_client velkarin
//   sudo build/release/bench/bench_ntp_client [run s, default 600] [settling s, default 300]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "../servo_sim/servo_stack.h"
#include "core/logging/logger.h"
#include "framework/log.h"
#include "support/ntp_rig.h"
#include "support/ptp_client_harness.h"

namespace {

using namespace velkarin::integration;

// The first second (from the series' start) after which every value stays
// within the bound; negative when the last value is outside it.
double StaysWithinFrom(const std::vector<double>& seconds, const std::vector<double>& values, double bound) {
  for (std::size_t i = values.size(); i-- > 0;) {
    if (std::fabs(values[i]) > bound) return i + 1 < values.size() ? seconds[i + 1] : -1;
  }
  return values.empty() ? -1 : seconds.front();
}

std::string Within(double s) { return s < 0 ? std::string("never") : fmt::format("{:.0f} s", s); }

struct Series {
  std::vector<double> seconds;  // from the run's start
  std::vector<double> ns;
};

// A chronyd log's values (s) as nanoseconds against seconds from `t0`.
Series FromChronyd(const std::vector<TimedValue>& values, double t0) {
  Series s;
  for (const auto& v : values) {
    s.seconds.push_back(v.at - t0);
    s.ns.push_back(v.value * 1e9);
  }
  return s;
}

// The agent's trace: one line a second, true time first.
Series FromTrace(const std::string& path, double t0) {
  Series s;
  for (const auto& line : Lines(ReadFile(path))) {
    long long when = 0, offset = 0;
    if (std::sscanf(line.c_str(), "%lld %lld", &when, &offset) != 2) continue;
    s.seconds.push_back(static_cast<double>(when) / 1e9 - t0);
    s.ns.push_back(static_cast<double>(offset));
  }
  return s;
}

SeriesStats After(const Series& s, double from) {
  std::vector<double> kept;
  for (std::size_t i = 0; i < s.ns.size(); ++i) {
    if (s.seconds[i] >= from) kept.push_back(s.ns[i]);
  }
  return Summarise(kept);
}

std::string Row(const char* who, const Series& s, double settling) {
  const SeriesStats st = After(s, settling);
  return fmt::format("{:<34} within 1 ms from {:>7}, within 100 us from {:>7} | after {:.0f} s: mean {:>9.0f} ns sd "
                     "{:>8.0f} ns p99 {:>8.0f} ns ({} samples)",
                     who, Within(StaysWithinFrom(s.seconds, s.ns, 1e6)), Within(StaysWithinFrom(s.seconds, s.ns, 1e5)),
                     settling, st.mean, st.sd, st.p99, st.count);
}

// The agent's start through a whole servo in virtual time, measured with
// white noise of the given sd; the true offset once a second, clock minus
// reference as the agent's trace has it.
Series SteeringAlone(double noise_ns, int run) {
  namespace sim = velkarin::servo_sim;
  sim::Scenario s;
  s.algo = "sigma";
  s.oscillator.initial_offset_ns = -50e6;
  s.oscillator.initial_frequency_ppb = 20'000;
  s.measurement.white_noise_ns = noise_ns;
  s.quantum_ppb = 100;
  s.interval = 0;
  s.duration_s = run;
  sim::ServoStack stack(s);
  const sim::Trace trace = stack.Record();
  Series out;
  for (std::size_t i = 0; i < trace.offset_ns.size(); ++i) {
    out.seconds.push_back(static_cast<double>(i + 1));
    out.ns.push_back(-trace.offset_ns[i]);
  }
  return out;
}

std::string AgentConfig(const std::string& extra) {
  return fmt::format(
      "clock_sync:\n  adjust_clock: true\n  primary_clocks:\n    - protocol: ntp\n      ip: {}\n"
      "      interface: eth0\n      pollinterval: 1s\n{}",
      kNtpServerAddress, extra);
}

}  // namespace

int main(int argc, char** argv) {
  const int run = argc > 1 ? std::atoi(argv[1]) : 600;
  const int settling = argc > 2 ? std::atoi(argv[2]) : 300;
  if (run <= 0 || settling < 0 || settling >= run) {
    std::fprintf(stderr, "usage: %s [run s > settling s] [settling s]\n", argv[0]);
    return 2;
  }
  // The simulated servo's log lines would drown the figures, and would be
  // copied as events into a queue nothing ships here.
  velkarin::framework::LogSettings quiet;
  quiet.level = "error";
  quiet.to_stderr = true;
  quiet.to_files = false;
  velkarin::framework::ConfigureLog(quiet);
  velkarin::core::SetLogMirror([](velkarin::core::LogLevel, const std::string&) {});
  if (!Have("/usr/sbin/chronyd")) {
    std::fprintf(stderr, "needs /usr/sbin/chronyd\n");
    return 1;
  }
  PtpNetwork net;
  NtpNodes nodes(net, "b");
  const TempDir& dir = net.Dir();
  dir.Write("server.conf", ChronydServerConfig(dir, kNtpServerAddress, "server"));
  net.Start(nodes.server, Chronyd(dir, "server.conf"));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const double t0 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string trace = dir.File("agent.trace");
  Process& agent = net.AgentWith(nodes.client, "agent", AgentConfig(""),
                                 {"--clock.offset=50ms", "--clock.drift=20ppm", "--clock.trace=" + trace});
  Process& monitor = net.AgentWith(nodes.client, "monitor", AgentConfig("      monitor_only: true\n"), {});
  dir.Write("client.conf", ChronydClientConfig(dir, "client", kNtpServerAddress, 0));
  net.Start(nodes.client, Chronyd(dir, "client.conf"));

  std::this_thread::sleep_for(std::chrono::seconds(run));

  const Series ours = FromTrace(trace, t0);
  // The monitor's ts lines come once a sample, about one a second.
  Series measuring;
  const auto ts = TsOffsets(monitor.Stdout());
  for (std::size_t i = 0; i < ts.size(); ++i) {
    measuring.seconds.push_back(static_cast<double>(i + 1));
    measuring.ns.push_back(static_cast<double>(ts[i]));
  }
  const Series chrony_measured = FromChronyd(MeasuredOffsets(dir.File("client/measurements.log")), t0);
  const Series chrony_tracking = FromChronyd(TrackingOffsets(dir.File("client/tracking.log")), t0);

  fmt::print("NTP client beside chronyd's, one chronyd server over a veth pair, poll 1 s, {} s run\n", run);
  fmt::print("{}\n", Row("agent true offset", ours, settling));
  fmt::print("{}\n", Row("agent measured (monitor, no error)", measuring, settling));
  fmt::print("{}\n", Row("chronyd measured (its whole error)", chrony_measured, settling));
  fmt::print("{}\n", Row("chronyd tracking estimate", chrony_tracking, settling));
  const double monitor_sd = After(measuring, settling).sd;
  fmt::print("{}\n", Row("steering alone, no measuring error", SteeringAlone(0, run), settling));
  fmt::print("{}\n", Row(fmt::format("steering alone, noise {:.0f} us", monitor_sd / 1e3).c_str(),
                          SteeringAlone(monitor_sd, run), settling));
  const SeriesStats a = After(ours, settling);
  const SeriesStats c = After(chrony_measured, settling);
  const bool goal = std::fabs(a.mean) <= 20'000 && (a.sd <= 2 * c.sd || a.sd <= 20'000);
  fmt::print("goal (agent mean within 20 us, sd <= 2x chronyd's measured sd or 20 us): {}\n",
             goal ? "met" : "missed");
  fmt::print("agent true offset, mean of each 30 s (us):");
  for (std::size_t from = 0; from + 30 <= ours.ns.size(); from += 30) {
    double sum = 0;
    for (std::size_t i = from; i < from + 30; ++i) sum += ours.ns[i];
    fmt::print(" {:.0f}", sum / 30 / 1000);
  }
  fmt::print("\nreproduce: sudo {} {} {}\n", argv[0], run, settling);
  if (ours.ns.empty()) fmt::print("agent stderr:\n{}\n", agent.Stderr().substr(0, 4000));
  return 0;
}
