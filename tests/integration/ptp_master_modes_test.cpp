// The agent serving time to ptp4l in each way it can: multicast E2E,
// hybrid, negotiated unicast and peer delay. ptp4l must see the agent as
// its parent with the announced data sets, measure the simulated clock's
// 2 ms offset steadily with a small path delay, and hear nothing during the
// agent's first 2000 ticks. The agent is a two-step master: its Syncs carry
// the flag and their Follow_Ups the kernel's transmit stamps, so neither
// the offset nor the delay carries the host's scheduling, idle or with the
// cores busy.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/busy_cores.h"
#include "support/ptp_master_harness.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using master::MasterRig;

// The largest subscription counts the agent's load events reported.
std::map<std::string, std::int64_t> MaxSubscriptions(const std::string& out) {
  std::map<std::string, std::int64_t> most{{"announce", 0}, {"sync", 0}, {"delay_req", 0}};
  for (const auto& line : Lines(out)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto s = doc.value("/clock_sync/host/ptpstats/subscriptions"_json_pointer, nlohmann::json());
    if (!s.is_object()) continue;
    for (auto& [key, value] : most) value = std::max<std::int64_t>(value, s.value(key, std::int64_t{0}));
  }
  return most;
}

// Messages of the agent (10.0.3.1) in a capture: two-step Syncs and
// Follow_Ups.
struct TwoStepSeen {
  int syncs = 0;
  int two_step_syncs = 0;
  int follow_ups = 0;
};

TwoStepSeen DissectTwoStep(const TempDir& dir, const std::string& pcap) {
  auto shown = RunToEnd({"/usr/bin/tshark",
                         {"-r", pcap, "-Y", "ip.src == 10.0.3.1 && (ptp.v2.messagetype == 0x00 || ptp.v2.messagetype == 0x08)",
                          "-T", "fields", "-E", "separator=;", "-e", "ptp.v2.messagetype", "-e", "ptp.v2.flags.twostep"},
                         dir.path(),
                         {{"HOME", dir.path()}},
                         {}},
                        60s);
  EXPECT_EQ(shown.status, 0) << shown.err;
  TwoStepSeen seen;
  for (const auto& line : Lines(shown.out)) {
    if (line.rfind("0x00", 0) == 0) {
      ++seen.syncs;
      if (line.find(";1") != std::string::npos || line.find(";True") != std::string::npos) ++seen.two_step_syncs;
    } else if (line.rfind("0x08", 0) == 0) {
      ++seen.follow_ups;
    }
  }
  return seen;
}

// ptp4l's readings over a minute: master offset less the agent's 2 ms,
// and path delay, in nanoseconds.
struct Readings {
  std::vector<std::int64_t> offsets, delays;
  std::set<std::string> ingress;

  double Mean() const {
    return std::accumulate(offsets.begin(), offsets.end(), 0.0) / static_cast<double>(offsets.size()) + 2e6;
  }
  double Sd() const {
    const double mean = Mean() - 2e6;
    double square = 0;
    for (auto o : offsets) square += (static_cast<double>(o) - mean) * (static_cast<double>(o) - mean);
    return std::sqrt(square / static_cast<double>(offsets.size()));
  }
  std::string Figures() const {
    return "offsets " + ::testing::PrintToString(offsets) + " delays " + ::testing::PrintToString(delays);
  }
};

constexpr int kMeasuredSeconds = 60;

// A mode's agent and ptp4l slave on their link, with a capture of the
// agent's side running. Made one after another: the namespaces and links
// come from the ip command, which is not to be run for several at once.
struct ModeRun {
  ModeRun(PtpNetwork& net, const master::MasterMode& mode)
      : net(net),
        rig(net, mode),
        pcap(net.Dir().File("agent.pcap")),
        capture(net.Start(rig.AgentNs(), {"/usr/bin/tshark", "-q", "-i", "eth0", "-w", pcap, "-f",
                                           "udp port 319 or udp port 320"})) {}
  PtpNetwork& net;
  MasterRig rig;
  std::string pcap;
  Process& capture;
};

// Serves a ptp4l slave in the run's mode and checks what it measured and
// what went on the wire; `label` names the run in the figures.
void FollowsTheAgentOn(ModeRun& run, const std::string& label) {
  PtpNetwork& net = run.net;
  MasterRig& rig = run.rig;
  const master::MasterMode& mode = rig.Mode();
  const std::string& pcap = run.pcap;
  Process& capture = run.capture;
  ASSERT_TRUE(capture.WaitForOutput("Capturing on", 30s)) << capture.Stderr();
  rig.Start();
  const std::string selected = std::string("selected best master clock ") + master::kAgentIdentity;
  ASSERT_TRUE(rig.Slave().WaitForOutput(selected, 45s)) << rig.Slave().Stdout() << rig.Agent().Stderr();

  // Nothing goes out during the first 2000 ticks (15.625 s).
  const auto first_heard = master::FirstStamp(rig.Slave().Stdout(), "new foreign master");
  ASSERT_TRUE(first_heard) << rig.Slave().Stdout();
  EXPECT_GE(*first_heard - rig.AgentStarted(), 15.6) << rig.Slave().Stdout();

  // Wait for the first measured offset.
  std::optional<MasterRig::Sample> sample;
  for (int i = 0; i < 30 && !(sample = rig.Measure(), sample && sample->offset != 0); ++i) std::this_thread::sleep_for(1s);
  ASSERT_TRUE(sample && sample->offset != 0) << rig.Slave().Stdout() << rig.Agent().Stderr();

  auto parent = rig.Get("PARENT_DATA_SET");
  EXPECT_EQ(parent["grandmasterIdentity"], master::kAgentIdentity);
  EXPECT_EQ(parent["parentPortIdentity"].substr(0, 18), master::kAgentIdentity);
  EXPECT_EQ(parent["grandmasterPriority1"], std::to_string(master::kPriority1));
  EXPECT_EQ(parent["grandmasterPriority2"], std::to_string(master::kPriority2));
  EXPECT_EQ(parent["gm.ClockClass"], "248");
  EXPECT_EQ(parent["gm.ClockAccuracy"], "0xfe");
  EXPECT_EQ(parent["gm.OffsetScaledLogVariance"], "0xffff");
  auto props = rig.Get("TIME_PROPERTIES_DATA_SET");
  EXPECT_EQ(props["currentUtcOffset"], "0");
  EXPECT_EQ(props["currentUtcOffsetValid"], "1");
  EXPECT_EQ(props["ptpTimescale"], "0");
  EXPECT_EQ(props["timeTraceable"], "0");
  EXPECT_EQ(props["frequencyTraceable"], "0");
  EXPECT_EQ(props["timeSource"], "0xa0");

  // The first Sync is one-step (its stamp is what shows that stamps
  // come), so ptp4l's delay filter may start from a reading of the
  // agent's scheduling, and its servo swings for a few seconds after it
  // locks: the minute starts once both have settled.
  const auto settled = [](const std::optional<MasterRig::Sample>& s) {
    return s && s->path_delay > 0 && s->path_delay < 100'000 && std::abs(s->offset + 2'000'000) < 20'000;
  };
  // Three readings in a row, as a swinging servo passes through zero.
  const auto settle_by = std::chrono::steady_clock::now() + 30s;
  for (int in_a_row = 0; in_a_row < 3;) {
    const auto s = rig.Measure();
    in_a_row = settled(s) ? in_a_row + 1 : 0;
    ASSERT_LT(std::chrono::steady_clock::now(), settle_by)
        << "path delay " << (s ? s->path_delay : -1) << " ns, offset " << (s ? s->offset : 0) << " ns";
    std::this_thread::sleep_for(500ms);
  }
  Readings r;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= kMeasuredSeconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i));
    auto s = rig.Measure();
    ASSERT_TRUE(s) << "no answer from ptp4l after " << i << " s; " << r.Figures();
    r.ingress.insert(s->ingress);
    r.offsets.push_back(s->offset);
    r.delays.push_back(s->path_delay);
  }
  // Every time on both ends is a kernel stamp and nothing wakes between
  // the agent's stamp and its frame leaving, so the host's scheduling
  // reaches neither the offset nor the delay.
  std::cout << mode.name << label << ": ptp4l offset mean " << r.Mean() << " ns off -2 ms, sd "
            << r.Sd() << " ns, path delay up to " << *std::max_element(r.delays.begin(), r.delays.end()) << " ns"
            << std::endl;
  EXPECT_LT(std::abs(r.Mean()), 20'000) << r.Figures();
  EXPECT_LT(r.Sd(), 10'000) << r.Figures();
  for (auto d : r.delays) {
    EXPECT_GT(d, 0) << r.Figures();
    EXPECT_LT(d, 100'000) << r.Figures();
  }
  // Fresh Syncs all along, not one stale reading.
  EXPECT_GE(r.ingress.size(), static_cast<std::size_t>(kMeasuredSeconds * 3 / 4));

  if (mode.unicast) {
    const auto held = MaxSubscriptions(rig.Agent().Stdout());
    EXPECT_EQ(held, (std::map<std::string, std::int64_t>{{"announce", 1}, {"sync", 1}, {"delay_req", 1}}))
        << rig.Agent().Stdout();
    EXPECT_EQ(rig.Slave().Stdout().find("delay timeout"), std::string::npos) << rig.Slave().Stdout();
  }
  auto stopped = rig.Agent().SignalAndWait(SIGTERM, 10s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << rig.Agent().Stderr();
  EXPECT_NE(rig.Agent().Stderr().find("Server exiting: 999"), std::string::npos);

  capture.SignalAndWait(SIGINT, 10s);
  const TwoStepSeen seen = DissectTwoStep(net.Dir(), pcap);
  // The first Sync is one-step: its stamp is what shows that stamps come.
  EXPECT_GE(seen.syncs, kMeasuredSeconds) << seen.syncs;
  EXPECT_GE(seen.two_step_syncs, seen.syncs - 1);
  EXPECT_GE(seen.follow_ups, seen.two_step_syncs - 2) << seen.two_step_syncs;
}

class PtpMasterModes : public ::testing::TestWithParam<master::MasterMode> {};

TEST_P(PtpMasterModes, Ptp4lFollowsTheAgent) {
  PtpNetwork net;
  ModeRun run(net, GetParam());
  FollowsTheAgentOn(run, "");
}

INSTANTIATE_TEST_SUITE_P(Modes, PtpMasterModes, ::testing::ValuesIn(master::MasterModes()),
                         [](const auto& info) { return info.param.name; });

// The same table at once, each mode in a network of its own, while this
// test keeps every core but one busy from before the agents start to their
// end: four agents, their ptp4l slaves, captures and pmc share the rest.
TEST(PtpMasterModesBusy, Ptp4lFollowsTheAgentInEveryModeAtOnceOnBusyCores) {
  const auto modes = master::MasterModes();
  std::vector<std::unique_ptr<PtpNetwork>> nets;
  std::vector<std::unique_ptr<ModeRun>> runs;
  for (const auto& mode : modes) {
    nets.push_back(std::make_unique<PtpNetwork>());
    runs.push_back(std::make_unique<ModeRun>(*nets.back(), mode));
  }
  BusyCores load(1, 300s);
  const std::string label = " (busy, " + std::to_string(load.Threads()) + " cores spun)";
  std::vector<std::thread> threads;
  for (auto& run : runs) threads.emplace_back([&run, &label] { FollowsTheAgentOn(*run, label); });
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace velkarin::integration
