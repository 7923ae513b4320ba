// The agent with the mesh enabled, in a network namespace: its node listens
// on TCP 65107 of its mesh interface's address, a peer in another namespace
// reaches it there by the peer ID of the key file, a set-up message changed
// after signing gets the authentication line, and a restart keeps the
// identity.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/netns_thread.h"
#include "fixtures/ptp_netns.h"
#include "mesh/node.h"
#include "mesh/setup_messages.h"
#include "mesh/setup_protocol.h"
#include "p2p/host/tcp_host.h"
#include "support/process.h"

namespace velkarin::integration::mesh_host {
namespace {

using namespace std::chrono_literals;

constexpr char kAgentAddress[] = "192.0.2.10";

std::string AgentConfig(const std::string& keypath) {
  return fmt::format(
      "clock_sync:\n"
      "  tessarin:\n"
      "    enable: true\n"
      "    interface: eth0\n"
      "    keypath: {}\n"
      "    domains: [115]\n",
      keypath);
}

std::optional<p2p::PeerId> IdInKeyFile(const std::string& path) {
  const auto key = p2p::PrivateKey::Decode(p2p::ViewOf(ReadFile(path)));
  if (!key.ok()) return std::nullopt;
  return p2p::PeerId::FromPublicKey(key->public_key());
}

// From a host in the namespace ns: connects to the agent as the peer
// `agent` (retrying until it listens, for at most 20 s) and sends it a
// request whose port was changed after signing. What went wrong, or empty.
std::string SendChangedRequest(const std::string& ns, const p2p::PeerId& agent) {
  std::string failure = "cannot enter " + ns;
  fixtures::RunInNamespace(ns, [&] {
    auto host = p2p::TcpHost::Create({.identity = std::move(*p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1))});
    if (!host.ok()) {
      failure = host.error();
      return;
    }
    std::stop_source stop;
    const p2p::PeerInfo info{agent, {*p2p::Multiaddr::FromText(fmt::format("/ip4/{}/tcp/65107", kAgentAddress))}};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto connected = (*host)->Connect(info, stop.get_token());
    while (!connected.ok() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      connected = (*host)->Connect(info, stop.get_token());
    }
    if (!connected.ok()) {
      failure = "connect: " + connected.error();
      return;
    }
    mesh::Node node(**host);
    const std::uint32_t domains[] = {115};
    const mesh::Sender sender{*platform::IPAddress::Parse("192.0.2.20"), {}, "peer"};
    auto request = mesh::RequestFeedMessage(node.NewMessageData("changed", false), sender, domains, 1);
    request.mutable_messagedata()->set_sign(*node.signProtoMessage(request));
    request.set_portid(4242);
    failure = node.sendProtoMessage(agent, mesh::kSetupRequestProtocol, request) ? "" : "send failed";
    (*host)->Close();
  });
  return failure;
}

TEST(MeshHostNetns, AgentListensOnItsMeshAddressUnderTheIdentityOfItsKeyFile) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("meshh", 10);
  const auto peer_ns = net.AddNode("meshp", 20);
  const std::string keypath = net.Dir().File("node.key");
  const std::string rejected = "Failed to authenticate PTPSetupRequest message";

  Process& first = net.Agent(agent_ns, "first", AgentConfig(keypath));
  ASSERT_TRUE(first.WaitForOutput("Tessarin private key saved to file: " + keypath, 30s)) << first.Stderr();
  const auto id = IdInKeyFile(keypath);
  ASSERT_TRUE(id.has_value()) << "no key in " << keypath;
  EXPECT_EQ(SendChangedRequest(peer_ns, *id), "");
  ASSERT_TRUE(first.WaitForOutput(rejected, 10s)) << first.Stderr();
  EXPECT_EQ(first.Stderr().find("Setup failed. Exiting..."), std::string::npos) << first.Stderr();
  ASSERT_TRUE(first.SignalAndWait(SIGTERM, 15s).status.has_value()) << first.Stderr();

  Process& second = net.Agent(agent_ns, "second", AgentConfig(keypath));
  ASSERT_TRUE(second.WaitForOutput("Tessarin private key loaded from file: " + keypath, 30s)) << second.Stderr();
  EXPECT_EQ(SendChangedRequest(peer_ns, *id), "");
  ASSERT_TRUE(second.WaitForOutput(rejected, 10s)) << second.Stderr();
}

TEST(MeshHostNetns, UnknownMeshInterfaceLeavesTheMeshOffAndTheAgentRunning) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("meshu", 11);
  Process& agent = net.Agent(agent_ns, "agent",
                             "clock_sync:\n  tessarin:\n    enable: true\n    interface: wan9\n    domains: [115]\n");
  ASSERT_TRUE(agent.WaitForOutput("Setup failed. Exiting...", 30s)) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("Couldn't identify interface: wan9. Error: route ip+net: no such network interface"),
            std::string::npos)
      << agent.Stderr();
  // Start-up goes on past the mesh to the trust bridge.
  ASSERT_TRUE(agent.WaitForOutput("OSNMA controller", 30s)) << agent.Stderr();
  EXPECT_FALSE(agent.Wait(0ms).has_value()) << "the agent ended: " << agent.Stderr();
}

}  // namespace
}  // namespace velkarin::integration::mesh_host
