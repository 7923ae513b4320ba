// Our mDNS service and a js-libp2p node (its mDNS discovery with the
// service tag velkarin.local) on one link of a network namespace: each
// finds the other under its peer ID with its addresses, and neither learns
// a loopback address of ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "fixtures/netns_thread.h"
#include "fixtures/ptp_netns.h"
#include "p2p/crypto/keys.h"
#include "p2p/mdns/mdns_records.h"
#include "p2p/mdns/mdns_service.h"
#include "support/js_peer.h"
#include "support/process.h"

namespace velkarin::integration::p2p_mdns_interop_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The first peer of that ID the channel hands over within the bound.
std::optional<p2p::PeerInfo> FoundWithin(base::Channel<p2p::PeerInfo>& found, const std::string& id,
                                         std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::stop_source never;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
    auto peer = found.ReceiveFor(base::RealTimeBase(), left, never.get_token());
    if (peer && peer->id.ToText() == id) return peer;
  }
  return std::nullopt;
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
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
    js = std::make_unique<JsPeer>();
    auto started = js->Call("start", {{"listen", {"/ip4/0.0.0.0/tcp/0"}}, {"mdns", {{"intervalMs", 1000}}}});
    ASSERT_TRUE(started.ok()) << started.error();
    js_node = *started;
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
  const auto js_found = FoundWithin(found, js_id, 20s);
  ASSERT_TRUE(js_found.has_value()) << "the js node was not found; it listens on " << js_node.at("addrs");
  ASSERT_FALSE(js_found->addresses.empty());
  bool on_private_net = false;
  for (const auto& address : js_found->addresses) {
    EXPECT_TRUE(Contains(js_addresses, address.ToText())) << address.ToText();
    EXPECT_FALSE(p2p::mdns::IsLoopback(address)) << address.ToText();
    on_private_net = on_private_net || address.ToText().rfind("/ip4/10.54.0.1/tcp/", 0) == 0;
  }
  EXPECT_TRUE(on_private_net);

  // The js node finds ours with the addresses of eth0, not loopback.
  const auto discovered = js->WaitForEvent(
      [&](const json& e) { return e.value("event", "") == "peer:discovery" && e.value("peer", "") == self.ToText(); },
      20s);
  ASSERT_TRUE(discovered.has_value()) << "the js node did not find ours";
  const auto addrs = discovered->at("addrs").get<std::vector<std::string>>();
  EXPECT_TRUE(Contains(addrs, "/ip4/10.54.0.1/tcp/4001")) << discovered->dump();
  EXPECT_TRUE(Contains(addrs, "/ip4/192.0.2.10/tcp/4001")) << discovered->dump();
  const auto loopback = [](const std::string& a) { return a.rfind("/ip4/127.", 0) == 0; };
  EXPECT_TRUE(std::none_of(addrs.begin(), addrs.end(), loopback)) << discovered->dump();
  service->Stop();
}

}  // namespace
}  // namespace velkarin::integration::p2p_mdns_interop_test
