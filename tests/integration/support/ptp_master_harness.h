#pragma once
// The agent as a PTP master with a ptp4l slave following it over one
// direct link. The agent runs on the simulated clock 2 ms ahead of the
// host clock that ptp4l reads, so ptp4l's master offset should read about
// -2 ms; ptp4l runs free, slave only, with software stamps, and its port
// stays UNCALIBRATED, so what it measured is read with pmc.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ptp_netns.h"
#include "support/process.h"
#include "support/ptp_client_harness.h"

namespace velkarin::integration::master {

inline constexpr const char* kAgentAddress = "10.0.3.1";
// EUI-64 of the agent's MAC 02:00:00:00:03:01, as ptp4l prints it.
inline constexpr const char* kAgentIdentity = "020000.fffe.000301";
inline constexpr int kPriority1 = 120;
inline constexpr int kPriority2 = 121;

// One way of serving the slave: the agent's source keys (indented by 6)
// and the [global] lines of ptp4l's slave.
struct MasterMode {
  std::string name;
  std::string source;
  std::string slave;
  bool peer_delay = false;
  bool unicast = false;
};

inline void PrintTo(const MasterMode& mode, std::ostream* os) { *os << mode.name; }

inline const std::vector<MasterMode>& MasterModes() {
  static const std::vector<MasterMode> modes = {
      {"multicast_e2e", "      serve_multicast: true\n", "", false, false},
      {"hybrid", "      serve_multicast: true\n      hybrid_e2e: true\n", "hybrid_e2e 1\n", false, false},
      {"unicast", "      serve_unicast: true\n",
       fmt::format("[unicast_master_table]\ntable_id 1\nlogQueryInterval 2\nUDPv4 {}\n[eth0]\nunicast_master_table 1\n",
                   kAgentAddress),
       false, true},
      {"p2p", "      serve_multicast: true\n      delay_strategy: p2p\n", "delay_mechanism P2P\n", true, false},
  };
  return modes;
}

inline std::string MasterAgentConfig(const MasterMode& mode) {
  return fmt::format(
      "clock_sync:\n"
      "  primary_clocks:\n"
      "    - protocol: ptp\n"
      "      domain: 0\n"
      "      server_only: true\n"
      "      priority1: {}\n"
      "      priority2: {}\n"
      "{}",
      kPriority1, kPriority2, mode.source);
}

// The "name value" lines of one pmc answer.
inline std::map<std::string, std::string> PmcFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  for (const auto& line : Lines(out)) {
    std::istringstream in(line);
    std::string key, value;
    if (line.empty() || line[0] != '\t' || !(in >> key >> value)) continue;
    fields.emplace(key, value);
  }
  return fields;
}

// The fields of a ptp4l's answer to GET `what` in domain 0. pmc waits a
// moment only for the answer, and a ptp4l that the scheduler keeps off a
// busy core can answer later, so an empty answer is asked again, a few
// times.
inline std::map<std::string, std::string> PmcGet(const TempDir& dir, const std::string& ptp4l_name,
                                                 const std::string& what) {
  constexpr int kAttempts = 5;
  std::map<std::string, std::string> fields;
  for (int i = 0; i < kAttempts && fields.empty(); ++i) fields = PmcFields(Pmc(dir, ptp4l_name, 0, "GET " + what).out);
  return fields;
}

// The monotonic clock in seconds, as ptp4l stamps its lines.
inline double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The stamp of ptp4l's first line holding the text, if any.
inline std::optional<double> FirstStamp(const std::string& out, const std::string& text) {
  static const std::regex stamped(R"(^ptp4l\[([0-9]+\.[0-9]+)\]: )");
  for (const auto& line : Lines(out)) {
    std::smatch m;
    if (line.find(text) != std::string::npos && std::regex_search(line, m, stamped)) return std::stod(m[1]);
  }
  return std::nullopt;
}

// The agent and a ptp4l slave on one veth pair, agent 10.0.3.1, slave
// 10.0.3.2.
class MasterRig {
 public:
  MasterRig(PtpNetwork& net, const MasterMode& mode) : net_(net), mode_(mode) {
    agent_ns_ = net.AddBareNode(mode.name + "a");
    slave_ns_ = net.AddBareNode(mode.name + "s");
    net.Link({agent_ns_, "eth0", std::string(kAgentAddress) + "/24", "02:00:00:00:03:01"},
             {slave_ns_, "eth0", "10.0.3.2/24", "02:00:00:00:03:02"}, true, true);
  }

  // ptp4l first, so that it hears the agent's first message.
  void Start() {
    slave_ = &net_.Ptp4l(slave_ns_, "slave", "slaveOnly 1\n" + mode_.slave);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent_started_ = MonotonicSeconds();
    agent_ = &net_.AgentWith(agent_ns_, "agent", MasterAgentConfig(mode_), {"--clock.offset=2ms"});
  }

  std::map<std::string, std::string> Get(const std::string& what) const { return PmcGet(net_.Dir(), "slave", what); }

  // ptp4l's master offset and (peer) mean path delay, in nanoseconds.
  struct Sample {
    std::int64_t offset = 0;
    std::int64_t path_delay = 0;
    std::string ingress;
  };
  std::optional<Sample> Measure() const {
    auto status = Get("TIME_STATUS_NP");
    auto delay = mode_.peer_delay ? Get("PORT_DATA_SET") : Get("CURRENT_DATA_SET");
    const auto delay_value = delay.find(mode_.peer_delay ? "peerMeanPathDelay" : "meanPathDelay");
    if (!status.count("master_offset") || delay_value == delay.end()) return std::nullopt;
    // pmc writes the delays in nanoseconds, the mean one with a fraction.
    return Sample{std::stoll(status["master_offset"]), static_cast<std::int64_t>(std::stod(delay_value->second)),
                  status["ingress_time"]};
  }

  Process& Agent() { return *agent_; }
  Process& Slave() { return *slave_; }
  const std::string& AgentNs() const { return agent_ns_; }
  double AgentStarted() const { return agent_started_; }
  const MasterMode& Mode() const { return mode_; }

 private:
  PtpNetwork& net_;
  MasterMode mode_;
  std::string agent_ns_, slave_ns_;
  Process* slave_ = nullptr;
  Process* agent_ = nullptr;
  double agent_started_ = 0;
};

}  // namespace velkarin::integration::master
