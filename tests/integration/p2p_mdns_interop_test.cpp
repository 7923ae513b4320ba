// Our mDNS service and js-libp2p nodes (their mDNS discovery with the
// service tag velkarin.local) in network namespaces: each finds the
// others under their peer IDs with their addresses, and none learns a
// loopback address of ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "fixtures/netns_thread.h"
#include "fixtures/ptp_netns.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/tcp_host.h"
#include "p2p/mdns/mdns_records.h"
#include "p2p/mdns/mdns_service.h"
#include "support/js_peer.h"
#include "support/process.h"

namespace velkarin::integration::p2p_mdns_interop_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kFindBound = 20s;

// The first peer of each of the IDs the channel hands over within the
// bound, by ID; those not found are missing.
std::map<std::string, p2p::PeerInfo> FoundWithin(base::Channel<p2p::PeerInfo>& found,
                                                 const std::set<std::string>& ids, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::stop_source never;
  std::map<std::string, p2p::PeerInfo> out;
  while (out.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
    auto peer = found.ReceiveFor(base::RealTimeBase(), left, never.get_token());
    if (peer && ids.contains(peer->id.ToText())) out.emplace(peer->id.ToText(), std::move(*peer));
  }
  return out;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool IsLoopbackText(const std::string& address) { return address.rfind("/ip4/127.", 0) == 0; }

// The js node's peer:discovery of that peer within the bound.
std::optional<json> DiscoveredByJs(JsPeer& js, const std::string& id) {
  return js.WaitForEvent(
      [&](const json& e) { return e.value("event", "") == "peer:discovery" && e.value("peer", "") == id; },
      kFindBound);
}

// A js node listening on every IPv4 address, its mDNS querying every
// second; on a thread inside its namespace.
void StartJsNode(std::unique_ptr<JsPeer>& js, json& node) {
  js = std::make_unique<JsPeer>();
  auto started = js->Call("start", {{"listen", {"/ip4/0.0.0.0/tcp/0"}}, {"mdns", {{"intervalMs", 1000}}}});
  ASSERT_TRUE(started.ok()) << started.error();
  node = *started;
}

TEST(P2pMdns, FindsAJsPeerAndIsFoundByIt) {
  PtpNetwork net;
  const std::string ns = net.AddNode("mdns", 10);  // eth0 192.0.2.10/24, 224.0.0.0/4 by eth0
  ASSERT_EQ(RunToEnd({"/usr/sbin/ip", {"-n", ns, "addr", "add", "10.54.0.1/24", "dev", "eth0"}, {}, {}, {}}).status,
            0);
  const auto key = p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1);
  ASSERT_TRUE(key.ok()) << key.error();
  const p2p::PeerId self = p2p::PeerId::FromPublicKey(key->public_key());
  base::Channel<p2p::PeerInfo> found(256);
  std::unique_ptr<JsPeer> js;
  std::unique_ptr<p2p::mdns::MdnsService> service;
  json js_node;
  ASSERT_TRUE(fixtures::RunInNamespace(ns, [&] {
    StartJsNode(js, js_node);
    ASSERT_FALSE(HasFatalFailure());
    service = std::make_unique<p2p::mdns::MdnsService>(
        self,
        [] {
          return std::vector{*p2p::Multiaddr::FromText("/ip4/0.0.0.0/tcp/4001"),
                             *p2p::Multiaddr::FromText("/ip4/127.0.0.1/tcp/4001")};
        },
        p2p::mdns::MdnsOptions{.interface = "eth0"},
        [&found](const p2p::PeerInfo& peer, std::stop_token) { found.TrySend(peer); });
    const auto ours = service->Start();
    ASSERT_TRUE(ours.ok()) << ours.error();
  }));
  ASSERT_FALSE(HasFatalFailure());

  // Ours finds the js node with addresses it listens on, none of them loopback.
  const std::string js_id = js_node.at("peerId").get<std::string>();
  std::vector<std::string> js_addresses;
  for (const auto& a : js_node.at("addrs")) {
    const auto full = p2p::Multiaddr::FromText(a.get<std::string>());
    ASSERT_TRUE(full.ok()) << a;
    js_addresses.push_back(full->WithoutLast().ToText());
  }
  const auto found_js = FoundWithin(found, {js_id}, kFindBound);
  ASSERT_TRUE(found_js.contains(js_id)) << "the js node was not found; it listens on " << js_node.at("addrs");
  const p2p::PeerInfo& js_found = found_js.at(js_id);
  ASSERT_FALSE(js_found.addresses.empty());
  bool on_private_net = false;
  for (const auto& address : js_found.addresses) {
    EXPECT_TRUE(Contains(js_addresses, address.ToText())) << address.ToText();
    EXPECT_FALSE(p2p::mdns::IsLoopback(address)) << address.ToText();
    on_private_net = on_private_net || address.ToText().rfind("/ip4/10.54.0.1/tcp/", 0) == 0;
  }
  EXPECT_TRUE(on_private_net);

  // The js node finds ours with the addresses of eth0, not loopback.
  const auto discovered = DiscoveredByJs(*js, self.ToText());
  ASSERT_TRUE(discovered.has_value()) << "the js node did not find ours";
  const auto addrs = discovered->at("addrs").get<std::vector<std::string>>();
  EXPECT_TRUE(Contains(addrs, "/ip4/10.54.0.1/tcp/4001")) << discovered->dump();
  EXPECT_TRUE(Contains(addrs, "/ip4/192.0.2.10/tcp/4001")) << discovered->dump();
  EXPECT_TRUE(std::none_of(addrs.begin(), addrs.end(), IsLoopbackText)) << discovered->dump();
  service->Stop();
}

// A TCP host with its mDNS service on eth0 of its namespace. What the
// service finds goes into the host's peer store, as the notifier's
// hand-off does, and to `found` for the test to see.
struct MdnsNode {
  std::string ns;
  std::unique_ptr<p2p::TcpHost> host;
  base::Channel<p2p::PeerInfo> found{256};
  std::unique_ptr<p2p::mdns::MdnsService> mdns;  // after the host: stopped before it goes
};

// On a thread inside the node's namespace, so that its sockets and
// threads are there.
void StartNode(MdnsNode& node) {
  auto key = p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1);
  ASSERT_TRUE(key.ok()) << key.error();
  auto host = p2p::TcpHost::Create(
      {.identity = std::move(*key), .listen = {*p2p::Multiaddr::FromText("/ip4/0.0.0.0/tcp/0")}});
  ASSERT_TRUE(host.ok()) << host.error();
  node.host = std::move(*host);
  p2p::TcpHost* const h = node.host.get();
  node.mdns = std::make_unique<p2p::mdns::MdnsService>(
      h->Id(), [h] { return h->ListenAddresses(); },
      p2p::mdns::MdnsOptions{.interface = "eth0", .query_interval = base::kSecond},
      [h, &found = node.found](const p2p::PeerInfo& peer, std::stop_token) {
        h->Peers().AddAddresses(peer.id, peer.addresses, p2p::kTempAddressTtl);
        found.TrySend(peer);
      });
  const auto started = node.mdns->Start();
  ASSERT_TRUE(started.ok()) << started.error();
}

std::vector<std::string> Texts(const std::vector<p2p::Multiaddr>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.ToText());
  return out;
}

// Some addresses, each a TCP address at the IP of the peer's eth0 (the
// only other interface of its namespace is loopback).
void ExpectOnTheLink(const std::vector<std::string>& addresses, const std::string& ip) {
  EXPECT_FALSE(addresses.empty());
  for (const auto& a : addresses) EXPECT_EQ(a.rfind("/ip4/" + ip + "/tcp/", 0), 0u) << a;
}

// Three namespaces on one link: the js node at 192.0.2.20, our hosts at
// .21 and .22. Each of the three finds the other two; a host then reaches
// the others by peer ID alone, with what its peer store learnt.
TEST(P2pMdns, TwoHostsAndAJsPeerFindEachOtherAndConnectByWhatTheyFound) {
  PtpNetwork net;
  const std::string js_ns = net.AddNode("mdjs", 20);
  MdnsNode a, b;
  a.ns = net.AddNode("mda", 21);
  b.ns = net.AddNode("mdb", 22);
  std::unique_ptr<JsPeer> js;
  json js_node;
  ASSERT_TRUE(fixtures::RunInNamespace(js_ns, [&] { StartJsNode(js, js_node); }));
  ASSERT_FALSE(HasFatalFailure());
  for (MdnsNode* node : {&a, &b}) {
    ASSERT_TRUE(fixtures::RunInNamespace(node->ns, [node] { StartNode(*node); }));
    ASSERT_FALSE(HasFatalFailure());
  }
  const auto js_id = p2p::PeerId::FromText(js_node.at("peerId").get<std::string>());
  ASSERT_TRUE(js_id.ok()) << js_id.error();
  const std::map<p2p::PeerId, std::string> ip_of = {
      {*js_id, "192.0.2.20"}, {a.host->Id(), "192.0.2.21"}, {b.host->Id(), "192.0.2.22"}};

  for (MdnsNode* node : {&a, &b}) {
    std::set<std::string> others;
    for (const auto& [id, ip] : ip_of) {
      if (id != node->host->Id()) others.insert(id.ToText());
    }
    const auto found = FoundWithin(node->found, others, kFindBound);
    for (const auto& [id, ip] : ip_of) {
      if (id == node->host->Id()) continue;
      SCOPED_TRACE("the host at " + ip_of.at(node->host->Id()) + " finding the peer at " + ip);
      ASSERT_TRUE(found.contains(id.ToText()));
      EXPECT_EQ(found.at(id.ToText()).id, id);
      ExpectOnTheLink(Texts(found.at(id.ToText()).addresses), ip);
      ExpectOnTheLink(Texts(node->host->Peers().Addresses(id)), ip);
    }
  }
  for (const MdnsNode* node : {&a, &b}) {
    const auto discovered = DiscoveredByJs(*js, node->host->Id().ToText());
    ASSERT_TRUE(discovered.has_value()) << "the js node did not find the host at " << ip_of.at(node->host->Id());
    ExpectOnTheLink(discovered->at("addrs").get<std::vector<std::string>>(), ip_of.at(node->host->Id()));
  }

  // Nothing dials what mDNS found until asked to; then the peer ID is
  // enough.
  EXPECT_EQ(a.host->ConnectednessTo(b.host->Id()), p2p::Connectedness::kNotConnected);
  ASSERT_TRUE(fixtures::RunInNamespace(a.ns, [&] {
    const auto connected = a.host->Connect({b.host->Id(), {}}, {});
    ASSERT_TRUE(connected.ok()) << connected.error();
    const auto ping = a.host->Ping(b.host->Id(), {});
    EXPECT_TRUE(ping.ok()) << ping.error();
    const auto js_connected = a.host->Connect({*js_id, {}}, {});
    EXPECT_TRUE(js_connected.ok()) << js_connected.error();
  }));
  EXPECT_EQ(b.host->ConnectednessTo(a.host->Id()), p2p::Connectedness::kConnected);
  a.mdns->Stop();
  b.mdns->Stop();
}

}  // namespace
}  // namespace velkarin::integration::p2p_mdns_interop_test
