#pragma once
// The agent as a PTP client next to a ptp4l slave, both following one
// ptp4l master over direct links, so the two can be compared on the same
// master in the same run. The agent runs on the simulated clock, which
// starts off by an offset and drifts, and traces its true offset once a
// second; every ptp4l runs free, so the machine's clock is never touched.
// The master, ptp4l's slave and the simulated clock all read the same host
// clock: ptp4l's "master offset" is its measuring error, and the agent's
// true offset is what its steering leaves (minus its measuring error).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/go_duration.h"
#include "fixtures/ptp_netns.h"
#include "support/process.h"

namespace velkarin::integration {

// Mean, standard deviation and 99th percentile of |value| of a series of
// nanosecond values.
struct SeriesStats {
  std::size_t count = 0;
  double mean = 0;
  double sd = 0;
  double p99 = 0;
  double max_abs = 0;
};

inline SeriesStats Summarise(const std::vector<double>& values) {
  SeriesStats s;
  s.count = values.size();
  if (values.empty()) return s;
  for (double v : values) s.mean += v;
  s.mean /= static_cast<double>(values.size());
  for (double v : values) s.sd += (v - s.mean) * (v - s.mean);
  s.sd = std::sqrt(s.sd / static_cast<double>(values.size()));
  std::vector<double> magnitudes;
  for (double v : values) magnitudes.push_back(std::fabs(v));
  std::sort(magnitudes.begin(), magnitudes.end());
  s.max_abs = magnitudes.back();
  s.p99 = magnitudes[std::min(magnitudes.size() - 1, static_cast<std::size_t>(0.99 * magnitudes.size()))];
  return s;
}

// The true offsets (ns) of a clock trace, one line a second:
// "<true time, Unix ns> <offset ns> <frequency ppb>".
inline std::vector<double> TraceOffsets(const std::string& path) {
  std::vector<double> offsets;
  for (const auto& line : Lines(ReadFile(path))) {
    long long when = 0, offset = 0;
    if (std::sscanf(line.c_str(), "%lld %lld", &when, &offset) == 2) offsets.push_back(static_cast<double>(offset));
  }
  return offsets;
}

// The values of ptp4l's "master offset" lines (ns), in order.
inline std::vector<double> Ptp4lOffsets(const std::string& out) {
  static const std::regex line("master offset\\s+(-?[0-9]+)");
  std::vector<double> offsets;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    offsets.push_back(std::stod((*it)[1]));
  }
  return offsets;
}

// The offsets (ns) of the agent's "ts" lines
// ("ts,<time>,<protocol>:<source>,<type>,<offset>,..."), from the given line
// of its standard output on.
inline std::vector<std::int64_t> TsOffsets(const std::string& out, std::size_t from_line = 0) {
  std::vector<std::int64_t> offsets;
  const auto lines = Lines(out);
  for (std::size_t i = from_line; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.rfind("ts,", 0) != 0) continue;
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(',', at + 1);
    if (at == std::string::npos) continue;
    const auto end = line.find(',', at + 1);
    if (auto d = base::ParseDuration(line.substr(at + 1, end == std::string::npos ? end : end - at - 1))) {
      offsets.push_back(d.value().count());
    }
  }
  return offsets;
}

// Runs pmc against a ptp4l's management socket and returns its output.
inline RunResult Pmc(const TempDir& dir, const std::string& ptp4l_name, int domain, const std::string& command) {
  return RunToEnd({"/usr/sbin/pmc",
                   {"-u", "-b", "0", "-d", std::to_string(domain), "-s", dir.File(ptp4l_name + ".sock"), "-i",
                    dir.File(ptp4l_name + ".pmc"), command},
                   dir.path(),
                   {},
                   {}});
}

// One way of following the master: the ptp4l lines of master and slave and
// the agent's source settings (YAML lines under the source's "- ").
struct ClientMode {
  std::string name;
  std::string master;  // [global] lines of the master
  std::string slave;   // [global] lines of ptp4l's slave
  std::string source;  // the agent's source keys, each line indented by 6
  int domain = 0;
};

// The master's address on the agent's link, and the name the G.8265.1
// row's hosts file gives it.
inline constexpr const char* kMasterAddress = "10.0.1.1";
inline constexpr const char* kMasterHostName = "grandmaster.ptp.test";

inline const std::vector<ClientMode>& ClientModes() {
  static const std::vector<ClientMode> modes = {
      {"multicast E2E", "", "", "", 0},
      {"hybrid", "hybrid_e2e 1\n", "hybrid_e2e 1\n", "      hybrid_e2e: true\n", 0},
      {"P2P", "delay_mechanism P2P\n", "delay_mechanism P2P\n", "      delay_strategy: p2p\n", 0},
      {"G.8265.1",
       "unicast_listen 1\ninhibit_multicast_service 1\ndomainNumber 4\n",
       "domainNumber 4\n[unicast_master_table]\ntable_id 1\nlogQueryInterval 2\nUDPv4 10.0.2.1\n"
       "[eth0]\nunicast_master_table 1\n",
       std::string("      profile: G.8265.1\n      unicast_master_table:\n        - ") + kMasterHostName + "\n",
       4},
  };
  return modes;
}

// A mode's name as a test name: its letters and digits.
inline std::string ModeTestName(const std::string& mode) {
  std::string name;
  for (char ch : mode) {
    if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
  }
  return name;
}

inline const ClientMode& ModeNamed(const std::string& name) {
  for (const auto& m : ClientModes()) {
    if (m.name == name) return m;
  }
  throw std::invalid_argument("no mode " + name);
}

// How the agent's clock starts and what the source adds.
struct AgentSettings {
  std::string offset = "2ms";
  std::string drift = "20ppm";
  bool monitor_only = false;
  std::string extra_source;  // more source keys, indented by 6
};

// The simulated clock's flags, tracing its true offset into the file.
inline std::vector<std::string> AgentClockFlags(const AgentSettings& settings, const std::string& trace) {
  return {"--clock.offset=" + settings.offset, "--clock.drift=" + settings.drift, "--clock.trace=" + trace};
}

inline std::string AgentConfig(const ClientMode& mode, const AgentSettings& settings) {
  return fmt::format(
      "clock_sync:\n"
      "  adjust_clock: true\n"
      "  primary_clocks:\n"
      "    - protocol: ptp\n"
      "      domain: {}\n"
      "      sync_interval: -4\n"
      "{}{}{}",
      mode.domain, settings.monitor_only ? "      monitor_only: true\n" : "", mode.source, settings.extra_source);
}

// A hosts file for one namespace: `ip netns exec` shows /etc/netns/<ns>/hosts
// as /etc/hosts to what it runs. Removed with the object.
class NamespaceHosts {
 public:
  NamespaceHosts(const std::string& ns, const std::string& lines) : dir_("/etc/netns/" + ns) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n" << lines;
  }
  ~NamespaceHosts() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  NamespaceHosts(const NamespaceHosts&) = delete;
  NamespaceHosts& operator=(const NamespaceHosts&) = delete;

 private:
  std::string dir_;
};

// One mode's rig: a master node running one ptp4l on two direct links, one
// to the agent's node (10.0.1.0/24) and one to a ptp4l slave's node
// (10.0.2.0/24).
class ClientRig {
 public:
  ClientRig(PtpNetwork& net, const ClientMode& mode, const std::string& tag)
      : net_(net), mode_(mode), tag_(tag) {
    master_ns_ = net.AddBareNode(tag + "m");
    agent_ns_ = net.AddBareNode(tag + "a");
    slave_ns_ = net.AddBareNode(tag + "s");
    net.Link({master_ns_, "eth0", "10.0.1.1/24", "02:00:00:00:01:01"},
             {agent_ns_, "eth0", "10.0.1.2/24", "02:00:00:00:01:02"}, true, true);
    net.Link({master_ns_, "eth1", "10.0.2.1/24", "02:00:00:00:02:01"},
             {slave_ns_, "eth0", "10.0.2.2/24", "02:00:00:00:02:02"}, true, true);
    hosts_.emplace(agent_ns_, fmt::format("{} {}\n", kMasterAddress, kMasterHostName));
    master_ = &net.Ptp4lOn(master_ns_, tag + "master",
                           "masterOnly 1\nlogSyncInterval -4\nlogAnnounceInterval 0\n" + mode.master, {"eth0", "eth1"});
    slave_ = &net.Ptp4lOn(slave_ns_, tag + "slave",
                          "slaveOnly 1\nfreq_est_interval 0\nsummary_interval -4\nlogAnnounceInterval 0\n" + mode.slave,
                          {"eth0"});
    trace_ = net.Dir().File(tag + "agent.trace");
  }

  // Starts the agent (a capture can start before it).
  Process& StartAgent(const AgentSettings& settings = {}) {
    agent_ = &net_.AgentWith(agent_ns_, tag_ + "agent", AgentConfig(mode_, settings), AgentClockFlags(settings, trace_));
    return *agent_;
  }

  Process& Agent() { return *agent_; }
  Process& Master() { return *master_; }
  Process& Slave() { return *slave_; }
  const std::string& AgentNs() const { return agent_ns_; }
  const std::string& MasterNs() const { return master_ns_; }
  const std::string& TracePath() const { return trace_; }
  const ClientMode& Mode() const { return mode_; }
  std::string MasterName() const { return tag_ + "master"; }

  std::vector<double> AgentOffsets() const { return TraceOffsets(trace_); }
  std::vector<double> SlaveOffsets() const { return Ptp4lOffsets(slave_->Stdout()); }

  // Waits until the agent's last `seconds` true offsets all lie within the
  // bound; false when that has not happened by the time-out.
  bool WaitForLock(double bound_ns, int seconds, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Locked(AgentOffsets(), bound_ns, seconds)) return true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
  }

  static bool Locked(const std::vector<double>& offsets, double bound_ns, int seconds) {
    if (offsets.size() < static_cast<std::size_t>(seconds)) return false;
    return std::all_of(offsets.end() - seconds, offsets.end(), [&](double v) { return std::fabs(v) <= bound_ns; });
  }

  // Where the series stand now, to measure from.
  struct Mark {
    std::size_t agent = 0;
    std::size_t slave = 0;
  };
  Mark Now() const { return {AgentOffsets().size(), SlaveOffsets().size()}; }

  struct Comparison {
    SeriesStats agent;  // true offsets of the agent's clock
    SeriesStats slave;  // ptp4l's measured offsets
  };
  Comparison Since(const Mark& mark) const {
    const auto a = AgentOffsets();
    const auto s = SlaveOffsets();
    return {Summarise(std::vector<double>(a.begin() + static_cast<std::ptrdiff_t>(std::min(mark.agent, a.size())), a.end())),
            Summarise(std::vector<double>(s.begin() + static_cast<std::ptrdiff_t>(std::min(mark.slave, s.size())), s.end()))};
  }

 private:
  PtpNetwork& net_;
  const ClientMode& mode_;
  std::string tag_;
  std::string master_ns_, agent_ns_, slave_ns_;
  std::optional<NamespaceHosts> hosts_;
  std::string trace_;
  Process* master_ = nullptr;
  Process* slave_ = nullptr;
  Process* agent_ = nullptr;
};

// The comparison as one line: the agent's true offset beside ptp4l's
// measured offset. The agent steers its measured offset to 0, so with the
// same measuring error e its clock sits at -e while ptp4l reports +e: the
// goal compares the agent's mean with minus ptp4l's.
inline std::string ComparisonLine(const std::string& mode, const ClientRig::Comparison& c) {
  const double mean_gap = std::fabs(c.agent.mean + c.slave.mean);
  const double sd_ratio = c.slave.sd > 0 ? c.agent.sd / c.slave.sd : 0;
  const bool goal = mean_gap <= 10'000 && (c.agent.sd <= 2 * c.slave.sd || c.agent.sd <= 1'000);
  return fmt::format(
      "{:<14} agent mean {:>9.0f} ns sd {:>8.0f} ns p99 {:>8.0f} ns ({} s) | ptp4l mean {:>7.0f} ns sd {:>6.0f} ns "
      "p99 {:>6.0f} ns ({} s) | mean gap {:.0f} ns, sd ratio {:.2f}, goal {}",
      mode, c.agent.mean, c.agent.sd, c.agent.p99, c.agent.count, c.slave.mean, c.slave.sd, c.slave.p99,
      c.slave.count, mean_gap, sd_ratio, goal ? "met" : "missed");
}

}  // namespace velkarin::integration
