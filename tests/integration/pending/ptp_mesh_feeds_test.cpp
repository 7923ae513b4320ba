// Mesh feeds over real sockets in network namespaces, started and stopped
// through the controller's mesh hooks by a stand-in for the mesh run in
// the agent's node: a serving feed that a ptp4l slave follows over
// negotiated unicast.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fmt/format.h>
#include <thread>

#include "fixtures/ptp_netns.h"
#include "support/process.h"
#include "support/ptp_client_harness.h"
#include "support/ptp_master_harness.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
// The mesh's default domain.
constexpr int kMeshFeedDomain = 115;
constexpr std::uint16_t kMeshFeedLocalPort = 1001;

// The clock identity ptp4l takes from its MAC 02:00:00:00:05:02.
constexpr const char* kMeshPtp4lClock = "020000fffe000502";

// The mesh stand-in in the node with the feeds, as "--feed" values.
Process& StartMeshDriver(PtpNetwork& net, const std::string& ns, const std::vector<std::string>& feeds) {
  std::vector<std::string> command = {VELKARIN_PTP_MESH_DRIVER, "--domain", std::to_string(kMeshFeedDomain)};
  for (const auto& f : feeds) command.insert(command.end(), {"--feed", f});
  return net.Start(ns, command);
}

// The "clock <identity>" line of the driver.
std::string MeshDriverClock(Process& driver) {
  if (!driver.WaitForOutput("\n", 10s, false)) return {};
  const auto out = driver.Stdout();
  const auto line = out.substr(0, out.find('\n'));
  return line.rfind("clock ", 0) == 0 ? line.substr(6) : std::string();
}

TEST(PtpMeshFeedsNetns, Ptp4lSlaveFollowsAServingFeed) {
  PtpNetwork net;
  const auto agent_ns = net.AddBareNode("meshsa");
  const auto slave_ns = net.AddBareNode("meshss");
  net.Link({agent_ns, "eth0", "10.0.5.1/24", "02:00:00:00:05:01"}, {slave_ns, "eth0", "10.0.5.2/24", "02:00:00:00:05:02"},
           true, true);
  Process& slave = net.Ptp4l(slave_ns, "meshslave",
                             fmt::format("slaveOnly 1\ndomainNumber {}\nlogAnnounceInterval 0\n"
                                         "[unicast_master_table]\ntable_id 1\nlogQueryInterval 0\nUDPv4 10.0.5.1\n"
                                         "[eth0]\nunicast_master_table 1\n",
                                         kMeshFeedDomain));

  // A serving feed: its master side serves the slave under the agent's
  // clock identity and the feed's local port number.
  Process& driver = StartMeshDriver(
      net, agent_ns, {fmt::format("1,{},{},1,{},10.0.5.1,10.0.5.2,0,0", kMeshFeedDomain, kMeshPtp4lClock, kMeshFeedLocalPort)});
  const std::string agent_clock = MeshDriverClock(driver);
  // The node's clock identity comes from its own interface.
  ASSERT_EQ(agent_clock, "020000.fffe.000501") << driver.Stdout() << driver.Stderr();
  ASSERT_TRUE(driver.WaitForOutput(fmt::format("started {}", kMeshFeedLocalPort), 10s, false)) << driver.Stdout();
  // The master side is silent for its first 2000 ticks (about 16 s).
  ASSERT_TRUE(slave.WaitForOutput("selected best master clock " + agent_clock, 60s)) << slave.Stdout();

  std::map<std::string, std::string> parent;
  for (int i = 0; i < 20; ++i) {
    parent = master::PmcFields(Pmc(net.Dir(), "meshslave", kMeshFeedDomain, "GET PARENT_DATA_SET").out);
    if (parent["grandmasterIdentity"] == agent_clock) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(parent["grandmasterIdentity"], agent_clock) << slave.Stdout();
  EXPECT_EQ(parent["parentPortIdentity"], fmt::format("{}-{}", agent_clock, kMeshFeedLocalPort)) << slave.Stdout();

  // On SIGTERM the driver stops the feed (twice: the second does
  // nothing) and ends cleanly.
  auto ended = driver.SignalAndWait(SIGTERM, 10s);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(*ended.status, 0) << driver.Stderr();
  EXPECT_NE(driver.Stdout().find(fmt::format("stopped {}", kMeshFeedLocalPort)), std::string::npos) << driver.Stdout();
}

}  // namespace
}  // namespace velkarin::integration
