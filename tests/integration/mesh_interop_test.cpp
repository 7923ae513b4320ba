// The agent's mesh node against the js-libp2p peer, whose set-up messages
// are encoded and signed by hand in js: a signed request gets a grant the
// js peer verifies, a request with a broken signature gets no answer, and
// a feed the js peer sets up for the ptp4l slave beside it makes the agent
// that slave's master until the js peer stops answering keepalives.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fixtures/netns_thread.h"
#include "fixtures/ptp_netns.h"
#include "support/js_peer.h"
#include "support/mesh_agents.h"
#include "support/process.h"
#include "support/ptp_client_harness.h"
#include "support/ptp_master_harness.h"

namespace velkarin::integration::mesh_interop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The addresses as srcip carries them, IPv4-mapped.
constexpr char kAgentSrcip[] = "00000000000000000000ffffc000020a";
constexpr char kPeerSrcip[] = "00000000000000000000ffffc0000214";
// ptp4l's clock identity, from the MAC of its node (02:00:00:00:00:14).
constexpr char kPtp4lClock[] = "020000fffe000014";
constexpr int kDomain = 115;
constexpr int kFirstFeedPort = 1001;

constexpr std::uint32_t kRequestFeed = 0;
constexpr std::uint32_t kGrantFeed = 1;
constexpr std::uint32_t kAckGrantFeed = 2;
constexpr std::uint32_t kRejectFeed = 5;
constexpr std::uint32_t kRequestKeepalive = 6;

constexpr char kAgentConfig[] =
    "clock_sync:\n"
    "  tessarin:\n"
    "    enable: true\n"
    "    interface: eth0\n"
    "    domains: [115]\n";

// The js peer in its namespace, listening on its address and taking
// set-up messages; keepalive_port, when given, is the port it answers
// keepalive requests with.
std::unique_ptr<JsPeer> StartJsNode(const std::string& ns, std::optional<int> keepalive_port) {
  auto js = StartJsIn(ns, {{"key", {{"type", "secp256k1"}}},
                           {"listen", json::array({fmt::format("/ip4/{}/tcp/0", kPeerAddress)})}});
  if (!js) return nullptr;
  json listen = json::object();
  if (keepalive_port) listen["keepalivePort"] = *keepalive_port;
  auto listening = js->Call("setupListen", listen);
  EXPECT_TRUE(listening.ok()) << listening.error();
  return listening.ok() ? std::move(js) : nullptr;
}

// Dials the agent's node until it listens (30 s at most); its peer ID.
std::string DialAgent(JsPeer& js) {
  auto dialled = DialAgentNode(js);
  EXPECT_TRUE(dialled.ok()) << dialled.error();
  return dialled.ok() ? (*dialled)["peer"].get<std::string>() : std::string();
}

json RequestFeed(const std::string& clock) {
  return {{"cmd", kRequestFeed},
          {"domain", json::array({kDomain})},
          {"srcip", json::array({kPeerSrcip})},
          {"clockid", clock},
          {"friendlyName", "js peer"}};
}

// Sends a signed message; the identifier of its header.
std::string SendSetup(JsPeer& js, const std::string& agent, const std::string& protocol, const json& message,
                      json extra = json::object()) {
  extra.update({{"peer", agent}, {"protocol", protocol}, {"message", message}});
  auto sent = js.Call("setupSend", extra);
  EXPECT_TRUE(sent.ok()) << sent.error();
  return sent.ok() ? (*sent)["messageId"].get<std::string>() : std::string();
}

// The first set-up message from the agent with that command and header id.
std::optional<json> WaitForAnswer(JsPeer& js, std::uint32_t cmd, const std::string& id,
                                  std::chrono::milliseconds timeout = 20s) {
  auto event = js.WaitForEvent(
      [&](const json& e) {
        return e.value("event", "") == "setup" && e["message"]["cmd"] == cmd &&
               e["message"]["messageData"].is_object() && e["message"]["messageData"]["id"] == id;
      },
      timeout);
  if (!event) return std::nullopt;
  return event;
}

struct Requested {
  std::string agent_id;
  std::string request_id;
  std::optional<json> grant;
};

// The js peer dials the agent and asks it for a feed of ptp4l's clock; the
// grant is missing when none came.
Requested RequestFeedOf(JsPeer& js) {
  Requested r;
  r.agent_id = DialAgent(js);
  if (r.agent_id.empty()) return r;
  r.request_id = SendSetup(js, r.agent_id, "req", RequestFeed(kPtp4lClock), {{"newId", true}});
  r.grant = WaitForAnswer(js, kGrantFeed, r.request_id);
  return r;
}

bool AnswersTo(const JsPeer& js, const std::string& id) {
  const auto events = js.Events();
  return std::any_of(events.begin(), events.end(), [&](const json& e) {
    return e.value("event", "") == "setup" && e["message"]["messageData"].is_object() &&
           e["message"]["messageData"]["id"] == id;
  });
}

TEST(MeshInterop, SignedRequestFromJsIsGrantedAndABrokenSignatureIsNotAnswered) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("mija", kAgentOctet);
  const auto peer_ns = net.AddNode("mijp", kPeerOctet);
  Process& agent = net.Agent(agent_ns, "agent", kAgentConfig);
  auto js = StartJsNode(peer_ns, std::nullopt);
  ASSERT_TRUE(js);
  const auto [agent_id, request_id, grant] = RequestFeedOf(*js);
  ASSERT_TRUE(grant.has_value()) << agent.Stderr();
  EXPECT_EQ((*grant)["protocol"], "resp");
  EXPECT_EQ((*grant)["from"], agent_id);
  EXPECT_TRUE((*grant)["genuine"].get<bool>()) << grant->dump();
  const json& m = (*grant)["message"];
  EXPECT_EQ(m["messageData"]["nodeId"], agent_id);
  EXPECT_EQ(m["messageData"]["clientVersion"], "setup-announce/1.0.1");
  EXPECT_EQ(m["portid"], kFirstFeedPort);
  EXPECT_EQ(m["srcip"], json::array({kAgentSrcip}));
  EXPECT_EQ(m["domain"], json::array({kDomain}));
  EXPECT_EQ(m["clockid"].get<std::string>().size(), 16u) << m.dump();
  EXPECT_TRUE(m["upstreamQuality"].is_object()) << m.dump();

  // A request whose signature was spoilt is dropped; the genuine request
  // after it (from a peer that has a feed already) is rejected, and that
  // answer comes after any the spoilt one could have had.
  const std::string spoilt_id =
      SendSetup(*js, agent_id, "req", RequestFeed(kPtp4lClock), {{"newId", true}, {"spoil", "signature"}});
  ASSERT_TRUE(agent.WaitForOutput("Failed to authenticate PTPSetupRequest message", 20s)) << agent.Stderr();
  const std::string later_id = SendSetup(*js, agent_id, "req", RequestFeed(kPtp4lClock), {{"newId", true}});
  ASSERT_TRUE(WaitForAnswer(*js, kRejectFeed, later_id).has_value()) << agent.Stderr();
  EXPECT_FALSE(AnswersTo(*js, spoilt_id));
}

// A Sync datagram of the capture: its time and source.
struct SyncSeen {
  double time = 0;
  std::string src;
};

std::vector<SyncSeen> SyncsIn(const TempDir& dir, const std::string& pcap) {
  auto shown = RunToEnd({"/usr/bin/tshark",
                         {"-r", pcap, "-Y", "ptp.v2.messagetype == 0x00", "-T", "fields", "-E", "separator=;", "-e",
                          "frame.time_epoch", "-e", "ip.src"},
                         dir.path(),
                         {{"HOME", dir.path()}},
                         {}},
                        60s);
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::vector<SyncSeen> seen;
  for (const auto& line : Lines(shown.out)) {
    const auto at = line.find(';');
    if (at == std::string::npos) continue;
    seen.push_back({std::stod(line.substr(0, at)), line.substr(at + 1)});
  }
  return seen;
}

double NowEpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "020000fffe00000a" as ptp4l prints a clock identity.
std::string Ptp4lClockText(const std::string& hex) {
  return hex.size() == 16 ? fmt::format("{}.{}.{}", hex.substr(0, 6), hex.substr(6, 4), hex.substr(10)) : hex;
}

// The slave's grandmaster once done holds of it, polled for timeout.
std::string SlaveGrandmasterUntil(PtpNetwork& net, const std::function<bool(const std::string&)>& done,
                                  std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string grandmaster;
  do {
    grandmaster = master::PmcFields(Pmc(net.Dir(), "slave", kDomain, "GET PARENT_DATA_SET").out)["grandmasterIdentity"];
    if (done(grandmaster)) break;
    std::this_thread::sleep_for(500ms);
  } while (std::chrono::steady_clock::now() < until);
  return grandmaster;
}

TEST(MeshInterop, Ptp4lFollowsTheAgentThroughAFeedTheJsPeerSetsUpUntilItStopsAnswering) {
  PtpNetwork net;
  const auto agent_ns = net.AddNode("mifa", kAgentOctet);
  const auto peer_ns = net.AddNode("mifp", kPeerOctet);
  const std::string pcap = net.Dir().File("feed.pcap");
  Process& capture =
      net.Start(agent_ns, {"/usr/bin/tshark", "-q", "-i", "eth0", "-w", pcap, "-f", "udp port 319 or udp port 320"});
  ASSERT_TRUE(capture.WaitForOutput("Capturing on", 30s)) << capture.Stderr();
  Process& agent = net.Agent(agent_ns, "agent", kAgentConfig);
  Process& slave = net.Ptp4l(peer_ns, "slave",
                             fmt::format("slaveOnly 1\ndomainNumber {}\nlogAnnounceInterval 1\n"
                                         "[unicast_master_table]\ntable_id 1\nlogQueryInterval 0\nUDPv4 {}\n"
                                         "[eth0]\nunicast_master_table 1\n",
                                         kDomain, kAgentAddress));
  // The js peer speaks for ptp4l: its clock, its port 1.
  auto js = StartJsNode(peer_ns, 1);
  ASSERT_TRUE(js);
  const auto [agent_id, request_id, grant] = RequestFeedOf(*js);
  ASSERT_TRUE(grant.has_value()) << agent.Stderr();
  ASSERT_TRUE((*grant)["genuine"].get<bool>());
  const std::string agent_clock = (*grant)["message"]["clockid"];
  SendSetup(*js, agent_id, "ack",
            {{"cmd", kAckGrantFeed},
             {"domain", json::array({kDomain})},
             {"srcip", json::array({kPeerSrcip})},
             {"clockid", kPtp4lClock},
             {"portid", 1}},
            {{"messageId", request_id}});

  // The feed's master side is silent for its first 2000 ticks (about
  // 16 s), past the dead time of a feed without keepalives.
  const std::string gm = Ptp4lClockText(agent_clock);
  EXPECT_EQ(SlaveGrandmasterUntil(net, [&](const std::string& g) { return g == gm; }, 90s), gm)
      << slave.Stdout() << agent.Stderr();
  const auto keepalive = js->WaitForEvent(
      [](const json& e) { return e.value("event", "") == "setup" && e["message"]["cmd"] == kRequestKeepalive; }, 10s);
  ASSERT_TRUE(keepalive.has_value()) << agent.Stderr();
  EXPECT_EQ((*keepalive)["message"]["portid"], kFirstFeedPort);
  EXPECT_TRUE((*keepalive)["genuine"].get<bool>());

  const std::string timed_out = "on ANNOUNCE_RECEIPT_TIMEOUT_EXPIRES";
  const auto time_outs_before = Occurrences(slave.Stdout(), timed_out);
  ASSERT_TRUE(js->Call("setupKeepalive", {{"keepalivePort", nullptr}}).ok());
  const double silent_from = NowEpochSeconds();
  // Without Announce the slave gives the agent up.
  EXPECT_TRUE(Eventually([&] { return Occurrences(slave.Stdout(), timed_out) > time_outs_before; }, 60s))
      << slave.Stdout();
  const double given_up = NowEpochSeconds();
  // The wire is watched for 22 s of silence at least.
  while (NowEpochSeconds() < silent_from + 22) std::this_thread::sleep_for(200ms);
  capture.SignalAndWait(SIGINT, 10s);

  const auto syncs = SyncsIn(net.Dir(), pcap);
  double last = 0;
  std::size_t count = 0;
  for (const auto& s : syncs) {
    if (s.src != kAgentAddress) continue;
    last = std::max(last, s.time);
    ++count;
  }
  ASSERT_GT(count, 0u) << agent.Stderr();
  RecordProperty("agent_syncs", static_cast<int>(count));
  RecordProperty("last_sync_after_silence_ms", static_cast<int>((last - silent_from) * 1000));
  EXPECT_LT(last - silent_from, 20.0) << count << " Syncs, the last " << last - silent_from
                                      << " s after keepalives stopped; the slave gave up after "
                                      << given_up - silent_from << " s";
}

}  // namespace
}  // namespace velkarin::integration::mesh_interop
