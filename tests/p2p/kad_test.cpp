#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/hex.h"
#include "base/virtual_time_base.h"
#include "p2p/codec/cid.h"
#include "p2p/codec/varint.h"
#include "p2p/kad/kad_dht.h"
#include "p2p/memory_host.h"

namespace velkarin::p2p::kad {
namespace {

using namespace std::chrono_literals;

Multiaddr KadAddr(const char* text) { return *Multiaddr::FromText(text); }

PeerId RandomPeer() { return PeerId::FromPublicKey(PrivateKey::Generate(KeyType::kSecp256k1)->public_key()); }

Bytes KadHex(std::string_view hex) { return base::DecodeHex(hex).value(); }

// The peers closest to key by the XOR of SHA-256 digests, worked out here
// from all peers rather than by any lookup.
std::vector<PeerId> TrulyClosest(std::vector<PeerId> peers, ByteView key, std::size_t n) {
  const Bytes target = Sha256Multihash(key).digest;
  auto distance = [&](const PeerId& p) {
    Bytes d = Sha256Multihash(p.bytes()).digest;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] ^= target[i];
    return d;
  };
  std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) { return distance(a) < distance(b); });
  if (peers.size() > n) peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(n), peers.end());
  return peers;
}

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool Has(const std::vector<PeerId>& peers, const PeerId& peer) {
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

const PeerInfo* Find(const std::vector<PeerInfo>& peers, const PeerId& peer) {
  auto it = std::find_if(peers.begin(), peers.end(), [&](const PeerInfo& p) { return p.id == peer; });
  return it == peers.end() ? nullptr : &*it;
}

struct Node {
  std::shared_ptr<testing::MemoryHost> host;
  std::unique_ptr<KadDht> dht;
  const PeerId& id() const { return host->Id(); }
};

// In-memory hosts with a DHT each, every one bootstrapped off the first.
class KadNetwork {
 public:
  explicit KadNetwork(base::TimeBase& time = base::RealTimeBase()) : time_(time), net_(time) {}

  Node& Add(KadDht::Mode mode, std::size_t k = kBucketSize) {
    auto host = net_.NewHost();
    KadDht::Options options{mode, {}, k};
    if (!nodes_.empty()) options.bootstrap_peers.push_back({nodes_.front()->id(), nodes_.front()->host->ListenAddresses()});
    auto dht = std::make_unique<KadDht>(*host, time_, std::move(options));
    EXPECT_TRUE(dht->Bootstrap({}).ok());
    nodes_.push_back(std::make_unique<Node>(Node{std::move(host), std::move(dht)}));
    return *nodes_.back();
  }
  void AddServers(std::size_t n, std::size_t k = kBucketSize) {
    for (std::size_t i = 0; i < n; ++i) Add(KadDht::Mode::kServer, k);
  }
  // A host without a DHT, to speak the protocol by hand.
  std::shared_ptr<testing::MemoryHost> Bare() { return net_.NewHost(); }

  Node& operator[](std::size_t i) { return *nodes_[i]; }
  std::size_t size() const { return nodes_.size(); }
  std::vector<PeerId> Ids() const {
    std::vector<PeerId> out;
    for (const auto& n : nodes_) out.push_back(n->id());
    return out;
  }

 private:
  base::TimeBase& time_;
  testing::MemoryNetwork net_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

Message RequestOf(MessageType type, const Bytes& key) {
  Message m;
  m.set_type(type);
  m.set_key(AsString(key));
  return m;
}

std::unique_ptr<Stream> OpenKad(testing::MemoryHost& from, const PeerId& to) {
  auto stream = from.NewStream(to, kKadProtocol, {});
  EXPECT_TRUE(stream.ok()) << stream.error();
  if (!stream.ok()) return nullptr;
  (*stream)->SetDeadline(std::chrono::steady_clock::now() + 10s);
  return std::move(*stream);
}

// What the server answers to a PING on a fresh stream: whether it still serves.
bool AnswersPing(testing::MemoryHost& from, const PeerId& to) {
  auto stream = OpenKad(from, to);
  if (!stream || !WriteMessage(*stream, RequestOf(Message::PING, {}), {}).ok()) return false;
  const auto answer = ReadMessage(*stream, {});
  return answer.ok() && answer->has_value() && (*answer)->type() == Message::PING;
}

struct CidCase {
  std::string_view content;
  const char* hex;
  const char* text;
};

TEST(P2pKad, CidOfRawContentInBothForms) {
  const CidCase cases[] = {
      // The vectors for "" and "hello world" are the published CIDs of
      // those contents.
      {"", "01551220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"},
      {"hello world", "01551220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9",
       "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e"},
      {"velkarin", "015512204c811a0868df4bd5750be640351a8dd208879652cc6c9ed784ba8dbf1d348ada",
       "bafkreicmqenaq2g7jpkxkc7gia2rvdosbcdzmuwmnspnpbf2rw7r2nek3i"},
  };
  for (const auto& c : cases) {
    const Cid cid = Cid::OfText(c.content);
    EXPECT_EQ(cid.ToBytes(), KadHex(c.hex)) << c.content;
    EXPECT_EQ(cid.ToText(), c.text);
    EXPECT_EQ(Cid::FromBytes(KadHex(c.hex)).value(), cid);
  }
  // A CIDv1 of another codec (dag-pb), and one cut short.
  EXPECT_FALSE(Cid::FromBytes(KadHex("01701220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9")).ok());
  EXPECT_FALSE(Cid::FromBytes(KadHex("01551220b94d27b9")).ok());
}

// A full bucket keeps the peers it has, a removed peer makes room, and the
// closest peers come out by XOR distance whichever buckets they are in.
TEST(P2pKad, RoutingTableBucketsAndDistance) {
  const PeerId self = RandomPeer();
  RoutingTable table(self, 2);
  std::vector<PeerId> held;
  std::vector<PeerId> refused;
  for (int i = 0; i < 40; ++i) {
    const PeerId p = RandomPeer();
    (table.Add(p) ? held : refused).push_back(p);
  }
  ASSERT_FALSE(refused.empty());  // half of all keys share no first bit with ours
  EXPECT_FALSE(table.Add(self));
  for (const auto& p : refused) EXPECT_FALSE(table.Contains(p));

  const PeerId target = RandomPeer();
  EXPECT_EQ(table.Closest(KadKeyOf(target), 5), TrulyClosest(held, target.bytes(), 5));

  // Room in the refused peer's bucket once one there leaves.
  const PeerId newcomer = refused.front();
  auto same_bucket = std::find_if(held.begin(), held.end(), [&](const PeerId& p) {
    table.Remove(p);
    if (table.Add(newcomer)) return true;
    table.Add(p);
    return false;
  });
  ASSERT_NE(same_bucket, held.end());
  EXPECT_TRUE(table.Contains(newcomer));
  EXPECT_FALSE(table.Contains(*same_bucket));
}

// With buckets of four among sixteen servers, each lookup ends on exactly
// the four closest peers of the whole network, though no table holds them
// all.
TEST(P2pKad, FindNodeConvergesOnTheClosestPeers) {
  constexpr std::size_t kK = 4;
  KadNetwork net;
  net.AddServers(16, kK);
  for (std::size_t from : {std::size_t{3}, std::size_t{9}, std::size_t{15}}) {
    const PeerId target = RandomPeer();
    auto others = net.Ids();
    std::erase(others, net[from].id());
    const auto found = net[from].dht->FindClosestPeers(target.bytes(), {});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, TrulyClosest(others, target.bytes(), kK)) << "from node " << from;
  }
}

TEST(P2pKad, AClientIsInNoTableAndListsNoProtocol) {
  KadNetwork net;
  net.AddServers(10);
  Node& client = net.Add(KadDht::Mode::kClient);
  const auto found = client.dht->FindClosestPeers(RandomPeer().bytes(), {});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->size(), 10u);  // it asks, and is answered
  EXPECT_TRUE(client.dht->Advertise("velkarin").ok());

  EXPECT_TRUE(client.host->Protocols().empty());
  for (std::size_t i = 0; i < 10; ++i) {
    // Every server comes to know the other nine; the client it was asked by
    // is never among them.
    EXPECT_TRUE(Eventually([&] { return net[i].dht->RoutingTablePeers().size() >= 9; })) << "server " << i;
    EXPECT_FALSE(Has(net[i].dht->RoutingTablePeers(), client.id()));
  }
}

// A FIND_NODE for a peer's own ID finds that peer: the server itself, or a
// client it is connected to, though neither is ever in its table. The
// sender is not told of itself, and the answer stays within K.
TEST(P2pKad, FindNodeOfAKnownPeerAnswersWithThatPeer) {
  constexpr std::size_t kK = 4;
  KadNetwork net;
  net.AddServers(8, kK);
  Node& server = net[0];
  Node& client = net.Add(KadDht::Mode::kClient, kK);
  auto asker = net.Bare();
  ASSERT_TRUE(asker->Connect({server.id(), {}}, {}).ok());
  // Buckets of four keep at least four of the seven other servers.
  ASSERT_TRUE(Eventually([&] { return server.dht->RoutingTablePeers().size() >= kK; }));
  ASSERT_FALSE(Has(server.dht->RoutingTablePeers(), client.id()));
  struct Case {
    const char* name;
    PeerId target;
    std::optional<Multiaddr> found_at;  // none: the target is not in the answer
  };
  const Case cases[] = {
      {"the server itself", server.id(), server.host->ListenAddresses().front()},
      {"a client connected to it", client.id(), client.host->ListenAddresses().front()},
      {"the sender", asker->Id(), std::nullopt},
      {"a peer it never heard of", RandomPeer(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = OpenKad(*asker, server.id());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(WriteMessage(*stream, RequestOf(Message::FIND_NODE, c.target.bytes()), {}).ok());
    const auto answer = ReadMessage(*stream, {});
    ASSERT_TRUE(answer.ok() && answer->has_value()) << answer.error();
    const auto& closer = (*answer)->closerpeers();
    EXPECT_EQ(closer.size(), static_cast<int>(kK));
    std::vector<PeerId> ids;
    for (const auto& p : closer) ids.push_back(*PeerId::FromBytes(AsBytes(p.id())));
    EXPECT_FALSE(Has(ids, asker->Id()));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), c.target), c.found_at ? 1 : 0);
    if (c.found_at) {
      ASSERT_EQ(ids.front(), c.target);
      ASSERT_EQ(closer[0].addrs_size(), 1);
      EXPECT_EQ(*Multiaddr::FromBytes(AsBytes(closer[0].addrs(0))), *c.found_at);
    }
  }
}

TEST(P2pKad, AnAdvertiserIsFoundByAPeerThatNeverTalkedToIt) {
  KadNetwork net;
  net.AddServers(12);
  Node& seeker = net.Add(KadDht::Mode::kClient);
  Node& a = net.Add(KadDht::Mode::kServer);
  Node& c = net.Add(KadDht::Mode::kServer);
  ASSERT_TRUE(a.dht->Advertise("velkarin").ok());
  ASSERT_TRUE(c.dht->Advertise("velkarin").ok());
  ASSERT_EQ(seeker.host->ConnectednessTo(a.id()), Connectedness::kNotConnected);

  const auto found = seeker.dht->FindPeers("velkarin", 10, {});
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 2u);
  const PeerInfo* info = Find(*found, a.id());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->addresses, a.host->ListenAddresses());
  EXPECT_NE(Find(*found, c.id()), nullptr);

  const auto seen_by_a = a.dht->FindPeers("velkarin", 10, {});
  ASSERT_TRUE(seen_by_a.ok()) << seen_by_a.error();
  ASSERT_EQ(seen_by_a->size(), 1u);  // not itself
  EXPECT_EQ(seen_by_a->front().id, c.id());
  EXPECT_TRUE(seeker.dht->FindPeers("another", 10, {})->empty());
}

// A record lives 48 hours from when it was last given. The provider whose
// DHT goes on gives it again every 3 hours; the one whose DHT has gone
// does not, and its record is gone after 48 hours.
TEST(P2pKad, ProviderRecordsExpireUnlessProvidedAgain) {
  base::VirtualTimeBase time;
  KadNetwork net(time);
  net.AddServers(6);
  Node& lasting = net.Add(KadDht::Mode::kServer);
  Node& leaving = net.Add(KadDht::Mode::kServer);
  const Cid lasting_key = Cid::OfText("lasting"), leaving_key = Cid::OfText("leaving");
  ASSERT_TRUE(lasting.dht->Provide(lasting_key).ok());
  ASSERT_TRUE(leaving.dht->Provide(leaving_key).ok());
  leaving.dht.reset();
  ASSERT_TRUE(time.WaitForSleepers(1));  // the lasting node's re-provider

  auto found_at_node_0 = [&](const Cid& key) {
    const auto found = net[0].dht->FindProviders(key, 0, {});
    EXPECT_TRUE(found.ok()) << found.error();
    return found.ok() && found->size() == 1;
  };
  for (int hours = 3; hours <= 51; hours += 3) {
    time.Advance(3h);
    ASSERT_TRUE(time.WaitForSleepers(1)) << hours << " h";
    EXPECT_TRUE(found_at_node_0(lasting_key)) << hours << " h";
    EXPECT_EQ(found_at_node_0(leaving_key), hours < 48) << hours << " h";
  }
}

TEST(P2pKad, OnlyTheSenderIsStoredAsAProviderWithoutLoopback) {
  KadNetwork net;
  Node& server = net.Add(KadDht::Mode::kServer);
  auto sender = net.Bare();
  const PeerId someone_else = RandomPeer();
  const Cid named_other = Cid::OfText("named other"), named_self = Cid::OfText("named self");

  auto add = [](const Bytes& key, const PeerId& provider, const std::vector<Multiaddr>& addresses) {
    Message m = RequestOf(Message::ADD_PROVIDER, key);
    auto* p = m.add_providerpeers();
    p->set_id(AsString(provider.bytes()));
    for (const auto& a : addresses) p->add_addrs(AsString(a.ToBytes()));
    return m;
  };
  const auto lan = KadAddr("/ip4/192.168.7.7/tcp/4001");
  const auto loop = KadAddr("/ip4/127.0.0.1/tcp/4001");
  // One stream carries them all, in turn. The second record is given by
  // its CID and asked for by its multihash, as peers do.
  auto stream = OpenKad(*sender, server.id());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(WriteMessage(*stream, add(named_other.hash().Encode(), someone_else, {lan}), {}).ok());
  ASSERT_TRUE(WriteMessage(*stream, add(named_self.ToBytes(), sender->Id(), {loop, lan}), {}).ok());
  ASSERT_TRUE(WriteMessage(*stream, RequestOf(Message::GET_PROVIDERS, named_other.hash().Encode()), {}).ok());
  ASSERT_TRUE(WriteMessage(*stream, RequestOf(Message::GET_PROVIDERS, named_self.hash().Encode()), {}).ok());
  stream->CloseWrite();

  const auto other_answer = ReadMessage(*stream, {});
  ASSERT_TRUE(other_answer.ok() && other_answer->has_value()) << other_answer.error();
  EXPECT_EQ((*other_answer)->providerpeers_size(), 0);
  const auto self_answer = ReadMessage(*stream, {});
  ASSERT_TRUE(self_answer.ok() && self_answer->has_value()) << self_answer.error();
  ASSERT_EQ((*self_answer)->providerpeers_size(), 1);
  const auto& provider = (*self_answer)->providerpeers(0);
  EXPECT_EQ(provider.id(), AsString(sender->Id().bytes()));
  // What it gave, less loopback, and what the server knows of it.
  std::vector<Multiaddr> sent_on;
  for (const auto& raw : provider.addrs()) sent_on.push_back(*Multiaddr::FromBytes(AsBytes(raw)));
  EXPECT_EQ(sent_on, (std::vector{lan, sender->ListenAddresses().front()}));
  const auto end = ReadMessage(*stream, {});
  EXPECT_TRUE(end.ok() && !end->has_value());
}

Bytes Framed(std::uint64_t length, const Bytes& body) {
  Bytes out;
  AppendUvarint(out, length);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes FramedRequest(MessageType type, const Bytes& key) {
  std::string body;
  RequestOf(type, key).SerializeToString(&body);
  return Framed(body.size(), Bytes(body.begin(), body.end()));
}

struct BadFrame {
  const char* name;
  Bytes bytes;
  bool end_after = false;  // the sender ends its side after the bytes
};

TEST(P2pKad, ABadFrameClosesItsStreamAndTheServerGoesOn) {
  KadNetwork net;
  Node& server = net.Add(KadDht::Mode::kServer);
  auto peer = net.Bare();
  const Bytes overlong(10, 0x80);
  const BadFrame cases[] = {
      {"a length beyond 4 MiB, never followed", Framed(kMaxMessageBytes + 1, {})},
      {"a length that is no varint", overlong},
      {"a varint not minimally encoded", {0x81, 0x00}},
      {"bytes that are no protobuf", Framed(2, {0xff, 0xff})},
      {"a message cut short", Framed(40, {0x08, 0x04}), true},
      {"a request for values, not kept here", FramedRequest(Message::GET_VALUE, {1})},
      {"FIND_NODE without a key", FramedRequest(Message::FIND_NODE, {})},
  };
  for (const auto& c : cases) {
    auto stream = OpenKad(*peer, server.id());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Write(c.bytes, {}).ok()) << c.name;
    if (c.end_after) stream->CloseWrite();
    std::array<std::uint8_t, 16> buffer{};
    const auto read = stream->Read(buffer, {});
    if (read.ok()) {
      EXPECT_EQ(*read, 0u) << c.name;
    } else {
      EXPECT_NE(read.error(), platform::kTcpTimeout) << c.name;  // closed, not left waiting
    }
    EXPECT_TRUE(AnswersPing(*peer, server.id())) << c.name;
  }
}

// A server that answers every request with the same peers, some of them
// with loopback addresses.
void ServeCannedPeers(Stream& stream, const PeerId& provider, const PeerId& closer) {
  for (;;) {
    const auto request = ReadMessage(stream, {});
    if (!request.ok() || !request->has_value()) return;
    Message answer;
    answer.set_type((*request)->type());
    auto* p = answer.add_providerpeers();
    p->set_id(AsString(provider.bytes()));
    p->add_addrs(AsString(KadAddr("/ip4/127.0.0.1/tcp/4001").ToBytes()));
    p->add_addrs(AsString(KadAddr("/ip4/192.168.1.5/tcp/4001").ToBytes()));
    auto* c = answer.add_closerpeers();
    c->set_id(AsString(closer.bytes()));
    c->add_addrs(AsString(KadAddr("/ip6/::1/tcp/4001").ToBytes()));
    c->add_addrs(AsString(KadAddr("/ip4/10.9.9.9/tcp/4001").ToBytes()));
    if (!WriteMessage(stream, answer, {}).ok()) return;
  }
}

TEST(P2pKad, LoopbackAddressesInAnswersAreDropped) {
  testing::MemoryNetwork net;
  auto canned = net.NewHost();
  auto ours = net.NewHost();
  const PeerId provider = RandomPeer(), closer = RandomPeer();
  canned->SetStreamHandler(kKadProtocol,
                           [=](std::unique_ptr<Stream> s) { ServeCannedPeers(*s, provider, closer); });
  KadDht dht(*ours, base::RealTimeBase(),
             {KadDht::Mode::kClient, {{canned->Id(), canned->ListenAddresses()}}, kBucketSize});
  ASSERT_TRUE(dht.Bootstrap({}).ok());

  const auto found = dht.FindProviders(Cid::OfText("velkarin"), 0, {});
  ASSERT_TRUE(found.ok()) << found.error();
  const PeerInfo* info = Find(*found, provider);
  ASSERT_NE(info, nullptr);
  const auto lan = KadAddr("/ip4/192.168.1.5/tcp/4001");
  EXPECT_EQ(info->addresses, std::vector{lan});  // private kept
  EXPECT_EQ(ours->Peers().Addresses(provider), std::vector{lan});
  EXPECT_EQ(ours->Peers().Addresses(closer), std::vector{KadAddr("/ip4/10.9.9.9/tcp/4001")});
  canned->RemoveStreamHandler(kKadProtocol);
}

TEST(P2pKad, APeerWhoseRequestFailsLeavesTheTable) {
  KadNetwork net;
  net.AddServers(5);
  Node& asker = net[0];
  Node& gone = net[4];
  ASSERT_TRUE(Eventually([&] { return asker.dht->RoutingTablePeers().size() == 4; }));
  gone.host->Close();
  ASSERT_TRUE(asker.dht->FindClosestPeers(RandomPeer().bytes(), {}).ok());
  const auto left = asker.dht->RoutingTablePeers();
  EXPECT_FALSE(Has(left, gone.id()));
  EXPECT_EQ(left.size(), 3u);
}

}  // namespace
}  // namespace velkarin::p2p::kad
