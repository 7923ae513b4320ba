// The agent's announcements and discovery against js-libp2p peers in
// network namespaces: a capacity announcement a js peer signs shows in
// "show tessarin capacity" and brings a request for a feed, and a badly
// signed one is refused; the agent's
// mDNS and a js peer's find each other; and a js DHT server given as the
// agent's seed leads it, a DHT client, to a js peer advertising "velkarin".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <string>

#include "fixtures/ptp_netns.h"
#include "support/js_peer.h"
#include "support/mesh_agents.h"
#include "support/process.h"

namespace velkarin::integration::mesh_discovery_interop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kFindBound = 45s;

json JsListening(json more = json::object()) {
  more["key"] = {{"type", "secp256k1"}};
  more["listen"] = json::array({fmt::format("/ip4/{}/tcp/0", kPeerAddress)});
  return more;
}

// The agent's peer ID as "show tessarin seats" gives it, once it answers.
std::string AgentId(const std::string& ns) {
  std::string id;
  Eventually(
      [&] {
        const std::string answer = ShowIn(ns, "tessarin seats");
        const auto at = answer.find("My ID is: ");
        if (at == std::string::npos) return false;
        const auto words = WordsOf(answer.substr(at + 10));
        if (!words.empty()) id = words.front();
        return !id.empty();
      },
      30s);
  return id;
}

// The row of a "show tessarin" table naming the peer, as words; empty
// while there is none.
std::vector<std::string> RowOf(const std::string& answer, const std::string& peer) {
  for (const auto& row : TableRows(answer)) {
    const auto words = WordsOf(row);
    if (std::find(words.begin(), words.end(), peer) != words.end()) return words;
  }
  return {};
}

const json kQuality = {{"rootDistance", 1500}, {"capabilities", json::array({{{"capabilityType", "utcsource"},
                                                                                {"parameters", "direct"}}})}};

TEST(MeshInterop, ACapacityAnnouncementFromJsIsFiledOnlyWhenItsSignatureHolds) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("mana", kAgentOctet);
  const auto peer_ns = net.AddNode("manp", kPeerOctet);
  Process& agent = net.Agent(agent_ns, "agent", MeshAgentConfig("clock_sync.tessarin.discovery.mdns: false\n"));
  json node;
  auto js = StartJsIn(peer_ns, JsListening({{"gossip", true}}), &node);
  ASSERT_TRUE(js);
  const std::string js_id = node.at("peerId");
  // It takes set-up messages, so the agent can ask it for the feed its
  // announcement offers; an announcer it cannot reach it would blacklist.
  ASSERT_TRUE(js->Call("setupListen").ok());
  ASSERT_TRUE(js->Call("subscribe", {{"topic", "announcement"}}).ok());
  auto dialled = DialAgentNode(*js);
  ASSERT_TRUE(dialled.ok()) << dialled.error() << agent.Stderr();
  const std::string agent_id = (*dialled)["peer"];
  // The agent's subscription has reached the js router.
  const auto subscribed = js->CallUntil(
      "subscribers", {{"topic", "announcement"}},
      [&](const json& a) {
        const auto& s = a.at("subscribers");
        return std::find(s.begin(), s.end(), agent_id) != s.end();
      },
      30s);
  ASSERT_TRUE(subscribed.ok()) << subscribed.error();

  const json announcement = {{"seatsAvailable", 3},
                             {"upstreamQuality", kQuality},
                             {"domainMinimumScores", json::array({{{"domain", 115}, {"minimumScore", 0}}})}};
  json spoilt = announcement;
  spoilt["spoil"] = "signature";
  ASSERT_TRUE(js->Call("announce", spoilt).ok());
  ASSERT_TRUE(agent.WaitForOutput("Failed to authenticate PTPSetupCapacityAnnounce message", 20s)) << agent.Stderr();
  const std::string refused = ShowIn(agent_ns, "tessarin capacity");
  EXPECT_NE(refused.find("No capacity peers found"), std::string::npos) << refused;
  EXPECT_TRUE(RowOf(refused, js_id).empty()) << refused;

  ASSERT_TRUE(js->Call("announce", announcement).ok());
  std::string filed;
  EXPECT_TRUE(Eventually(
      [&] {
        filed = ShowIn(agent_ns, "tessarin capacity");
        return !RowOf(filed, js_id).empty();
      },
      20s))
      << filed << agent.Stderr();
  // Address, root distance, seats, peer ID, capabilities, not blacklisted.
  EXPECT_EQ(RowOf(filed, js_id), (std::vector<std::string>{kPeerAddress, "1500", "3", js_id, "utcsource:direct", "No"}))
      << filed;
  // Far better than the agent itself, the announcer is asked for a feed.
  const auto request = js->WaitForEvent(
      [](const json& e) { return e.value("event", "") == "setup" && e["message"]["cmd"] == 0; }, 20s);
  ASSERT_TRUE(request.has_value()) << agent.Stderr();
  EXPECT_EQ((*request)["from"], agent_id);
  EXPECT_TRUE((*request)["genuine"].get<bool>()) << request->dump();
  // The refused one left only its line.
  EXPECT_EQ(Occurrences(agent.Stderr(), "Failed to authenticate PTPSetupCapacityAnnounce message"), 1u)
      << agent.Stderr();
}

TEST(MeshInterop, TheAgentsMdnsAndAJsPeersFindEachOther) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("mmda", kAgentOctet);
  const auto peer_ns = net.AddNode("mmdp", kPeerOctet);
  Process& agent = net.Agent(agent_ns, "agent", MeshAgentConfig());
  // The js peer reports what its mDNS finds and dials nothing itself.
  json node;
  auto js = StartJsIn(peer_ns, JsListening({{"mdns", {{"intervalMs", 1000}}}}), &node);
  ASSERT_TRUE(js);
  const std::string js_id = node.at("peerId");
  const std::string agent_id = AgentId(agent_ns);
  ASSERT_FALSE(agent_id.empty()) << agent.Stderr();

  const auto found = js->WaitForEvent(
      [&](const json& e) { return e.value("event", "") == "peer:discovery" && e.value("peer", "") == agent_id; },
      kFindBound);
  ASSERT_TRUE(found.has_value()) << "the js peer did not find the agent" << agent.Stderr();
  const auto addrs = found->at("addrs");
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), fmt::format("/ip4/{}/tcp/65107", kAgentAddress)), addrs.end())
      << found->dump();

  // The agent dialled what its mDNS found.
  std::string network;
  EXPECT_TRUE(Eventually(
      [&] {
        network = ShowIn(agent_ns, "tessarin network");
        const auto row = RowOf(network, js_id);
        return row.size() == 3 && row[1] == "Connected";
      },
      kFindBound))
      << network << agent.Stderr();
  EXPECT_EQ(RowOf(network, js_id), (std::vector<std::string>{kPeerAddress, "Connected", js_id})) << network;
}

TEST(MeshInterop, AJsDhtSeedLeadsTheAgentToAJsPeerAdvertisingVelkarin) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("mdha", kAgentOctet);
  const auto peer_ns = net.AddNode("mdhp", kPeerOctet);
  json seed_node, advertiser_node;
  auto seed = StartJsIn(peer_ns, JsListening({{"dht", {{"mode", "server"}}}}), &seed_node);
  ASSERT_TRUE(seed);
  const std::string seed_addr = seed_node.at("addrs").at(0);
  // A DHT client is in no routing table, so the agent's queries never
  // reach it: only the provider record it leaves at the seed leads there.
  auto advertiser =
      StartJsIn(peer_ns, JsListening({{"dht", {{"mode", "client"}, {"bootstrap", {seed_addr}}}}}), &advertiser_node);
  ASSERT_TRUE(advertiser);
  const std::string seed_id = seed_node.at("peerId");
  const std::string advertiser_id = advertiser_node.at("peerId");
  const auto holds = [&](JsPeer& js, const std::string& peer) {
    return js.CallUntil("routingTable", json::object(), [&](const json& a) {
      const auto& peers = a.at("peers");
      return std::find(peers.begin(), peers.end(), peer) != peers.end();
    }, 30s);
  };
  ASSERT_TRUE(holds(*advertiser, seed_id).ok()) << "the advertiser never took in the seed";
  const auto provided = advertiser->Call("provide", {{"namespace", "velkarin"}});
  ASSERT_TRUE(provided.ok()) << provided.error();

  Process& agent = net.Agent(agent_ns, "agent",
                             MeshAgentConfig(fmt::format("clock_sync.tessarin.discovery.mdns: false\n"
                                                         "clock_sync.tessarin.discovery.dht: true\n"
                                                         "clock_sync.tessarin.discovery.dht_seed_list: [\"{}\"]\n",
                                                         seed_addr)));
  const std::string agent_id = AgentId(agent_ns);
  ASSERT_FALSE(agent_id.empty()) << agent.Stderr();
  std::string network;
  EXPECT_TRUE(Eventually(
      [&] {
        network = ShowIn(agent_ns, "tessarin network");
        const auto row = RowOf(network, advertiser_id);
        return row.size() == 3 && row[1] == "Connected";
      },
      kFindBound))
      << network << agent.Stderr();
  EXPECT_EQ(RowOf(network, advertiser_id), (std::vector<std::string>{kPeerAddress, "Connected", advertiser_id}))
      << network;
  // As a client the agent asks the seed but is in nobody's table.
  const auto table = seed->Call("routingTable");
  ASSERT_TRUE(table.ok()) << table.error();
  const auto& peers = table->at("peers");
  EXPECT_EQ(std::find(peers.begin(), peers.end(), agent_id), peers.end()) << table->dump();
}

}  // namespace
}  // namespace velkarin::integration::mesh_discovery_interop
