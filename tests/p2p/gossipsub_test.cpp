#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/virtual_time_base.h"
#include "p2p/codec/varint.h"
#include "p2p/gossipsub/gossipsub.h"
#include "p2p/gossipsub/message_signing.h"
#include "p2p/memory_host.h"

namespace velkarin::p2p::gossipsub {
namespace {

using namespace std::chrono_literals;

const std::string kTopic = "announcement";
constexpr auto kPatience = 10s;  // real time a test waits before calling a wait failed

// A stop token that fires after kPatience of real time, so a wait that
// should end cannot hang the test.
class Patience {
 public:
  Patience()
      : timer_([this](std::stop_token done) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, done, kPatience, [] { return false; });
          source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }
  bool Expired() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  std::jthread timer_;
};

// The subscription's next message, or nothing when Next ends without one;
// a Next that only the test's patience ended fails the test.
std::optional<Message> NextOf(Subscription& sub) {
  Patience patience;
  auto m = sub.Next(patience.token());
  EXPECT_FALSE(patience.Expired()) << "Next waited out the test's patience";
  return m;
}

// Waits for a condition that other tasks make true.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool Contains(const std::vector<PeerId>& peers, const PeerId& peer) {
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::uint64_t SeqnoValue(const std::string& seqno) {
  std::uint64_t value = 0;
  for (const char c : seqno) value = value << 8 | static_cast<std::uint8_t>(c);
  return value;
}

pb::RPC SubscribeRpc(const std::string& topic) {
  pb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(true);
  sub->set_topicid(topic);
  return rpc;
}

pb::RPC GraftRpc(const std::string& topic) {
  pb::RPC rpc;
  rpc.mutable_control()->add_graft()->set_topicid(topic);
  return rpc;
}

pb::RPC PruneRpc(const std::string& topic) {
  pb::RPC rpc;
  rpc.mutable_control()->add_prune()->set_topicid(topic);
  return rpc;
}

pb::RPC IHaveRpc(const std::string& topic, const Bytes& id) {
  pb::RPC rpc;
  auto* ihave = rpc.mutable_control()->add_ihave();
  ihave->set_topicid(topic);
  ihave->add_messageids(id.data(), id.size());
  return rpc;
}

pb::RPC IWantRpc(const std::string& id) {
  pb::RPC rpc;
  rpc.mutable_control()->add_iwant()->add_messageids(id);
  return rpc;
}

pb::RPC PublishRpc(const pb::Message& message) {
  pb::RPC rpc;
  *rpc.add_publish() = message;
  return rpc;
}

bool HasGraft(const pb::RPC& rpc) { return rpc.control().graft_size() > 0; }
bool HasPrune(const pb::RPC& rpc) { return rpc.control().prune_size() > 0; }
bool HasIHave(const pb::RPC& rpc) { return rpc.control().ihave_size() > 0; }
bool HasIWant(const pb::RPC& rpc) { return rpc.control().iwant_size() > 0; }
bool HasPublish(const pb::RPC& rpc) { return rpc.publish_size() > 0; }

// A peer the test speaks for on the wire: it sends RPCs of the test's
// making on its stream to the node and reads those the node sends on the
// node's stream to it. It signs with an Ed25519 key, whose signatures have
// one length.
class WirePeer {
 public:
  WirePeer(testing::MemoryNetwork& net, const PeerId& node,
           const std::vector<std::string_view>& protocols = {kMeshsubV11})
      : host_(net.NewHost(PrivateKey::Generate(KeyType::kEd25519).value())), node_(node) {
    for (const auto protocol : protocols) {
      host_->SetStreamHandler(std::string(protocol),
                              [this](std::unique_ptr<Stream> s) { (void)inbound_.TrySend(std::move(s)); });
    }
  }

  // Connects, opens its stream to the node and takes the node's to it.
  ::testing::AssertionResult Connect() {
    if (auto connected = host_->Connect({node_, {}}, {}); !connected.ok()) {
      return ::testing::AssertionFailure() << connected.error();
    }
    auto out = OpenStream();
    if (!out.ok()) return ::testing::AssertionFailure() << out.error();
    out_ = std::move(*out);
    auto in = inbound_.ReceiveFor(base::RealTimeBase(), kPatience, {});
    if (!in) return ::testing::AssertionFailure() << "the node opened no stream";
    in_ = std::move(*in);
    return ::testing::AssertionSuccess();
  }

  void Disconnect() { host_->ClosePeer(node_); }

  base::Result<std::unique_ptr<Stream>> OpenStream() { return host_->NewStream(node_, std::string(kMeshsubV11), {}); }

  void Send(const pb::RPC& rpc) {
    const std::string bytes = rpc.SerializeAsString();
    ASSERT_TRUE(WriteRpc(*out_, ViewOf(bytes), {}).ok());
  }

  // The node's next RPC that `wanted` holds for; those read before it go
  // to `before`.
  std::optional<pb::RPC> NextWhere(const std::function<bool(const pb::RPC&)>& wanted,
                                   std::vector<pb::RPC>* before = nullptr) {
    for (;;) {
      auto bytes = ReadRpc(*in_, {}, std::chrono::steady_clock::now() + kPatience);
      if (!bytes.ok()) {
        ADD_FAILURE() << "reading the node's stream: " << bytes.error();
        return std::nullopt;
      }
      pb::RPC rpc;
      if (!rpc.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
        ADD_FAILURE() << "the node sent no RPC";
        return std::nullopt;
      }
      if (wanted(rpc)) return rpc;
      if (before != nullptr) before->push_back(rpc);
    }
  }

  pb::Message Signed(const std::string& data, std::uint64_t seqno, const std::string& topic = kTopic) const {
    pb::Message m;
    m.set_from(Id().bytes().data(), Id().bytes().size());
    m.set_data(data);
    m.set_seqno(SeqnoBytes(seqno));
    m.set_topic(topic);
    EXPECT_TRUE(SignMessage(m, host_->Key()).ok());
    return m;
  }

  const PeerId& Id() const { return host_->Id(); }
  const PrivateKey& Key() const { return host_->Key(); }
  Stream& NodeStream() { return *in_; }

 private:
  std::shared_ptr<testing::MemoryHost> host_;
  PeerId node_;
  base::Channel<std::unique_ptr<Stream>> inbound_{4};
  std::unique_ptr<Stream> out_;
  std::unique_ptr<Stream> in_;
};

struct Node {
  std::shared_ptr<testing::MemoryHost> host;
  std::unique_ptr<GossipSub> pubsub;
  std::unique_ptr<Topic> topic;
  std::unique_ptr<Subscription> sub;

  const PeerId& Id() const { return host->Id(); }
  std::vector<PeerId> Mesh() const { return pubsub->MeshPeers(kTopic); }
};

// Nodes on in-memory hosts in virtual time, so the test says when each
// heartbeat comes.
class Swarm {
 public:
  explicit Swarm(std::size_t n, Options options = {}) {
    for (std::size_t i = 0; i < n; ++i) {
      Node node;
      node.host = net.NewHost();
      node.pubsub = std::make_unique<GossipSub>(*node.host, time, options);
      EXPECT_TRUE(node.pubsub->Start().ok());
      nodes.push_back(std::move(node));
    }
  }

  void Connect(std::size_t a, std::size_t b) {
    ASSERT_TRUE(nodes[a].host->Connect({nodes[b].Id(), {}}, {}).ok());
  }
  void ConnectAll() {
    for (std::size_t a = 0; a < nodes.size(); ++a) {
      for (std::size_t b = a + 1; b < nodes.size(); ++b) Connect(a, b);
    }
  }
  void Subscribe(std::size_t i, const std::string& topic = kTopic) {
    auto joined = nodes[i].pubsub->Join(topic);
    ASSERT_TRUE(joined.ok()) << joined.error();
    nodes[i].topic = std::move(*joined);
    auto sub = nodes[i].topic->Subscribe();
    ASSERT_TRUE(sub.ok()) << sub.error();
    nodes[i].sub = std::move(*sub);
  }
  // One heartbeat on every node, returning once each has finished it.
  void Beat() {
    ASSERT_TRUE(time.WaitForSleepers(nodes.size()));
    time.Advance(base::kSecond);
    ASSERT_TRUE(time.WaitForSleepers(nodes.size()));
  }
  std::size_t IndexOf(const PeerId& peer) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].Id() == peer) return i;
    }
    ADD_FAILURE() << "no node " << peer.ToText();
    return 0;
  }
  // Every mesh link is known to both of its ends: no GRAFT or PRUNE that
  // changes anything is still on its way.
  bool MeshesAgree() const {
    for (const auto& node : nodes) {
      for (const auto& peer : node.Mesh()) {
        if (!Contains(nodes[IndexOf(peer)].Mesh(), node.Id())) return false;
      }
    }
    return true;
  }

  base::VirtualTimeBase time;
  testing::MemoryNetwork net{time};
  std::vector<Node> nodes;
};

void ExpectMessage(const std::optional<Message>& m, const std::string& data, const PeerId& author,
                   const PeerId& forwarder) {
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(TextOf(m->data), data);
  EXPECT_EQ(m->topic, kTopic);
  EXPECT_EQ(m->author, author);
  EXPECT_EQ(m->received_from, forwarder);
}

// Nodes on a ring of eight, one of which (5) subscribes to another topic
// only: the subscribers form a line 6-7-0-1-2-3-4, so most of them hear
// the publisher only through the nodes between.
TEST(P2pGossip, AMessageReachesEverySubscriberOnceWithItsAuthorAndForwarder) {
  Swarm swarm(8);
  const std::size_t n = swarm.nodes.size(), bystander = 5;
  for (std::size_t i = 0; i < n; ++i) swarm.Connect(i, (i + 1) % n);
  for (std::size_t i = 0; i < n; ++i) swarm.Subscribe(i, i == bystander ? "other" : kTopic);
  auto subscribed_neighbours = [&](std::size_t i) {
    std::vector<PeerId> out;
    for (const std::size_t j : {(i + n - 1) % n, (i + 1) % n}) {
      if (j != bystander) out.push_back(swarm.nodes[j].Id());
    }
    return out;
  };
  auto meshes_formed = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (i == bystander) continue;
      for (const auto& peer : subscribed_neighbours(i)) {
        if (!Contains(swarm.nodes[i].Mesh(), peer)) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] {
    for (std::size_t i = 0; i < n; ++i) {
      if (swarm.nodes[i].pubsub->TopicPeers(kTopic).size() != (i == bystander ? 2 : subscribed_neighbours(i).size())) {
        return false;
      }
    }
    return true;
  }));
  swarm.Beat();
  ASSERT_TRUE(Eventually(meshes_formed));

  // Who hands the message on: the neighbour nearer the publisher.
  const std::map<std::size_t, std::size_t> forwarder = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {7, 0}, {6, 7}};
  ASSERT_TRUE(swarm.nodes[0].topic->Publish(ViewOf("first")).ok());
  ExpectMessage(NextOf(*swarm.nodes[0].sub), "first", swarm.nodes[0].Id(), swarm.nodes[0].Id());
  for (const auto& [i, from] : forwarder) {
    SCOPED_TRACE(i);
    ExpectMessage(NextOf(*swarm.nodes[i].sub), "first", swarm.nodes[0].Id(), swarm.nodes[from].Id());
  }
  // The next message each reads is the next one published: none had a
  // second copy of the first.
  ASSERT_TRUE(swarm.nodes[3].topic->Publish(ViewOf("second")).ok());
  for (std::size_t i = 0; i < n; ++i) {
    if (i == bystander) continue;
    SCOPED_TRACE(i);
    auto m = NextOf(*swarm.nodes[i].sub);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(TextOf(m->data), "second");
    EXPECT_EQ(m->author, swarm.nodes[3].Id());
  }

  // The bystander's first message is one of its own topic, published by a
  // neighbour that joined it without subscribing.
  auto other = swarm.nodes[4].pubsub->Join("other");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(Eventually([&] { return swarm.nodes[4].pubsub->TopicPeers("other").size() == 1; }));
  ASSERT_TRUE((*other)->Publish(ViewOf("elsewhere")).ok());
  auto m = NextOf(*swarm.nodes[bystander].sub);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->topic, "other");
  EXPECT_EQ(TextOf(m->data), "elsewhere");
}

TEST(P2pGossip, HeartbeatsKeepEveryMeshWithinItsDegreeBounds) {
  struct Case {
    const char* name;
    std::size_t nodes;
    Params params;
  };
  const Case cases[] = {
      {"the standard degrees, ten nodes", 10, Params{}},
      // Joins graft three peers each and take in up to seven, so many
      // meshes pass d_high and are pruned back.
      {"degree 3 of 2..4, eight nodes", 8, Params{.d = 3, .d_low = 2, .d_high = 4, .d_lazy = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Swarm swarm(c.nodes, Options{.params = c.params});
    swarm.ConnectAll();
    for (std::size_t i = 0; i < c.nodes; ++i) swarm.Subscribe(i);
    ASSERT_TRUE(Eventually([&] {
      return std::all_of(swarm.nodes.begin(), swarm.nodes.end(),
                         [&](const Node& node) { return node.pubsub->TopicPeers(kTopic).size() == c.nodes - 1; });
    }));
    auto within_bounds = [&] {
      return std::all_of(swarm.nodes.begin(), swarm.nodes.end(), [&](const Node& node) {
        const auto degree = node.Mesh().size();
        return degree >= c.params.d_low && degree <= c.params.d_high;
      });
    };
    // A node short of peers may have to wait out the backoffs of the
    // links pruned early on: the bound is two backoffs' worth of beats.
    bool settled = false;
    for (int round = 0; round < 150 && !settled; ++round) {
      swarm.Beat();
      ASSERT_TRUE(Eventually([&] { return swarm.MeshesAgree(); }));
      settled = within_bounds();
    }
    std::string degrees;
    for (const auto& node : swarm.nodes) degrees += " " + std::to_string(node.Mesh().size());
    EXPECT_TRUE(settled) << "mesh degrees:" << degrees;
  }
}

// A node and a wire peer, both subscribed to the topic, in virtual time.
struct WireSetup {
  explicit WireSetup(Options options = {}) : swarm(1, options) {}
  void SetUp() {
    swarm.Subscribe(0);
    ASSERT_TRUE(peer.Connect());
    peer.Send(SubscribeRpc(kTopic));
    ASSERT_TRUE(Eventually([&] { return Contains(node().pubsub->TopicPeers(kTopic), peer.Id()); }));
  }
  Node& node() { return swarm.nodes[0]; }
  // A second node on the same network, started, joined to the topic and
  // connected to the node (its heartbeat not counted by Swarm::Beat).
  void AddNode(Node& other, bool subscribe) {
    other.host = swarm.net.NewHost();
    other.pubsub = std::make_unique<GossipSub>(*other.host, swarm.time);
    ASSERT_TRUE(other.pubsub->Start().ok());
    other.topic = other.pubsub->Join(kTopic).value();
    if (subscribe) other.sub = other.topic->Subscribe().value();
    ASSERT_TRUE(other.host->Connect({node().Id(), {}}, {}).ok());
    ASSERT_TRUE(Eventually([&] { return Contains(other.pubsub->TopicPeers(kTopic), node().Id()); }));
  }
  // One heartbeat on the node and n - 1 others added.
  void BeatAll(std::size_t n) {
    ASSERT_TRUE(swarm.time.WaitForSleepers(n));
    swarm.time.Advance(base::kSecond);
    ASSERT_TRUE(swarm.time.WaitForSleepers(n));
  }

  Swarm swarm;
  WirePeer peer{swarm.net, swarm.nodes[0].Id()};
};

TEST(P2pGossip, APeerThatPrunedTheNodeIsNotGraftedAgainForSixtySeconds) {
  WireSetup w;
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  w.swarm.Beat();  // the node's mesh is short of its only topic peer
  ASSERT_TRUE(w.peer.NextWhere(HasGraft));
  ASSERT_TRUE(Eventually([&] { return Contains(w.node().Mesh(), w.peer.Id()); }));

  w.peer.Send(PruneRpc(kTopic));  // no backoff given: the standard minute
  ASSERT_TRUE(Eventually([&] { return w.node().Mesh().empty(); }));
  // A GRAFT within the backoff is refused with a PRUNE that names it.
  w.peer.Send(GraftRpc(kTopic));
  auto refusal = w.peer.NextWhere(HasPrune);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->control().prune(0).topicid(), kTopic);
  EXPECT_EQ(refusal->control().prune(0).backoff(), 60u);
  EXPECT_TRUE(w.node().Mesh().empty());

  for (int second = 2; second <= 60; ++second) w.swarm.Beat();
  // The answer to an IHAVE comes after everything the heartbeats sent.
  w.peer.Send(IHaveRpc(kTopic, Bytes{1, 2, 3}));
  std::vector<pb::RPC> sent;
  ASSERT_TRUE(w.peer.NextWhere(HasIWant, &sent));
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), HasGraft));

  w.swarm.Beat();
  w.swarm.Beat();
  ASSERT_TRUE(w.peer.NextWhere(HasGraft));
}

TEST(P2pGossip, APeerTheNodePrunedIsRefusedUntilItsBackoffHasPassed) {
  WireSetup w(Options{.params = Params{.d = 1, .d_low = 1, .d_high = 1}});
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  WirePeer second(w.swarm.net, w.node().Id());
  ASSERT_TRUE(second.Connect());
  second.Send(SubscribeRpc(kTopic));
  w.peer.Send(GraftRpc(kTopic));
  second.Send(GraftRpc(kTopic));
  ASSERT_TRUE(Eventually([&] { return w.node().Mesh().size() == 2; }));

  w.swarm.Beat();  // two mesh peers is more than d_high
  ASSERT_TRUE(Eventually([&] { return w.node().Mesh().size() == 1; }));
  WirePeer& pruned = Contains(w.node().Mesh(), w.peer.Id()) ? second : w.peer;
  auto prune = pruned.NextWhere(HasPrune);
  ASSERT_TRUE(prune);
  EXPECT_EQ(prune->control().prune(0).backoff(), 60u);

  pruned.Send(GraftRpc(kTopic));
  ASSERT_TRUE(pruned.NextWhere(HasPrune));
  EXPECT_FALSE(Contains(w.node().Mesh(), pruned.Id()));

  w.swarm.time.Advance(60 * base::kSecond);
  ASSERT_TRUE(w.swarm.time.WaitForSleepers(1));  // that heartbeat is over
  pruned.Send(GraftRpc(kTopic));
  EXPECT_TRUE(Eventually([&] { return Contains(w.node().Mesh(), pruned.Id()); }));
}

TEST(P2pGossip, LeavingATopicTellsEveryPeerAndPrunesTheMesh) {
  WireSetup w;
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  w.peer.Send(GraftRpc(kTopic));
  ASSERT_TRUE(Eventually([&] { return Contains(w.node().Mesh(), w.peer.Id()); }));
  w.node().sub.reset();
  auto left = w.peer.NextWhere(
      [](const pb::RPC& rpc) { return rpc.subscriptions_size() > 0 && !rpc.subscriptions(0).subscribe(); });
  ASSERT_TRUE(left);
  EXPECT_EQ(left->subscriptions(0).topicid(), kTopic);
  ASSERT_TRUE(HasPrune(*left));
  EXPECT_EQ(left->control().prune(0).topicid(), kTopic);
  EXPECT_TRUE(w.node().Mesh().empty());
}

// What the node publishes, read off the wire: its subscription first, then
// messages signed over the prefix and the fields in field order, with
// consecutive seqnos, the author's peer ID and no key (a secp256k1 ID
// holds it).
TEST(P2pGossip, PublishedMessagesCarryTheirAuthorSeqnoAndSignature) {
  WireSetup w;
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  EXPECT_EQ(w.peer.NodeStream().Protocol(), kMeshsubV11);
  ASSERT_TRUE(w.node().topic->Publish(ViewOf("seats: 3")).ok());
  ASSERT_TRUE(w.node().topic->Publish(ViewOf("seats: 2")).ok());
  auto first = w.peer.NextWhere(HasPublish);
  auto second = w.peer.NextWhere(HasPublish);
  ASSERT_TRUE(first && second);
  const pb::Message& m = first->publish(0);
  EXPECT_EQ(m.from(), TextOf(w.node().Id().bytes()));
  EXPECT_FALSE(m.has_key());
  ASSERT_EQ(m.seqno().size(), 8u);
  EXPECT_EQ(SeqnoValue(second->publish(0).seqno()), SeqnoValue(m.seqno()) + 1);

  Bytes signed_bytes = {'l', 'i', 'b', 'p', '2', 'p', '-', 'p', 'u', 'b', 's', 'u', 'b', ':'};
  auto field = [&](std::uint8_t tag, const std::string& value) {
    signed_bytes.push_back(tag);
    signed_bytes.push_back(static_cast<std::uint8_t>(value.size()));  // every field here is under 128 bytes
    signed_bytes.insert(signed_bytes.end(), value.begin(), value.end());
  };
  field(0x0a, m.from());
  field(0x12, "seats: 3");
  field(0x1a, m.seqno());
  field(0x22, kTopic);
  EXPECT_TRUE(w.node().host->Key().public_key().Verify(signed_bytes, ViewOf(m.signature())));
}

TEST(P2pGossip, APeerThatDisconnectsIsForgottenAndGreetedAgainOnItsReturn) {
  WireSetup w;
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  w.peer.Send(GraftRpc(kTopic));
  ASSERT_TRUE(Eventually([&] { return Contains(w.node().Mesh(), w.peer.Id()); }));
  w.peer.Disconnect();
  ASSERT_TRUE(Eventually([&] { return w.node().Mesh().empty() && w.node().pubsub->TopicPeers(kTopic).empty(); }));
  ASSERT_TRUE(w.peer.Connect());
  auto hello = w.peer.NextWhere([](const pb::RPC&) { return true; });
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->subscriptions_size(), 1);
  EXPECT_EQ(hello->subscriptions(0).topicid(), kTopic);
}

// A node that publishes to a topic it does not subscribe to sends the
// message to every peer of the topic, and keeps d of them as its fanout:
// it gossips the message to the others only, and when it subscribes, the
// fanout becomes its mesh.
TEST(P2pGossip, APublishersFanoutIsLeftOutOfItsGossipAndSeedsItsMesh) {
  Options options;
  options.params.d = 2;
  Swarm swarm(1, options);
  Node& node = swarm.nodes[0];
  std::vector<std::unique_ptr<WirePeer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<WirePeer>(swarm.net, node.Id()));
    ASSERT_TRUE(peers.back()->Connect());
    peers.back()->Send(SubscribeRpc(kTopic));
  }
  ASSERT_TRUE(Eventually([&] { return node.pubsub->TopicPeers(kTopic).size() == 4; }));
  node.topic = node.pubsub->Join(kTopic).value();
  ASSERT_TRUE(node.topic->Publish(ViewOf("to all")).ok());
  swarm.Beat();
  node.sub = node.topic->Subscribe().value();

  std::vector<PeerId> grafted;
  for (auto& peer : peers) {
    ASSERT_TRUE(peer->NextWhere(HasPublish));
    auto next = peer->NextWhere([](const pb::RPC& rpc) { return HasIHave(rpc) || HasGraft(rpc); });
    ASSERT_TRUE(next);
    if (HasGraft(*next)) grafted.push_back(peer->Id());
  }
  std::sort(grafted.begin(), grafted.end());
  EXPECT_EQ(grafted.size(), 2u);
  EXPECT_EQ(node.Mesh(), grafted);
}

TEST(P2pGossip, APeerOfTheOlderProtocolGetsAStreamOfIt) {
  Swarm swarm(1);
  swarm.Subscribe(0);
  WirePeer old(swarm.net, swarm.nodes[0].Id(), {kMeshsubV10});
  ASSERT_TRUE(old.Connect());
  EXPECT_EQ(old.NodeStream().Protocol(), kMeshsubV10);
  auto hello = old.NextWhere([](const pb::RPC&) { return true; });
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->subscriptions_size(), 1);
  EXPECT_TRUE(hello->subscriptions(0).subscribe());
  EXPECT_EQ(hello->subscriptions(0).topicid(), kTopic);
}

// The wire peer keeps out of the mesh (it asks for a backoff before the
// node could graft it), so a message from a publishing node reaches it
// only as gossip, which it follows up.
TEST(P2pGossip, APeerOutsideTheMeshFetchesAMissedMessageThroughIHaveAndIWant) {
  WireSetup w;
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  w.peer.Send(PruneRpc(kTopic));
  Node publisher;
  ASSERT_NO_FATAL_FAILURE(w.AddNode(publisher, false));

  ASSERT_TRUE(publisher.topic->Publish(ViewOf("missed")).ok());
  ExpectMessage(NextOf(*w.node().sub), "missed", publisher.Id(), publisher.Id());
  w.BeatAll(2);
  std::vector<pb::RPC> before;
  auto ihave = w.peer.NextWhere(HasIHave, &before);
  ASSERT_TRUE(ihave);
  EXPECT_TRUE(std::none_of(before.begin(), before.end(), HasPublish));
  ASSERT_EQ(ihave->control().ihave(0).messageids_size(), 1);
  const std::string id = ihave->control().ihave(0).messageids(0);
  EXPECT_EQ(id.substr(0, id.size() - 8), TextOf(publisher.Id().bytes()));

  w.peer.Send(IWantRpc(id));
  auto sent = w.peer.NextWhere(HasPublish);
  ASSERT_TRUE(sent);
  const pb::Message& m = sent->publish(0);
  EXPECT_EQ(m.data(), "missed");
  EXPECT_EQ(MessageIdOf(m), Bytes(id.begin(), id.end()));
  auto author = VerifyMessage(m);
  ASSERT_TRUE(author.ok()) << author.error();
  EXPECT_EQ(*author, publisher.Id());
}

TEST(P2pGossip, AnIHaveOfAnUnseenMessageIsAskedForAndTheMessageDelivered) {
  WireSetup w;
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  const pb::Message m = w.peer.Signed("gossiped", 7);
  const Bytes id = MessageIdOf(m);
  w.peer.Send(IHaveRpc(kTopic, id));
  auto iwant = w.peer.NextWhere(HasIWant);
  ASSERT_TRUE(iwant);
  ASSERT_EQ(iwant->control().iwant(0).messageids_size(), 1);
  EXPECT_EQ(iwant->control().iwant(0).messageids(0), TextOf(id));
  w.peer.Send(PublishRpc(m));
  ExpectMessage(NextOf(*w.node().sub), "gossiped", w.peer.Id(), w.peer.Id());
}

// The node between the wire peer and a second node in its mesh: whatever
// the node drops, it does not forward either.
struct RelaySetup : WireSetup {
  void SetUp() {
    ASSERT_NO_FATAL_FAILURE(WireSetup::SetUp());
    ASSERT_NO_FATAL_FAILURE(AddNode(relayed, true));
    ASSERT_TRUE(Eventually([&] { return Contains(node().pubsub->TopicPeers(kTopic), relayed.Id()); }));
    BeatAll(2);
    ASSERT_TRUE(Eventually([&] { return Contains(node().Mesh(), relayed.Id()); }));
  }
  // Sends the message, which the node and the relayed node must take.
  void ExpectTaken(const pb::Message& m) {
    peer.Send(PublishRpc(m));
    ExpectMessage(NextOf(*node().sub), m.data(), peer.Id(), peer.Id());
    ExpectMessage(NextOf(*relayed.sub), m.data(), peer.Id(), node().Id());
  }

  Node relayed;
};

TEST(P2pGossip, MessagesWithoutTheirAuthorsValidSignatureAreDroppedAndNotForwarded) {
  RelaySetup r;
  ASSERT_NO_FATAL_FAILURE(r.SetUp());
  const auto stranger = PrivateKey::Generate(KeyType::kEd25519).value();
  const auto stranger_id = PeerId::FromPublicKey(stranger.public_key());
  struct Case {
    const char* name;
    std::function<void(pb::Message&)> spoil;
  };
  const Case cases[] = {
      {"data changed after signing", [](pb::Message& m) { m.set_data("forged"); }},
      {"signature altered", [](pb::Message& m) { m.mutable_signature()->back() ^= 1; }},
      {"no signature", [](pb::Message& m) { m.clear_signature(); }},
      {"a key that is not from's, signed by that key",
       [&](pb::Message& m) {
         ASSERT_TRUE(SignMessage(m, stranger).ok());
         const Bytes key = stranger.public_key().Encode();
         m.set_key(key.data(), key.size());
       }},
      {"from another peer", [&](pb::Message& m) { m.set_from(TextOf(stranger_id.bytes())); }},
      {"a seqno of four bytes", [&](pb::Message& m) {
         m.set_seqno(m.seqno().substr(4));
         ASSERT_TRUE(SignMessage(m, r.peer.Key()).ok());
       }}};
  std::uint64_t seqno = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::Message genuine = r.peer.Signed(c.name, seqno++);
    pb::Message spoilt = genuine;
    c.spoil(spoilt);
    ASSERT_FALSE(VerifyMessage(spoilt).ok());
    // Sent first, a forgery of the genuine message's ID does not keep the
    // genuine one out.
    r.peer.Send(PublishRpc(spoilt));
    r.ExpectTaken(genuine);
  }
}

TEST(P2pGossip, AMessageCarryingItsAuthorsKeyIsTaken) {
  RelaySetup r;
  ASSERT_NO_FATAL_FAILURE(r.SetUp());
  pb::Message m = r.peer.Signed("with its key", 1);
  const Bytes key = r.peer.Key().public_key().Encode();
  m.set_key(key.data(), key.size());  // outside what is signed
  r.ExpectTaken(m);
}

TEST(P2pGossip, ADuplicateWithinTwoMinutesIsDeliveredOnce) {
  WireSetup w;
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  const pb::Message m = w.peer.Signed("once", 1);
  w.peer.Send(PublishRpc(m));
  w.peer.Send(PublishRpc(m));
  w.peer.Send(PublishRpc(w.peer.Signed("marker 1", 2)));
  EXPECT_EQ(TextOf(NextOf(*w.node().sub).value().data), "once");
  EXPECT_EQ(TextOf(NextOf(*w.node().sub).value().data), "marker 1");

  w.swarm.time.Advance(119 * base::kSecond);
  w.peer.Send(PublishRpc(m));
  w.peer.Send(PublishRpc(w.peer.Signed("marker 2", 3)));
  EXPECT_EQ(TextOf(NextOf(*w.node().sub).value().data), "marker 2");

  w.swarm.time.Advance(base::kSecond);  // two minutes since it was first seen
  w.peer.Send(PublishRpc(m));
  EXPECT_EQ(TextOf(NextOf(*w.node().sub).value().data), "once");
}

// Peers choose message IDs, so within the two minutes a flood of distinct
// ones must not grow the cache without end: past its capacity the oldest
// go first, and the newest stay remembered.
TEST(P2pGossip, TheSeenCacheHoldsAtMostItsCapacityDroppingTheOldest) {
  const std::size_t capacity = Params{}.seen_capacity;
  EXPECT_EQ(capacity, 60000u);
  SeenCache seen(2 * base::kMinute, capacity);
  auto id = [](std::size_t n) { return MessageId{std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}; };
  const base::Duration start = base::kSecond;
  for (std::size_t n = 0; n < capacity + 10; ++n) {
    ASSERT_TRUE(seen.Add(id(n), start + base::Duration(static_cast<std::int64_t>(n)))) << n;
  }
  EXPECT_EQ(seen.size(), capacity);
  const base::Duration now = start + base::kSecond;
  for (std::size_t n = 0; n < 10; ++n) EXPECT_FALSE(seen.Contains(id(n), now)) << n;
  for (std::size_t n = 10; n < capacity + 10; n += 997) EXPECT_TRUE(seen.Contains(id(n), now)) << n;
  EXPECT_FALSE(seen.Add(id(capacity + 9), now));
  EXPECT_EQ(seen.size(), capacity);
  // Time still ends them all, the survivors of the overflow included.
  EXPECT_FALSE(seen.Contains(id(capacity + 9), now + 2 * base::kMinute));
  EXPECT_EQ(seen.size(), 0u);
}

// The router takes its bound from its parameters: with room for two IDs, a
// message comes through again once two newer ones have pushed it out.
TEST(P2pGossip, AMessagePushedOutOfTheSeenCacheIsHandledAgain) {
  Options options;
  options.params.seen_capacity = 2;
  WireSetup w(options);
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  const pb::Message m = w.peer.Signed("early", 1);
  w.peer.Send(PublishRpc(m));
  w.peer.Send(PublishRpc(w.peer.Signed("newer 1", 2)));
  w.peer.Send(PublishRpc(m));  // still remembered
  w.peer.Send(PublishRpc(w.peer.Signed("newer 2", 3)));
  w.peer.Send(PublishRpc(m));  // pushed out by the two newer ones
  for (const char* expected : {"early", "newer 1", "newer 2", "early"}) {
    EXPECT_EQ(TextOf(NextOf(*w.node().sub).value().data), expected);
  }
}

// Each bad frame goes on a stream of its own; a valid one on the next
// stream is delivered.
TEST(P2pGossip, AnOversizedOrMalformedRpcClosesItsStreamAndTheNodeGoesOn) {
  WireSetup w;
  ASSERT_NO_FATAL_FAILURE(w.SetUp());
  auto send_on_new_stream = [&](const pb::Message& m) {
    auto stream = w.peer.OpenStream();
    ASSERT_TRUE(stream.ok()) << stream.error();
    const std::string rpc = PublishRpc(m).SerializeAsString();
    ASSERT_TRUE(WriteRpc(**stream, ViewOf(rpc), {}).ok());
    ExpectMessage(NextOf(*w.node().sub), m.data(), w.peer.Id(), w.peer.Id());
  };
  Bytes too_long;
  AppendUvarint(too_long, kMaxRpcBytes + 1);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a length past 1 MiB", too_long},
      {"a length of ten varint bytes", Bytes(10, 0xff)},
      {"a frame that is no protobuf", Bytes{0x03, 0xff, 0xff, 0xff}},
  };
  std::uint64_t seqno = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = w.peer.OpenStream();
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->Write(c.bytes, {}).ok());
    (*stream)->SetReadDeadline(std::chrono::steady_clock::now() + kPatience);
    std::uint8_t byte = 0;
    auto read = (*stream)->Read({&byte, 1}, {});
    const bool closed = read.ok() ? *read == 0 : read.error() != "i/o timeout";
    EXPECT_TRUE(closed);
    send_on_new_stream(w.peer.Signed(c.name, seqno++));
  }

  // A frame of exactly 1 MiB is still read.
  pb::Message big;
  std::size_t length = kMaxRpcBytes - 200;
  for (int i = 0; i < 3; ++i) {
    big = w.peer.Signed(std::string(length, 'x'), seqno);
    length += kMaxRpcBytes - PublishRpc(big).ByteSizeLong();
  }
  ASSERT_EQ(PublishRpc(big).ByteSizeLong(), kMaxRpcBytes);
  send_on_new_stream(big);
}

TEST(P2pGossip, ASubscriberThatDoesNotReadLosesTheOldestMessages) {
  base::VirtualTimeBase time;
  testing::MemoryNetwork net(time);
  auto host = net.NewHost();
  Options options;
  options.subscription_queue = 4;
  GossipSub pubsub(*host, time, options);
  auto topic = pubsub.Join(kTopic);
  ASSERT_TRUE(topic.ok());
  auto sub = (*topic)->Subscribe();
  ASSERT_TRUE(sub.ok());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*topic)->Publish(ViewOf("m" + std::to_string(i))).ok());
  for (int i = 6; i < 10; ++i) {
    auto m = NextOf(**sub);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(TextOf(m->data), "m" + std::to_string(i));
    EXPECT_EQ(m->received_from, host->Id());
  }
}

TEST(P2pGossip, NextEndsWhenStoppedCancelledOrTheGossipSubStops) {
  base::VirtualTimeBase time;
  testing::MemoryNetwork net(time);
  auto host = net.NewHost();
  GossipSub pubsub(*host, time);
  ASSERT_TRUE(pubsub.Start().ok());
  EXPECT_FALSE(pubsub.Start().ok());
  auto topic = pubsub.Join(kTopic);
  ASSERT_TRUE(topic.ok());
  auto again = pubsub.Join(kTopic);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "topic already joined: announcement");
  auto first = (*topic)->Subscribe();
  auto second = (*topic)->Subscribe();
  ASSERT_TRUE(first.ok() && second.ok());

  std::stop_source stopped;
  stopped.request_stop();
  ASSERT_TRUE((*topic)->Publish(ViewOf("waiting")).ok());
  EXPECT_FALSE((*first)->Next(stopped.get_token()).has_value());
  (*first)->Cancel();
  EXPECT_FALSE(NextOf(**first).has_value());  // cancelled, though a message waits

  auto waiting = NextOf(**second);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(TextOf(waiting->data), "waiting");
  // Stop ends a Next that waits (or one that comes after it).
  std::optional<Message> after_stop;
  std::jthread reader([&] { after_stop = NextOf(**second); });
  pubsub.Stop();
  reader.join();
  EXPECT_FALSE(after_stop.has_value());
  EXPECT_EQ((*topic)->Publish(ViewOf("late")).error(), "gossipsub stopped");
  EXPECT_FALSE(pubsub.Start().ok());

  topic->reset();
  EXPECT_FALSE(pubsub.Join(kTopic).ok());  // stopped
}

}  // namespace
}  // namespace velkarin::p2p::gossipsub
