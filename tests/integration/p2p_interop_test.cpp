// Our keys, peer IDs and protocol negotiation against a real js-libp2p node
// (tests/interop), and that node's own transport between two instances,
// which the later interop tests rely on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/go_format.h"
#include "base/hex.h"
#include "fixtures/netns_thread.h"
#include "fixtures/ptp_netns.h"
#include "framework/agent_meta.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/echo.h"
#include "p2p/gossipsub/gossipsub.h"
#include "p2p/gossipsub/message_signing.h"
#include "p2p/host/tcp_host.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/kad_dht.h"
#include "p2p/multistream/multistream.h"
#include "p2p/ping/ping.h"
#include "p2p/stream/tcp_stream.h"
#include "platform/tcp_socket.h"
#include "support/js_peer.h"

namespace velkarin::integration::p2p_interop_test {
namespace {

using nlohmann::json;
using p2p::Bytes;

// The two messages are equally long and differ only in their last byte, so a verifier that ignored
// the end of the signed bytes would accept a signature made over the other message.
const Bytes kMessage = {'v', 'e', 'l', 'k', 'a', 'r', 'i', 'n'};
const Bytes kOtherMessage = {'v', 'e', 'l', 'k', 'a', 'r', 'i', 'm'};

// The fixed raw private key, bytes 1 to 32, that both key rows use. Because it never changes, the
// public key and peer IDs derived from it can be written down as literals.
Bytes OneToThirtyTwo() {
  Bytes bytes(32);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// Bad hex is recorded as a non-fatal failure and comes back as empty bytes, so the calling test
// goes on and meets its own check of the key or signature. A JSON value that is not a string
// throws instead.
Bytes FromHex(const json& text) {
  auto bytes = base::DecodeHex(text.get<std::string>());
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : Bytes{};
}

// The TCP endpoint of a "/ip4/a.b.c.d/tcp/port[/p2p/...]" address.
std::optional<platform::TcpAddress> TcpEndpoint(const std::string& text) {
  const auto addr = p2p::Multiaddr::FromText(text);
  if (!addr.ok()) return std::nullopt;
  platform::TcpAddress endpoint;
  bool have_ip = false, have_port = false;
  // Components of other kinds, such as a trailing peer ID, are passed over. The size checks guard
  // the byte access below.
  for (const auto& c : addr->components()) {
    if (c.code == p2p::MultiaddrCode::kIp4 && c.value.size() == 4) {
      endpoint.ip = platform::IPAddress::FromBytes(c.value);
      have_ip = true;
    } else if (c.code == p2p::MultiaddrCode::kTcp && c.value.size() == 2) {
      // Multiaddr ports are big-endian: bytes 0x0f and 0xa1 give 15 * 256 + 161 = 4001.
      endpoint.port = static_cast<std::uint16_t>(c.value[0] << 8 | c.value[1]);
      have_port = true;
    }
  }
  // Both halves are needed: an address with an IP but a UDP port leaves have_port false and yields
  // nothing, rather than an endpoint with a port that was never set.
  if (!have_ip || !have_port) return std::nullopt;
  return endpoint;
}

// Port 0 lets the system pick a free port, so several peers can run side by side. The real address
// must therefore be read from "addrs" in the reply to "start".
json Listening() { return {{"listen", json::array({"/ip4/127.0.0.1/tcp/0"})}, {"gossip", false}}; }

// One row of known answers. The type is given twice because the js peer takes it by name; the peer
// ID is checked against both implementations.
struct KeyVector {
  p2p::KeyType type;
  const char* js_type;
  const char* public_key;  // empty: not fixed here, only ours and js's agree
  const char* peer_id;
};

TEST(P2pInterop, KeysAndPeerIdsMatchTheJsPeer) {
  const KeyVector vectors[] = {
      {p2p::KeyType::kSecp256k1, "secp256k1",
       "080212210284bf7562262bbd6940085748f3be6afa52ae317155181ece31b66351ccffa4b0",
       "16Uiu2HAm4Ms862Gnqafssgvik4JJ1LuqWMcKNipq4nm2UaoLRbeP"},
      {p2p::KeyType::kEd25519, "Ed25519", "", "12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf"},
  };
  // One js process serves both rows; "keyinfo" and "verify" are asked of it without a "start".
  JsPeer js;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.js_type);
    const auto ours = p2p::PrivateKey::FromRaw(v.type, OneToThirtyTwo());
    ASSERT_TRUE(ours.ok()) << ours.error();
    const std::string our_public = base::HexBytes(ours->public_key().Encode());
    const auto our_signature = ours->Sign(kMessage);
    ASSERT_TRUE(our_signature.ok()) << our_signature.error();

    // The js peer gets the same raw private key, so it has to derive the same public key and peer
    // ID. The signature it returns is checked further down with the key decoded from its own
    // reply.
    const auto info = js.Call("keyinfo", {{"type", v.js_type},
                                          {"private", base::HexBytes(OneToThirtyTwo())},
                                          {"message", base::HexBytes(kMessage)}});
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->at("publicKey"), our_public);
    // The literal is turned into a string first because comparing two char pointers would compare
    // addresses. The Ed25519 row has no literal and skips this check.
    if (std::string(v.public_key) != "") {
      EXPECT_EQ(our_public, v.public_key);
    }
    EXPECT_EQ(info->at("peerId"), v.peer_id);
    // The same literal is checked on each side, so an error shared by both implementations would
    // still show.
    EXPECT_EQ(p2p::PeerId::FromPublicKey(ours->public_key()).ToText(), v.peer_id);

    // Each side takes the other's signature, and neither takes it over
    // other bytes.
    const auto js_key = p2p::PublicKey::Decode(FromHex(info->at("publicKey")));
    ASSERT_TRUE(js_key.ok()) << js_key.error();
    const Bytes js_signature = FromHex(info->at("signature"));
    EXPECT_TRUE(js_key->Verify(kMessage, js_signature));
    EXPECT_FALSE(js_key->Verify(kOtherMessage, js_signature));
    // A signature that does not fit is an answer with "valid" false, not a failed call, so the
    // call itself must succeed for both messages.
    for (const auto& [message, valid] : {std::pair{kMessage, true}, std::pair{kOtherMessage, false}}) {
      const auto checked = js.Call("verify", {{"publicKey", our_public},
                                              {"message", base::HexBytes(message)},
                                              {"signature", base::HexBytes(*our_signature)}});
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ(checked->at("valid"), valid) << base::HexBytes(message);
    }
  }
}

// An RSA key is too long to inline, so its peer ID is a SHA-256 multihash.
TEST(P2pInterop, RsaKeyOfTheJsPeerVerifiesHere) {
  JsPeer js;
  // No private key is passed here, so there are no literals to compare with: the expected peer ID
  // is the one in the js peer's own reply.
  const auto info = js.Call("keyinfo", {{"type", "RSA"}, {"message", base::HexBytes(kMessage)}});
  ASSERT_TRUE(info.ok()) << info.error();
  const auto key = p2p::PublicKey::Decode(FromHex(info->at("publicKey")));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->type(), p2p::KeyType::kRsa);
  EXPECT_EQ(p2p::PeerId::FromPublicKey(*key).ToText(), info->at("peerId"));
  const Bytes signature = FromHex(info->at("signature"));
  EXPECT_TRUE(key->Verify(kMessage, signature));
  EXPECT_FALSE(key->Verify(kOtherMessage, signature));
}

// One negotiation: the protocols we propose, in order, and the one that must come out of it.
struct SecurityCase {
  const char* name;
  std::vector<std::string> proposals;
  const char* chosen;  // empty: all refused
};

TEST(P2pInterop, JsListenerNegotiatesSecurityWithUs) {
  JsPeer js;
  const auto started = js.Call("start", Listening());
  ASSERT_TRUE(started.ok()) << started.error();
  // Only IP and port are needed: this test speaks protocol negotiation over a bare TCP connection
  // and never goes on to the noise handshake.
  const auto endpoint = TcpEndpoint(started->at("addrs").at(0).get<std::string>());
  ASSERT_TRUE(endpoint.has_value()) << started->at("addrs");

  const SecurityCase cases[] = {
      {"refuses what it lacks, takes noise", {"/tls/1.0.0", "/noise"}, "/noise"},
      {"refuses everything it lacks", {"/tls/1.0.0", "/plaintext/2.0.0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, since after an agreed "/noise" the listener expects a
    // handshake on this one and no further negotiation.
    auto connection = platform::ConnectTcp(*endpoint, {});
    ASSERT_TRUE(connection.ok()) << connection.error();
    const auto stream = p2p::TcpByteStream(std::move(*connection));
    // Proposals are tried in turn. In the first case "/tls/1.0.0" is refused and "/noise" is then
    // accepted on the same stream, so a refusal must not end the negotiation; in the second both
    // are refused.
    const auto selected = p2p::SelectProtocol(*stream, c.proposals, {});
    if (std::string(c.chosen).empty()) {
      ASSERT_FALSE(selected.ok());
      EXPECT_EQ(selected.error(), "protocols not supported");
    } else {
      ASSERT_TRUE(selected.ok()) << selected.error();
      EXPECT_EQ(*selected, c.chosen);
    }
    stream->Close();
  }
}

// The transport of the later tests: a secured, multiplexed connection
// between two js peers carries several large echoes at once intact.
TEST(P2pInterop, TwoJsPeersEchoBytesIntact) {
  JsPeer listener;
  JsPeer dialler;
  const auto a = listener.Call("start", Listening());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(dialler.Call("start", Listening()).ok());
  const auto dialled = dialler.Call("dial", {{"addr", a->at("addrs").at(0)}});
  ASSERT_TRUE(dialled.ok()) << dialled.error();
  // The dial must end at the listener's identity, over the same encryption and multiplexer that
  // our own host is later held to.
  EXPECT_EQ(dialled->at("peer"), a->at("peerId"));
  EXPECT_EQ(dialled->at("encryption"), "/noise");
  EXPECT_EQ(dialled->at("multiplexer"), "/yamux/1.0.0");

  // 2 MiB, or 2097152 bytes, for each of the three streams. That is far more than yamux's initial
  // window of 256 KiB, so the transfer finishes only if windows are reopened while it runs.
  constexpr int kSize = 2 * 1024 * 1024;
  const auto echoed = dialler.Call("echo", {{"peer", a->at("peerId")}, {"size", kSize}, {"streams", 3}});
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  ASSERT_EQ(echoed->at("streams").size(), 3u);
  for (const auto& s : echoed->at("streams")) {
    EXPECT_EQ(s.at("received"), kSize);
    EXPECT_EQ(s.at("intact"), true);
  }
}

// Gossip between two js peers reaches the other's harness as an event,
// with the publisher and the peer that forwarded it.
TEST(P2pInterop, TwoJsPeersGossipAsEvents) {
  // Listening() turns gossip off, so this copy turns it on for both peers.
  json options = Listening();
  options["gossip"] = true;
  JsPeer publisher;
  JsPeer subscriber;
  const auto p = publisher.Call("start", options);
  ASSERT_TRUE(p.ok()) << p.error();
  const auto s = subscriber.Call("start", options);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(subscriber.Call("subscribe", {{"topic", "announcement"}}).ok());
  ASSERT_TRUE(publisher.Call("subscribe", {{"topic", "announcement"}}).ok());
  const auto dialled = publisher.Call("dial", {{"addr", s->at("addrs").at(0)}});
  ASSERT_TRUE(dialled.ok()) << dialled.error();
  // Publishing has to wait until the publisher knows of the subscriber, or the message would have
  // nobody to go to. The size is tested first, so element 0 is not read from an empty list.
  const auto seen = publisher.CallUntil(
      "subscribers", {{"topic", "announcement"}},
      [&](const json& a) { return a.at("subscribers").size() == 1 && a.at("subscribers")[0] == s->at("peerId"); },
      std::chrono::seconds(30));
  ASSERT_TRUE(seen.ok()) << seen.error();

  // The payload is hex for three bytes, among them a zero and a 0xff, which would not survive
  // being handled as C strings or UTF-8 text.
  const auto published = publisher.Call("publish", {{"topic", "announcement"}, {"data", "00ff10"}});
  ASSERT_TRUE(published.ok()) << published.error();
  const auto message = subscriber.WaitForEvent(
      [](const json& e) { return e.at("event") == "message" && e.at("data") == "00ff10"; }, std::chrono::seconds(30));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->at("topic"), "announcement");
  // The two peers are directly connected, so the author and the peer that handed the message over
  // are the same.
  EXPECT_EQ(message->at("from"), p->at("peerId"));
  EXPECT_EQ(message->at("forwarder"), p->at("peerId"));
}

// Later tests tell a refused command from a lost peer: a refusal leaves
// the peer serving, and a peer that dies fails the waiting call at once.
TEST(P2pInterop, JsPeerReportsRefusalsAndLoss) {
  JsPeer js;
  ASSERT_TRUE(js.Call("start", Listening()).ok());
  // Nothing is expected to listen on port 1 of the loopback address, so the dial fails quickly
  // while the js process itself stays well.
  const auto refused = js.Call("dial", {{"addr", "/ip4/127.0.0.1/tcp/1"}});
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 matches only at the start, so this asks that the error begin with the
  // name of the refused command.
  EXPECT_EQ(refused.error().rfind("dial: ", 0), 0u) << refused.error();
  EXPECT_FALSE(js.Call("no-such-command").ok());
  const auto after = js.Call("peers");
  ASSERT_TRUE(after.ok()) << after.error();
  // The answer shows that the peer still serves after two refusals, and the empty list that the
  // failed dial left no connection behind.
  EXPECT_EQ(after->at("peers"), json::array());

  // SIGKILL cannot be caught, so the peer has no chance to answer or say goodbye; the harness must
  // notice the loss by itself.
  ASSERT_EQ(kill(js.pid(), SIGKILL), 0);
  const auto lost = js.Call("peers", json::object(), std::chrono::seconds(60));
  ASSERT_FALSE(lost.ok());
  // The text must say that the process ended, which tells a lost peer from a command it refused.
  EXPECT_NE(lost.error().find("ended"), std::string::npos) << lost.error();
}

TEST(P2pInterop, JsPeerEndsWithItsHarness) {
  pid_t pid;
  {
    JsPeer js;
    ASSERT_TRUE(js.Call("start", Listening()).ok());
    // The process ID is copied out because the JsPeer is destroyed at the end of this block, and
    // the checks below need the ID afterwards.
    pid = js.pid();
  }
  errno = 0;
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still be found, so ESRCH means the destructor has reaped it too.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}


// --- our TCP host against the js peer ---------------------------------------

const std::string kJsEcho = "/velkarin/echo/1.0.0";

// One way to pair our host with a js peer: the key type, used on both sides, and which side opens
// the connection.
struct HostCase {
  const char* name;
  p2p::KeyType type;
  const char* js_type;
  bool we_dial;
};

// The order matters: the idle connection test picks its row by index, and index 2 is "we dial,
// Ed25519".
const HostCase kHostCases[] = {
    {"we dial, secp256k1", p2p::KeyType::kSecp256k1, "secp256k1", true},
    {"the js peer dials, secp256k1", p2p::KeyType::kSecp256k1, "secp256k1", false},
    {"we dial, Ed25519", p2p::KeyType::kEd25519, "Ed25519", true},
    {"the js peer dials, Ed25519", p2p::KeyType::kEd25519, "Ed25519", false},
};

// The host's notifications, waited on.
class HostEvents : public p2p::HostObserver {
 public:
  // Each notification is stored as one string, the kind followed by the peer ID, which is the form
  // WaitFor builds to search for.
  void ProtocolsUpdated(const p2p::PeerId& p) override { Add("protocols " + p.ToText()); }
  void Disconnected(const p2p::PeerId& p) override { Add("disconnected " + p.ToText()); }
  bool WaitFor(const std::string& what, const p2p::PeerId& peer, std::chrono::seconds limit) {
    const std::string wanted = what + " " + peer.ToText();
    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep and looks through everything seen so far, so
    // an event that came before the call counts at once. Entries are never removed, so a second
    // wait for the same event is met by the old entry. False means the limit passed.
    return cv_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), wanted) != seen_.end(); });
  }

 private:
  // Notifications may come from the host's own threads while a test waits, so the list is changed
  // only under the mutex.
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Our host and a js peer connected the row's way, with identify done on
// our side; the js peer's ID in `js_id`. The js peer starts with `js_start`
// over the defaults.
class HostAndJs {
 public:
  // A constructor cannot use the ASSERT macros, so the first failure is kept in `error` and the
  // remaining steps are skipped. A test must check `error` before it touches the host or js_id().
  explicit HostAndJs(const HostCase& c, const json& js_start = json::object()) {
    p2p::TcpHostOptions options{.identity = *p2p::PrivateKey::Generate(c.type),
                                .listen = {*p2p::Multiaddr::FromText("/ip4/127.0.0.1/tcp/0")}};
    auto made = p2p::TcpHost::Create(std::move(options));
    if (!made.ok()) {
      error = made.error();
      return;
    }
    host = std::move(*made);
    host->SetStreamHandler(kJsEcho, p2p::testing::EchoStream);
    // The observer is added before either side dials, so the notification that identify is done
    // cannot slip by unseen.
    host->AddObserver(&events);
    json start = Listening();
    // update replaces whole top-level entries: {"gossip": true} overrides the default false while
    // "listen" stays. The key is set afterwards, so it always follows the row.
    start.update(js_start);
    start["key"] = {{"type", c.js_type}};
    const auto started = js.Call("start", start);
    if (!started.ok()) {
      error = "start: " + started.error();
      return;
    }
    js_address = started->at("addrs").at(0).get<std::string>() + "/p2p/" + started->at("peerId").get<std::string>();
    js_id_ = *p2p::PeerId::FromText(started->at("peerId").get<std::string>());
    error = c.we_dial ? DialJs() : JsDials();
    // A connection alone is not enough: the peer's protocols become known only when its identify
    // answer arrives. The wait is skipped if dialling failed, which keeps the first error.
    if (error.empty() && !events.WaitFor("protocols", *js_id_, std::chrono::seconds(30))) error = "no identify answer";
  }
  ~HostAndJs() {
    // The host may be missing if its creation failed. Otherwise the observer is taken off while
    // both objects still exist.
    if (host) host->RemoveObserver(&events);
  }

  // Built from the addresses the host really listens on, since it too asked for port 0. The
  // appended peer ID tells the dialling side whom to expect.
  std::string OurAddress() const {
    return host->ListenAddresses().at(0).ToText() + "/p2p/" + host->Id().ToText();
  }

  // Members are destroyed from the last to the first, so the host goes before the events object it
  // reports to, and the js process ends after the host.
  JsPeer js;
  HostEvents events;
  std::unique_ptr<p2p::TcpHost> host;
  std::string js_address;
  std::string error;  // empty once connected and identified

  // Only once the pair is made without error.
  const p2p::PeerId& js_id() const { return *js_id_; }

 private:
  // Both dial functions return an empty string for success, which the constructor stores directly
  // as `error`.
  std::string DialJs() {
    const auto info = p2p::PeerInfoFromMultiaddr(*p2p::Multiaddr::FromText(js_address));
    if (!info.ok()) return info.error();
    const auto connected = host->Connect(*info, {});
    return connected.ok() ? "" : "connect: " + connected.error();
  }
  std::string JsDials() {
    const auto dialled = js.Call("dial", {{"addr", OurAddress()}});
    return dialled.ok() ? "" : "js dial: " + dialled.error();
  }

  // Empty until the js peer has started and told its ID.
  std::optional<p2p::PeerId> js_id_;
};

// Works on a JSON array of strings. A null value has no elements and so counts as not listing the
// item.
bool Lists(const json& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Sends payload on a new stream to the js echo while reading it back.
base::Result<Bytes> EchoWithJs(p2p::Host& host, const p2p::PeerId& js, const Bytes& payload) {
  auto stream = host.NewStream(js, kJsEcho, {});
  if (!stream.ok()) return base::MakeError(stream.error());
  base::Status written;
  // Writing and reading must overlap. The echo sends bytes back while it receives; if nobody read
  // them until a 2 MiB write was finished, the flow control windows could fill in both directions
  // and both sides would stand still.
  std::thread writer([&] {
    // Our write side is closed after the payload, even if the write failed, so the echo sees the
    // end and can finish its own side, which is what lets the read end.
    written = (*stream)->Write(payload, {});
    (*stream)->CloseWrite();
  });
  // The limit is one byte above the payload, 6 for a payload of 5, so that an echo that is too
  // long is not cut to the expected length and taken for a good one.
  auto back = p2p::ReadToEnd(**stream, payload.size() + 1, {});
  // `written` is a plain variable set by the thread, so it may be read only after the join. The
  // join also has to come before any return.
  writer.join();
  if (!written.ok()) return base::MakeError("write: " + written.error());
  return back;
}

// The step of 13 alone would repeat every 256 bytes; the i / 509 term shifts the pattern as it
// goes. With seed 5, bytes 0 and 1 are 5 and 18, and byte 512 is 6 rather than 5, so blocks lost
// or swapped in transit are likely to show.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 509);
  return bytes;
}

TEST(P2pInterop, HostConnectionIsNoiseAndYamuxAndEachSideIdentifiesTheOther) {
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    HostAndJs pair(c);
    ASSERT_EQ(pair.error, "");
    const auto connections = pair.js.Call("connections");
    ASSERT_TRUE(connections.ok()) << connections.error();
    const auto& list = connections->at("connections");
    // The js peer's list is searched for our peer ID, as the checks that follow concern the
    // connection as the other side sees it.
    const auto ours = std::find_if(list.begin(), list.end(),
                                   [&](const json& k) { return k.at("peer") == pair.host->Id().ToText(); });
    ASSERT_NE(ours, list.end()) << list;
    EXPECT_EQ(ours->at("encryption"), "/noise");
    EXPECT_EQ(ours->at("multiplexer"), "/yamux/1.0.0");
    // The direction is the js peer's view, hence the reverse of ours: when we dial, it sees an
    // inbound connection.
    EXPECT_EQ(ours->at("direction"), c.we_dial ? "inbound" : "outbound");
    EXPECT_EQ(pair.host->ConnectednessTo(pair.js_id()), p2p::Connectedness::kConnected);

    // These come from the identify exchange that HostAndJs has waited for, so no further wait is
    // needed here.
    const auto js_protocols = pair.host->Peers().Protocols(pair.js_id());
    for (const auto& p : {kJsEcho, std::string(p2p::kIdentifyProtocol), std::string(p2p::kPingProtocol)}) {
      EXPECT_NE(std::find(js_protocols.begin(), js_protocols.end(), p), js_protocols.end()) << p;
    }
    // The other direction: the js peer asks our host to identify itself, and every field of the
    // answer is compared with what the host says of itself.
    const auto identified = pair.js.Call("identify", {{"peer", pair.host->Id().ToText()}});
    ASSERT_TRUE(identified.ok()) << identified.error();
    EXPECT_EQ(identified->at("peer"), pair.host->Id().ToText());
    for (const auto& p : pair.host->Protocols()) EXPECT_TRUE(Lists(identified->at("protocols"), p)) << p;
    EXPECT_EQ(identified->at("agentVersion"), std::string("velkarin/") + framework::kVersion);
    EXPECT_EQ(identified->at("protocolVersion"), "ipfs/0.1.0");
    EXPECT_EQ(identified->at("publicKey"), base::HexBytes(pair.host->Key().public_key().Encode()));
    EXPECT_TRUE(Lists(identified->at("listenAddrs"), pair.host->ListenAddresses().at(0).ToText()))
        << identified->at("listenAddrs");
    // Only the start is compared, because the port differs from run to run.
    EXPECT_EQ(identified->at("observedAddr").get<std::string>().rfind("/ip4/127.0.0.1/tcp/", 0), 0u)
        << identified->at("observedAddr");
  }
}

TEST(P2pInterop, HostPingsAndIsPingedAHundredTimes) {
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    HostAndJs pair(c);
    ASSERT_EQ(pair.error, "");
    // The js peer sends its hundred pings in one command and must report a round trip time for
    // each; the loop below sends ours one call at a time and stops at the first failure.
    const auto pinged = pair.js.Call("ping", {{"peer", pair.host->Id().ToText()}, {"count", 100}});
    ASSERT_TRUE(pinged.ok()) << pinged.error();
    EXPECT_EQ(pinged->at("rtts").size(), 100u);
    for (int i = 0; i < 100; ++i) {
      const auto round_trip = pair.host->Ping(pair.js_id(), {});
      ASSERT_TRUE(round_trip.ok()) << "ping " << i << ": " << round_trip.error();
    }
  }
}

TEST(P2pInterop, HostAndJsPeerEchoEachOthersStreamsIntact) {
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    HostAndJs pair(c);
    ASSERT_EQ(pair.error, "");
    const Bytes large = Pattern(2 * 1024 * 1024, 5);
    const auto back = EchoWithJs(*pair.host, pair.js_id(), large);
    ASSERT_TRUE(back.ok()) << back.error();
    // Compared inside EXPECT_TRUE, so that a mismatch does not make gtest print two 2 MiB buffers.
    EXPECT_TRUE(*back == large);

    constexpr int kStreams = 100;
    // One slot per stream, sized before the threads start. Each thread writes only its own slot,
    // so no lock is needed; an empty string means success.
    std::vector<std::string> failures(kStreams);
    {
      // The threads are joined when this block ends, so all results are in place before the loop
      // below reads them.
      std::vector<std::jthread> users;
      for (int i = 0; i < kStreams; ++i) {
        users.emplace_back([&, i] {
          // The stream number is the seed, and all 100 seeds are different, so bytes that ended up
          // on the wrong stream would not match.
          const Bytes payload = Pattern(32 * 1024, static_cast<std::uint8_t>(i));
          const auto echoed = EchoWithJs(*pair.host, pair.js_id(), payload);
          if (!echoed.ok()) failures[i] = echoed.error();
          else if (*echoed != payload) failures[i] = "bytes differ";
        });
      }
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_EQ(failures[i], "") << "stream " << i;

    constexpr int kSize = 2 * 1024 * 1024;
    // Now the js peer opens the streams and our EchoStream handler answers, three at once with 2
    // MiB each.
    const auto js_echo = pair.js.Call("echo", {{"peer", pair.host->Id().ToText()}, {"size", kSize}, {"streams", 3}});
    ASSERT_TRUE(js_echo.ok()) << js_echo.error();
    ASSERT_EQ(js_echo->at("streams").size(), 3u);
    for (const auto& s : js_echo->at("streams")) {
      EXPECT_EQ(s.at("received"), kSize);
      EXPECT_EQ(s.at("intact"), true);
    }
  }
}

// Nothing but the js side's yamux pings crosses the connection for longer
// than its socket's inactivity limit (two minutes).
TEST(P2pInterop, IdleHostConnectionOutlastsTwoMinutesOnYamuxPings) {
  // A single row is enough work here, as the test has to sit through the whole idle time.
  HostAndJs pair(kHostCases[2]);
  ASSERT_EQ(pair.error, "");
  // A passing run takes the full 150 seconds, 30 more than the two-minute limit. True would mean
  // that the host reported the connection lost.
  EXPECT_FALSE(pair.events.WaitFor("disconnected", pair.js_id(), std::chrono::seconds(150)));
  const auto connections = pair.js.Call("connections");
  ASSERT_TRUE(connections.ok()) << connections.error();
  const auto& list = connections->at("connections");
  // Exactly one open connection on the js side, and no disconnect seen on ours, means that it is
  // still the one made at the start.
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0].at("peer"), pair.host->Id().ToText());
  EXPECT_EQ(list[0].at("status"), "open");
  const Bytes hello = {'s', 't', 'i', 'l', 'l'};
  // An open status could be stale, so a new stream has to carry bytes both ways as well.
  const auto back = EchoWithJs(*pair.host, pair.js_id(), hello);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, hello);
}


// --- GossipSub with the js peer ---------------------------------------------

const std::string kAnnouncement = "announcement";
constexpr auto kGossipBound = std::chrono::seconds(30);

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A stop token that fires once the bound has passed.
class StopAfter {
 public:
  explicit StopAfter(std::chrono::seconds bound)
      : timer_([this, bound](std::stop_token done) {
          // Nothing ever notifies this condition variable, and the mutex protects no data; they
          // serve only as a sleep that the thread's own stop request can cut short. The predicate
          // is always false, so a spurious wake-up goes back to waiting.
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, done, bound, [] { return false; });
          // The wait ends either because the bound passed or because the object is being
          // destroyed; only the first may fire the token.
          if (!done.stop_requested()) source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  // Declared before the timer so that it exists by the time the thread starts and may use it.
  std::stop_source source_;
  std::jthread timer_;  // last: stopped and joined first
};

// Our GossipSub on the pair's host, subscribed to "announcement" as the js
// peer is, each side knowing the other subscribes.
struct GossipWithJs {
  // If the pair could not be made, `error` here stays empty, so tests must check pair.error first
  // and then `error`.
  explicit GossipWithJs(const HostCase& c) : pair(c, {{"gossip", true}}) {
    if (!pair.error.empty()) return;
    pubsub = std::make_unique<p2p::gossipsub::GossipSub>(*pair.host, base::RealTimeBase());
    error = Setup();
  }

  std::string Setup() {
    // The order is fixed by what each step returns: the started router gives the topic, and the
    // topic gives the subscription.
    if (const auto started = pubsub->Start(); !started.ok()) return "start: " + started.error();
    auto joined = pubsub->Join(kAnnouncement);
    if (!joined.ok()) return "join: " + joined.error();
    topic = std::move(*joined);
    auto subscribed = topic->Subscribe();
    if (!subscribed.ok()) return "subscribe: " + subscribed.error();
    sub = std::move(*subscribed);
    if (const auto js_sub = pair.js.Call("subscribe", {{"topic", kAnnouncement}}); !js_sub.ok()) {
      return "js subscribe: " + js_sub.error();
    }
    const std::string ours = pair.host->Id().ToText();
    // The js peer must know of our subscription before it publishes, or it has no reason to send
    // to us. The loop further down waits for the same knowledge on our side.
    const auto seen = pair.js.CallUntil(
        "subscribers", {{"topic", kAnnouncement}}, [&](const json& a) { return Lists(a.at("subscribers"), ours); },
        kGossipBound);
    if (!seen.ok()) return "the js peer never saw our subscription: " + seen.error();
    const auto deadline = std::chrono::steady_clock::now() + kGossipBound;
    // Our router is polled every 20 ms, as the peers of a topic are read here by asking for them,
    // with no event to wait on.
    while (!Knows(pubsub->TopicPeers(kAnnouncement), pair.js_id())) {
      if (std::chrono::steady_clock::now() > deadline) return "we never saw the js peer's subscription";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  static bool Knows(const std::vector<p2p::PeerId>& peers, const p2p::PeerId& peer) {
    return std::find(peers.begin(), peers.end(), peer) != peers.end();
  }

  // The next message of the topic that is not our own publication.
  std::optional<p2p::gossipsub::Message> NextFromOthers() {
    // One bound covers the whole loop, so a run of our own messages cannot stretch the wait beyond
    // 30 seconds.
    StopAfter bound(kGossipBound);
    for (;;) {
      auto m = sub->Next(bound.token());
      // An empty result is returned as it is, so the caller sees that nothing came in time; our
      // own messages are skipped.
      if (!m || m->author != pair.host->Id()) return m;
    }
  }

  HostAndJs pair;
  std::unique_ptr<p2p::gossipsub::GossipSub> pubsub;  // after the host: gone before it
  // Topic and subscription are declared after the router, so they are released before it, the
  // subscription first.
  std::unique_ptr<p2p::gossipsub::Topic> topic;
  std::unique_ptr<p2p::gossipsub::Subscription> sub;
  std::string error;  // empty once both sides know the other subscribes
};

std::optional<json> JsMessage(JsPeer& js, const std::string& hex) {
  // Missing fields read as "", so events of other kinds are passed over instead of throwing. The
  // payload is compared in hex, the form in which the js peer reports it.
  return js.WaitForEvent([&](const json& e) { return e.value("event", "") == "message" && e.value("data", "") == hex; },
                         kGossipBound);
}

TEST(P2pInterop, GossipSubMessagesCrossEachWayWithTheirAuthor) {
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    GossipWithJs g(c);
    ASSERT_EQ(g.pair.error, "");
    ASSERT_EQ(g.error, "");
    const std::string ours = g.pair.host->Id().ToText();

    const Bytes from_us = BytesOf("from velkarin");
    ASSERT_TRUE(g.topic->Publish(from_us).ok());
    const auto at_js = JsMessage(g.pair.js, base::HexBytes(from_us));
    ASSERT_TRUE(at_js.has_value()) << "the js peer got no message";
    EXPECT_EQ(at_js->at("topic"), kAnnouncement);
    EXPECT_EQ(at_js->at("from"), ours);
    // The js peer is directly connected to us, so our ID must appear both as author and as
    // forwarder.
    EXPECT_EQ(at_js->at("forwarder"), ours);

    const Bytes from_js = BytesOf("from js");
    const auto published = g.pair.js.Call("publish", {{"topic", kAnnouncement}, {"data", base::HexBytes(from_js)}});
    ASSERT_TRUE(published.ok()) << published.error();
    // The js router names the peers it sent to, which separates a message it never sent us from
    // one we failed to take.
    EXPECT_TRUE(Lists(published->at("recipients"), ours)) << published->dump();
    // Our own "from velkarin" was published on this topic a moment ago, so a plain read could
    // return that one first.
    const auto here = g.NextFromOthers();
    ASSERT_TRUE(here.has_value()) << "we got no message";
    EXPECT_EQ(here->topic, kAnnouncement);
    EXPECT_EQ(TextOf(here->data), "from js");
    EXPECT_EQ(here->author, g.pair.js_id());
    EXPECT_EQ(here->received_from, g.pair.js_id());
  }
}

// What a sender spoils after signing; "" for a message left sound.
struct Spoil {
  // Also used as the payload of the spoilt message, so one that gets through tells by its text
  // which check it passed.
  const char* name;
  const char* js_spoil;
};
const Spoil kSpoils[] = {{"signature altered", "signature"}, {"signed by another key than from's", "signer"}};

// Our message as a sound node would send it, then spoilt the way js_spoil
// names (the js peer's names).
p2p::gossipsub::pb::Message OurMessage(const p2p::TcpHost& host, const std::string& data, std::uint64_t seqno,
                                       const std::string& spoil) {
  namespace gs = p2p::gossipsub;
  gs::pb::Message m;
  // All fields are set before signing because the signature covers them; set later, even a sound
  // message would fail to verify.
  m.set_from(host.Id().bytes().data(), host.Id().bytes().size());
  m.set_data(data);
  m.set_seqno(gs::SeqnoBytes(seqno));
  m.set_topic(kAnnouncement);
  // The other key has the same type as the host's, so the signature is well formed and only the
  // mismatch with "from" can give it away.
  const auto other = p2p::PrivateKey::Generate(host.Key().type());
  EXPECT_TRUE(gs::SignMessage(m, spoil == "signer" ? *other : host.Key()).ok());
  // Flips the lowest bit of the last signature byte, for example 0x30 to 0x31. It has to follow
  // the signing, and the length stays the same.
  if (spoil == "signature") m.mutable_signature()->back() ^= 1;
  return m;
}

// Each side receives badly signed messages and then a sound one, in that
// order on one stream from the other, bypassing the sender's router; the
// receiver takes the sound one only.
TEST(P2pInterop, GossipSubMessagesWithABrokenSignatureAreDroppedByBothSides) {
  namespace gs = p2p::gossipsub;
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    GossipWithJs g(c);
    ASSERT_EQ(g.pair.error, "");
    ASSERT_EQ(g.error, "");

    json messages = json::array();
    for (const auto& spoil : kSpoils) messages.push_back({{"data", base::HexBytes(BytesOf(spoil.name))}, {"spoil", spoil.js_spoil}});
    // The sound message is put last and has no "spoil" entry.
    messages.push_back({{"data", base::HexBytes(BytesOf("sound from js"))}});
    const auto sent = g.pair.js.Call("publishRaw", {{"peer", g.pair.host->Id().ToText()},
                                                    {"topic", kAnnouncement},
                                                    {"messages", messages}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    // The messages arrive in the order sent, so if a spoilt one were accepted it would come out
    // here ahead of the sound one. One read therefore covers both spoils.
    const auto here = g.NextFromOthers();
    ASSERT_TRUE(here.has_value()) << "we got no message";
    EXPECT_EQ(TextOf(here->data), "sound from js") << "we took a badly signed one";
    EXPECT_EQ(here->author, g.pair.js_id());

    // A stream opened by hand with the gossip protocol lets the test write messages that our own
    // router would never produce.
    auto stream = g.pair.host->NewStream(g.pair.js_id(), std::string(gs::kMeshsubV11), {});
    ASSERT_TRUE(stream.ok()) << stream.error();
    // Each message gets its own number, 1 and 2 for the spoilt ones and 3 for the sound one, so
    // that none can be dropped merely as a repeat of another from the same author.
    std::uint64_t seqno = 1;
    std::vector<gs::pb::Message> ours;
    for (const auto& spoil : kSpoils) ours.push_back(OurMessage(*g.pair.host, spoil.name, seqno++, spoil.js_spoil));
    ours.push_back(OurMessage(*g.pair.host, "sound from us", seqno++, ""));
    for (const auto& m : ours) {
      gs::pb::RPC rpc;
      *rpc.add_publish() = m;
      // Each message travels in an RPC of its own, so a spoilt one cannot take the sound one down
      // with it.
      ASSERT_TRUE(gs::WriteRpc(**stream, p2p::ViewOf(rpc.SerializeAsString()), {}).ok());
    }
    (*stream)->CloseWrite();
    ASSERT_TRUE(JsMessage(g.pair.js, base::HexBytes(BytesOf("sound from us"))).has_value())
        << "the js peer got no message";
    // A call answered after the sound message has been delivered.
    ASSERT_TRUE(g.pair.js.Call("peers").ok());
    // The spoilt messages were sent first, so one that had been accepted would be among these
    // events by now.
    for (const auto& e : g.pair.js.Events()) {
      if (e.value("event", "") != "message") continue;
      for (const auto& spoil : kSpoils) EXPECT_NE(e.at("data"), base::HexBytes(BytesOf(spoil.name))) << spoil.name;
    }
    (*stream)->Close();
  }
}

// --- the DHT with js peers --------------------------------------------------
// Loopback addresses are neither announced in DHT records nor taken from
// them, so these run in a namespace of their own, every node on the
// address of its eth0.

constexpr auto kDhtBound = std::chrono::seconds(30);
// Has to fit the node number 10 that ForEachKeyInNamespace gives to AddNode, since hosts and js
// peers bind to this address.
const std::string kDhtIp = "192.0.2.10";

struct KeyCase {
  p2p::KeyType type;
  const char* js_type;
};
const KeyCase kKeyCases[] = {{p2p::KeyType::kSecp256k1, "secp256k1"}, {p2p::KeyType::kEd25519, "Ed25519"}};

// A js node's first address, which ends in its peer ID, and that address
// without the ID.
std::string FullAddress(const json& started) { return started.at("addrs").at(0).get<std::string>(); }
// Lookups return a peer's ID and its addresses separately, so the expected address is compared
// without the ID.
std::string TransportAddress(const json& started) {
  return p2p::Multiaddr::FromText(FullAddress(started))->WithoutLast().ToText();
}

// A js node with a DHT of the mode, dialling the bootstrap addresses.
base::Result<json> StartJsDht(JsPeer& js, const char* js_type, const char* mode,
                              const std::vector<std::string>& bootstrap = {}) {
  return js.Call("start", {{"listen", {"/ip4/" + kDhtIp + "/tcp/0"}},
                           {"key", {{"type", js_type}}},
                           {"dht", {{"mode", mode}, {"bootstrap", bootstrap}}}});
}

// Waits until the js node's routing table holds the peer.
base::Status JsTableHolds(JsPeer& js, const std::string& peer) {
  const auto held = js.CallUntil(
      "routingTable", json::object(), [&](const json& a) { return Lists(a.at("peers"), peer); }, kDhtBound);
  if (!held.ok()) return base::MakeError(held.error());
  return {};
}

// A failure is recorded without ending the test and gives a null pointer, so callers must assert
// the result before they use it.
std::unique_ptr<p2p::TcpHost> DhtHost(p2p::KeyType type) {
  auto host = p2p::TcpHost::Create(
      {.identity = *p2p::PrivateKey::Generate(type), .listen = {*p2p::Multiaddr::FromText("/ip4/" + kDhtIp + "/tcp/0")}});
  EXPECT_TRUE(host.ok()) << host.error();
  return host.ok() ? std::move(*host) : nullptr;
}

// Our client bootstraps off a js server and finds, under "velkarin", a
// second js node that advertised there, at the address it listens on.
void ClientFindsJsAdvertiser(const KeyCase& k) {
  // The bootstrap node is started first because the advertiser and our client both need its
  // address.
  JsPeer bootstrap, advertiser;
  const auto b = StartJsDht(bootstrap, k.js_type, "server");
  ASSERT_TRUE(b.ok()) << b.error();
  const auto a = StartJsDht(advertiser, k.js_type, "server", {FullAddress(*b)});
  ASSERT_TRUE(a.ok()) << a.error();
  // The advertiser must have the bootstrap node in its table before it provides, or it would know
  // nobody to store the record with.
  ASSERT_TRUE(JsTableHolds(advertiser, b->at("peerId")).ok()) << "the advertiser never took in the bootstrap node";
  const auto provided = advertiser.Call("provide", {{"namespace", "velkarin"}});
  ASSERT_TRUE(provided.ok()) << provided.error();

  auto host = DhtHost(k.type);
  ASSERT_TRUE(host);
  const auto seed = p2p::PeerInfoFromMultiaddr(*p2p::Multiaddr::FromText(FullAddress(*b)));
  ASSERT_TRUE(seed.ok()) << seed.error();
  {
    // The DHT lives in a block of its own, so it is gone before the host it uses, while the host
    // is kept for the last check.
    p2p::kad::KadDht dht(*host, base::RealTimeBase(), {.mode = p2p::kad::KadDht::Mode::kClient, .bootstrap_peers = {*seed}});
    // One 30-second bound is shared by the bootstrap, the lookup and the final connect.
    StopAfter bound(kDhtBound);
    ASSERT_TRUE(dht.Bootstrap(bound.token()).ok());
    const auto found = dht.FindPeers("velkarin", 10, bound.token());
    ASSERT_TRUE(found.ok()) << found.error();
    const std::string advertiser_id = a->at("peerId");
    // Other peers may be found as well, so the advertiser is looked up by ID instead of being
    // expected first.
    const auto it = std::find_if(found->begin(), found->end(),
                                 [&](const p2p::PeerInfo& p) { return p.id.ToText() == advertiser_id; });
    ASSERT_NE(it, found->end()) << found->size() << " peers found, not the advertiser";
    std::vector<std::string> addresses;
    for (const auto& address : it->addresses) addresses.push_back(address.ToText());
    EXPECT_TRUE(Lists(json(addresses), TransportAddress(*a))) << json(addresses) << " vs " << a->at("addrs");
    // Connecting with the record just found shows that its addresses can really be dialled.
    ASSERT_TRUE(host->Connect(*it, bound.token()).ok());
    EXPECT_EQ(host->ConnectednessTo(it->id), p2p::Connectedness::kConnected);
  }
  // A client is never taken into a server's table.
  const auto table = bootstrap.Call("routingTable");
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_FALSE(Lists(table->at("peers"), host->Id().ToText())) << table->dump();
}

// The case for each key type, in a namespace made for it.
void ForEachKeyInNamespace(const std::string& name, void (*run)(const KeyCase&)) {
  for (const auto& k : kKeyCases) {
    SCOPED_TRACE(k.js_type);
    // Each key type gets a fresh network, so no node or record of the first run can help the
    // second.
    PtpNetwork net;
    const std::string ns = net.AddNode(name, 10);
    // The peers and the host are created inside `run`, so their sockets belong to the new
    // namespace.
    ASSERT_TRUE(fixtures::RunInNamespace(ns, [&] { run(k); }));
    // A failed ASSERT in `run` only returns from `run`; without this check the loop would go on to
    // the next key type.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
}

TEST(P2pInterop, DhtClientFindsAJsAdvertisementThroughAJsBootstrapServer) {
  ForEachKeyInNamespace("dhtc", ClientFindsJsAdvertiser);
}

// Two js clients use our server alone: one advertises "velkarin" there, and
// the other finds it by its peer ID (FIND_NODE) and as a provider
// (GET_PROVIDERS), though a client is in no routing table.
void ServerAnswersJsClients(const KeyCase& k) {
  auto host = DhtHost(k.type);
  ASSERT_TRUE(host);
  // Our server gets no bootstrap peers: it starts alone and the clients come to it.
  p2p::kad::KadDht dht(*host, base::RealTimeBase(), {.mode = p2p::kad::KadDht::Mode::kServer});
  const std::string ours = host->ListenAddresses().at(0).ToText() + "/p2p/" + host->Id().ToText();
  JsPeer advertiser, seeker;
  const auto a = StartJsDht(advertiser, k.js_type, "client", {ours});
  ASSERT_TRUE(a.ok()) << a.error();
  const auto s = StartJsDht(seeker, k.js_type, "client", {ours});
  ASSERT_TRUE(s.ok()) << s.error();
  // Both clients need our server in their tables first, as it is the only node that can store the
  // advertisement or answer the searches.
  for (JsPeer* js : {&advertiser, &seeker}) {
    ASSERT_TRUE(JsTableHolds(*js, host->Id().ToText()).ok()) << "a js client never took in our server";
  }
  const auto provided = advertiser.Call("provide", {{"namespace", "velkarin"}});
  ASSERT_TRUE(provided.ok()) << provided.error();
  const std::string advertiser_id = a->at("peerId");
  const std::string advertiser_addr = TransportAddress(*a);

  // With the cache off, the seeker has to ask our server rather than answer from what it already
  // knows.
  const auto by_id = seeker.Call("findPeer", {{"peer", advertiser_id}, {"useCache", false}});
  ASSERT_TRUE(by_id.ok()) << by_id.error();
  EXPECT_EQ(by_id->at("peer"), advertiser_id);
  EXPECT_TRUE(Lists(by_id->at("addrs"), advertiser_addr)) << by_id->dump();

  const auto providers = seeker.Call("findProviders", {{"namespace", "velkarin"}});
  ASSERT_TRUE(providers.ok()) << providers.error();
  const auto& list = providers->at("providers");
  // The provider list is searched by ID, and its entry must carry the address the advertiser
  // listens on, since an ID alone could not be dialled.
  const auto it = std::find_if(list.begin(), list.end(), [&](const json& p) { return p.at("peer") == advertiser_id; });
  ASSERT_NE(it, list.end()) << providers->dump();
  EXPECT_TRUE(Lists(it->at("addrs"), advertiser_addr)) << it->dump();
  // Checked last, after both clients have connected and sent their queries, so each has had its
  // chance to be taken in.
  EXPECT_TRUE(dht.RoutingTablePeers().empty());
}

TEST(P2pInterop, DhtServerAnswersJsFindNodeAndGetProviders) { ForEachKeyInNamespace("dhts", ServerAnswersJsClients); }

}  // namespace
}  // namespace velkarin::integration::p2p_interop_test
