// Set-up messages between nodes: what each command carries, signing and
// authentication of real signed bytes between two nodes on the in-memory
// network, and sending one message per stream within the time limit.
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "core/support/log_capture.h"
#include "mesh/node.h"
#include "mesh/setup_messages.h"
#include "p2p/memory_host.h"
#include "stalling_host.h"

namespace velkarin::mesh::wire_test {
namespace {

using core::LogLevel;
using core::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Follows a set-up message from its builder through signing and encoding to the check at another
// node. A builder combines a header from NewMessageData with the command's fields; the signature
// is computed while the header's sign field is empty and is then stored there. The receiving side
// parses the bytes anew and calls Authenticate with the peer of the stream, or with none for an
// announcement. Errors logged under the name below are captured, so the tests can tell failures
// that write a line from those that stay silent. The last tests send over the in-memory network,
// one of them in virtual time.
constexpr char kNodeLogger[] = "Tessarin/Node";

ptp::ClockIDField Clock(std::uint8_t first) {
  return ptp::ClockIDField{{first, 0x22, 0x33, 0xFF, 0xFE, 0x44, 0x55, 0x66}};
}

// Pads on the left with zeros: the tail FF FF 192 0 2 1 becomes ten zero bytes and those six, the
// IPv6 form of 192.0.2.1. The tail may hold 16 bytes at most, because 16 - tail.size() is unsigned
// and would wrap round.
std::string Bytes16(std::initializer_list<int> tail) {
  std::string out(16 - tail.size(), '\0');
  for (const int b : tail) out.push_back(static_cast<char>(b));
  return out;
}

tessarin::UpstreamQuality Quality(float distance) {
  tessarin::UpstreamQuality q;
  q.set_rootdistance(distance);
  auto* c = q.add_capabilities();
  c->set_capabilitytype("utcsource");
  c->set_parameters("direct");
  return q;
}

class MeshWire : public ::testing::Test {
 protected:
  // The members depend on one another in this order: the network makes the hosts, and the nodes
  // are built on the hosts. Destruction runs the other way, nodes before hosts.
  p2p::testing::MemoryNetwork network_;
  std::shared_ptr<p2p::testing::MemoryHost> a_ = network_.NewHost();
  std::shared_ptr<p2p::testing::MemoryHost> b_ = network_.NewHost();
  Node nodeA_{*a_};
  Node nodeB_{*b_};
  Sender sender_{platform::IPAddress::V4(192, 0, 2, 1), Clock(0x11), "agent-a"};
  LogCapture log_{[](std::string_view name) { return name == kNodeLogger; }};

  // A message from node A (or another node), signed as a sender signs it.
  tessarin::PTPSetupPeerMessage Signed(tessarin::PTPSetupPeerMessage message) const { return SignedBy(nodeA_, message); }
  // Clears the sign field first because the signature must not cover itself; a message that was
  // signed before can thus be signed again. The parameter is a copy, so the caller's message keeps
  // its own header.
  static tessarin::PTPSetupPeerMessage SignedBy(const Node& node, tessarin::PTPSetupPeerMessage message) {
    message.mutable_messagedata()->clear_sign();
    auto signature = node.signProtoMessage(message);
    EXPECT_TRUE(signature.ok()) << signature.error();
    message.mutable_messagedata()->set_sign(*signature);
    return message;
  }
  // What node B makes of the encoded bytes arriving on a stream from peer.
  bool ReceivedFrom(const tessarin::PTPSetupPeerMessage& sent, const p2p::PeerId& peer) {
    tessarin::PTPSetupPeerMessage received;
    EXPECT_TRUE(received.ParseFromString(sent.SerializeAsString()));
    return Authenticate(nodeB_, received, peer);
  }
  std::vector<std::string> NodeErrors() const { return log_.Of(kNodeLogger, LogLevel::kError); }
};

TEST_F(MeshWire, HeaderNamesTheSenderWithItsKeyVersionAndTime) {
  base::VirtualTimeBase time;
  // The virtual clock is not advanced here, which gives the header a timestamp the test can
  // compare exactly.
  Node node(*a_, time);
  const auto header = node.NewMessageData("an-id", false);
  EXPECT_EQ(header.clientversion(), "setup-announce/1.0.1");
  EXPECT_EQ(header.timestamp(), 1'704'067'200);
  EXPECT_EQ(header.id(), "an-id");
  EXPECT_FALSE(header.gossip());
  EXPECT_EQ(header.nodeid(), a_->Id().ToText());
  // The header carries the sender's encoded public key, so a receiver can check the signature with
  // no earlier knowledge of the sender.
  const auto key = p2p::PublicKey::Decode(p2p::ViewOf(header.nodepubkey()));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, a_->Key().public_key());
  EXPECT_TRUE(header.sign().empty());
}

// Each command carries its own fields and nothing else.
TEST_F(MeshWire, EachCommandCarriesItsFields) {
  const std::uint32_t domains[] = {115, 116};
  const auto mapped = Bytes16({0xFF, 0xFF, 192, 0, 2, 1});
  const auto request = RequestFeedMessage(nodeA_.NewMessageData("req-id", false), sender_, domains, 42);
  EXPECT_EQ(request.cmd(), REQUEST_FEED);
  EXPECT_THAT(request.domain(), ElementsAre(115u, 116u));
  EXPECT_THAT(request.srcip(), ElementsAre(mapped));
  EXPECT_EQ(request.preferencescore(), 42);
  EXPECT_EQ(request.friendlyname(), "agent-a");
  EXPECT_EQ(request.portid(), 0u);
  EXPECT_FALSE(request.has_upstreamquality());

  const auto grant = GrantFeedMessage(nodeA_.NewMessageData("req-id", false), sender_, 115, 1001, Quality(3));
  EXPECT_EQ(grant.cmd(), GRANT_FEED);
  EXPECT_THAT(grant.domain(), ElementsAre(115u));
  EXPECT_EQ(grant.portid(), 1001u);
  EXPECT_EQ(grant.upstreamquality().rootdistance(), 3);
  EXPECT_EQ(grant.friendlyname(), "agent-a");
  EXPECT_EQ(grant.clockid(), ClockIdToWire(sender_.clockID));

  const std::uint32_t granted[] = {115};
  const auto ack = AckGrantFeedMessage(nodeA_.NewMessageData("grant-id", false), sender_, granted, 1002);
  EXPECT_EQ(ack.cmd(), ACK_GRANT_FEED);
  EXPECT_EQ(ack.portid(), 1002u);
  EXPECT_THAT(ack.srcip(), ElementsAre(mapped));
  EXPECT_TRUE(ack.friendlyname().empty());
  EXPECT_FALSE(ack.has_upstreamquality());

  // The score of -1 shows that a negative value is carried; the address list stays empty and the
  // clock identity reads as 0.
  const auto keepalive = ResponseKeepaliveMessage(nodeA_.NewMessageData("", false), 1003, Quality(4), true, -1);
  EXPECT_EQ(keepalive.cmd(), RESPONSE_KEEPALIVE);
  EXPECT_EQ(keepalive.portid(), 1003u);
  EXPECT_TRUE(keepalive.active());
  EXPECT_EQ(keepalive.reputationscore(), -1);
  EXPECT_TRUE(keepalive.srcip().empty());
  EXPECT_EQ(keepalive.clockid(), 0u);
}

// Cancel, its acknowledgement and the rejection carry the header and the
// command alone: re-encoded they are exactly those two fields.
TEST_F(MeshWire, BareCommandsCarryHeaderAndCodeOnly) {
  const struct {
    tessarin::PTPSetupPeerMessage message;
    Command cmd;
  } cases[] = {
      {CancelFeedMessage(nodeA_.NewMessageData("", false)), CANCEL_FEED},
      {AckCancelFeedMessage(nodeA_.NewMessageData("", false)), ACK_CANCEL_FEED},
      {RejectFeedMessage(nodeA_.NewMessageData("req-id", false)), REJECT_FEED},
  };
  for (const auto& c : cases) {
    // A further field set by a builder would add bytes to its encoding, so no list of absent
    // fields is needed.
    tessarin::PTPSetupPeerMessage expected;
    *expected.mutable_messagedata() = c.message.messagedata();
    expected.set_cmd(c.cmd);
    EXPECT_EQ(c.message.SerializeAsString(), expected.SerializeAsString()) << c.cmd;
  }
}

TEST_F(MeshWire, AddressesTakeTheirSixteenByteForm) {
  const auto mapped = [](const platform::IPAddress& ip) {
    const auto a = SixteenByteForm(ip);
    return std::string(a.begin(), a.end());
  };
  EXPECT_EQ(mapped(platform::IPAddress::V4(0, 0, 0, 0)), Bytes16({0xFF, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(mapped(platform::IPAddress{}), Bytes16({0xFF, 0xFF, 0, 0, 0, 0}));
  const auto v6 = *platform::IPAddress::Parse("2001:db8::7");
  EXPECT_EQ(mapped(v6), std::string(v6.bytes.begin(), v6.bytes.end()));

  tessarin::PTPSetupPeerMessage m;
  EXPECT_FALSE(FirstSourceAddress(m));
  m.add_srcip("12345");  // neither 4 nor 16 bytes: none
  m.add_srcip(Bytes16({0xFF, 0xFF, 10, 0, 0, 1}));
  // Only the first entry counts: its five bytes make it no address, and the valid second one is
  // not tried.
  EXPECT_FALSE(FirstSourceAddress(m));
  // The length 4 is given because the text holds a zero byte, at which a plain C string would end.
  m.set_srcip(0, std::string("\xC0\x00\x02\x07", 4));
  EXPECT_EQ(FirstSourceAddress(m)->String(), "192.0.2.7");
  m.set_srcip(0, Bytes16({0xFF, 0xFF, 198, 51, 100, 7}));
  EXPECT_EQ(FirstSourceAddress(m)->String(), "198.51.100.7");
}

// clockid is a fixed64 whose eight wire bytes are the identity bytes in
// their order.
TEST_F(MeshWire, ClockIdentityGoesOnTheWireInItsByteOrder) {
  const ptp::ClockIDField clock{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}};
  tessarin::PTPSetupPeerMessage m;
  m.set_clockid(ClockIdToWire(clock));
  // The leading 0x29 is the protobuf tag for field 5 with the 64-bit wire type: 5 * 8 + 1 = 41. A
  // fixed64 is written lowest byte first, so ClockIdToWire has to put the first identity byte in
  // the lowest byte of the integer, here giving 0x563412FEFF211B00. The length 9 keeps the zero
  // byte inside the string.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x29\x00\x1B\x21\xFF\xFE\x12\x34\x56", 9));
  EXPECT_EQ(ClockIdFromWire(m.clockid()), clock);
}

TEST_F(MeshWire, SignedMessageFromOneNodeAuthenticatesAtAnother) {
  const std::uint32_t domains[] = {115};
  const auto messages = {
      RequestFeedMessage(nodeA_.NewMessageData("req-id", false), sender_, domains, 7),
      GrantFeedMessage(nodeA_.NewMessageData("req-id", false), sender_, 115, 1001, Quality(2.5f)),
      RequestKeepaliveMessage(nodeA_.NewMessageData("", false), 1001, Quality(1e9f)),
      CancelFeedMessage(nodeA_.NewMessageData("", false)),
  };
  for (const auto& m : messages) {
    const auto sent = Signed(m);
    EXPECT_TRUE(ReceivedFrom(sent, a_->Id())) << sent.cmd();
    // The receiver's check leaves the message as it came.
    tessarin::PTPSetupPeerMessage received;
    ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));
    ASSERT_TRUE(Authenticate(nodeB_, received, a_->Id()));
    // The signature covers a message with an empty sign field, so a check that cleared the field
    // and did not restore it would show up here.
    EXPECT_EQ(received.SerializeAsString(), sent.SerializeAsString());
  }
  EXPECT_THAT(NodeErrors(), IsEmpty());
}

TEST_F(MeshWire, AnnouncementAuthenticatesWithoutAStream) {
  tessarin::PTPSetupCapacityAnnounceMessage announcement;
  *announcement.mutable_messagedata() = nodeA_.NewMessageData("uuid", false);
  announcement.set_seatsavailable(3);
  *announcement.mutable_upstreamquality() = Quality(10);
  auto* dms = announcement.add_domainminimumscores();
  dms->set_domain(115);
  dms->set_minimumscore(50);
  const auto signature = nodeA_.signProtoMessage(announcement);
  ASSERT_TRUE(signature.ok());
  announcement.mutable_messagedata()->set_sign(*signature);

  tessarin::PTPSetupCapacityAnnounceMessage received;
  ASSERT_TRUE(received.ParseFromString(announcement.SerializeAsString()));
  // With no stream peer to compare, the header's node ID, key and signature decide alone.
  EXPECT_TRUE(Authenticate(nodeB_, received, std::nullopt));
  received.set_seatsavailable(4);
  EXPECT_FALSE(Authenticate(nodeB_, received, std::nullopt));
}

// Bytes encoded and signed elsewhere (by protoc and OpenSSL, for the fuzz
// corpus) authenticate here: the encoding signed is the canonical one.
TEST_F(MeshWire, MessagesSignedElsewhereAuthenticate) {
  // Binary mode keeps newline bytes as they are. A file that cannot be opened gives an empty
  // string and no error here, so it shows up only in the checks that follow.
  const auto read = [](const char* name) {
    std::ifstream in(std::string(VELKARIN_SOURCE_DIR) + "/tests/fuzz/corpus/mesh_setup/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  tessarin::PTPSetupCapacityAnnounceMessage announcement;
  ASSERT_TRUE(announcement.ParseFromString(read("announcement_signed")));
  EXPECT_TRUE(Authenticate(nodeB_, announcement, std::nullopt));
  tessarin::PTPSetupPeerMessage request;
  ASSERT_TRUE(request.ParseFromString(read("request_feed_signed")));
  // There is no stream, so the peer is taken from the message itself; what this leaves to check is
  // the key and the signature.
  const auto sender = p2p::PeerId::FromText(request.messagedata().nodeid());
  ASSERT_TRUE(sender.ok());
  EXPECT_TRUE(Authenticate(nodeB_, request, *sender));
  EXPECT_EQ(ClockIdFromWire(request.clockid()).Id[7], 0x56);
  EXPECT_THAT(NodeErrors(), IsEmpty());
}

TEST_F(MeshWire, Ed25519NodeSignsAndIsVerified) {
  auto key = p2p::PrivateKey::Generate(p2p::KeyType::kEd25519);
  ASSERT_TRUE(key.ok());
  const auto host = network_.NewHost(std::move(*key));
  Node node(*host);
  auto message = CancelFeedMessage(node.NewMessageData("", false));
  // The argument of set_sign is evaluated before the call, so the message is signed while its sign
  // field is still empty.
  message.mutable_messagedata()->set_sign(*node.signProtoMessage(message));
  EXPECT_TRUE(ReceivedFrom(message, host->Id()));
}

// One case per step of the check: what is changed after signing, whether
// the message is still genuine, and the node's Error line (none where the
// check says nothing).
struct AuthCase {
  const char* name;
  // Takes the base fixture, since MeshWireAuthentication is declared only further down; the cases
  // that need the third node cast to it.
  std::function<void(tessarin::PTPSetupPeerMessage&, const MeshWire&)> change;
  bool genuine;
  std::string line_prefix;  // empty: no line
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

// A third node, whose messages do not come on streams from node A.
class MeshWireAuthentication : public MeshWire, public ::testing::WithParamInterface<AuthCase> {
 public:
  std::string ThirdKey() const {
    const auto k = c_->Key().public_key().Encode();
    return {k.begin(), k.end()};
  }
  // The message as the third node sends it, genuinely signed by it.
  void FromThird(tessarin::PTPSetupPeerMessage& m) const {
    *m.mutable_messagedata() = nodeC_.NewMessageData(m.messagedata().id(), false);
    // Node ID, key and signature now all belong to the third node, so nothing but the stream's
    // peer speaks against the message.
    m = SignedBy(nodeC_, m);
  }

 private:
  std::shared_ptr<p2p::testing::MemoryHost> c_ = network_.NewHost();
  Node nodeC_{*c_};
};

// Every case's message comes on a stream from node A.
TEST_P(MeshWireAuthentication, Case) {
  auto message = Signed(GrantFeedMessage(nodeA_.NewMessageData("req-id", false), sender_, 115, 1001, Quality(3)));
  GetParam().change(message, *this);
  EXPECT_EQ(ReceivedFrom(message, a_->Id()), GetParam().genuine);
  const auto errors = NodeErrors();
  // A given prefix asks for exactly one line; the error detail after it is left open.
  if (GetParam().line_prefix.empty()) {
    EXPECT_THAT(errors, IsEmpty());
  } else {
    EXPECT_THAT(errors, ElementsAre(StartsWith(GetParam().line_prefix)));
  }
}

std::string Text(const p2p::Bytes& b) { return {b.begin(), b.end()}; }

// The cases go from the node ID to the key, the key against the node ID, the stream's peer and the
// signature. "0OIl" consists of the four characters base58 leaves out; "abc" is valid base58 but
// no peer ID. A well-formed signature that does not match the content fails without a line, while
// one that is garbage or empty logs an error.
INSTANTIATE_TEST_SUITE_P(
    Steps, MeshWireAuthentication,
    ::testing::Values(
        AuthCase{"Genuine", [](auto&, const auto&) {}, true, ""},
        AuthCase{"NoHeader", [](auto& m, const auto&) { m.clear_messagedata(); }, false, ""},
        AuthCase{"NodeIdNotBase58", [](auto& m, const auto&) { m.mutable_messagedata()->set_nodeid("0OIl"); },
                 false, "Failed to decode velkarinNode id from base58: "},
        AuthCase{"NodeIdNotAPeerId", [](auto& m, const auto&) { m.mutable_messagedata()->set_nodeid("abc"); },
                 false, "Failed to decode velkarinNode id from base58: "},
        AuthCase{"KeyNotAKey",
                 [](auto& m, const auto&) { m.mutable_messagedata()->set_nodepubkey("\x08\x02\x12\x01\x00"); },
                 false, "Failed to extract key from message key data: "},
        AuthCase{"KeyOfAnotherPeer",
                 [](auto& m, const auto& t) {
                   m.mutable_messagedata()->set_nodepubkey(static_cast<const MeshWireAuthentication&>(t).ThirdKey());
                 },
                 false, "Node id and provided public key mismatch: "},
        // Genuinely signed by its node, but that is not the stream's peer.
        AuthCase{"OtherThanTheStreamPeer",
                 [](auto& m, const auto& t) { static_cast<const MeshWireAuthentication&>(t).FromThird(m); }, false,
                 ""},
        AuthCase{"CmdChanged", [](auto& m, const auto&) { m.set_cmd(REJECT_FEED); }, false, ""},
        AuthCase{"PortChanged", [](auto& m, const auto&) { m.set_portid(1002); }, false, ""},
        AuthCase{"TimestampChanged",
                 [](auto& m, const auto&) { m.mutable_messagedata()->set_timestamp(1); }, false, ""},
        AuthCase{"SignatureNotDer", [](auto& m, const auto&) { m.mutable_messagedata()->set_sign("garbage"); },
                 false, "Error authenticating data: "},
        AuthCase{"SignatureEmpty", [](auto& m, const auto&) { m.mutable_messagedata()->clear_sign(); }, false,
                 "Error authenticating data: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A mismatch line names the claimed node.
TEST_F(MeshWire, MismatchLineNamesTheClaimedNode) {
  auto message = Signed(CancelFeedMessage(nodeA_.NewMessageData("", false)));
  // The node ID still names node A while the key is node B's. The line must give the claimed ID,
  // not the one the key belongs to.
  message.mutable_messagedata()->set_nodepubkey(Text(b_->Key().public_key().Encode()));
  EXPECT_FALSE(ReceivedFrom(message, a_->Id()));
  EXPECT_THAT(NodeErrors(), ElementsAre("Node id and provided public key mismatch: " + a_->Id().ToText()));
}

TEST_F(MeshWire, VerifyDataChecksKeyPeerAndSignature) {
  const std::string data = "bytes to sign";
  const auto signature = nodeA_.signData(data);
  ASSERT_TRUE(signature.ok());
  const auto key = Text(a_->Key().public_key().Encode());
  EXPECT_TRUE(nodeB_.verifyData(data, *signature, a_->Id(), key));
  // Changed bytes with the right key and peer are refused silently; a peer ID that does not belong
  // to the key is refused with a line.
  EXPECT_FALSE(nodeB_.verifyData("other bytes", *signature, a_->Id(), key));
  EXPECT_THAT(NodeErrors(), IsEmpty());
  EXPECT_FALSE(nodeB_.verifyData(data, *signature, b_->Id(), key));
  EXPECT_THAT(NodeErrors(), ElementsAre("Node id and provided public key mismatch: " + b_->Id().ToText()));
}

// A stream handler of node B's host that hands on every whole stream.
class Inbox {
 public:
  explicit Inbox(p2p::Host& host, const std::string& protocol) {
    // The handler holds a pointer to this inbox, so the inbox must live as long as streams can
    // arrive.
    host.SetStreamHandler(protocol, [this](std::unique_ptr<p2p::Stream> stream) {
      auto bytes = p2p::ReadToEnd(*stream, 1 << 20, {});
      stream->Close();
      // A failed read is passed on as empty text, so the test fails on the content at once instead
      // of waiting out Next.
      const std::string text = bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "";
      (void)received_.Send({stream->RemotePeer().ToText(), text}, {});
    });
  }
  // The sender's ID and the stream's content.
  std::optional<std::pair<std::string, std::string>> Next() {
    return received_.ReceiveFor(base::RealTimeBase(), 10 * base::kSecond, {});
  }

 private:
  base::Channel<std::pair<std::string, std::string>> received_{8};
};

TEST_F(MeshWire, SendWritesTheMessageAsTheWholeStream) {
  Inbox inbox(*b_, "/velkarin/setup_req/1.0.1");
  const auto message = Signed(RequestKeepaliveMessage(nodeA_.NewMessageData("", false), 1001, Quality(5)));
  ASSERT_TRUE(nodeA_.sendProtoMessage(b_->Id(), "/velkarin/setup_req/1.0.1", message));
  const auto got = inbox.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, a_->Id().ToText());
  // Equality with the bare encoding shows that no length or other framing surrounds the message:
  // the end of the stream is its end.
  EXPECT_EQ(got->second, message.SerializeAsString());
  tessarin::PTPSetupPeerMessage decoded;
  ASSERT_TRUE(decoded.ParseFromString(got->second));
  EXPECT_TRUE(Authenticate(nodeB_, decoded, *p2p::PeerId::FromText(got->first)));
}

TEST_F(MeshWire, SendToAPeerWithoutTheProtocolFailsWithTheErrorText) {
  // Node B's host has no handler for this protocol, so opening the stream already fails.
  EXPECT_FALSE(nodeA_.sendProtoMessage(b_->Id(), "/velkarin/setup_ack/1.0.1", CancelFeedMessage({})));
  EXPECT_THAT(NodeErrors(), ElementsAre("protocols not supported"));
}

// A peer that never lets the stream open holds the sender for the send
// limit, no longer.
TEST_F(MeshWire, SendGivesUpOnAStalledPeerAfterTenSeconds) {
  base::VirtualTimeBase time;
  base::TimerService timers(time);
  testing::StallingHost stalling(a_);
  Node node(stalling, time, timers);
  // The send blocks until the limit passes, so it runs on its own thread while this one moves the
  // clock.
  auto sent = std::async(std::launch::async, [&] {
    return node.sendProtoMessage(b_->Id(), "/velkarin/setup_req/1.0.1", CancelFeedMessage({}));
  });
  ASSERT_TRUE(stalling.WaitUntilStalled());
  // The clock may move only once the send's timer is waiting on it. Advancing earlier would let
  // the timer start from the later time, and with no further advance sent.get() would not return.
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(kSendLimit);
  EXPECT_FALSE(sent.get());
  // The text comes from StallingHost, which returns it when its stop token fires, so the limit
  // ended the open by requesting a stop.
  EXPECT_THAT(NodeErrors(), ElementsAre(HasSubstr("stalled until stopped")));
}

}  // namespace
}  // namespace velkarin::mesh::wire_test
