// PTP sources on interfaces of their own: the agent in a namespace with
// three veths, a ptp4l master behind each (domains 0, 1 and 2). The sources
// on the first two get a socket pair each and follow their own master; the
// third names an interface the host lacks, is reported and follows the
// third master through the global sockets, whose multicast route is on the
// third link. Auto-discovery is on, so a datagram handed to the wrong place
// (a pair hearing another link, a global copy of a pair's multicast) would
// show as a discovered source.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ptp_netns.h"

namespace velkarin::integration {
namespace ptp_interface_sockets {

using namespace std::chrono_literals;

constexpr const char* kAgentConfig =
    "clock_sync:\n"
    "  primary_clocks:\n"
    "    - protocol: ptp\n"
    "      domain: 0\n"
    "      interface: vka\n"
    "    - protocol: ptp\n"
    "      domain: 1\n"
    "      interface: vkb\n"
    "    - protocol: ptp\n"
    "      domain: 2\n"
    "      interface: vk-none0\n"
    "  advanced:\n"
    "    ptp_tuning:\n"
    "      auto_discover_enabled: true\n"
    "    http:\n"
    "      enable: true\n"
    "      cli_show_enable: true\n";

// The answer of a show command through the agent's HTTP server, which
// takes the words after "show" as the parts of the path.
std::string Show(const TempDir& dir, const std::string& ns, const std::string& words) {
  std::string path = words;
  std::replace(path.begin(), path.end(), ' ', '/');
  return RunToEnd({"/usr/sbin/ip",
                   {"netns", "exec", ns, "/usr/bin/curl", "-s", "--max-time", "10", "http://127.0.0.1:8088/cli/show/" + path},
                   dir.path(),
                   {},
                   {}})
      .out;
}

TEST(PtpInterfaceSockets, EachSourceFollowsTheMasterOfItsInterfaceAndAMissingOneRunsOnTheGlobalPair) {
  PtpNetwork net;
  const std::string agent_ns = net.AddBareNode("ifagent");
  struct Link {
    std::string ifname;
    int net;
    std::string master_id;  // ptp4l's identity, from its MAC
  };
  const std::vector<Link> links = {{"vka", 1, "020000FFFE000101"},
                                   {"vkb", 2, "020000FFFE000201"},
                                   {"vkc", 3, "020000FFFE000301"}};
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& l = links[i];
    const std::string master_ns = net.AddBareNode("ifm" + std::to_string(l.net));
    // Only the third link carries the agent's multicast route: the global
    // sockets join there.
    net.Link({master_ns, l.ifname, fmt::format("10.0.{}.1/24", l.net), fmt::format("02:00:00:00:0{}:01", l.net)},
             {agent_ns, l.ifname, fmt::format("10.0.{}.2/24", l.net), fmt::format("02:00:00:00:0{}:02", l.net)},
             true, l.ifname == "vkc");
    net.Ptp4lOn(master_ns, "m" + l.ifname,
                fmt::format("domainNumber {}\nmasterOnly 1\nlogAnnounceInterval 0\nlogSyncInterval 0\n", i),
                {l.ifname});
  }
  Process& agent = net.Agent(agent_ns, "agent", kAgentConfig);

  for (std::size_t domain = 0; domain < links.size(); ++domain) {
    const std::string chosen =
        fmt::format("First BMC for domain {} now: {{{}}}:1", domain, links[domain].master_id);
    EXPECT_TRUE(agent.WaitForOutput(chosen, 60s)) << chosen << "\n" << agent.Stderr();
  }
  const std::string out = agent.Stdout();
  const std::string err = agent.Stderr();
  // Each master is chosen by its own domain only, and nothing was heard
  // where no source takes it: a BMC is chosen after several Announces, so
  // a stray one would have come before.
  for (std::size_t domain = 0; domain < links.size(); ++domain) {
    for (std::size_t other = 0; other < links.size(); ++other) {
      if (other == domain) continue;
      const std::string wrong = fmt::format("for domain {} now: {{{}}}", domain, links[other].master_id);
      EXPECT_EQ(out.find(wrong), std::string::npos) << wrong;
    }
  }
  EXPECT_EQ(out.find("New source discovered"), std::string::npos) << err;
  EXPECT_NE(err.find("Couldn't find raw socket interface vk-none0: route ip+net: no such network interface"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Specifying interface is not supported"), std::string::npos) << err;

  std::string sockets;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       sockets.find("Type") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    sockets = Show(net.Dir(), agent_ns, "ptp sockets");
    if (sockets.find("Type") == std::string::npos) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(sockets.rfind("Type\t\tSocket\t\tInterface\t\tPort\r\n"
                          "L4 (udp)\tGlobal\t\t   *  \t\t\t319\r\n"
                          "L4 (udp)\tGlobal\t\t   *  \t\t\t320\r\n",
                          0),
            0u)
      << sockets;
  for (const char* iface : {"vka", "vkb"}) {
    for (const char* port : {"319", "320"}) {
      const std::string line = fmt::format("L4 (udp)\tIfSpecific\t{}\t\t\t{}\r\n", iface, port);
      EXPECT_NE(sockets.find(line), std::string::npos) << line << sockets;
    }
  }
  EXPECT_EQ(sockets.find("vk-none0"), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("vkc"), std::string::npos) << sockets;

  auto stopped = agent.SignalAndWait(SIGTERM, 20s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << agent.Stderr();
}

}  // namespace ptp_interface_sockets
}  // namespace velkarin::integration
