// Hosts on 127.0.0.1 talking to each other over TCP, Noise and yamux.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "p2p/host/tcp_host.h"
#include "p2p/echo.h"
#include "p2p/host/tcp_multiaddr.h"
#include "p2p/host/upgrade.h"
#include "p2p/identify/identify.h"
#include "p2p/multistream/multistream.h"
#include "p2p/noise/noise_stream.h"
#include "p2p/ping/ping.h"
#include "p2p/stream/tcp_stream.h"
#include "p2p/yamux/frame.h"

namespace velkarin::p2p::tcp_host_test {
namespace {

using namespace std::chrono_literals;

// No host handles these ids by itself. A test registers kEcho or kHold on the hosts that need it,
// so a host without that call refuses the protocol.
const std::string kEcho = "/velkarin/test-echo/1.0.0";
const std::string kHold = "/velkarin/test-hold/1.0.0";
// Bounds each wait on an EventLog and each socket read in AwaitPingAnswer. A wait returns as soon
// as its condition holds, so the full 20 seconds pass only when a test is failing.
constexpr auto kWaitLimit = 20s;

// The default key is evaluated at each call, so two hosts made without one have different ids. A
// failed creation is recorded as a test failure and gives null, which callers must check before
// they use the host.
std::unique_ptr<TcpHost> NewHost(std::size_t max_inbound_streams = 256,
                                 PrivateKey key = *PrivateKey::Generate(KeyType::kEd25519)) {
  // Port 0 lets the system pick a free port, so several hosts can listen at once. The real port
  // has to be read back from ListenAddresses().
  TcpHostOptions options{.identity = std::move(key), .listen = {*Multiaddr::FromText("/ip4/127.0.0.1/tcp/0")}};
  options.max_inbound_streams = max_inbound_streams;
  auto host = TcpHost::Create(std::move(options));
  EXPECT_TRUE(host.ok()) << host.error();
  return host.ok() ? std::move(*host) : nullptr;
}

PeerInfo InfoOf(const TcpHost& host) { return {host.Id(), host.ListenAddresses()}; }

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  // The i / 251 term keeps the pattern from repeating every 256 bytes, as i * 7 alone would: with
  // seed 3, byte 0 is 3 and byte 256 is 3 + 1792 + 1, which is 4 modulo 256. A block lost or moved
  // by 256 bytes therefore shows.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// Sends payload on a new stream while reading what comes back.
base::Result<Bytes> EchoThrough(Host& from, const PeerId& to, const Bytes& payload) {
  // NewStream also dials when there is no connection yet, so the peer's addresses must be known or
  // a connection must be up.
  auto stream = from.NewStream(to, kEcho, {});
  if (!stream.ok()) return base::MakeError(stream.error());
  base::Status written;
  // Writing has its own thread because an echoing peer sends while it still receives. If this side
  // wrote everything before its first read, a large payload could fill the windows both ways and
  // leave both ends waiting.
  std::thread writer([&] {
    written = (*stream)->Write(payload, {});
    (*stream)->CloseWrite();
  });
  // The limit is one byte above what was sent, so an answer with a surplus byte cannot be cut down
  // to look like an exact echo.
  auto back = ReadToEnd(**stream, payload.size() + 1, {});
  // The join comes before `written` is read: it ends the writer's use of the locals it captured
  // and makes its result visible here without a lock.
  writer.join();
  // A failed write is reported ahead of the read's result, since a short or failed answer is then
  // only its consequence.
  if (!written.ok()) return base::MakeError("write: " + written.error());
  return back;
}

// Lines added from any task, and waits that look again at each new line.
class EventLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // `done` runs with mu_ held, so it may read lines_ directly but must not call Add or Lines on
  // the same log, which would deadlock. It is tested once before waiting, so lines added earlier
  // count. State outside the log is looked at again only when a line arrives or the time runs out,
  // and false means it still did not hold then.
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWaitLimit, done);
  }
  bool WaitForLine(const std::string& line) {
    return WaitUntil([&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // Counts lines by their beginning and is satisfied by `count` or more, so "error" matches "error
  // stream reset" whatever the reason after it.
  bool WaitForCount(const std::string& prefix, std::size_t count) {
    return WaitUntil([&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& s) {
               return s.rfind(prefix, 0) == 0;
             })) >= count;
    });
  }
  // Returns a copy, so the caller can go through it while other threads keep adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// What the host told its observer.
class Recorder : public HostObserver, public EventLog {
 public:
  void Connected(const PeerId& p) override { Add("connected " + p.ToText()); }
  void Disconnected(const PeerId& p) override { Add("disconnected " + p.ToText()); }
  void ProtocolsUpdated(const PeerId& p) override { Add("protocols " + p.ToText()); }
  // Builds the same text as the callbacks above, event word, space, peer id. A change to one side
  // must be made to the other, or the waits run into their time limit.
  bool WaitFor(const std::string& what, const PeerId& peer) { return WaitForLine(what + " " + peer.ToText()); }
};

// Observes a host for as long as it is in scope.
class Observed {
 public:
  // The host is given the address of a member, so this object must be destroyed before the host.
  // The tests declare it after the hosts for that reason, and the destructor unregisters the
  // recorder while it still exists.
  explicit Observed(Host& host) : host_(host) { host_.AddObserver(&recorder); }
  ~Observed() { host_.RemoveObserver(&recorder); }
  Recorder recorder;

 private:
  Host& host_;
};

// A handler that keeps each stream until it ends and records how it ended
// ("end" or the read's error) once it has let go of it, so the stream's
// place among the connection's inbound ones is free by then.
class Holder : public EventLog {
 public:
  // The handler captures this Holder by pointer, so the Holder has to be declared before the host
  // it is registered with.
  StreamHandler Handler() {
    return [this](std::unique_ptr<Stream> stream) {
      Add("started");
      // Blocks the handler until the dialler ends the stream or the stream fails, which is what
      // keeps the stream open on the listening side.
      const auto read = ReadToEnd(*stream, 1 << 20, {});
      stream.reset();
      Add(read.ok() ? "end" : "error " + read.error());
    };
  }
};

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(P2pHost, TcpHostsIdentifyEachOtherAndPushTheirProtocolChanges) {
  auto a = NewHost();
  auto b = NewHost();
  ASSERT_TRUE(a && b);
  // Set before the hosts connect, so that kEcho is already among the protocols b reports when it
  // is first identified.
  b->SetStreamHandler(kEcho, testing::EchoStream);
  // Both observers are in place before Connect, otherwise the "connected" line expected first
  // could be missed.
  Observed seen_by_a(*a), seen_by_b(*b);
  ASSERT_TRUE(a->Connect(InfoOf(*b), {}).ok());

  // Connect's success is not taken to mean that identify is done: what a knows of b's protocols,
  // key and addresses is checked only after this event.
  ASSERT_TRUE(seen_by_a.recorder.WaitFor("protocols", b->Id()));
  const auto b_protocols = a->Peers().Protocols(b->Id());
  for (const auto& p : {kEcho, std::string(kIdentifyProtocol), std::string(kIdentifyPushProtocol),
                        std::string(kPingProtocol)}) {
    EXPECT_TRUE(Has(b_protocols, p)) << p;
  }
  EXPECT_EQ(a->Peers().GetPublicKey(b->Id()), b->Key().public_key());
  EXPECT_EQ(a->Peers().Addresses(b->Id()), b->ListenAddresses());
  ASSERT_TRUE(seen_by_b.recorder.WaitFor("protocols", a->Id()));
  EXPECT_EQ(b->Peers().Protocols(a->Id()), a->Protocols());
  // The dialler's listen address, learnt from identify alone: its end of
  // the connection has another port.
  EXPECT_EQ(b->Peers().Addresses(a->Id()), a->ListenAddresses());
  EXPECT_EQ(seen_by_a.recorder.Lines().front(), "connected " + b->Id().ToText());

  const std::string late = "/velkarin/test-late/1.0.0";
  b->SetStreamHandler(late, testing::EchoStream);
  // The condition looks at a's peer store, not at the log. The log only supplies the moments to
  // look again, namely each event a reports. A push that arrived before this wait is found by the
  // first test.
  EXPECT_TRUE(seen_by_a.recorder.WaitUntil([&] { return Has(a->Peers().Protocols(b->Id()), late); }));
  b->RemoveStreamHandler(late);
  EXPECT_TRUE(seen_by_a.recorder.WaitUntil([&] { return !Has(a->Peers().Protocols(b->Id()), late); }));
  EXPECT_TRUE(Has(a->Peers().Protocols(b->Id()), kEcho));
}

TEST(P2pHost, TcpHostStreamEchoesTwoMebibytesIntact) {
  auto a = NewHost();
  auto b = NewHost();
  ASSERT_TRUE(a && b);
  b->SetStreamHandler(kEcho, testing::EchoStream);
  // Only the address is stored and Connect is not called, so the connection has to come from
  // NewStream.
  a->Peers().AddAddresses(b->Id(), b->ListenAddresses(), kTempAddressTtl);

  // NewStream dials the peer it is not connected to.
  const std::vector<std::string> wanted = {"/velkarin/none/1.0.0", kEcho};
  // The ids are offered in order of preference. b has no handler for the first, so the stream must
  // settle on the second, kEcho.
  auto stream = a->NewStream(b->Id(), wanted, {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ((*stream)->Protocol(), kEcho);
  EXPECT_EQ((*stream)->RemotePeer(), b->Id());
  EXPECT_EQ((*stream)->RemoteAddress(), b->ListenAddresses().at(0));
  EXPECT_TRUE((*stream)->RemoteIp().IsLoopback());
  (*stream)->Close();

  // 2 MiB is well beyond yamux's initial window of 256 KiB, so the transfer finishes only if both
  // sides keep granting more window as they read.
  const Bytes payload = Pattern(2 * 1024 * 1024, 3);
  const auto back = EchoThrough(*a, b->Id(), payload);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == payload);
}

TEST(P2pHost, TcpHostCarriesAHundredStreamsAtOnce) {
  auto a = NewHost();
  auto b = NewHost();
  ASSERT_TRUE(a && b);
  b->SetStreamHandler(kEcho, testing::EchoStream);
  ASSERT_TRUE(a->Connect(InfoOf(*b), {}).ok());

  constexpr int kStreams = 100;
  // Each thread writes only its own slot, so no lock is needed. An empty string means that the
  // stream succeeded.
  std::vector<std::string> failures(kStreams);
  {
    // Leaving this scope joins all the threads, so the loop below reads finished results.
    std::vector<std::jthread> users;
    for (int i = 0; i < kStreams; ++i) {
      users.emplace_back([&, i] {
        // The seed is the stream's number, so bytes that strayed from one stream into another make
        // the comparison fail.
        const Bytes payload = Pattern(48 * 1024, static_cast<std::uint8_t>(i));
        const auto back = EchoThrough(*a, b->Id(), payload);
        if (!back.ok()) failures[i] = back.error();
        else if (*back != payload) failures[i] = "bytes differ";
      });
    }
  }
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(failures[i], "") << "stream " << i;
}

TEST(P2pHost, TcpHostRefusesAProtocolWithoutHandlerAndKeepsTheConnection) {
  auto a = NewHost();
  auto b = NewHost();
  ASSERT_TRUE(a && b);
  b->SetStreamHandler(kEcho, testing::EchoStream);
  ASSERT_TRUE(a->Connect(InfoOf(*b), {}).ok());
  const auto refused = a->NewStream(b->Id(), "/velkarin/none/1.0.0", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "protocols not supported");
  const Bytes hello = {'h', 'i'};
  const auto back = EchoThrough(*a, b->Id(), hello);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, hello);
}

TEST(P2pHost, TcpHostDialFailsWhenThePeerProvesAnotherId) {
  auto a = NewHost();
  auto b = NewHost();
  ASSERT_TRUE(a && b);
  // A valid id whose key no host here holds. As it is of another key type, it cannot equal b's
  // Ed25519 id.
  const PeerId other = PeerId::FromPublicKey(PrivateKey::Generate(KeyType::kSecp256k1)->public_key());
  // b's real address under the other id: TCP connects, and the dial has to fail once b proves its
  // own key.
  const auto dialled = a->Connect({other, b->ListenAddresses()}, {});
  ASSERT_FALSE(dialled.ok());
  EXPECT_NE(dialled.error().find("expected peer " + other.ToText()), std::string::npos) << dialled.error();
  // The failure is booked on the id that was asked for. b's id stays untouched, although b was the
  // one that answered.
  EXPECT_EQ(a->ConnectednessTo(other), Connectedness::kCannotConnect);
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kNotConnected);
  EXPECT_TRUE(a->ConnectedPeers().empty());
}

struct EndCase {
  const char* name;
  std::function<void(TcpHost& dialler, TcpHost& listener)> end;
};

// However the connection ends, both ends of a stream fail (neither reads
// a clean end) and both sides tell their observers.
TEST(P2pHost, TcpHostClosePeerAndCloseEndStreamsOnBothSides) {
  const EndCase cases[] = {
      {"the dialler closes the peer", [](TcpHost& d, TcpHost& l) { d.ClosePeer(l.Id()); }},
      {"the listener closes the peer", [](TcpHost& d, TcpHost& l) { l.ClosePeer(d.Id()); }},
      {"the dialler closes", [](TcpHost& d, TcpHost&) { d.Close(); }},
      {"the listener closes", [](TcpHost&, TcpHost& l) { l.Close(); }},
  };
  // Each case gets new hosts, because a closed host can neither dial nor be dialled again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holder held;  // outlives the hosts, whose handlers use it
    auto a = NewHost();
    auto b = NewHost();
    ASSERT_TRUE(a && b);
    b->SetStreamHandler(kHold, held.Handler());
    Observed seen_by_a(*a), seen_by_b(*b);
    ASSERT_TRUE(a->Connect(InfoOf(*b), {}).ok());
    auto stream = a->NewStream(b->Id(), kHold, {});
    ASSERT_TRUE(stream.ok()) << stream.error();
    // NewStream may return before b's handler runs. Ending the connection earlier could leave no
    // held stream whose read can fail.
    ASSERT_TRUE(held.WaitForCount("started", 1));

    c.end(*a, *b);
    std::array<std::uint8_t, 16> buf{};
    // Also waits for the news to arrive when the other side did the closing. A read that succeeded
    // with 0 bytes would be a clean end, which is the wrong outcome here.
    const auto read = (*stream)->Read(buf, {});
    EXPECT_FALSE(read.ok());
    // The log holds at least "started" by now, so back() has a line to show if the wait fails.
    ASSERT_TRUE(held.WaitForCount("error", 1)) << held.Lines().back();
    EXPECT_TRUE(seen_by_a.recorder.WaitFor("disconnected", b->Id()));
    EXPECT_TRUE(seen_by_b.recorder.WaitFor("disconnected", a->Id()));
  }
}

TEST(P2pHost, TcpHostConnectednessFollowsTheConnection) {
  auto a = NewHost();
  auto b = NewHost();
  ASSERT_TRUE(a && b);
  const PeerInfo b_info = InfoOf(*b);
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kNotConnected);
  ASSERT_TRUE(a->Connect(b_info, {}).ok());
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kConnected);
  EXPECT_EQ(a->ConnectedPeers(), std::vector{b->Id()});
  a->ClosePeer(b->Id());
  // Checked without a wait: ClosePeer must have taken effect on the calling side by the time it
  // returns. The earlier success makes this kCanConnect rather than kNotConnected.
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kCanConnect);
  EXPECT_TRUE(a->ConnectedPeers().empty());
  ASSERT_TRUE(a->Connect(b_info, {}).ok());
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kConnected);

  Observed seen_by_a(*a);
  b->Close();
  ASSERT_TRUE(seen_by_a.recorder.WaitFor("disconnected", b->Id()));
  // b no longer listens, so the dial to its known address fails and a's view of b turns from "can
  // connect" into "cannot connect".
  EXPECT_FALSE(a->Connect(b_info, {}).ok());
  EXPECT_EQ(a->ConnectednessTo(b->Id()), Connectedness::kCannotConnect);
  EXPECT_FALSE(b->Connect(InfoOf(*a), {}).ok());
  EXPECT_FALSE(b->NewStream(a->Id(), kEcho, {}).ok());
}

// A connection to a host made by hand, under a key of the test's: past the
// upgrade it says only the yamux frames the test writes.
class HandMadeConnection {
 public:
  // Goes through the same outbound upgrade as a real dialler and expects the host's id, so the
  // host sees an ordinary peer with the id of `key`.
  static base::Result<HandMadeConnection> To(const TcpHost& host, const PrivateKey& key) {
    auto socket = platform::ConnectTcp(*TcpEndpointOf(host.ListenAddresses().at(0)), {});
    if (!socket.ok()) return base::MakeError(socket.error());
    auto upgraded = UpgradeOutbound(std::move(*socket), key, host.Id(), {});
    if (!upgraded.ok()) return base::MakeError(upgraded.error());
    return HandMadeConnection(std::move(*upgraded));
  }

  base::Status Send(const YamuxHeader& frame) {
    Bytes sealed;
    // Only headers are sent, so this suits frames without a body. Noise numbers its messages, so
    // sealed bytes must be written once and in the order they were encrypted.
    if (auto encrypted = upgraded_.encrypter.Encrypt(EncodeYamuxHeader(frame), sealed); !encrypted.ok()) {
      return encrypted;
    }
    return upgraded_.socket->Write(sealed, {});
  }

  // Reads the host's frames until its answer to our ping with `opaque`:
  // the host has then taken everything sent before the ping.
  base::Status AwaitPingAnswer(std::uint32_t opaque) {
    for (;;) {
      // One read may bring several frames or part of one. Whole frames are consumed here and a
      // remainder stays in received_ for the next round.
      while (received_.size() >= kYamuxHeaderSize) {
        const auto header = DecodeYamuxHeader(ByteView(received_).first(kYamuxHeaderSize));
        if (!header.ok()) return base::MakeError(header.error());
        // Only a data frame is followed by `length` bytes. In a ping the field holds the opaque
        // value, so an answer to ping 7 is just the 12-byte header, not 19 bytes.
        const std::size_t size = kYamuxHeaderSize + (header->type == YamuxType::kData ? header->length : 0);
        if (received_.size() < size) break;
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(size));
        // The ack flag tells the answer from a ping of the host's own. Other frames are dropped
        // without a reply.
        if (header->type == YamuxType::kPing && header->Has(kYamuxAck) && header->length == opaque) return {};
      }
      std::array<std::uint8_t, 4096> chunk{};
      // The time limit applies to each read, not to the whole wait.
      const auto read = upgraded_.socket->Read(chunk, {}, std::chrono::steady_clock::now() + kWaitLimit);
      if (!read.ok()) return base::MakeError(read.error());
      // Without this check, the loop would spin on an ended connection, where every read returns 0
      // at once.
      if (*read == 0) return base::MakeError("the host ended the connection");
      // A read may end inside a Noise message. It then yields no complete plaintext yet, and the
      // loop reads on.
      if (auto fed = upgraded_.decrypter.Feed(ByteView(chunk).first(*read), received_); !fed.ok()) return fed;
    }
  }

 private:
  explicit HandMadeConnection(UpgradedConnection upgraded)
      : upgraded_(std::move(upgraded)), received_(std::move(upgraded_.early_input)) {}

  // Must stay declared before received_: members are initialised in this order, and received_
  // takes its first bytes, those that arrived along with the upgrade, out of upgraded_.
  UpgradedConnection upgraded_;
  Bytes received_;  // plaintext not yet taken
};

// The peer's go-away leaves its connection to the streams already open:
// a new stream goes over a new connection, and when none can be made the
// error says why.
TEST(P2pHost, TcpHostOpensANewConnectionForStreamsAfterThePeersGoAway) {
  auto host = NewHost();
  const auto peer_key = PrivateKey::Generate(KeyType::kEd25519);
  ASSERT_TRUE(host && peer_key.ok());
  // Has the same key as the hand-made connection, so to `host` both are one peer.
  auto peer = NewHost(256, *peer_key);
  ASSERT_TRUE(peer);
  peer->SetStreamHandler(kEcho, testing::EchoStream);

  // The peer's first connection, inbound to the host, which learns no
  // address of the peer from it.
  auto going = HandMadeConnection::To(*host, *peer_key);
  ASSERT_TRUE(going.ok()) << going.error();
  constexpr std::uint32_t kOpaque = 7;
  // A go-away concerns the whole session, hence stream id 0, and carries its code in the length
  // field.
  ASSERT_TRUE(going->Send({YamuxType::kGoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAwayCode::kNormal)}).ok());
  ASSERT_TRUE(going->Send({YamuxType::kPing, kYamuxSyn, 0, kOpaque}).ok());
  ASSERT_TRUE(going->AwaitPingAnswer(kOpaque).ok());
  // The go-away alone does not end the connection, so the peer still counts as connected.
  EXPECT_EQ(host->ConnectednessTo(peer->Id()), Connectedness::kConnected);

  const auto refused = host->NewStream(peer->Id(), kEcho, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the connection to " + peer->Id().ToText() +
                                 " is going away and no new one was made: dial " + peer->Id().ToText() +
                                 ": no TCP address known");

  host->Peers().AddAddresses(peer->Id(), peer->ListenAddresses(), kTempAddressTtl);
  const Bytes hello = {'h', 'i'};
  const auto back = EchoThrough(*host, peer->Id(), hello);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, hello);
  // `peer` never saw the hand-made connection, so being connected shows that a second, real one
  // was made.
  EXPECT_EQ(peer->ConnectednessTo(host->Id()), Connectedness::kConnected);
}

// Streams beyond the limit are reset at once; one that ends frees its place.
TEST(P2pHost, TcpHostResetsInboundStreamsBeyondItsLimit) {
  Holder held;
  auto a = NewHost();
  auto b = NewHost(2);
  ASSERT_TRUE(a && b);
  b->SetStreamHandler(kHold, held.Handler());
  Observed seen_by_a(*a);
  ASSERT_TRUE(a->Connect(InfoOf(*b), {}).ok());
  // Identify takes a place at first; its end reaches the listener before
  // the streams that follow.
  ASSERT_TRUE(seen_by_a.recorder.WaitFor("protocols", b->Id()));
  auto first = a->NewStream(b->Id(), kHold, {});
  auto second = a->NewStream(b->Id(), kHold, {});
  ASSERT_TRUE(first.ok() && second.ok());
  // Both handlers must be running, so that both of b's places are surely taken before the third
  // stream asks for one.
  ASSERT_TRUE(held.WaitForCount("started", 2));
  const auto third = a->NewStream(b->Id(), kHold, {});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "stream reset");

  (*first)->Close();
  // b learns of the close only when it arrives. Holder writes "end" after dropping the stream, so
  // one of the two places is free from here on.
  ASSERT_TRUE(held.WaitForCount("end", 1));
  // Called on the owning pointer, not on the stream: it destroys a's end. `second` still holds its
  // place, so the next stream is the second of two.
  first->reset();
  EXPECT_TRUE(a->NewStream(b->Id(), kHold, {}).ok());
}

TEST(P2pHost, TcpHostPingsAPeer) {
  auto a = NewHost();
  auto b = NewHost();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Connect(InfoOf(*b), {}).ok());
  for (int i = 0; i < 3; ++i) {
    const auto round_trip = a->Ping(b->Id(), {});
    ASSERT_TRUE(round_trip.ok()) << round_trip.error();
    EXPECT_GT(round_trip->count(), 0);
  }
}


TEST(P2pHost, TcpHostListenAddressesExpandTheUnspecifiedAddress) {
  // Stands in for the machine's own interfaces, so the expected list is the same everywhere. It is
  // declared before the host, which is given a pointer to it.
  platform::FakeNetInterfaces interfaces({
      {"lo", 1, {}, {{{127, 0, 0, 1}, 8}, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}}, true},
      {"eth0", 2, {}, {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 64}, {{192, 0, 2, 7}, 24}}, true},
      {"eth1", 3, {}, {{{198, 51, 100, 1}, 24}}, false},
  });
  TcpHostOptions options{.identity = *PrivateKey::Generate(KeyType::kSecp256k1),
                         .listen = {*Multiaddr::FromText("/ip4/0.0.0.0/tcp/0")}};
  options.interfaces = &interfaces;
  auto host = TcpHost::Create(std::move(options));
  ASSERT_TRUE(host.ok()) << host.error();
  const auto addresses = (*host)->ListenAddresses();
  // Of five addresses two remain. The IPv6 ones do not belong to an IPv4 wildcard, and eth1, whose
  // last field is false, adds nothing.
  ASSERT_EQ(addresses.size(), 2u);
  // Both addresses must carry the one port that was really bound, not the 0 that was asked for.
  const auto port = TcpEndpointOf(addresses[0])->port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(addresses[0], TcpMultiaddr({platform::IPAddress::V4(127, 0, 0, 1), port}));
  EXPECT_EQ(addresses[1], TcpMultiaddr({platform::IPAddress::V4(192, 0, 2, 7), port}));

  // A DNS name is no address to listen on, so creation itself must fail.
  EXPECT_FALSE(TcpHost::Create({.identity = *PrivateKey::Generate(KeyType::kSecp256k1),
                                .listen = {*Multiaddr::FromText("/dns4/example.com/tcp/1")}})
                   .ok());
}

struct ProposalCase {
  const char* name;
  std::vector<std::string> security;
  std::vector<std::string> multiplexers;
  const char* multiplexer;  // empty: all refused
};

// A dialler of our own making, one step at a time: only Noise and then
// only yamux are taken.
TEST(P2pHost, TcpHostTakesNoiseAndYamuxAndRefusesTheOthers) {
  const ProposalCase cases[] = {
      {"the first offers taken", {"/noise"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"tls and mplex refused first", {"/tls/1.0.0", "/noise"}, {"/mplex/6.7.0", "/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"mplex alone refused", {"/noise"}, {"/mplex/6.7.0"}, ""},
  };
  // One host serves all the cases, so it must go on accepting after it has refused an earlier
  // dialler's offers.
  auto host = NewHost();
  ASSERT_TRUE(host);
  const auto key = PrivateKey::Generate(KeyType::kEd25519);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = platform::ConnectTcp(*TcpEndpointOf(host->ListenAddresses().at(0)), {});
    ASSERT_TRUE(socket.ok()) << socket.error();
    auto raw = TcpByteStream(std::move(*socket));
    // In the second case "/tls/1.0.0" is turned down and "/noise" is taken on the same connection:
    // a refusal leaves the dialler free to offer the next id.
    const auto security = SelectProtocol(*raw, c.security, {});
    ASSERT_TRUE(security.ok()) << security.error();
    EXPECT_EQ(*security, "/noise");
    auto session = SecureOutbound(*raw, *key, host->Id(), {});
    ASSERT_TRUE(session.ok()) << session.error();
    // The handshake used the raw stream directly. From here on the Noise stream owns it, and the
    // multiplexer is negotiated under encryption.
    NoiseStream secured(std::move(raw), std::move(*session));
    const auto multiplexer = SelectProtocol(secured, c.multiplexers, {});
    if (std::string(c.multiplexer).empty()) {
      ASSERT_FALSE(multiplexer.ok());
      EXPECT_EQ(multiplexer.error(), "protocols not supported");
    } else {
      ASSERT_TRUE(multiplexer.ok()) << multiplexer.error();
      EXPECT_EQ(*multiplexer, c.multiplexer);
    }
    secured.Close();
  }
}

// A peer that stops reading but keeps granting window: the writer waits
// for room in the connection's queue (and gives up at its deadline or its
// stop) instead of the queue growing, and the connection stays up.
TEST(P2pHost, TcpHostWriterWaitsWhileThePeerStopsReading) {
  auto listener = platform::ListenTcp({platform::IPAddress::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(listener.ok()) << listener.error();
  // The system completes the connection from the listener's backlog, so one thread can connect
  // first and accept afterwards.
  auto dialled = platform::ConnectTcp((*listener)->LocalAddress(), {});
  auto accepted = (*listener)->Accept({});
  ASSERT_TRUE(dialled.ok() && accepted.ok());
  const auto our_key = PrivateKey::Generate(KeyType::kEd25519);
  const auto their_key = PrivateKey::Generate(KeyType::kEd25519);
  base::Result<UpgradedConnection> theirs = base::MakeError("not yet");
  // Each side of the handshake waits for the other's messages, so the two upgrades have to run at
  // the same time.
  std::thread peer([&] { theirs = UpgradeInbound(std::move(*accepted), *their_key, {}); });
  auto ours = UpgradeOutbound(std::move(*dialled), *our_key, PeerId::FromPublicKey(their_key->public_key()), {});
  // Joined before the checks: `theirs` is written by that thread, and a failed ASSERT would
  // otherwise return with the thread still joinable.
  peer.join();
  ASSERT_TRUE(ours.ok() && theirs.ok());

  auto loop = EventLoop::Start();
  ASSERT_TRUE(loop.ok());
  auto connection = std::make_shared<Connection>(
      Connection::Settings{1, true, 8}, std::move(*ours), **loop, base::RealTimeBase(),
      Connection::Hooks{[](std::shared_ptr<Connection>, std::unique_ptr<YamuxStream> s) { s->Reset(); }, {}});
  ASSERT_TRUE(connection->Start().ok());
  auto opened = connection->OpenStream();
  ASSERT_TRUE(opened.ok());
  // Read now, because the next line moves the stream away.
  const std::uint32_t id = (*opened)->id();
  MuxedStream stream(connection, std::move(*opened));

  // 64 MiB is more than the 48 MiB flood, so once the grant arrives the stream's window cannot be
  // what holds the first write back. The unread connection is.
  constexpr std::uint32_t kWindow = 64 * 1024 * 1024;
  const auto update = EncodeYamuxHeader({YamuxType::kWindowUpdate, kYamuxAck, id, kWindow});
  Bytes sealed;
  ASSERT_TRUE(theirs->encrypter.Encrypt(update, sealed).ok());
  // The last use of the peer's socket: nothing reads from it afterwards.
  ASSERT_TRUE(theirs->socket->Write(sealed, {}).ok());

  // Far more than the socket's buffers and the queue's cap together.
  const Bytes flood(48 * 1024 * 1024, 0x5a);
  stream.SetWriteDeadline(std::chrono::steady_clock::now() + 3s);
  const auto timed_out = stream.Write(flood, {});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), platform::kTcpTimeout);
  std::stop_source stopped;
  // Stopped before the write begins, so Write must notice a token that has already fired. With the
  // deadline lifted below, the stop is what has to end the call.
  stopped.request_stop();
  stream.SetWriteDeadline(kNoStreamDeadline);
  const auto interrupted = stream.Write(flood, stopped.get_token());
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error(), "stream operation stopped");
  EXPECT_FALSE(connection->closed());

  // The connection was set up on the loop, so it is closed while the loop still runs.
  connection->Close();
  (*loop)->Stop();
}
}  // namespace
}  // namespace velkarin::p2p::tcp_host_test
