// The whole agent against ptp4l masters in network namespaces: best-master
// election and fall-back, auto-discovery, load events, the socket set-up
// failures that end the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fixtures/ptp_netns.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

const char* kMasterConfig = "logAnnounceInterval 0\nlogSyncInterval 0\nmasterOnly 1\n";

const char* kAgentConfig =
    "clock_sync:\n"
    "  primary_clocks:\n"
    "    - protocol: ptp\n"
    "      domain: 0\n"
    "  advanced:\n"
    "    ptp_tuning:\n"
    "      auto_discover_enabled: true\n";

std::string Identity(int octet) { return fmt::format("{{020000FFFE0000{:02X}}}:1", octet); }

// The annotation texts the agent published, in order.
std::vector<std::string> Annotations(const std::string& out, const std::string& tags) {
  std::vector<std::string> texts;
  for (const auto& line : Lines(out)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto a = doc.value("/clock_sync/host/annotation"_json_pointer, nlohmann::json());
    if (a.is_object() && a.value("tags", "") == tags) texts.push_back(a.value("text", ""));
  }
  return texts;
}

std::int64_t MaxSyncIn(const std::string& out, int domain) {
  std::int64_t most = 0;
  for (const auto& line : Lines(out)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto s = doc.value("/clock_sync/host/ptpstats"_json_pointer, nlohmann::json());
    if (s.is_object() && s.value("domain", -1) == domain) {
      most = std::max<std::int64_t>(most, s["packets"]["sync"]["in"].get<std::int64_t>());
    }
  }
  return most;
}

TEST(PtpAgent, FollowsTheBestMasterFallsBackAndDiscoversDomains) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("agent", 10);
  const auto m1 = net.AddNode("m1", 1), m2 = net.AddNode("m2", 2), m3 = net.AddNode("m3", 3);
  net.Ptp4l(m1, "m1", std::string(kMasterConfig) + "priority1 110\n");
  Process& agent = net.Agent(agent_ns, "agent", kAgentConfig);
  const std::string first = "First BMC for domain 0 now: " + Identity(1);
  ASSERT_TRUE(agent.WaitForOutput(first, 20s, false)) << agent.Stderr();

  Process& better = net.Ptp4l(m2, "m2", std::string(kMasterConfig) + "priority1 100\n");
  ASSERT_TRUE(agent.WaitForOutput("BMC for domain 0 changed to: " + Identity(2), 20s, false)) << agent.Stderr();

  // The better master goes silent: after its receipt time-out (3 s at
  // interval 0) the agent falls back.
  const auto stopped_at = std::chrono::steady_clock::now();
  better.SignalAndWait(SIGKILL, 5s);
  ASSERT_TRUE(agent.WaitForOutput("BMC for domain 0 changed to: " + Identity(1), 15s, false)) << agent.Stderr();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_GE(took, 2s);
  EXPECT_LE(took, 6s);

  net.Ptp4l(m3, "m3", std::string(kMasterConfig) + "domainNumber 5\n");
  ASSERT_TRUE(agent.WaitForOutput("New source discovered in PTP domain 5 from 192.0.2.3", 20s, false))
      << agent.Stderr();
  ASSERT_TRUE(agent.WaitForOutput("First BMC for domain 5 now: " + Identity(3), 20s, false)) << agent.Stderr();
  // The load events are once a second: wait for one that counts Syncs of
  // the new domain.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (MaxSyncIn(agent.Stdout(), 5) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }

  EXPECT_EQ(Annotations(agent.Stdout(), "bestmasterclock"),
            (std::vector<std::string>{first, "BMC for domain 0 changed to: " + Identity(2),
                                      "BMC for domain 0 changed to: " + Identity(1),
                                      "First BMC for domain 5 now: " + Identity(3)}));
  EXPECT_EQ(Annotations(agent.Stdout(), "autodiscover"),
            std::vector<std::string>{"New source discovered in PTP domain 5 from 192.0.2.3"});
  EXPECT_GT(MaxSyncIn(agent.Stdout(), 0), 0);
  EXPECT_GT(MaxSyncIn(agent.Stdout(), 5), 0);

  auto stopped = agent.SignalAndWait(SIGTERM, 10s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("Shutting down..."), std::string::npos);
  EXPECT_NE(agent.Stderr().find("UDPSocket loop existing"), std::string::npos);
}

TEST(PtpAgent, FirstBestMasterIsTheOnePtp4lSelects) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("agent", 10);
  const auto m1 = net.AddNode("m1", 1), m2 = net.AddNode("m2", 2), slave_ns = net.AddNode("slave", 20);
  // Same priority1: the class decides (m2 announces the better one).
  net.Ptp4l(m1, "m1", std::string(kMasterConfig) + "clockClass 248\n");
  Process& m2_ptp4l = net.Ptp4l(m2, "m2", std::string(kMasterConfig) + "clockClass 187\n");
  ASSERT_TRUE(m2_ptp4l.WaitForOutput("INITIALIZING to LISTENING", 20s)) << m2_ptp4l.Stdout();
  Process& slave = net.Ptp4l(slave_ns, "slave", "slaveOnly 1\nlogAnnounceInterval 0\n");
  Process& agent = net.Agent(agent_ns, "agent", kAgentConfig);
  // ptp4l may first pick the master it heard first, and so may the agent:
  // each one's last choice counts, once both have settled on the better.
  const std::regex selected("selected best master clock ([0-9a-f.]+)");
  const auto slave_choice = [&] {
    const std::string slave_out = slave.Stdout();
    std::string id;
    for (auto it = std::sregex_iterator(slave_out.begin(), slave_out.end(), selected); it != std::sregex_iterator();
         ++it) {
      id = (*it)[1];
    }
    // ptp4l writes 020000.fffe.000002.
    id.erase(std::remove(id.begin(), id.end(), '.'), id.end());
    for (auto& c : id) c = static_cast<char>(std::toupper(c));
    return id;
  };
  const auto agrees = [&] {
    const auto bmcs = Annotations(agent.Stdout(), "bestmasterclock");
    const std::string id = slave_choice();
    return id == "020000FFFE000002" && !bmcs.empty() && bmcs.back().find("{" + id + "}:1") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!agrees() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
  const std::string id = slave_choice();
  ASSERT_FALSE(id.empty()) << slave.Stdout();
  const auto bmcs = Annotations(agent.Stdout(), "bestmasterclock");
  ASSERT_FALSE(bmcs.empty()) << agent.Stderr();
  EXPECT_NE(bmcs.back().find("{" + id + "}:1"), std::string::npos) << bmcs.back() << " vs " << id;
  EXPECT_EQ(id, "020000FFFE000002");
}

TEST(PtpAgent, SocketSetUpFailuresEndTheProcessWithStatus255) {
  PtpNetwork net;
  const auto no_route = net.AddNode("noroute", 10, false);
  // A default route only through the loopback would still give a route;
  // this node has none for the group.
  Process& lonely = net.Agent(no_route, "lonely", kAgentConfig);
  auto status = lonely.Wait(20s);
  ASSERT_TRUE(status) << lonely.Stderr();
  EXPECT_EQ(*status, 255);
  EXPECT_NE(lonely.Stderr().find("Unable to join multicast group 224.0.1.129. Error: "), std::string::npos)
      << lonely.Stderr();

  const auto taken = net.AddNode("taken", 11);
  Process& holder = net.Ptp4l(taken, "holder", std::string(kMasterConfig));
  // Its sockets are open once its port leaves INITIALIZING.
  ASSERT_TRUE(holder.WaitForOutput("INITIALIZING to LISTENING", 20s)) << holder.Stdout();
  Process& second = net.Agent(taken, "second", kAgentConfig);
  status = second.Wait(20s);
  ASSERT_TRUE(status) << second.Stderr();
  EXPECT_EQ(*status, 255);
  EXPECT_NE(second.Stderr().find("Unable to create UDP unicast udp_socket on port 319"), std::string::npos)
      << second.Stderr();
}

}  // namespace
}  // namespace velkarin::integration
