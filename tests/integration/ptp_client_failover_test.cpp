// Failover between two ptp4l masters on one bridge (priority1 100 and
// 110), multicast and G.8265.1 with both masters in the table: when the
// better one dies the agent names the other within the Announce receipt
// time-out plus 2 s, reports its offsets under the new master's URI, and its
// clock stays within 100 µs throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fmt/ranges.h>
#include <iostream>
#include <thread>

#include "support/ptp_client_harness.h"

namespace velkarin::integration {
namespace ptp_client_failover {

using namespace std::chrono_literals;

constexpr double kBound = 100'000;
constexpr double kSettled = 30'000;

class PtpClientFailover : public ::testing::TestWithParam<std::string> {};

TEST_P(PtpClientFailover, FollowsTheSecondMasterWhenTheFirstDies) {
  ClientMode mode = ModeNamed(GetParam());
  const bool unicast = mode.name == "G.8265.1";
  if (unicast) mode.source = "      profile: G.8265.1\n      unicast_master_table:\n        - 192.0.2.1\n        - 192.0.2.2\n";
  PtpNetwork net;
  const auto agent_ns = net.AddNode("fa", 10), m1 = net.AddNode("f1", 1), m2 = net.AddNode("f2", 2);
  const std::string common = "masterOnly 1\nlogSyncInterval -4\nlogAnnounceInterval 0\n" + mode.master;
  Process& first = net.Ptp4l(m1, "f1", common + "priority1 100\n");
  net.Ptp4l(m2, "f2", common + "priority1 110\n");
  const std::string trace = net.Dir().File("fa.trace");
  Process& agent = net.AgentWith(agent_ns, "fa", AgentConfig(mode, {}), AgentClockFlags({}, trace));
  const std::string domain = std::to_string(mode.domain);
  // It may hear the second master first; it follows the first within a few
  // Announces. The choices are annotation events, on standard output.
  ASSERT_TRUE(agent.WaitForOutput(" " + domain + " now: {020000FFFE000001}:1", 30s, false) ||
              agent.WaitForOutput("changed to: {020000FFFE000001}:1", 10s, false))
      << agent.Stdout().substr(0, 4000) << agent.Stderr();
  const auto settled_within = [&trace](double bound_ns, int seconds, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ClientRig::Locked(TraceOffsets(trace), bound_ns, seconds) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1s);
    }
    return ClientRig::Locked(TraceOffsets(trace), bound_ns, seconds);
  };
  ASSERT_TRUE(settled_within(kBound, 5, 150s)) << agent.Stderr();
  // The path-delay warm-up (a minute of window openers) passes and the
  // servo's pull-in from the 2 ms start, which overshoots for a minute or
  // two, dies down before the master goes: the bound is about the change
  // of master, not about the first lock.
  std::this_thread::sleep_for(60s);
  settled_within(kSettled, 10, 120s);
  const std::size_t measured_from = TraceOffsets(trace).size() - 5;

  first.SignalAndWait(SIGKILL, 5s);
  // Announces every second: the receipt time-out is 3 s.
  EXPECT_TRUE(agent.WaitForOutput("BMC for domain " + domain + " changed to: {020000FFFE000002}:1", 5s, false))
      << agent.Stderr();
  // 20 s more of the clock, one trace line a second, and the new master's
  // offsets under its own URI.
  const std::string uri = "192.0.2.2:" + domain + ":020000fffe000002";
  const auto observed = [&] {
    for (const auto& line : Lines(agent.Stdout())) {
      if (line.rfind("ts,", 0) == 0 && line.find(uri) != std::string::npos) return true;
    }
    return false;
  };
  const std::size_t measured_to = measured_from + 25;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((TraceOffsets(trace).size() < measured_to || !observed()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(observed()) << "no observation under " << uri;
  const auto offsets = TraceOffsets(trace);
  const auto held = Summarise(std::vector<double>(offsets.begin() + static_cast<std::ptrdiff_t>(measured_from), offsets.end()));
  std::cout << fmt::format("{} failover: true offset mean {:.0f} ns, sd {:.0f} ns, largest {:.0f} ns over {} s from 5 s before the change",
                           mode.name, held.mean, held.sd, held.max_abs, held.count)
            << std::endl;
  EXPECT_LE(held.max_abs, kBound) << "true offsets (ns) from 5 s before the change, one a second: "
                                  << fmt::format("{}", fmt::join(offsets.begin() + static_cast<std::ptrdiff_t>(measured_from),
                                                                 offsets.end(), " "));
  EXPECT_GE(held.count, 25u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PtpClientFailover, ::testing::Values("multicast E2E", "G.8265.1"),
                         [](const auto& info) { return ModeTestName(info.param); });

}  // namespace ptp_client_failover
}  // namespace velkarin::integration
