// Feeds between mesh nodes: the set-up protocol run by peer handlers on
// nodes of the in-memory network (real signed bytes), in virtual time,
// with PTP engines that record the feeds they are asked to run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "core/support/log_capture.h"
#include "feed_support.h"
#include "mesh_support.h"
#include "mesh/peer_handler.h"
#include "mesh/scores.h"
#include "mesh/setup_messages.h"
#include "p2p/memory_host.h"
#include "stalling_host.h"

namespace velkarin::mesh::feeds_test {
namespace {

using core::LogLevel;
using core::testing::LogCapture;
using mesh::testing::Eventually;
using mesh::testing::kAckProtocol;
using mesh::testing::kRequestProtocol;
using mesh::testing::kResponseProtocol;
using mesh::testing::RecordingEngine;
using mesh::testing::SetupPump;
using mesh::testing::StallingHost;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kHandlerLogger[] = "Tessarin/PeerHandler";

ptp::ClockIDField ClockOf(std::uint8_t n) { return ptp::ClockIDField{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x00, 0x00, n}}; }

std::string SixteenBytes(const platform::IPAddress& ip) {
  const auto a = SixteenByteForm(ip);
  return {a.begin(), a.end()};
}

// Field by field; addresses by their text and length (LocalAddr is sent
// in its 16-byte form).
void ExpectConfig(const ptp::TessarinSessionConfig& got, const ptp::TessarinSessionConfig& want) {
  EXPECT_EQ(got.TessarinType, want.TessarinType);
  EXPECT_EQ(got.Domain, want.Domain);
  EXPECT_EQ(got.RemotePortID, want.RemotePortID);
  EXPECT_EQ(got.LocalPortNumber, want.LocalPortNumber);
  EXPECT_EQ(got.LocalAddr.size, want.LocalAddr.size);
  EXPECT_EQ(got.LocalAddr.String(), want.LocalAddr.String());
  EXPECT_EQ(got.RemoteAddr.String(), want.RemoteAddr.String());
  EXPECT_EQ(got.RemoteName, want.RemoteName);
  EXPECT_EQ(got.Iface, want.Iface);
  EXPECT_EQ(got.MonitorOnly, want.MonitorOnly);
  EXPECT_EQ(got.SyncInterval, want.SyncInterval);
  EXPECT_EQ(got.DelayReqInterval, want.DelayReqInterval);
  EXPECT_EQ(got.RemoteID, want.RemoteID);
}

core::TessarinConfig DefaultSettings() {
  core::TessarinConfig c;
  c.domains = {115};
  c.seats_to_offer = 4;
  c.seats_to_fill = 3;
  c.concurrent_sources = 1;
  c.active_sync_interval = -4;
  c.active_delayrequest_interval = -3;
  c.monitor_sync_interval = 1;
  c.monitor_delayrequest_interval = 2;
  c.preference_score = 10;
  return c;
}

struct AgentSpec {
  AgentSpec(std::string n, std::string address, ptp::ClockIDField c, bool with_primary = false)
      : name(std::move(n)), srcaddr(std::move(address)), clock(c), primary(with_primary) {}

  std::string name;
  std::string srcaddr;
  ptp::ClockIDField clock;
  core::TessarinConfig settings = DefaultSettings();
  // A node with a primary source advertises root distance 0.
  bool primary = false;
  // Without a handler the test reads what the node receives.
  bool handler = true;
  std::optional<p2p::PrivateKey> key;
};

// One node of the mesh: host, node, state, scores, recording engine, the
// pump that fills its queue, and its peer handler (or, for a node the
// test plays by hand, a queue the test reads).
class Agent {
 public:
  Agent(p2p::testing::MemoryNetwork& network, base::VirtualTimeBase& time, base::TimerService& timers,
        std::stop_token stop, AgentSpec spec)
      : name(spec.name),
        clock(spec.clock),
        srcaddr(*platform::IPAddress::Parse(spec.srcaddr)),
        host(spec.key ? network.NewHost(std::move(*spec.key)) : network.NewHost()),
        stalling(StallingHost::Selective(host)),
        node(std::make_shared<Node>(*stalling, time, timers)),
        state(std::make_unique<State>(spec.settings, spec.clock)),
        engine(std::make_shared<RecordingEngine>(spec.clock)),
        queue(std::make_shared<PeerQueue>(spec.handler ? 0 : 64)) {
    state->config.srcaddr = spec.srcaddr;
    state->config.iface = "mesh0";
    const bool primary = spec.primary;
    scores = std::make_unique<ScoreStore>(
        *state, std::vector<std::string>{},
        ScoreEnvironment{[primary] { return primary ? 1 : 0; }, [] { return false; }, [](std::string_view) {}});
    pump = std::make_unique<SetupPump>(*host, node, queue, stop);
    if (!spec.handler) return;
    PeerHandlerParts parts{engine, scores.get(), MakeFeedSettings(spec.settings, spec.name), &time, &timers};
    handler = NewPeerHandler(*node, *state, *queue, stop, std::move(parts));
  }
  ~Agent() {
    engine->Release();
    handler.reset();
    pump.reset();
  }

  const p2p::PeerId& Id() const { return host->Id(); }
  std::string Base58() const { return Id().ToText(); }

  // The record of peer in one of the tables, or null.
  std::shared_ptr<ConnectedPeer> Record(PeerTable State::*table, const Agent& peer) const {
    std::lock_guard tables(state->tablesLock);
    const auto it = ((*state).*table).find(peer.Id());
    return it == ((*state).*table).end() ? nullptr : it->second;
  }
  std::shared_ptr<ConnectedPeer> Server(const Agent& peer) const { return Record(&State::serverPeers, peer); }
  std::shared_ptr<ConnectedPeer> Client(const Agent& peer) const { return Record(&State::clientPeers, peer); }

  // Hands out port numbers as feeds would, n of them.
  void TakePorts(int n) {
    std::lock_guard tables(state->tablesLock);
    for (int i = 0; i < n; ++i) state->NextDynamicPortIDLocked();
  }

  // The message signed by this node, as a sender signs it.
  tessarin::PTPSetupPeerMessage Signed(tessarin::PTPSetupPeerMessage m) const {
    m.mutable_messagedata()->set_sign(*node->signProtoMessage(m));
    return m;
  }
  // Sends a message of this node to peer and waits until peer's event
  // task has handled it.
  void SendTo(Agent& peer, const std::string& protocol, const tessarin::PTPSetupPeerMessage& m) {
    const auto before = peer.pump->Delivered();
    ASSERT_TRUE(node->sendProtoMessage(peer.Id(), protocol, Signed(m)));
    peer.Settle(before + 1);
  }
  // Once `delivered` messages have been taken, one more that the event
  // task ignores: when it is taken, the ones before have been handled.
  void Settle(std::size_t delivered) {
    ASSERT_TRUE(Eventually([&] { return pump->Delivered() >= delivered; }));
    PeerMessage ignored;
    ignored.message.set_cmd(ACK_CANCEL_FEED);
    ASSERT_TRUE(queue->Send(std::move(ignored), {}));
  }
  // The next message this hand-played node received.
  std::optional<tessarin::PTPSetupPeerMessage> Next() {
    auto m = queue->ReceiveFor(base::RealTimeBase(), 10 * base::kSecond, {});
    if (!m) return std::nullopt;
    return m->message;
  }
  Sender AsSender() const { return Sender{srcaddr, clock, name}; }
  tessarin::MessageData Header(std::string id = "") const { return node->NewMessageData(std::move(id), false); }

  const std::string name;
  const ptp::ClockIDField clock;
  const platform::IPAddress srcaddr;
  std::shared_ptr<p2p::testing::MemoryHost> host;
  std::unique_ptr<StallingHost> stalling;
  std::shared_ptr<Node> node;
  std::unique_ptr<State> state;
  std::unique_ptr<ScoreStore> scores;
  std::shared_ptr<RecordingEngine> engine;
  std::shared_ptr<PeerQueue> queue;
  std::unique_ptr<SetupPump> pump;
  std::unique_ptr<PeerHandler> handler;
};

std::int64_t CounterOf(const std::shared_ptr<ConnectedPeer>& record) {
  if (!record) return -1;
  std::lock_guard guard(record->lock);
  return record->counter;
}

bool MonitorOnly(const std::shared_ptr<ConnectedPeer>& record) {
  std::lock_guard guard(record->lock);
  return record->monitorOnly;
}

class MeshFeeds : public ::testing::Test {
 protected:
  ~MeshFeeds() override {
    stop_.request_stop();
    // Time runs on meanwhile, so sends waiting on a stalled peer give up.
    std::atomic<bool> ended{false};
    std::thread ticking([&] {
      while (!ended) {
        time_.Advance(kSendLimit);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    agents_.clear();
    ended = true;
    ticking.join();
  }

  Agent& AddAgent(AgentSpec spec) {
    agents_.push_back(std::make_unique<Agent>(network_, time_, timers_, stop_.get_token(), std::move(spec)));
    return *agents_.back();
  }
  Agent& AddAgent(std::string name, std::string srcaddr, std::uint8_t clock, bool primary = false) {
    return AddAgent(AgentSpec(std::move(name), std::move(srcaddr), ClockOf(clock), primary));
  }
  // Starts every handler and waits until each keepalive task is parked,
  // so that time moves only when the test moves it.
  void StartAll() {
    std::size_t handlers = 0;
    for (auto& a : agents_) {
      if (!a->handler) continue;
      a->handler->Start();
      ++handlers;
    }
    ASSERT_TRUE(time_.WaitForSleepers(handlers));
  }
  // requester asks server for a feed and both start their PTP roles.
  void Feed(Agent& requester, Agent& server) {
    const auto client_starts = requester.engine->Starts().size();
    const auto server_starts = server.engine->Starts().size();
    ASSERT_TRUE(requester.handler->SendRequestFeed(server.Id()));
    ASSERT_TRUE(requester.engine->WaitForStarts(client_starts + 1));
    ASSERT_TRUE(server.engine->WaitForStarts(server_starts + 1));
    // The instance is filed once the start has returned.
    ASSERT_TRUE(Eventually([&] {
      const auto record = requester.Server(server);
      if (!record) return false;
      std::lock_guard guard(record->lock);
      return record->ptpClient != nullptr;
    }));
  }
  // One keepalive round: every record's counter reaches `counter`.
  void KeepaliveRound(Agent& requester, Agent& server, std::int64_t counter) {
    time_.Advance(kKeepaliveInterval);
    ASSERT_TRUE(Eventually([&] {
      return CounterOf(requester.Server(server)) >= counter && CounterOf(server.Client(requester)) >= counter;
    })) << "counters " << CounterOf(requester.Server(server)) << " and " << CounterOf(server.Client(requester));
  }
  std::vector<std::string> Warnings() const { return log_.Of(kHandlerLogger, LogLevel::kWarn); }
  std::vector<std::string> Errors() const { return log_.Of(kHandlerLogger, LogLevel::kError); }

  std::stop_source stop_;
  base::VirtualTimeBase time_;
  base::TimerService timers_{time_};
  p2p::testing::MemoryNetwork network_;
  LogCapture log_{[](std::string_view name) { return name == kHandlerLogger; }};
  std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_F(MeshFeeds, FeedStartsOnBothSidesWithItsSessionConfig) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  b.TakePorts(4);  // b's side of the feed gets 1005, a's 1001
  StartAll();
  Feed(a, b);

  ptp::TessarinSessionConfig want;
  want.TessarinType = 0;
  want.Domain = 115;
  want.RemotePortID = {ClockOf(0xB2), 1005};
  want.LocalPortNumber = 1001;
  want.LocalAddr = platform::IPAddress::FromBytes(SixteenByteForm(a.srcaddr));
  want.RemoteAddr = b.srcaddr;
  want.RemoteName = "agent-b";
  want.Iface = "mesh0";
  want.SyncInterval = -4;
  want.DelayReqInterval = -3;
  want.RemoteID = b.Base58();
  const auto client = a.engine->Starts().at(0);
  ExpectConfig(client.config, want);
  EXPECT_EQ(client.name, "tessarin");
  EXPECT_EQ(client.type, 1);
  EXPECT_EQ(client.vlan, 0);
  EXPECT_EQ(client.description, "Client of 198.51.100.2/" + b.Base58());
  EXPECT_EQ(client.iface, "mesh0");
  EXPECT_EQ(client.identifier, "Local: " + a.Base58() + ", Remote: " + b.Base58());

  want.TessarinType = 1;
  want.RemotePortID = {ClockOf(0xA1), 1001};
  want.LocalPortNumber = 1005;
  want.LocalAddr = platform::IPAddress::FromBytes(SixteenByteForm(b.srcaddr));
  want.RemoteAddr = a.srcaddr;
  want.RemoteName = "agent-a";
  want.RemoteID = a.Base58();
  const auto server = b.engine->Starts().at(0);
  ExpectConfig(server.config, want);
  EXPECT_EQ(server.description, "Server to 192.0.2.1/" + a.Base58());
  EXPECT_EQ(server.identifier, "Local: " + b.Base58() + ", Remote: " + a.Base58());

  EXPECT_TRUE(a.handler->IsServer(b.Id()));
  EXPECT_EQ(a.handler->NumberOfServers(), 1u);
  EXPECT_TRUE(b.handler->IsClient(a.Id()));
  EXPECT_EQ(b.handler->NumberOfClients(), 1u);
  EXPECT_THAT(b.state->SeatsTaken(), ElementsAre(1u));
  EXPECT_TRUE(a.host->IsProtected(b.Id()));
  EXPECT_TRUE(b.host->IsProtected(a.Id()));
  // The upstream's advertised quality came with the grant.
  const auto upstream = a.Server(b);
  EXPECT_EQ(upstream->GetRemoteDistance(), 0);
  EXPECT_EQ(upstream->friendlyName, "agent-b");
  EXPECT_THAT(a.Server(b)->domain, ElementsAre(115u));
  EXPECT_THAT(Errors(), IsEmpty());
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(MeshFeeds, KeepalivesKeepTheFeedAndCarryTheClientsState) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  StartAll();
  Feed(a, b);
  // Four rounds take the feed past the 15 s of its dead timers.
  for (int round = 1; round <= 4; ++round) KeepaliveRound(a, b, 5 * round);
  EXPECT_THAT(a.engine->Stops(), IsEmpty());
  EXPECT_THAT(b.engine->Stops(), IsEmpty());
  const auto downstream = b.Client(a);
  {
    std::lock_guard guard(downstream->lock);
    EXPECT_EQ(downstream->reputationScore, -1);
    EXPECT_FALSE(downstream->monitorOnly);
  }
  // The client's monitor-only flag reaches the server as `active`.
  for (const bool monitor_only : {true, false}) {
    {
      const auto upstream = a.Server(b);
      std::lock_guard guard(upstream->lock);
      upstream->monitorOnly = monitor_only;
    }
    time_.Advance(kKeepaliveInterval);
    EXPECT_TRUE(Eventually([&] { return MonitorOnly(downstream) == monitor_only; })) << monitor_only;
  }
}

TEST_F(MeshFeeds, SecondUpstreamBeyondTheConcurrentSourcesOnlyMonitors) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  auto& d = AddAgent("agent-d", "198.51.100.4", 0xD4, true);
  StartAll();
  Feed(a, b);
  Feed(a, d);
  const auto starts = a.engine->Starts();
  EXPECT_FALSE(starts.at(0).config.MonitorOnly);
  EXPECT_EQ(starts.at(0).config.SyncInterval, -4);
  EXPECT_TRUE(starts.at(1).config.MonitorOnly);
  EXPECT_EQ(starts.at(1).config.SyncInterval, 1);
  EXPECT_EQ(starts.at(1).config.DelayReqInterval, 2);
  EXPECT_TRUE(MonitorOnly(a.Server(d)));
  // The monitoring client says so in its keepalive responses.
  time_.Advance(kKeepaliveInterval);
  EXPECT_TRUE(Eventually([&] { return CounterOf(d.Client(a)) == 5 && MonitorOnly(d.Client(a)); }));
  EXPECT_FALSE(MonitorOnly(b.Client(a)));
}

// Keepalives that name another port, or come from a peer without the
// record they need, are warned about and change nothing.
TEST_F(MeshFeeds, ForeignKeepalivesAreWarnedAndIgnored) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  auto& c = AddAgent("agent-c", "203.0.113.3", 0xC3);
  b.TakePorts(4);
  StartAll();
  Feed(a, b);
  const tessarin::UpstreamQuality quality;
  auto wide_port = RequestKeepaliveMessage(b.Header(), 1005, quality);
  wide_port.set_portid(65536 + 1005);
  const struct {
    Agent& from;
    Agent& to;
    const std::string& protocol;
    tessarin::PTPSetupPeerMessage message;
    std::string warning;  // empty: accepted
  } cases[] = {
      {b, a, kRequestProtocol, RequestKeepaliveMessage(b.Header(), 7, quality),
       "Received keepalive from server peer does not have expected remote portid: " + b.Base58()},
      {a, b, kResponseProtocol, ResponseKeepaliveMessage(a.Header(), 7, quality, true, -1),
       "Received keepalive from client peer does not have expected remote portid: " + a.Base58() + ". 1001 vs 7"},
      {c, a, kRequestProtocol, RequestKeepaliveMessage(c.Header(), 1005, quality),
       "Received keepalive from non-server peer: " + c.Base58()},
      {c, b, kResponseProtocol, ResponseKeepaliveMessage(c.Header(), 1001, quality, true, -1),
       "Received keepalive response from unknown peer: " + c.Base58()},
      {c, b, kRequestProtocol, CancelFeedMessage(c.Header()),
       "Can't cancel feed. Peer does not exist: Peer " + c.Base58() + " is neither server or client"},
      // Port numbers are 16-bit: the bits above do not count.
      {b, a, kRequestProtocol, wide_port, ""},
  };
  for (const auto& k : cases) {
    log_.Clear();
    const auto upstream = CounterOf(a.Server(b));
    const auto downstream = CounterOf(b.Client(a));
    k.from.SendTo(k.to, k.protocol, k.message);
    if (k.warning.empty()) {
      EXPECT_TRUE(Eventually([&] { return CounterOf(a.Server(b)) == upstream + 5; }));
      EXPECT_THAT(Warnings(), IsEmpty());
      continue;
    }
    EXPECT_THAT(Warnings(), ElementsAre(k.warning));
    EXPECT_EQ(CounterOf(a.Server(b)), upstream) << k.warning;
    EXPECT_EQ(CounterOf(b.Client(a)), downstream) << k.warning;
  }
  EXPECT_TRUE(a.handler->IsServer(b.Id()));
  EXPECT_TRUE(b.handler->IsClient(a.Id()));
}

TEST_F(MeshFeeds, SilentPeerEndsTheFeedOnBothSides) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  b.TakePorts(4);
  StartAll();
  Feed(a, b);
  KeepaliveRound(a, b, 5);  // the last reset, at 5 s
  a.pump->Stop();           // a hears nothing from now on
  const std::string failed = "Unable to send keepaliveRequest to " + a.Base58();
  time_.Advance(kKeepaliveInterval);
  ASSERT_TRUE(log_.WaitFor(failed, std::chrono::seconds(10)));
  time_.Advance(kKeepaliveInterval);
  ASSERT_TRUE(Eventually([&] { return log_.Count(failed) == 2; }));
  EXPECT_THAT(a.engine->Stops(), IsEmpty());
  EXPECT_THAT(b.engine->Stops(), IsEmpty());
  // 15 s after the last keepalive both dead timers run out.
  time_.Advance(kKeepaliveInterval);
  ASSERT_TRUE(a.engine->WaitForStops(1));
  ASSERT_TRUE(b.engine->WaitForStops(1));
  EXPECT_THAT(a.engine->Stops(), ElementsAre(1001));
  EXPECT_THAT(b.engine->Stops(), ElementsAre(1005));
  EXPECT_TRUE(Eventually([&] { return !a.host->IsProtected(b.Id()) && !b.host->IsProtected(a.Id()); }));
  EXPECT_FALSE(a.handler->IsServer(b.Id()));
  EXPECT_FALSE(b.handler->IsClient(a.Id()));
  EXPECT_THAT(b.state->SeatsTaken(), ElementsAre(0u));
}

TEST_F(MeshFeeds, ReturningAgentReplacesTheRecordOfItsEarlierSelf) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  auto& again = AddAgent("agent-a", "192.0.2.1", 0xA1);  // a new peer ID, the same PTP clock
  StartAll();
  Feed(a, b);
  Feed(again, b);
  EXPECT_FALSE(b.handler->IsClient(a.Id()));
  EXPECT_TRUE(b.handler->IsClient(again.Id()));
  EXPECT_THAT(b.state->SeatsTaken(), ElementsAre(1u));
  // The earlier feed gets no more keepalives and ends with its timer.
  for (int round = 1; round <= 3; ++round) KeepaliveRound(again, b, 5 * round);
  ASSERT_TRUE(b.engine->WaitForStops(1));
  EXPECT_THAT(b.engine->Stops(), ElementsAre(b.engine->Starts().at(0).config.LocalPortNumber));
  EXPECT_TRUE(Eventually([&] { return !b.host->IsProtected(a.Id()); }));
  EXPECT_TRUE(b.host->IsProtected(again.Id()));
  EXPECT_TRUE(b.handler->IsClient(again.Id()));
}

// The dead timer of a record taken out of its table earlier ends that
// record's feed only, not the one the peer has now.
TEST_F(MeshFeeds, TimerOfAnUnfiledRecordLeavesThePeersNewFeedAlone) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  StartAll();
  Feed(a, b);
  const auto earlier = b.Client(a);
  ASSERT_TRUE(b.handler->removeClient(earlier).ok());
  a.handler->SendCancelFeed(b.Id());
  ASSERT_TRUE(a.engine->WaitForStops(1));
  // Each message comes on a stream of its own, in no fixed order: b must
  // have handled the cancel (it has no record left to end) before the next
  // request, or the cancel would end the new feed.
  ASSERT_TRUE(log_.WaitFor("Can't cancel feed. Peer does not exist: Peer " + a.Base58() +
                               " is neither server or client",
                           std::chrono::seconds(10)));
  Feed(a, b);
  const auto current = b.Client(a);
  ASSERT_NE(current, earlier);
  // The earlier record's timer runs out at 15 s.
  for (int round = 1; round <= 3; ++round) KeepaliveRound(a, b, 5 * round);
  ASSERT_TRUE(b.engine->WaitForStops(1));
  EXPECT_THAT(b.engine->Stops(), ElementsAre(earlier->localPortNumber));
  EXPECT_EQ(b.Client(a), current);
  EXPECT_TRUE(b.host->IsProtected(a.Id()));
  EXPECT_THAT(b.state->SeatsTaken(), ElementsAre(1u));
  std::lock_guard guard(current->lock);
  EXPECT_NE(current->ptpClient, nullptr);
}

// A peer whose streams never open holds up only its own messages: the
// keepalives of the other feed go on, and so does the event task.
TEST_F(MeshFeeds, StalledPeerDelaysOnlyItsOwnMessages) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  // The stalled peer comes first in b's table, so a pass that sent in
  // turn would wait for it before a.
  std::optional<AgentSpec> spec;
  while (!spec) {
    auto key = p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1);
    if (p2p::PeerId::FromPublicKey(key->public_key()) < a.Id()) {
      spec.emplace("agent-c", "203.0.113.3", ClockOf(0xC3));
      spec->key = std::move(*key);
    }
  }
  auto& c = AddAgent(std::move(*spec));
  StartAll();
  Feed(a, b);
  Feed(c, b);
  b.stalling->Stall(c.Id());
  KeepaliveRound(a, b, 5);
  ASSERT_TRUE(b.stalling->WaitUntilStalled());
  // c cancels; b's acknowledgement waits behind its stalled keepalive.
  c.SendTo(b, kRequestProtocol, CancelFeedMessage(c.Header()));
  EXPECT_FALSE(b.handler->IsClient(c.Id()));
  KeepaliveRound(a, b, 10);
}

TEST_F(MeshFeeds, CancelWhileTheRolesStartStopsTheInstancesJustStarted) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  b.TakePorts(4);
  StartAll();
  a.engine->Hold();
  b.engine->Hold();
  ASSERT_TRUE(a.handler->SendRequestFeed(b.Id()));
  ASSERT_TRUE(a.engine->WaitForStarts(1));
  ASSERT_TRUE(b.engine->WaitForStarts(1));
  a.handler->SendCancelFeed(b.Id());
  ASSERT_TRUE(Eventually([&] { return !b.handler->IsClient(a.Id()); }));
  EXPECT_FALSE(a.handler->IsServer(b.Id()));
  a.engine->Release();
  b.engine->Release();
  ASSERT_TRUE(a.engine->WaitForStops(1));
  ASSERT_TRUE(b.engine->WaitForStops(1));
  EXPECT_THAT(a.engine->Stops(), ElementsAre(1001));
  EXPECT_THAT(b.engine->Stops(), ElementsAre(1005));
  EXPECT_TRUE(Eventually([&] { return !a.host->IsProtected(b.Id()) && !b.host->IsProtected(a.Id()); }));
  EXPECT_THAT(b.state->SeatsTaken(), ElementsAre(0u));
}

// A grant files a feed only in answer to a request this node sent that
// peer within the last minute, and only once.
TEST_F(MeshFeeds, GrantCountsOnlyForARecentRequestOnce) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  AgentSpec spec("agent-c", "203.0.113.3", ClockOf(0xC3));
  spec.handler = false;
  auto& c = AddAgent(std::move(spec));
  StartAll();
  const tessarin::UpstreamQuality quality;
  const auto grant = [&](const std::string& id) {
    c.SendTo(a, kResponseProtocol, GrantFeedMessage(c.Header(id), c.AsSender(), 115, 1001, quality));
  };
  const auto request = [&] {
    EXPECT_TRUE(a.handler->SendRequestFeed(c.Id()));
    const auto m = c.Next();
    EXPECT_TRUE(m && m->cmd() == REQUEST_FEED);
    return m ? m->messagedata().id() : "";
  };

  grant("never-asked");
  EXPECT_FALSE(a.handler->IsServer(c.Id()));
  const auto first = request();
  grant("another-id");
  EXPECT_FALSE(a.handler->IsServer(c.Id()));
  time_.Advance(kGrantWindow + base::kSecond);
  grant(first);
  EXPECT_FALSE(a.handler->IsServer(c.Id()));

  const auto second = request();
  grant(second);
  EXPECT_TRUE(a.handler->IsServer(c.Id()));
  const auto ack = c.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->cmd(), ACK_GRANT_FEED);
  EXPECT_EQ(ack->messagedata().id(), second);
  ASSERT_TRUE(a.engine->WaitForStarts(1));
  // A second grant from a server is ignored, asked for or not.
  grant(request());
  a.handler->SendCancelFeed(c.Id());
  EXPECT_EQ(c.Next()->cmd(), CANCEL_FEED);
  grant(second);
  EXPECT_FALSE(a.handler->IsServer(c.Id()));
  EXPECT_EQ(a.engine->Starts().size(), 1u);
}

TEST_F(MeshFeeds, PortNumbersPassOverALiveFeedAfterTheWrap) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  auto& c = AddAgent("agent-c", "203.0.113.3", 0xC3);
  StartAll();
  Feed(a, b);
  EXPECT_EQ(b.engine->Starts().at(0).config.LocalPortNumber, 1001);
  b.TakePorts(9999 - 1002 + 1);  // the counter is back at 1001, which a's feed holds
  Feed(c, b);
  EXPECT_EQ(b.engine->Starts().at(1).config.LocalPortNumber, 1002);
  EXPECT_EQ(c.engine->Starts().at(0).config.RemotePortID.PortNumber, 1002);
  EXPECT_THAT(b.engine->Stops(), IsEmpty());
}

TEST_F(MeshFeeds, FeedWhosePTPRoleFailsToStartIsCancelled) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2, true);
  StartAll();
  b.engine->FailWith("no usable address");
  ASSERT_TRUE(a.handler->SendRequestFeed(b.Id()));
  ASSERT_TRUE(b.engine->WaitForStarts(1));
  ASSERT_TRUE(a.engine->WaitForStops(1));
  EXPECT_THAT(a.engine->Stops(), ElementsAre(1001));
  EXPECT_TRUE(Eventually([&] { return !a.handler->IsServer(b.Id()) && !b.handler->IsClient(a.Id()); }));
  EXPECT_THAT(b.state->SeatsTaken(), ElementsAre(0u));
  EXPECT_THAT(Errors(), Contains("Unable to start the feed with " + a.Base58() + ": no usable address"));
  EXPECT_THAT(b.engine->Stops(), IsEmpty());
}

// Every feed gets its cancel at shutdown, and a peer that never lets the
// stream open holds the stop up for 2 s, not for the 10 s of its send.
TEST_F(MeshFeeds, CancelAllPeersWaitsTwoSecondsAtMost) {
  auto& a = AddAgent("agent-a", "192.0.2.1", 0xA1, true);
  auto& b = AddAgent("agent-b", "198.51.100.2", 0xB2);
  auto& c = AddAgent("agent-c", "203.0.113.3", 0xC3);
  StartAll();
  Feed(b, a);
  Feed(c, a);
  a.stalling->Stall(c.Id());
  auto cancelled = std::async(std::launch::async, [&] { a.handler->CancelAllPeers(); });
  ASSERT_TRUE(Eventually([&] { return !b.handler->IsServer(a.Id()); }));
  ASSERT_TRUE(a.stalling->WaitUntilStalled());
  base::Duration waited{};
  while (cancelled.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && waited < kSendLimit) {
    time_.Advance(100 * base::kMillisecond);
    waited += 100 * base::kMillisecond;
  }
  // A little beyond the limit for a start of the wait that came late on a
  // busy machine; the stalled send alone would take 10 s.
  EXPECT_LE(waited, kCancelAllLimit + base::kSecond);
  EXPECT_EQ(a.handler->NumberOfClients(), 0u);
  EXPECT_TRUE(c.handler->IsServer(a.Id()));  // its cancel never got through
}

// The answers to requests, by what the request carries and what the
// server already has.
struct RequestCase {
  const char* name;
  std::vector<std::uint32_t> domains;
  std::optional<std::string> srcip;  // none: no element
  // Seats, or a record the requester has already, before it asks.
  std::function<void(Agent& server, Agent& requester)> before;
  std::optional<std::uint32_t> granted;  // none: rejected
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class MeshFeedsRequests : public MeshFeeds, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(MeshFeedsRequests, Answer) {
  auto settings = DefaultSettings();
  settings.domains = {115, 116};
  settings.seats_to_offer = 2;
  AgentSpec server("agent-b", "198.51.100.2", ClockOf(0xB2), true);
  server.settings = settings;
  auto& b = AddAgent(std::move(server));
  AgentSpec spec("agent-c", "203.0.113.3", ClockOf(0xC3));
  spec.handler = false;
  auto& c = AddAgent(std::move(spec));
  StartAll();
  if (GetParam().before) GetParam().before(b, c);

  auto request = RequestFeedMessage(c.Header("request-id"), c.AsSender(), GetParam().domains, 7);
  request.clear_srcip();
  if (GetParam().srcip) request.add_srcip(*GetParam().srcip);
  c.SendTo(b, kRequestProtocol, request);
  const auto answer = c.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->messagedata().id(), "request-id");
  const auto record = b.Client(c);
  if (!GetParam().granted) {
    EXPECT_EQ(answer->cmd(), REJECT_FEED);
    tessarin::PTPSetupPeerMessage bare;
    *bare.mutable_messagedata() = answer->messagedata();
    bare.set_cmd(REJECT_FEED);
    EXPECT_EQ(answer->SerializeAsString(), bare.SerializeAsString());
    EXPECT_FALSE(record);
    return;
  }
  EXPECT_EQ(answer->cmd(), GRANT_FEED);
  EXPECT_THAT(answer->domain(), ElementsAre(*GetParam().granted));
  EXPECT_EQ(answer->portid(), 1001u);
  EXPECT_THAT(answer->srcip(), ElementsAre(SixteenBytes(b.srcaddr)));
  EXPECT_EQ(ClockIdFromWire(answer->clockid()), ClockOf(0xB2));
  EXPECT_EQ(answer->friendlyname(), "agent-b");
  EXPECT_EQ(answer->upstreamquality().rootdistance(), 0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->preferenceScore, 7);
  EXPECT_EQ(record->friendlyName, "agent-c");
  EXPECT_EQ(record->remotePortID, (ptp::PortIDField{ClockOf(0xC3), 0}));
  // A sender without mesh address is reached where its stream came from
  // (in-memory hosts are at 10.0.0.n).
  const bool unspecified = GetParam().srcip == SixteenBytes(platform::IPAddress::V4(0, 0, 0, 0));
  EXPECT_THAT(record->addr.String(), unspecified ? StartsWith("10.0.0.") : StartsWith("203.0.113.3"));
}

// A client record of a peer no other case names, for the seats.
void FillSeat(Agent& server, std::uint8_t clock) {
  const auto record = server.handler->NewConnectedPeer(mesh::testing::NewPeer(), platform::IPAddress::V4(192, 0, 2, 9),
                                                       {115}, {ClockOf(clock), 0}, 0);
  ASSERT_TRUE(server.handler->addClient(record).ok());
}

const std::string kMapped = SixteenBytes(platform::IPAddress::V4(203, 0, 113, 3));

INSTANTIATE_TEST_SUITE_P(
    Cases, MeshFeedsRequests,
    ::testing::Values(
        RequestCase{"MeshDomain", {110, 115}, kMapped, {}, 115},
        RequestCase{"FirstMeshDomain", {110, 116, 115}, kMapped, {}, 116},
        RequestCase{"NoMeshDomain", {110}, kMapped, {}, std::nullopt},
        RequestCase{"NoSourceAddress", {115}, std::nullopt, {}, std::nullopt},
        RequestCase{"SourceAddressOfFiveBytes", {115}, std::string("\xCB\x00\x71\x03\x00", 5), {}, std::nullopt},
        RequestCase{"IPv4SourceAddress", {115}, std::string("\xCB\x00\x71\x03", 4), {}, 115},
        RequestCase{"UnspecifiedSourceAddress", {115}, SixteenBytes(platform::IPAddress::V4(0, 0, 0, 0)), {}, 115},
        RequestCase{"AllSeatsTaken",
                    {115},
                    kMapped,
                    [](Agent& server, Agent&) {
                      FillSeat(server, 0x91);
                      FillSeat(server, 0x92);
                    },
                    std::nullopt},
        RequestCase{"RequesterServesThisNode",
                    {115},
                    kMapped,
                    [](Agent& server, Agent& requester) {
                      ASSERT_TRUE(server.handler
                                      ->addServer(server.handler->NewConnectedPeer(
                                          requester.Id(), requester.srcaddr, {115}, {requester.clock, 1001}, 1001))
                                      .ok());
                    },
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkarin::mesh::feeds_test
