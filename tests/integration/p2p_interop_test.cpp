// Our keys, peer IDs and protocol negotiation against a real js-libp2p node
// (tests/interop), and that node's own transport between two instances,
// which the later interop tests rely on.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/go_format.h"
#include "base/hex.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/multistream/multistream.h"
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

}  // namespace
}  // namespace velkarin::integration::p2p_interop_test
