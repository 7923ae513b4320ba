// The mesh node's set-up: the listen address from the mesh interface, the
// node key file, the set-up stream protocols reading one signed message per
// stream within bounds, and the controller that sets them up.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/support/log_capture.h"
#include "mesh/controller.h"
#include "mesh/host_setup.h"
#include "mesh/key_file.h"
#include "mesh/setup_messages.h"
#include "mesh/setup_protocol.h"
#include "p2p/host/tcp_host.h"
#include "p2p/memory_host.h"

namespace velkarin::mesh::host_test {
namespace {

using core::LogLevel;
using core::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

namespace fs = std::filesystem;

// Log captures filter on this name, and a captured text carries it after the level, as in "info
// Tessarin/Controller: ...", so the exact comparisons below depend on its spelling.
constexpr char kControllerLogger[] = "Tessarin/Controller";
constexpr char kProtocolLogger[] = "PTPSetupProtocol";
// An upper bound for waits on log lines and queue messages. It must stay above the 1 s stream time
// in kQuickLimits, because the endless stream logs its line only once that time has run out.
constexpr auto kWait = std::chrono::seconds(10);

// The prefix falls back to 24; the loopback entries pass 8 themselves.
platform::InterfaceAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix = 24) {
  return {{a, b, c, d}, prefix};
}

platform::InterfaceAddress V6(std::uint8_t last) {
  std::vector<std::uint8_t> ip{0x20, 0x01, 0x0d, 0xb8};
  // An IPv6 address is 16 bytes: the 4 above, zeros up to 15, then the last one. V6(1) gives
  // 2001:db8::1.
  ip.resize(15, 0);
  ip.push_back(last);
  return {ip, 64};
}

// The index is fixed at 2, so two interfaces in one fake, such as lo and eth1, can be told apart
// by name and addresses but not by index.
platform::NetInterface Interface(std::string name, std::vector<platform::InterfaceAddress> addresses) {
  return {.name = std::move(name), .index = 2, .hardware_address = {}, .addresses = std::move(addresses), .up = true};
}

// A folder of its own for each test's key files.
class TempDir {
 public:
  TempDir() {
    // gtest returns null here when no test is running, so a TempDir has to be made inside a test
    // or as a fixture member, not as a global.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process ID keeps test processes running side by side apart, and the counter does the
    // same for several folders made by one process.
    path_ = fs::temp_directory_path() / fmt::format("velkarin-mesh-{}-{}-{}", test->name(), ::getpid(), counter_++);
    // A process ID can come round again, so a folder left by an earlier run is cleared first. One
    // test counts the entries beside the key file and needs an empty start.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so the bytes are flushed and the file closed before this returns.
  // Truncating an existing file leaves its mode as it was.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Text(const p2p::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so a comparison with 0600 also rules those three out.
  return st.st_mode & 07777;
}

// The ID follows from the public key alone, so equal IDs show that two private keys are the same
// node identity without comparing their bytes.
p2p::PeerId IdOf(const p2p::PrivateKey& key) { return p2p::PeerId::FromPublicKey(key.public_key()); }

// ---------------------------------------------------------------------------
// The listen address.

struct AddressCase {
  const char* name;
  // The interface named in the settings. The addresses below go to eth1 whatever this says, so the
  // row without a name still has real interfaces to ignore.
  std::string interface;
  std::vector<platform::InterfaceAddress> addresses;
  std::string srcaddr;
};

// Calls createMultiAddress once per row and checks both of its results: the address it returns and
// the fields it fills in the config snapshot. Having no usable IPv4 address is no error; the row
// then expects 0.0.0.0.
TEST(MeshHost, ListenAddressIsTheLastIPv4OfTheMeshInterface) {
  const AddressCase cases[] = {
      {"no interface", "", {}, "0.0.0.0"},
      {"two IPv4, last wins", "eth1", {V4(192, 0, 2, 1), V4(198, 51, 100, 7)}, "198.51.100.7"},
      {"IPv6 after IPv4 leaves it", "eth1", {V4(192, 0, 2, 1), V6(1)}, "192.0.2.1"},
      {"IPv6 only", "eth1", {V6(1), V6(2)}, "0.0.0.0"},
      {"no address", "eth1", {}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeNetInterfaces interfaces({Interface("lo", {V4(127, 0, 0, 1, 8)}), Interface("eth1", c.addresses)});
    HostSettings settings{.interface = c.interface, .keypath = "", .interfaces = &interfaces};
    TessarinConfig snapshot;
    const auto address = createMultiAddress(settings, snapshot, core::Logger(kControllerLogger));
    ASSERT_TRUE(address.has_value());
    // The settings above name no port, so 65107 is what applies by default.
    EXPECT_EQ(address->ToText(), "/ip4/" + c.srcaddr + "/tcp/65107");
    EXPECT_EQ(snapshot.srcaddr, c.srcaddr);
    EXPECT_EQ(snapshot.iface, c.interface);
  }
}

// ---------------------------------------------------------------------------
// The node key file.

class MeshHostKey : public ::testing::Test {
 protected:
  // Declared before path_, whose initialiser calls dir_.File(); members are built in declaration
  // order.
  TempDir dir_;
  // This names the file without creating it, so the first Load in a test finds nothing there
  // unless the test wrote something.
  std::string path_ = dir_.File("node.key");
  LogCapture log_{[](std::string_view name) { return name == kControllerLogger; }};
  core::Logger logger_{kControllerLogger};

  // Plays one start of the node against whatever the path holds at that moment. Calling it twice
  // in a test stands for a restart.
  p2p::PrivateKey Load() {
    auto key = GetPrivateKey(path_, logger_);
    EXPECT_TRUE(key.ok()) << key.error();
    return std::move(*key);
  }
  // The key the file holds now.
  std::optional<p2p::PrivateKey> Stored() const {
    // Decodes the bytes on disk apart from GetPrivateKey, so a test can tell the saved key from
    // the returned one. The temporary string lives until the end of this statement, which keeps
    // the view valid during Decode.
    auto key = p2p::PrivateKey::Decode(p2p::ViewOf(ReadAll(path_)));
    if (!key.ok()) return std::nullopt;
    return std::move(*key);
  }
};

TEST_F(MeshHostKey, AbsentFileGetsANewKeyWithMode0600) {
  const auto key = Load();
  EXPECT_EQ(key.type(), p2p::KeyType::kSecp256k1);
  const auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->public_key(), key.public_key());
  EXPECT_EQ(Mode(path_), 0600u);
  // The whole log is compared in order: the key is generated first and reported as saved
  // afterwards.
  EXPECT_THAT(log_.Texts(), ElementsAre("info Tessarin/Controller: Generating new tessarin private key",
                                        "info Tessarin/Controller: Tessarin private key saved to file: " + path_));
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path_).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(MeshHostKey, TwoStartsWithTheFileKeepOnePeerID) {
  const auto first = Load();
  // Drops the lines of the start that made the key, so the list below holds what the second start
  // logged.
  log_.Clear();
  const auto second = Load();
  EXPECT_EQ(IdOf(first), IdOf(second));
  EXPECT_THAT(log_.Texts(), ElementsAre("info Tessarin/Controller: Tessarin private key loaded from file: " + path_));
}

TEST_F(MeshHostKey, Ed25519KeyIsUsedAsFound) {
  const auto ed = p2p::PrivateKey::Generate(p2p::KeyType::kEd25519);
  ASSERT_TRUE(ed.ok());
  const auto bytes = Text(ed->Encode());
  WriteAll(path_, bytes);
  const auto key = Load();
  EXPECT_EQ(key.type(), p2p::KeyType::kEd25519);
  EXPECT_EQ(IdOf(key), IdOf(*ed));
  // The bytes are compared as well as the ID: a usable key of another type must be neither encoded
  // anew nor swapped for a secp256k1 one.
  EXPECT_EQ(ReadAll(path_), bytes);
}

// Anything that is not a key this node can sign with is replaced by a new
// secp256k1 key, written with mode 0600 whatever the old file's mode.
TEST_F(MeshHostKey, FileWithoutAUsableKeyIsReplaced) {
  // A libp2p private-key message of the ECDSA type (type 3, 32 bytes).
  std::string ecdsa = "\x08\x03\x12\x20";
  // The header ends in 0x20, which is 32, and 32 bytes follow. The lengths therefore agree, and
  // the key type is what makes this content unusable.
  ecdsa.append(32, '\x01');
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage", "not a key at all\n"},
      {"empty", ""},
      {"truncated", Text(p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1)->Encode()).substr(0, 10)},
      {"ECDSA key", ecdsa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is set to 0644 again after this write because the round before left the file at
    // 0600 and truncating keeps the mode. Without that, later rounds would pass even if the mode
    // were never set.
    WriteAll(path_, c.content);
    ::chmod(path_.c_str(), 0644);
    // The saved line must come from this round, not from an earlier one.
    log_.Clear();
    const auto key = Load();
    EXPECT_EQ(key.type(), p2p::KeyType::kSecp256k1);
    // Checks that the replacement really reached the file and is the key handed back, so the next
    // start would find the same identity.
    const auto stored = Stored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(IdOf(*stored), IdOf(key));
    EXPECT_EQ(Mode(path_), 0600u);
    EXPECT_TRUE(log_.Has("Tessarin private key saved to file: " + path_));
  }
}

// A key file that exists but cannot be read may still hold the lasting
// key: it is left as it is and this run uses a key of its own.
TEST_F(MeshHostKey, UnreadablePathIsLeftAloneAndTheKeyLastsOneRun) {
  // A directory at the key path exists but cannot be read as a file. Unlike a file with mode 0, it
  // also stops a test run as root.
  fs::create_directory(path_);
  const auto first = Load();
  const auto second = Load();
  // Neither key was stored, so two starts end up with two identities.
  EXPECT_NE(IdOf(first), IdOf(second));
  EXPECT_TRUE(fs::is_directory(path_));
  // The directory must also stay empty: no temporary or replacement file may be written into it.
  EXPECT_TRUE(fs::is_empty(path_));
  const auto errors = log_.Of(kControllerLogger, LogLevel::kError);
  // One error for each of the two loads.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Unable to read tessarin private key from " + path_ + ": Is a directory");
  EXPECT_FALSE(log_.Has("Tessarin private key saved to file: " + path_));
}

TEST_F(MeshHostKey, UnwritablePathLogsAndStillGivesAKey) {
  // The parent folder does not exist, so the file counts as absent and a key is generated, but
  // saving it fails. The failure is logged and the key is still returned.
  const auto path = dir_.File("missing/node.key");
  const auto key = GetPrivateKey(path, logger_);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->type(), p2p::KeyType::kSecp256k1);
  EXPECT_THAT(log_.Of(kControllerLogger, LogLevel::kError),
              ElementsAre("Error writing private key to " + path + ": No such file or directory"));
}

TEST_F(MeshHostKey, NoPathGivesANewPeerIDEachStart) {
  const auto first = GetPrivateKey("", logger_);
  const auto second = GetPrivateKey("", logger_);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(IdOf(*first), IdOf(*second));
  // The fixture's usual path was not passed to either call, and nothing may turn up there.
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(log_.Count("Generating new tessarin private key"), 2u);
}

// ---------------------------------------------------------------------------
// The set-up stream protocols, over the in-memory network.

class MeshHostStreams : public ::testing::Test {
 protected:
  // Short enough that a stream that never ends costs the test little.
  static constexpr SetupStreamLimits kQuickLimits{64 * 1024, std::chrono::seconds(1), 8};

  // Members are built in this order: the hosts come from the network and the nodes from the hosts,
  // so moving one up would use something not yet made.
  p2p::testing::MemoryNetwork network_;
  std::shared_ptr<p2p::testing::MemoryHost> agent_ = network_.NewHost();
  std::shared_ptr<p2p::testing::MemoryHost> peer_ = network_.NewHost();
  Node agentNode_{*agent_};
  Node peerNode_{*peer_};
  // The sender details put into the requests. The remote_ip of a received message is compared with
  // PeerIp(), not with this address.
  Sender sender_{platform::IPAddress::V4(192, 0, 2, 7), ptp::ClockIDField{{1, 2, 3, 4, 5, 6, 7, 8}}, "peer"};
  LogCapture log_{[](std::string_view name) { return name == kProtocolLogger || name == "Tessarin/Node"; }};
  std::stop_source done_;
  // With 0 here a hand-off waits until a test takes the message, which StopEndsAWaitingHandOff
  // relies on. The tests themselves play the peer handler.
  PeerQueue queue_{0};
  std::unique_ptr<PTPSetupProtocol> protocol_;

  void SetUp() override { Listen(kQuickLimits); }
  void TearDown() override {
    // Stop comes before the reset: destroying the protocol waits for its handlers, and one waiting
    // at the queue lets go on stop.
    done_.request_stop();
    protocol_.reset();
  }
  void Listen(SetupStreamLimits limits) {
    // Dropping the old protocol first matters because the assignment below builds the new one
    // before it destroys the old. Both would otherwise exist at once for the same host and
    // identifiers.
    protocol_.reset();
    protocol_ = NewPTPSetupProtocol(agentNode_, queue_, done_.get_token(), limits);
  }

  // Takes the message by value, so the caller's copy stays unsigned. A field changed after this
  // call no longer matches the signature, which is how the "changed after signing" row is made.
  static tessarin::PTPSetupPeerMessage SignedBy(const Node& node, tessarin::PTPSetupPeerMessage message) {
    auto signature = node.signProtoMessage(message);
    EXPECT_TRUE(signature.ok()) << signature.error();
    message.mutable_messagedata()->set_sign(*signature);
    return message;
  }
  // Built and signed by the node whose host opens the streams. The "signed by another node" row
  // shows that a valid signature from a different node is not enough.
  tessarin::PTPSetupPeerMessage Request(const std::string& id = "req-1") const {
    const std::uint32_t domains[] = {115};
    return SignedBy(peerNode_, RequestFeedMessage(peerNode_.NewMessageData(id, false), sender_, domains, 7));
  }

  // A stream from the peer with these bytes; ended unless told otherwise.
  std::unique_ptr<p2p::Stream> Open(const std::string& protocol, const std::string& bytes, bool end = true) {
    // Opens a raw stream instead of using sendProtoMessage, so a test can send bytes that do not
    // decode, are too long or never end.
    auto stream = peer_->NewStream(agent_->Id(), protocol, done_.get_token());
    EXPECT_TRUE(stream.ok()) << stream.error();
    if (!stream.ok()) return nullptr;
    // A write may fail once the agent has given up on the stream.
    if (!bytes.empty()) (void)(*stream)->Write(p2p::ViewOf(bytes), done_.get_token());
    // Ending the write side tells the reader that the message is complete. Left open, even a
    // complete request keeps the reader waiting until its time limit.
    if (end) (*stream)->CloseWrite();
    return std::move(*stream);
  }
  // Takes one message as the peer handler would, and gives nothing if none arrives within kWait.
  std::optional<PeerMessage> Next() { return queue_.ReceiveFor(base::RealTimeBase(), kWait, done_.get_token()); }
  // The address the in-memory network gave the peer.
  platform::IPAddress PeerIp() const {
    // Looks through the parts of the first listen address for the IPv4 one, so the expected value
    // follows the network's own choice. Without such a part a default address is returned.
    const auto addresses = peer_->ListenAddresses();
    for (const auto& part : addresses.front().components()) {
      if (part.code == p2p::MultiaddrCode::kIp4) return platform::IPAddress::FromBytes(part.value);
    }
    return {};
  }
  // The capture also keeps lines of "Tessarin/Node"; leaving them out here lets the tests compare
  // the protocol's errors exactly.
  std::vector<std::string> ProtocolErrors() const { return log_.Of(kProtocolLogger, LogLevel::kError); }
};

TEST_F(MeshHostStreams, ProtocolIdentifiersCarryTheVersion) {
  // The texts are spelled out because both ends of a stream must use the same identifier: a
  // changed name or version would cut a node off from peers that keep the old one.
  EXPECT_EQ(ProtocolIdentifier(SetupProtocol::kRequest), "/velkarin/setup_req/1.0.1");
  EXPECT_EQ(ProtocolIdentifier(SetupProtocol::kResponse), "/velkarin/setup_resp/1.0.1");
  EXPECT_EQ(ProtocolIdentifier(SetupProtocol::kAck), "/velkarin/setup_ack/1.0.1");
  EXPECT_THAT(agent_->Protocols(),
              IsSupersetOf({kSetupRequestProtocol, kSetupResponseProtocol, kSetupAckProtocol}));
}

// A genuine message reaches the queue with the index of its protocol and
// the address the stream came from.
TEST_F(MeshHostStreams, AuthenticatedMessageReachesTheQueue) {
  for (const auto protocol : {SetupProtocol::kRequest, SetupProtocol::kResponse, SetupProtocol::kAck}) {
    SCOPED_TRACE(ProtocolIdentifier(protocol));
    // The protocol is part of the ID, so a message left over from an earlier round would not
    // compare equal.
    const auto sent = Request("req-" + ProtocolIdentifier(protocol));
    // The send has to return before the message is taken, since this same thread goes on to read
    // the queue.
    ASSERT_TRUE(peerNode_.sendProtoMessage(agent_->Id(), ProtocolIdentifier(protocol), sent));
    const auto received = Next();
    ASSERT_TRUE(received.has_value());
    // Comparing the serialised bytes covers the signature too, so the message must arrive
    // unchanged.
    EXPECT_EQ(received->message.SerializeAsString(), sent.SerializeAsString());
    EXPECT_EQ(received->protocol, protocol);
    ASSERT_TRUE(received->remote_ip.has_value());
    EXPECT_EQ(*received->remote_ip, PeerIp());
  }
  EXPECT_THAT(ProtocolErrors(), IsEmpty());
}

// Each bad stream is dropped with its line and hands nothing over: the
// next genuine message is the next thing the queue gives.
TEST_F(MeshHostStreams, BadStreamsAreDroppedWithTheirLine) {
  auto changed = Request();
  changed.set_portid(4242);  // after signing
  const auto other = network_.NewHost();
  // A third node on the same network: its signature is genuine but does not belong to the peer
  // that opens the stream.
  const Node otherNode(*other);
  // The 100 KiB row sends 102400 bytes against the limit of 65536. The endless row sends a valid
  // signed request but no end, so the 1 s time limit is what drops it.
  const struct {
    const char* name;
    SetupProtocol protocol;
    std::string bytes;
    bool end;
    std::string line;
  } cases[] = {
      {"garbage", SetupProtocol::kRequest, "\xff\xff\xff\xff garbage", true,
       "failed to decode tessarin.PTPSetupPeerMessage"},
      {"empty", SetupProtocol::kRequest, "", true, "Failed to authenticate PTPSetupRequest message"},
      {"100 KiB", SetupProtocol::kRequest, std::string(100 * 1024, '\x08'), true, "message too large"},
      {"endless", SetupProtocol::kResponse, Request().SerializeAsString(), false, "i/o timeout"},
      {"changed after signing", SetupProtocol::kResponse, changed.SerializeAsString(), true,
       "Failed to authenticate PTPSetupResponse message"},
      {"signed by another node", SetupProtocol::kAck,
       SignedBy(otherNode, RequestFeedMessage(otherNode.NewMessageData("x", false), sender_, {}, 1))
           .SerializeAsString(),
       true, "Failed to authenticate PTPSetupAck message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the lines of earlier rounds, so the exact comparison below sees this stream's error
    // alone.
    log_.Clear();
    // The stream is held until the round ends. If it were dropped here, the endless row might end
    // by that and not by its time limit.
    auto stream = Open(ProtocolIdentifier(c.protocol), c.bytes, c.end);
    ASSERT_TRUE(log_.WaitFor(c.line, kWait)) << ::testing::PrintToString(log_.Texts());
    EXPECT_THAT(ProtocolErrors(), ElementsAre(c.line));
    // The bad request in the endless row has the ID "req-1", and this one is named after the row.
    // A bad message handed over by mistake would therefore show up as the wrong ID.
    const auto good = Request("after-" + std::string(c.name));
    ASSERT_TRUE(peerNode_.sendProtoMessage(agent_->Id(), kSetupRequestProtocol, good));
    const auto received = Next();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->message.messagedata().id(), good.messagedata().id());
  }
}

// A peer holds at most 8 streams at once; the 9th is reset, other peers
// go on, and the 8 deliver once they end.
TEST_F(MeshHostStreams, NinthConcurrentStreamOfAPeerIsReset) {
  Listen(SetupStreamLimits{});  // 10 s: the held streams stay open
  const auto bytes = Request().SerializeAsString();
  std::vector<std::unique_ptr<p2p::Stream>> held;
  // Each stream carries a complete request but no end, so the accepted ones stay open and count
  // against the limit together.
  for (int i = 0; i < 9; ++i) held.push_back(Open(kSetupRequestProtocol, bytes, false));
  const auto line = "Too many set-up streams open from " + peer_->Id().ToText() + ": stream reset";
  ASSERT_TRUE(log_.WaitFor(line, kWait)) << ::testing::PrintToString(log_.Texts());

  // A second peer shows that the limit is counted per peer: its request gets through while the
  // first peer still holds its 8 streams.
  const auto other = network_.NewHost();
  const Node otherNode(*other);
  const std::uint32_t domains[] = {115};
  const auto fromOther =
      SignedBy(otherNode, RequestFeedMessage(otherNode.NewMessageData("other", false), sender_, domains, 1));
  ASSERT_TRUE(otherNode.sendProtoMessage(agent_->Id(), kSetupRequestProtocol, fromOther));
  auto received = Next();
  ASSERT_TRUE(received.has_value());
  // This being the first message out of the queue also shows that the held streams have delivered
  // nothing yet.
  EXPECT_EQ(received->message.messagedata().id(), "other");

  // The stream that was reset is closed along with the rest. It adds no message, so the loop below
  // expects 8 from 9 streams.
  for (auto& stream : held) stream->CloseWrite();
  for (int i = 0; i < 8; ++i) {
    received = Next();
    ASSERT_TRUE(received.has_value()) << "message " << i;
    EXPECT_EQ(received->message.messagedata().id(), "req-1");
  }
  EXPECT_EQ(log_.Count(line), 1u);
  // All nine requests share one ID, so a ninth delivery could only be noticed by its number. The
  // short wait gives it time to appear.
  EXPECT_FALSE(queue_.ReceiveFor(base::RealTimeBase(), std::chrono::milliseconds(200), done_.get_token()));
}

// The hand-off waits for the peer handler, but no longer than until stop.
TEST_F(MeshHostStreams, StopEndsAWaitingHandOff) {
  // Nothing takes from the queue in this test, so a handler that has read the message is left
  // waiting at the hand-off.
  ASSERT_TRUE(peerNode_.sendProtoMessage(agent_->Id(), kSetupRequestProtocol, Request()));
  // Must come before the reset, which would otherwise wait for a handler that nobody releases.
  done_.request_stop();
  protocol_.reset();  // waits for the handler
  EXPECT_FALSE(queue_.TryReceive().has_value());
}

// ---------------------------------------------------------------------------
// The controller.

class MeshHostController : public ::testing::Test {
 protected:
  TempDir dir_;
  // The loopback interface is the only one known here, which is why "wan9" cannot be found.
  platform::FakeNetInterfaces interfaces_{{Interface("lo", {V4(127, 0, 0, 1, 8)})}};
  LogCapture log_{[](std::string_view name) { return name == kControllerLogger; }};
  std::stop_source done_;
  // Built by a lambda called on the spot. It reads dir_, so it has to stay declared after it.
  core::TessarinConfig config_ = [this] {
    core::TessarinConfig config;
    config.enable = true;
    config.interface = "lo";
    config.keypath = dir_.File("node.key");
    config.domains = {115, 116};
    return config;
  }();
  // Written by the callbacks from Environment(), which capture this fixture; a controller must not
  // outlive it.
  std::set<std::uint8_t> domainsInstalled_;
  int handlersStarted_ = 0;

  // Runs while the members are still whole, and also after a test that returned early at a failed
  // ASSERT.
  ~MeshHostController() override { done_.request_stop(); }

  ControllerEnvironment Environment() {
    ControllerEnvironment env;
    env.clock_id = ptp::ClockIDField{{9, 9, 9, 0xFF, 0xFE, 9, 9, 9}};
    env.set_tessarin_domains = [this](std::set<std::uint8_t> domains) { domainsInstalled_ = std::move(domains); };
    // Port 0 lets the system pick a free port, so controllers and parallel test runs do not
    // collide. The tests read the real port from the host's listen addresses.
    env.host.port = 0;
    env.host.interfaces = &interfaces_;
    // Counts the start and supplies no handler, so nothing but the test takes messages from the
    // controller's queue.
    env.start_peer_handler = [this](Node&, State&, ScoreStore&, PeerQueue&, std::stop_token) {
      ++handlersStarted_;
      return nullptr;
    };
    return env;
  }
};

TEST_F(MeshHostController, UnknownInterfaceFailsSetupAndTheMeshStaysInactive) {
  config_.interface = "wan9";
  Controller controller(done_.get_token(), config_, Environment());
  controller.Start();
  // One cause is reported at three levels, innermost first: the interface lookup, the address
  // built from it, and the set-up as a whole.
  EXPECT_THAT(log_.Of(kControllerLogger, LogLevel::kError),
              ElementsAre("Couldn't identify interface: wan9. Error: route ip+net: no such network interface",
                          "Unable to create multiaddr", "Setup failed. Exiting..."));
  EXPECT_EQ(controller.GetHost(), nullptr);
  EXPECT_EQ(handlersStarted_, 0);
  // A failed set-up must not leave a new key file behind either.
  EXPECT_FALSE(fs::exists(config_.keypath));
}

TEST_F(MeshHostController, HostThatCannotListenFailsSetup) {
  // This controller stays alive to the end of the test so that its port remains taken.
  Controller first(done_.get_token(), config_, Environment());
  first.Start();
  ASSERT_NE(first.GetHost(), nullptr);
  const auto taken = first.GetHost()->ListenAddresses().front().ToText();
  auto env = Environment();
  env.host.port = static_cast<std::uint16_t>(std::stoi(taken.substr(taken.rfind('/') + 1)));
  log_.Clear();

  Controller second(done_.get_token(), config_, std::move(env));
  second.Start();
  const auto errors = log_.Of(kControllerLogger, LogLevel::kError);
  ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
  // Only the start is compared, as the rest describes the failure itself. The ASSERT above makes
  // both indexes valid.
  EXPECT_THAT(errors[0], ::testing::StartsWith("Problem creating new p2p obj: "));
  EXPECT_EQ(errors[1], "Setup failed. Exiting...");
  EXPECT_EQ(second.GetHost(), nullptr);
  // The one start is the first controller's; the failed second one must not reach the peer
  // handler.
  EXPECT_EQ(handlersStarted_, 1);
}

TEST_F(MeshHostController, SettingsAreTakenWhenMade) {
  config_.debug = true;
  config_.discovery.desired_connectedness = 5;
  config_.discovery.peer_timeout = "90s";
  // Start is not called in this test, so what follows has to come from the constructor alone.
  Controller controller(done_.get_token(), config_, Environment());
  EXPECT_TRUE(controller.debug());
  EXPECT_EQ(controller.DesiredConnectedness(), 5);
  EXPECT_EQ(controller.NodeTTL(), 90 * base::kSecond);
  EXPECT_EQ(domainsInstalled_, (std::set<std::uint8_t>{115, 116}));
  EXPECT_EQ(controller.GetState().config.clockID, (ptp::ClockIDField{{9, 9, 9, 0xFF, 0xFE, 9, 9, 9}}));
  EXPECT_THAT(log_.Texts(), ElementsAre("info Tessarin/Controller: desired connectedness set to: 5",
                                        "info Tessarin/Controller: node ttl set to: 1m30s"));
}

TEST_F(MeshHostController, UnparsablePeerTimeoutKeepsAddressesForever) {
  // Not a duration. The controller is still made: it logs the error and falls back to the longest
  // time there is.
  config_.discovery.peer_timeout = "soon";
  Controller controller(done_.get_token(), config_, Environment());
  EXPECT_EQ(controller.DesiredConnectedness(), kDefaultDesiredConnectedness);
  EXPECT_EQ(controller.NodeTTL(), base::Duration::max());
  EXPECT_THAT(log_.Of(kControllerLogger, LogLevel::kError), ElementsAre("invalid TessarinPeerTimeout: soon"));
  // The longest duration, 9223372036854775807 ns, written out in hours, minutes and seconds.
  EXPECT_TRUE(log_.Has("node ttl set to: 2562047h47m16.854775807s"));
}

// Set up on a real TCP host, the node keeps its key file's identity across
// starts, fills the mesh address, and a peer's signed request sent over
// TCP reaches the queue the peer handler takes from.
TEST_F(MeshHostController, SetUpNodeTakesSignedRequestsOverTcp) {
  std::optional<p2p::PeerId> firstId;
  {
    // The inner block destroys this controller and its host before the next one starts, so the key
    // file is what carries the identity over.
    Controller first(done_.get_token(), config_, Environment());
    first.Start();
    ASSERT_NE(first.GetHost(), nullptr);
    firstId = first.GetHost()->Id();
  }

  Controller controller(done_.get_token(), config_, Environment());
  controller.Start();
  ASSERT_NE(controller.GetHost(), nullptr);
  EXPECT_EQ(controller.GetHost()->Id(), firstId);
  EXPECT_EQ(handlersStarted_, 2);
  EXPECT_EQ(controller.GetState().config.srcaddr, "127.0.0.1");
  EXPECT_EQ(controller.GetState().config.iface, "lo");
  EXPECT_THAT(log_.Of(kControllerLogger, LogLevel::kError), IsEmpty());

  auto peerKey = p2p::PrivateKey::Generate(p2p::KeyType::kSecp256k1);
  auto peerHost = p2p::TcpHost::Create({.identity = std::move(*peerKey), .interfaces = &interfaces_});
  ASSERT_TRUE(peerHost.ok()) << peerHost.error();
  // The listen addresses are read from the running host because its port was chosen by the system.
  const p2p::PeerInfo agent{controller.GetHost()->Id(), controller.GetHost()->ListenAddresses()};
  // Connecting comes first because sendProtoMessage below names the agent by its ID alone and
  // gives no address.
  ASSERT_TRUE((*peerHost)->Connect(agent, done_.get_token()).ok());
  Node peerNode(**peerHost);
  const std::uint32_t domains[] = {115};
  Sender sender{platform::IPAddress::V4(127, 0, 0, 1), {}, "peer"};
  auto request = RequestFeedMessage(peerNode.NewMessageData("tcp-req", false), sender, domains, 3);
  // Signing is the last change to the request; setting a field afterwards would make the agent
  // drop it.
  request.mutable_messagedata()->set_sign(*peerNode.signProtoMessage(request));
  ASSERT_TRUE(peerNode.sendProtoMessage(agent.id, kSetupRequestProtocol, request));

  // The environment's peer handler is a stub, so the test takes the message from the controller's
  // queue itself.
  const auto received = controller.Queue().ReceiveFor(base::RealTimeBase(), kWait, done_.get_token());
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->message.messagedata().id(), "tcp-req");
  EXPECT_EQ(received->protocol, SetupProtocol::kRequest);
  EXPECT_EQ(received->remote_ip, platform::IPAddress::V4(127, 0, 0, 1));
  done_.request_stop();
  (*peerHost)->Close();
}

}  // namespace
}  // namespace velkarin::mesh::host_test
