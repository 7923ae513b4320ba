/*
 * Checks the address book, the parsing of peer addresses and the in-memory host on which protocol
 * tests run. The peer store tests move a virtual clock by hand, so expiry is exact and nothing
 * sleeps. The host test runs an echo exchange between two hosts and uses Recorder to wait for
 * connection events, since these may arrive on another thread. Fresh random peer IDs keep the
 * cases independent of each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/virtual_time_base.h"
#include "p2p/host/peer_store.h"
#include "p2p/memory_host.h"

namespace velkarin::p2p {
namespace {

using namespace std::chrono_literals;

// The result is dereferenced unchecked, so the text must be a valid multiaddr.
Multiaddr Addr(const char* text) { return *Multiaddr::FromText(text); }

PeerId NewPeer() { return PeerId::FromPublicKey(PrivateKey::Generate(KeyType::kSecp256k1)->public_key()); }

TEST(P2pHost, PeerStoreAddressesExpireByTheirLongestTimeToLive) {
  base::VirtualTimeBase time;
  BasicPeerStore store(time);
  const PeerId peer = NewPeer();
  const Multiaddr a = Addr("/ip4/10.0.0.1/tcp/4001"), b = Addr("/ip4/10.0.0.2/tcp/4001");
  store.AddAddresses(peer, std::vector{a}, 10s);
  store.AddAddresses(peer, std::vector{a, b}, 60s);
  store.AddAddresses(peer, std::vector{a}, 5s);  // a shorter one never shortens
  // Both addresses now run to 60 s: a keeps the maximum of 10, 60 and 5. They are present at 30 s
  // and gone at 61 s.
  time.Advance(30s);
  EXPECT_EQ(store.Addresses(peer), (std::vector{a, b}));
  time.Advance(31s);
  EXPECT_TRUE(store.Addresses(peer).empty());
  store.Prune();
  EXPECT_TRUE(store.Peers().empty());

  store.AddAddresses(peer, std::vector{a}, kPermanentAddressTtl);
  time.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(store.Addresses(peer), std::vector{a});
  // Unlike AddAddresses, this may shorten a lifetime, even a permanent one, and counts from now.
  // Advancing by exactly that span shows that an address is already expired at its deadline.
  store.UpdateTtl(peer, kRecentlyConnectedTtl);
  time.Advance(kRecentlyConnectedTtl);
  EXPECT_TRUE(store.Addresses(peer).empty());
}

TEST(P2pHost, PeerStoreKeepsOnlyTheKeyThePeerIdNames) {
  base::VirtualTimeBase time;
  BasicPeerStore store(time);
  // An Ed25519 key, despite the variable's name.
  auto rsa_like = PrivateKey::Generate(KeyType::kEd25519);
  const PeerId peer = PeerId::FromPublicKey(rsa_like->public_key());
  const auto other = PrivateKey::Generate(KeyType::kEd25519);
  store.SetPublicKey(peer, other->public_key());
  // Ed25519 IDs inline their key: it comes from the ID, whatever was set.
  EXPECT_EQ(store.GetPublicKey(peer), rsa_like->public_key());
}

TEST(P2pHost, PeerInfoFromAnAddressWithAndWithoutTransport) {
  const PeerId peer = NewPeer();
  auto full = PeerInfoFromMultiaddr(Addr(("/ip4/10.0.0.1/tcp/4001/p2p/" + peer.ToText()).c_str()));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->id, peer);
  EXPECT_EQ(full->addresses, std::vector{Addr("/ip4/10.0.0.1/tcp/4001")});
  auto bare = PeerInfoFromMultiaddr(Addr(("/p2p/" + peer.ToText()).c_str()));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->addresses.empty());
  // Without a /p2p part there is no ID to return, so parsing fails.
  EXPECT_FALSE(PeerInfoFromMultiaddr(Addr("/ip4/10.0.0.1/tcp/4001")).ok());
}

class Recorder : public HostObserver {
 public:
  void Connected(const PeerId& p) override { Add("connected " + p.ToText()); }
  void Disconnected(const PeerId& p) override { Add("disconnected " + p.ToText()); }
  // The predicate is tested before sleeping and events are never erased, so one that came before
  // the call counts too. Returns false after 10 s without a match.
  bool WaitFor(const std::string& what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::find(seen_.begin(), seen_.end(), what) != seen_.end(); });
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The in-memory host the protocol tests stand on: a stream reaches the
// handler of the first protocol the other side has, both sides learn each
// other as identify would, and closing the peer ends the streams.
TEST(P2pHost, MemoryHostsCarryStreamsAndTellTheirObservers) {
  testing::MemoryNetwork net;
  auto a = net.NewHost();
  auto b = net.NewHost();
  Recorder seen_by_b;
  b->AddObserver(&seen_by_b);
  b->SetStreamHandler("/echo/1", [](std::unique_ptr<Stream> s) {
    // Reads until the caller closes its write side, so nothing is echoed before then. A caller
    // that waited for the reply without closing would leave both sides waiting.
    auto data = ReadToEnd(*s, 1 << 20, {});
    if (data.ok()) (void)s->Write(*data, {});
    s->CloseWrite();
  });
  const std::vector<std::string> wanted = {"/other/1", "/echo/1"};
  auto stream = a->NewStream(b->Id(), wanted, {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ((*stream)->Protocol(), "/echo/1");
  const Bytes hello = {'h', 'i'};
  ASSERT_TRUE((*stream)->Write(hello, {}).ok());
  (*stream)->CloseWrite();
  auto back = ReadToEnd(**stream, 100, {});
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, hello);

  EXPECT_TRUE(seen_by_b.WaitFor("connected " + a->Id().ToText()));
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kConnected);
  EXPECT_EQ(a->Peers().Protocols(b->Id()), std::vector<std::string>{"/echo/1"});
  EXPECT_FALSE(a->NewStream(b->Id(), "/none/1", {}).ok());

  // Nothing is written or closed here, so the handler is still reading when the peer is closed.
  auto idle = a->NewStream(b->Id(), "/echo/1", {});
  ASSERT_TRUE(idle.ok());
  a->ClosePeer(b->Id());
  EXPECT_TRUE(seen_by_b.WaitFor("disconnected " + a->Id().ToText()));
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kCanConnect);
  std::array<std::uint8_t, 4> buf{};
  auto read = (*idle)->Read(buf, {});
  // An error and a zero-byte read both count as ended; the order avoids dereferencing a failed
  // result.
  EXPECT_TRUE(!read.ok() || *read == 0);
  // The recorder is declared after b and so destroyed before it; b must drop its pointer first.
  b->RemoveObserver(&seen_by_b);

  EXPECT_FALSE(a->Connect({NewPeer(), {}}, {}).ok());
}

}  // namespace
}  // namespace velkarin::p2p
