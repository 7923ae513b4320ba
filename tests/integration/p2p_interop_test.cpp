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
#include "framework/agent_meta.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/echo.h"
#include "p2p/host/tcp_host.h"
#include "p2p/identify/identify.h"
#include "p2p/multistream/multistream.h"
#include "p2p/ping/ping.h"
#include "p2p/stream/tcp_stream.h"
#include "platform/tcp_socket.h"
#include "support/js_peer.h"

namespace velkarin::integration::p2p_interop_test {
namespace {

using nlohmann::json;
using p2p::Bytes;

const Bytes kMessage = {'v', 'e', 'l', 'k', 'a', 'r', 'i', 'n'};
const Bytes kOtherMessage = {'v', 'e', 'l', 'k', 'a', 'r', 'i', 'm'};

Bytes OneToThirtyTwo() {
  Bytes bytes(32);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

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
  for (const auto& c : addr->components()) {
    if (c.code == p2p::MultiaddrCode::kIp4 && c.value.size() == 4) {
      endpoint.ip = platform::IPAddress::FromBytes(c.value);
      have_ip = true;
    } else if (c.code == p2p::MultiaddrCode::kTcp && c.value.size() == 2) {
      endpoint.port = static_cast<std::uint16_t>(c.value[0] << 8 | c.value[1]);
      have_port = true;
    }
  }
  if (!have_ip || !have_port) return std::nullopt;
  return endpoint;
}

json Listening() { return {{"listen", json::array({"/ip4/127.0.0.1/tcp/0"})}, {"gossip", false}}; }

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
  JsPeer js;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.js_type);
    const auto ours = p2p::PrivateKey::FromRaw(v.type, OneToThirtyTwo());
    ASSERT_TRUE(ours.ok()) << ours.error();
    const std::string our_public = base::HexBytes(ours->public_key().Encode());
    const auto our_signature = ours->Sign(kMessage);
    ASSERT_TRUE(our_signature.ok()) << our_signature.error();

    const auto info = js.Call("keyinfo", {{"type", v.js_type},
                                          {"private", base::HexBytes(OneToThirtyTwo())},
                                          {"message", base::HexBytes(kMessage)}});
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->at("publicKey"), our_public);
    if (std::string(v.public_key) != "") {
      EXPECT_EQ(our_public, v.public_key);
    }
    EXPECT_EQ(info->at("peerId"), v.peer_id);
    EXPECT_EQ(p2p::PeerId::FromPublicKey(ours->public_key()).ToText(), v.peer_id);

    // Each side takes the other's signature, and neither takes it over
    // other bytes.
    const auto js_key = p2p::PublicKey::Decode(FromHex(info->at("publicKey")));
    ASSERT_TRUE(js_key.ok()) << js_key.error();
    const Bytes js_signature = FromHex(info->at("signature"));
    EXPECT_TRUE(js_key->Verify(kMessage, js_signature));
    EXPECT_FALSE(js_key->Verify(kOtherMessage, js_signature));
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

struct SecurityCase {
  const char* name;
  std::vector<std::string> proposals;
  const char* chosen;  // empty: all refused
};

TEST(P2pInterop, JsListenerNegotiatesSecurityWithUs) {
  JsPeer js;
  const auto started = js.Call("start", Listening());
  ASSERT_TRUE(started.ok()) << started.error();
  const auto endpoint = TcpEndpoint(started->at("addrs").at(0).get<std::string>());
  ASSERT_TRUE(endpoint.has_value()) << started->at("addrs");

  const SecurityCase cases[] = {
      {"refuses what it lacks, takes noise", {"/tls/1.0.0", "/noise"}, "/noise"},
      {"refuses everything it lacks", {"/tls/1.0.0", "/plaintext/2.0.0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = platform::ConnectTcp(*endpoint, {});
    ASSERT_TRUE(connection.ok()) << connection.error();
    const auto stream = p2p::TcpByteStream(std::move(*connection));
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
  EXPECT_EQ(dialled->at("peer"), a->at("peerId"));
  EXPECT_EQ(dialled->at("encryption"), "/noise");
  EXPECT_EQ(dialled->at("multiplexer"), "/yamux/1.0.0");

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
  const auto seen = publisher.CallUntil(
      "subscribers", {{"topic", "announcement"}},
      [&](const json& a) { return a.at("subscribers").size() == 1 && a.at("subscribers")[0] == s->at("peerId"); },
      std::chrono::seconds(30));
  ASSERT_TRUE(seen.ok()) << seen.error();

  const auto published = publisher.Call("publish", {{"topic", "announcement"}, {"data", "00ff10"}});
  ASSERT_TRUE(published.ok()) << published.error();
  const auto message = subscriber.WaitForEvent(
      [](const json& e) { return e.at("event") == "message" && e.at("data") == "00ff10"; }, std::chrono::seconds(30));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->at("topic"), "announcement");
  EXPECT_EQ(message->at("from"), p->at("peerId"));
  EXPECT_EQ(message->at("forwarder"), p->at("peerId"));
}

// Later tests tell a refused command from a lost peer: a refusal leaves
// the peer serving, and a peer that dies fails the waiting call at once.
TEST(P2pInterop, JsPeerReportsRefusalsAndLoss) {
  JsPeer js;
  ASSERT_TRUE(js.Call("start", Listening()).ok());
  const auto refused = js.Call("dial", {{"addr", "/ip4/127.0.0.1/tcp/1"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("dial: ", 0), 0u) << refused.error();
  EXPECT_FALSE(js.Call("no-such-command").ok());
  const auto after = js.Call("peers");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->at("peers"), json::array());

  ASSERT_EQ(kill(js.pid(), SIGKILL), 0);
  const auto lost = js.Call("peers", json::object(), std::chrono::seconds(60));
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().find("ended"), std::string::npos) << lost.error();
}

TEST(P2pInterop, JsPeerEndsWithItsHarness) {
  pid_t pid;
  {
    JsPeer js;
    ASSERT_TRUE(js.Call("start", Listening()).ok());
    pid = js.pid();
  }
  errno = 0;
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}


// --- our TCP host against the js peer ---------------------------------------

const std::string kJsEcho = "/velkarin/echo/1.0.0";

struct HostCase {
  const char* name;
  p2p::KeyType type;
  const char* js_type;
  bool we_dial;
};

const HostCase kHostCases[] = {
    {"we dial, secp256k1", p2p::KeyType::kSecp256k1, "secp256k1", true},
    {"the js peer dials, secp256k1", p2p::KeyType::kSecp256k1, "secp256k1", false},
    {"we dial, Ed25519", p2p::KeyType::kEd25519, "Ed25519", true},
    {"the js peer dials, Ed25519", p2p::KeyType::kEd25519, "Ed25519", false},
};

// The host's notifications, waited on.
class HostEvents : public p2p::HostObserver {
 public:
  void ProtocolsUpdated(const p2p::PeerId& p) override { Add("protocols " + p.ToText()); }
  void Disconnected(const p2p::PeerId& p) override { Add("disconnected " + p.ToText()); }
  bool WaitFor(const std::string& what, const p2p::PeerId& peer, std::chrono::seconds limit) {
    const std::string wanted = what + " " + peer.ToText();
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), wanted) != seen_.end(); });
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

// Our host and a js peer connected the row's way, with identify done on
// our side; the js peer's ID in `js_id`.
class HostAndJs {
 public:
  explicit HostAndJs(const HostCase& c) {
    p2p::TcpHostOptions options{.identity = *p2p::PrivateKey::Generate(c.type),
                                .listen = {*p2p::Multiaddr::FromText("/ip4/127.0.0.1/tcp/0")}};
    auto made = p2p::TcpHost::Create(std::move(options));
    if (!made.ok()) {
      error = made.error();
      return;
    }
    host = std::move(*made);
    host->SetStreamHandler(kJsEcho, p2p::testing::EchoStream);
    host->AddObserver(&events);
    json start = Listening();
    start["key"] = {{"type", c.js_type}};
    const auto started = js.Call("start", start);
    if (!started.ok()) {
      error = "start: " + started.error();
      return;
    }
    js_address = started->at("addrs").at(0).get<std::string>() + "/p2p/" + started->at("peerId").get<std::string>();
    js_id_ = *p2p::PeerId::FromText(started->at("peerId").get<std::string>());
    error = c.we_dial ? DialJs() : JsDials();
    if (error.empty() && !events.WaitFor("protocols", *js_id_, std::chrono::seconds(30))) error = "no identify answer";
  }
  ~HostAndJs() {
    if (host) host->RemoveObserver(&events);
  }

  std::string OurAddress() const {
    return host->ListenAddresses().at(0).ToText() + "/p2p/" + host->Id().ToText();
  }

  JsPeer js;
  HostEvents events;
  std::unique_ptr<p2p::TcpHost> host;
  std::string js_address;
  std::string error;  // empty once connected and identified

  // Only once the pair is made without error.
  const p2p::PeerId& js_id() const { return *js_id_; }

 private:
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

  std::optional<p2p::PeerId> js_id_;
};

bool Lists(const json& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Sends payload on a new stream to the js echo while reading it back.
base::Result<Bytes> EchoWithJs(p2p::Host& host, const p2p::PeerId& js, const Bytes& payload) {
  auto stream = host.NewStream(js, kJsEcho, {});
  if (!stream.ok()) return base::MakeError(stream.error());
  base::Status written;
  std::thread writer([&] {
    written = (*stream)->Write(payload, {});
    (*stream)->CloseWrite();
  });
  auto back = p2p::ReadToEnd(**stream, payload.size() + 1, {});
  writer.join();
  if (!written.ok()) return base::MakeError("write: " + written.error());
  return back;
}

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
    const auto ours = std::find_if(list.begin(), list.end(),
                                   [&](const json& k) { return k.at("peer") == pair.host->Id().ToText(); });
    ASSERT_NE(ours, list.end()) << list;
    EXPECT_EQ(ours->at("encryption"), "/noise");
    EXPECT_EQ(ours->at("multiplexer"), "/yamux/1.0.0");
    EXPECT_EQ(ours->at("direction"), c.we_dial ? "inbound" : "outbound");
    EXPECT_EQ(pair.host->ConnectednessTo(pair.js_id()), p2p::Connectedness::kConnected);

    const auto js_protocols = pair.host->Peers().Protocols(pair.js_id());
    for (const auto& p : {kJsEcho, std::string(p2p::kIdentifyProtocol), std::string(p2p::kPingProtocol)}) {
      EXPECT_NE(std::find(js_protocols.begin(), js_protocols.end(), p), js_protocols.end()) << p;
    }
    const auto identified = pair.js.Call("identify", {{"peer", pair.host->Id().ToText()}});
    ASSERT_TRUE(identified.ok()) << identified.error();
    EXPECT_EQ(identified->at("peer"), pair.host->Id().ToText());
    for (const auto& p : pair.host->Protocols()) EXPECT_TRUE(Lists(identified->at("protocols"), p)) << p;
    EXPECT_EQ(identified->at("agentVersion"), std::string("velkarin/") + framework::kVersion);
    EXPECT_EQ(identified->at("protocolVersion"), "ipfs/0.1.0");
    EXPECT_EQ(identified->at("publicKey"), base::HexBytes(pair.host->Key().public_key().Encode()));
    EXPECT_TRUE(Lists(identified->at("listenAddrs"), pair.host->ListenAddresses().at(0).ToText()))
        << identified->at("listenAddrs");
    EXPECT_EQ(identified->at("observedAddr").get<std::string>().rfind("/ip4/127.0.0.1/tcp/", 0), 0u)
        << identified->at("observedAddr");
  }
}

TEST(P2pInterop, HostPingsAndIsPingedAHundredTimes) {
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.name);
    HostAndJs pair(c);
    ASSERT_EQ(pair.error, "");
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
    EXPECT_TRUE(*back == large);

    constexpr int kStreams = 100;
    std::vector<std::string> failures(kStreams);
    {
      std::vector<std::jthread> users;
      for (int i = 0; i < kStreams; ++i) {
        users.emplace_back([&, i] {
          const Bytes payload = Pattern(32 * 1024, static_cast<std::uint8_t>(i));
          const auto echoed = EchoWithJs(*pair.host, pair.js_id(), payload);
          if (!echoed.ok()) failures[i] = echoed.error();
          else if (*echoed != payload) failures[i] = "bytes differ";
        });
      }
    }
    for (int i = 0; i < kStreams; ++i) EXPECT_EQ(failures[i], "") << "stream " << i;

    constexpr int kSize = 2 * 1024 * 1024;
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
  HostAndJs pair(kHostCases[2]);
  ASSERT_EQ(pair.error, "");
  EXPECT_FALSE(pair.events.WaitFor("disconnected", pair.js_id(), std::chrono::seconds(150)));
  const auto connections = pair.js.Call("connections");
  ASSERT_TRUE(connections.ok()) << connections.error();
  const auto& list = connections->at("connections");
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0].at("peer"), pair.host->Id().ToText());
  EXPECT_EQ(list[0].at("status"), "open");
  const Bytes hello = {'s', 't', 'i', 'l', 'l'};
  const auto back = EchoWithJs(*pair.host, pair.js_id(), hello);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, hello);
}

}  // namespace
}  // namespace velkarin::integration::p2p_interop_test
