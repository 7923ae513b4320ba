// The load simulator against ptp4l: the agent follows a ptp4l master in
// negotiated unicast, an operator starts 200 simulated clients over the
// SSH command line, and ptp4l answers nearly every simulated Delay_Req
// while the real port keeps its one Sync subscription.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "fixtures/ptp_netns.h"
#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSimulatorUser = "op";
constexpr const char* kSimulatorPassword = "sim-pass";

// One command line run over SSH from inside the agent's namespace.
std::string SimulatorCli(const TempDir& dir, const std::string& ns, const std::string& command) {
  std::vector<std::string> args = {"netns", "exec", ns, "/usr/bin/sshpass", "-p", kSimulatorPassword, "/usr/bin/ssh",
                                   "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                                   "-o", "UserKnownHostsFile=" + dir.File("known_hosts"), "-o", "LogLevel=ERROR",
                                   "-o", "ConnectTimeout=10", "-p", "65129", "-o", "PubkeyAuthentication=no",
                                   "-o", "NumberOfPasswordPrompts=1", "-o", "PreferredAuthentications=password",
                                   std::string(kSimulatorUser) + "@127.0.0.1", command};
  std::string out = RunToEnd({"/usr/sbin/ip", args, dir.path(), {}, {}}).out;
  // The session ends each answer with a line end.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The IN and OUT counts of one row of a packet-statistics listing.
std::pair<long, long> SimulatorRow(const std::string& listing, const std::string& name) {
  const std::regex row(name + "\\s+([0-9]+)\\s+([0-9]+)");
  std::smatch m;
  if (!std::regex_search(listing, m, row)) return {0, 0};
  return {std::stol(m[1]), std::stol(m[2])};
}

TEST(PtpLoadSimulatorPtp4l, Ptp4lAnswersTheSimulatedClients) {
  PtpNetwork net;
  const std::string gm = net.AddNode("simgm", 1);
  const std::string agent_ns = net.AddNode("simag", 2);
  auto& master = net.Ptp4l(gm, "gm", "masterOnly 1\nunicast_listen 1\nlogSyncInterval 0\n");
  auto& agent = net.Agent(agent_ns, "agent",
                          "clock_sync:\n"
                          "  primary_clocks:\n"
                          "    - protocol: ptp\n"
                          "      domain: 0\n"
                          "      unicast_master_table: [192.0.2.1]\n"
                          "  advanced:\n"
                          "    cli:\n"
                          "      enable: true\n"
                          "      username: op\n"
                          "      password: sim-pass\n");
  // The port must have seen Syncs before a simulator can take its interval.
  std::string answer;
  for (int i = 0; i < 60 && answer != "Simulator started"; ++i) {
    std::this_thread::sleep_for(1s);
    answer = SimulatorCli(net.Dir(), agent_ns, "set ptp peer simulator 999 0 200 enable");
  }
  ASSERT_EQ(answer, "Simulator started") << agent.Stderr() << master.Stdout();
  const auto started = std::chrono::steady_clock::now();
  // 200 a second: about 2000 after 10 s, read back until there.
  std::string stats;
  for (auto deadline = started + 40s; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1s);
    stats = SimulatorCli(net.Dir(), agent_ns, "show ptp peer simulator 999 0");
    if (SimulatorRow(stats, "Delay-request").second >= 2000) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(stats.rfind("Simulated clients: 200\n", 0), 0u) << stats;
  const auto [req_in, req_out] = SimulatorRow(stats, "Delay-request");
  const auto [resp_in, resp_out] = SimulatorRow(stats, "Delay-response");
  std::printf("%ld Delay_Req out, %ld Delay_Resp in after %.1f s\n", req_out, resp_in, seconds);
  EXPECT_GE(req_out, 2000) << stats;
  // Read back by SSH, up to a second or two after the count was taken.
  EXPECT_GE(static_cast<double>(req_out), 150 * seconds) << stats;
  // The ones still on their way: a sanitized agent on a loaded machine
  // reads them within a few hundred ms, at 200 a second.
  EXPECT_GE(static_cast<double>(resp_in), 0.99 * static_cast<double>(req_out)) << stats;
  EXPECT_EQ(SimulatorCli(net.Dir(), agent_ns, "set ptp peer simulator 999 0 200 disable"), "Simulator stopped");
  EXPECT_EQ(SimulatorCli(net.Dir(), agent_ns, "show ptp peer simulator 999 0"), "simulator not running");
  auto stopped = agent.SignalAndWait(SIGTERM, 10s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << agent.Stderr();
}

}  // namespace
}  // namespace velkarin::integration
