// The engine's side of mesh feeds: feeds started, routed, replaced and
// stopped by the controller, and the error-of-source text they share.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "controller_support.h"
#include "core/commands/command_registry.h"
#include "ptp/client/offsets.h"
#include "ptp/commands/commands.h"
#include "ptp/commands/controller_engine.h"
#include "ptp/controller/controller.h"
#include "ptp/controller/tessarin_hooks.h"
#include "ptp_test_support.h"

namespace velkarin::ptp {
namespace {

// Drives a controller with the mesh enabled over an in-memory network and checks how it starts,
// routes, replaces and stops feeds; two tests stand alone, on error-of-source text and on a
// controller without the mesh. A feed's config goes through StartTessarinTimeSource and comes back
// as a running Client. Traffic enters either as a Message handed to the controller or as a
// datagram injected into the fabric, and what the agent sends is read back from the fabric. Feeds
// work on their own tasks, so results are polled with Eventually, and timers move when a test
// advances the virtual clock.
TEST(PtpMeshHooks, ErrorOfSourceIsRoundedHalfToEvenAndPaddedToEleven) {
  struct Case {
    float value;
    std::string text;
  };
  // Halves go to the even neighbour, so 1.5 and 2.5 both give 2, and -0.4 keeps its sign as -0. A
  // float holds 1e10 exactly but not 1e11: its neighbours there lie 8192 apart, and the text shows
  // the stored 99999997952.
  const std::vector<Case> cases = {
      {0.0f, "0          "},
      {12.6f, "13         "},
      {0.5f, "0          "},
      {1.5f, "2          "},
      {2.5f, "2          "},
      {-0.4f, "-0         "},
      {-12.5f, "-12        "},
      {1e10f, "10000000000"},
      {1e11f, "99999997952"},
      {1e12f, "999999995904"},  // longer than 11: no blanks
      {std::nanf(""), "NaN        "},
      {std::numeric_limits<float>::infinity(), "+Inf       "},
      {-std::numeric_limits<float>::infinity(), "-Inf       "},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatErrorOfSource(c.value), c.text) << c.value;
}

using platform::IPAddress;

const IPAddress kHost = testing::kControllerHost;
const PortIDField kPeer{{{0x02, 0, 0, 0xFF, 0xFE, 0, 0, 1}}, 1};
// Differs from kPeer in the last byte of the clock identity alone. The port number is 1 in both,
// so routing has to compare the identity to tell them apart.
const PortIDField kOther{{{0x02, 0, 0, 0xFF, 0xFE, 0, 0, 2}}, 1};

using testing::Eventually;

// A controller with the mesh on, over an in-memory network.
class PtpMeshFeeds : public testing::ControllerFixture {
 protected:
  // The mesh switch and eth0 are in place before the controller is built; the mesh domains follow
  // once it runs. Domain 24 matches Feed() and the default of Sync(), while 25 stays outside the
  // set for the routing test.
  PtpMeshFeeds() {
    config_.clock_sync.tessarin.enable = true;
    platform::NetInterface eth0;
    eth0.name = "eth0";
    eth0.index = 2;
    eth0.hardware_address = {0x00, 0x1B, 0x21, 0x12, 0x34, 0x56};
    eth0.up = true;
    interfaces_.Add(eth0);
    MakeController(Env());
    controller_->Start();
    controller_->SetTessarinDomains({24});
  }

  // Stops are given a config, not a Client, so calling this again with the same arguments must
  // describe the same feed. Type 0 makes a client feed and type 1 a serving one. RemoteAddr is the
  // address that ToPeer() filters on and RequestFromPeer() sends from.
  static TessarinSessionConfig Feed(std::uint16_t local_port, PortIDField remote = kPeer, int type = 0) {
    TessarinSessionConfig f;
    f.TessarinType = type;
    f.Domain = 24;
    f.RemotePortID = remote;
    f.LocalPortNumber = local_port;
    f.LocalAddr = kHost;
    f.RemoteAddr = IPAddress::V4(10, 0, 0, 5);
    f.RemoteName = "peer";
    f.RemoteID = "peer-id";
    return f;
  }
  // A refused start is recorded as a failure but does not end the test: the caller then gets null.
  std::shared_ptr<Client> Start(const TessarinSessionConfig& feed) {
    auto origin = std::make_shared<CommonOrigin>();
    origin->OriginName = "tessarin";
    origin->OriginType = 1;
    auto started = controller_->StartTessarinTimeSource(origin, feed);
    EXPECT_TRUE(started.ok());
    return started.ok() ? *started : nullptr;
  }
  // A Sync of the domain from `source`, as the socket delivers it.
  static Message Sync(const PortIDField& source, std::uint8_t domain = 24, int queue = 0) {
    Message m;
    m.Header.MessageType = kSync;
    m.Header.Ver = 2;
    m.Header.DomainNumber = domain;
    m.Header.SourcePortIdentity = source;
    // The header is needed twice. Dispatch() passes on m.Data alone, so it must be in the encoded
    // bytes, while attemptTessarinDispatch gets the whole Message with its decoded Header. Hdr is
    // therefore filled before Encode().
    SyncMessage s;
    s.Hdr = m.Header;
    const auto bytes = s.Encode();
    m.Data.DataBuffer.Data.assign(bytes.begin(), bytes.end());
    // 0 is an ordinary receive, 1 a datagram from the error queue.
    m.Data.MsgQueue = queue;
    return m;
  }
  void Dispatch(const Message& m) { controller_->dispatchMessage(m.Data); }
  static std::int64_t SyncsIn(Client& c) { return c.Stats().Entry().Packets.Sync.In; }
};

TEST_F(PtpMeshFeeds, TAIOffsetsReachTheFeeds) {
  auto feed = Start(Feed(1001));
  // The feed is already running when the 37 s offset is sent, so this covers an update reaching a
  // live feed, not a value picked up at its start.
  ASSERT_TRUE(tai_.Send(37 * base::kSecond, done_.get_token()));
  EXPECT_TRUE(Eventually([&] { return feed->SystemTai() == 37 * base::kSecond; }));
}

TEST_F(PtpMeshFeeds, DatagramsOfTheMeshDomainReachTheFeedOfTheirSender) {
  auto feed = Start(Feed(1001));
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(feed->LocalPortId(), (PortIDField{controller_->GetClockID(), 1001}));
  Dispatch(Sync(kPeer));
  EXPECT_TRUE(Eventually([&] { return SyncsIn(*feed) == 1; }));
  Dispatch(Sync(kOther));       // another peer: dropped
  Dispatch(Sync(kPeer, 25));    // not a mesh domain
  Dispatch(Sync(kPeer));
  EXPECT_TRUE(Eventually([&] { return SyncsIn(*feed) == 2; }));
  // The count can reach 2 before a wrongly routed datagram has been counted; the pause gives a
  // late one time to show up as a 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(SyncsIn(*feed), 2);
  // The agent's own transmission, echoed from the error queue, goes to
  // the feed of its local port.
  Message own = Sync(PortIDField{controller_->GetClockID(), 1001}, 24, 1);
  // Called directly, not through Dispatch(), because the return value tells at once whether a feed
  // took the message.
  EXPECT_TRUE(controller_->attemptTessarinDispatch(own));
  // The agent's own clock identity is not enough: no feed has local port 1002.
  Message unknown = Sync(PortIDField{controller_->GetClockID(), 1002}, 24, 1);
  EXPECT_FALSE(controller_->attemptTessarinDispatch(unknown));
  Message from_other = Sync(kOther);
  EXPECT_FALSE(controller_->attemptTessarinDispatch(from_other));
}

TEST_F(PtpMeshFeeds, AFeedOnTheMeshInterfaceReceivesOnTheGlobalSockets) {
  TessarinSessionConfig f = Feed(1001);
  // Naming an interface must not take the feed off the shared path: Syncs handed to
  // dispatchMessage still have to reach it.
  f.Iface = "eth0";
  auto feed = Start(f);
  ASSERT_NE(feed, nullptr);
  Dispatch(Sync(kPeer));
  Dispatch(Sync(kPeer));
  EXPECT_TRUE(Eventually([&] { return SyncsIn(*feed) == 2; }));
}

TEST_F(PtpMeshFeeds, AStoppedFeedGetsNothingAndEndsItsTasks) {
  auto feed = Start(Feed(1001));
  controller_->StopTessarinTimeSource(Feed(1001));
  // The test still holds the Client, so its destruction cannot be the sign that it ended; the exit
  // line with domain 24 and local port 1001 is.
  EXPECT_TRUE(logs_.WaitFor("PTP/Client/24 I Client exiting: 1001"));
  EXPECT_FALSE(controller_->attemptTessarinDispatch(*std::make_unique<Message>(Sync(kPeer))));
  controller_->StopTessarinTimeSource(Feed(1001));  // a second stop does nothing
  // The feed must leave both listings, or a later lookup through one of them would still find a
  // stopped feed.
  EXPECT_TRUE(controller_->TessarinFeeds().empty());
  EXPECT_TRUE(controller_->TessarinFeedsByPeer().empty());
}

TEST_F(PtpMeshFeeds, AFeedOnAPortInUseStopsTheOneItReplaces) {
  auto first = Start(Feed(1001));
  // Same local port, different peer: the port alone decides that the first feed is replaced.
  auto second = Start(Feed(1001, kOther));
  EXPECT_TRUE(logs_.WaitFor("PTP/Client/24 I Client exiting: 1001"));
  EXPECT_EQ(controller_->TessarinFeeds(), std::vector<std::shared_ptr<Client>>{second});
  EXPECT_EQ(controller_->TessarinFeedsByPeer(), std::vector<std::shared_ptr<Client>>{second});
  // The route of the replaced feed goes with it. If it stayed, Syncs from kPeer would be accepted
  // for a feed that has ended.
  Message from_first_peer = Sync(kPeer);
  EXPECT_FALSE(controller_->attemptTessarinDispatch(from_first_peer));
}

TEST_F(PtpMeshFeeds, ALateStopKeepsTheRouteOfAFeedRestartedOnAnotherPort) {
  auto old_feed = Start(Feed(1001));
  auto new_feed = Start(Feed(1002));  // the same peer on a new port
  // Names port 1001 but the peer both feeds share. Dropping the route by peer alone would cut off
  // the feed on 1002, so it may go only while it still belongs to the feed being stopped.
  controller_->StopTessarinTimeSource(Feed(1001));
  Dispatch(Sync(kPeer));
  EXPECT_TRUE(Eventually([&] { return SyncsIn(*new_feed) == 1; }));
  EXPECT_EQ(SyncsIn(*old_feed), 0);
}

TEST_F(PtpMeshFeeds, AServingFeedIsServerOnly) {
  auto serving = Start(Feed(1003, kPeer, 1));
  EXPECT_TRUE(serving->ServerOnly());
  // Uses another port and another peer, so it does not replace the serving feed.
  auto following = Start(Feed(1004, kOther, 0));
  EXPECT_FALSE(following->ServerOnly());
}

// The negotiation TLVs the agent sent to the peer's general port: type of
// TLV, message type, interval.
struct Negotiation {
  std::uint16_t tlv;
  std::uint8_t type;
  // Log base 2 of seconds, so -3 asks for eight messages a second. A cancel TLV has no interval in
  // this byte; compare it for requests and grants.
  std::int8_t interval;
  PortIDField source;
};

class PtpMeshOperation : public PtpMeshFeeds {
 protected:
  // Reads the fabric's whole record on each call, in its order, so counts run from the start of
  // the test and back() is the latest.
  std::vector<Negotiation> ToPeer() const {
    std::vector<Negotiation> out;
    for (const auto& d : fabric_.Sent()) {
      // Byte 49 is the last one read below, hence the minimum of 50.
      if (d.to != platform::UdpAddress{IPAddress::V4(10, 0, 0, 5), kGeneralPort, {}} || d.data.size() < 50) continue;
      HeaderField h;
      if (!h.Decode(d.data) || h.GetType() != kSignalling) continue;
      // A 34-byte header and a 10-byte target port identity put the first TLV at 44: type in
      // 44-45, high byte first, length in 46-47, message type in the high nibble of 48, interval
      // in 49. A byte 48 of 0x90 thus gives type 9. Further TLVs in the same datagram are not
      // looked at.
      out.push_back({static_cast<std::uint16_t>(d.data[44] << 8 | d.data[45]), static_cast<std::uint8_t>(d.data[48] >> 4),
                     static_cast<std::int8_t>(d.data[49]), h.SourcePortIdentity});
    }
    return out;
  }
  // Moves virtual time on until the subscriptions' first wait has passed.
  void PassFirstWait() {
    // Twelve steps of 100 ms make 1.2 s of virtual time in about 60 ms of real time. The real
    // sleeps let the feed's tasks react between steps, which one large jump would not.
    for (int i = 0; i < 12; ++i) {
      time_.Advance(100 * base::kMillisecond);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static std::size_t Count(const std::vector<Negotiation>& all, std::uint16_t tlv, std::uint8_t type) {
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Negotiation& n) { return n.tlv == tlv && n.type == type; }));
  }
};

TEST_F(PtpMeshOperation, AClientFeedFollowsItsPeerAndAsksForSyncAndDelayRespOnly) {
  TessarinSessionConfig f = Feed(1001);
  f.SyncInterval = -4;
  auto feed = Start(f);
  ASSERT_NE(feed, nullptr);
  EXPECT_TRUE(feed->IsTessarinFeed());
  EXPECT_EQ(feed->Mode(), kModeUnicast);
  EXPECT_EQ(feed->GetRemoteIP(), "10.0.0.5");
  EXPECT_EQ(feed->GetRemotePortID(), kPeer);
  EXPECT_EQ(feed->GetDomain(), 24);
  EXPECT_EQ(feed->Stats().Entry().URI, "ptp:24-10.0.0.5");
  const auto& settings = feed->CurrentOffsets()->Config();
  EXPECT_EQ(settings.protocol, 5);
  EXPECT_EQ(settings.remoteName, "peer");
  EXPECT_EQ(settings.remoteID, "peer-id");
  EXPECT_TRUE(settings.configuredLogSource.empty());
  PassFirstWait();
  ASSERT_TRUE(Eventually([&] { return ToPeer().size() >= 2; }));
  // One snapshot serves the counts and the total; separate calls to ToPeer() could see different
  // traffic.
  const auto sent = ToPeer();
  EXPECT_EQ(Count(sent, kRequestUnicastTransmission, kSync), 1u);
  EXPECT_EQ(Count(sent, kRequestUnicastTransmission, kDelayResp), 1u);
  EXPECT_EQ(sent.size(), 2u);  // no Announce
  for (const auto& n : sent) EXPECT_EQ(n.source, feed->GetLocalPortID());
  // Server queries to a client feed get a plain text or an error, which the CLI commands pass on.
  EXPECT_EQ(feed->GetTimeslotInformation(), "server not running");
  EXPECT_EQ(feed->UpdateAnnounceMessage({}).error(), "Not running as a server");
}

TEST_F(PtpMeshOperation, SetIntervalAsksAtOnceOnlyForWhatChanged) {
  TessarinSessionConfig f = Feed(1001);
  // Both intervals are set explicitly so that SetInterval(-4, 0) below changes nothing.
  f.SyncInterval = -4;
  f.DelayReqInterval = 0;
  auto feed = Start(f);
  PassFirstWait();
  ASSERT_TRUE(Eventually([&] { return ToPeer().size() >= 2; }));
  const std::size_t before = ToPeer().size();
  feed->SetInterval(-4, 0);  // the current values: nothing
  // Silence cannot be polled for, so a wrong request gets 50 ms to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ToPeer().size(), before);
  // Virtual time stands still from here on, so the one new request comes from the call itself and
  // not from a timer.
  feed->SetInterval(-3, 0);
  ASSERT_TRUE(Eventually([&] { return ToPeer().size() == before + 1; }));
  const auto last = ToPeer().back();
  EXPECT_EQ(last.tlv, kRequestUnicastTransmission);
  EXPECT_EQ(last.type, kSync);
  EXPECT_EQ(last.interval, -3);
  EXPECT_EQ(feed->DesiredSyncInterval(), -3);
}

TEST_F(PtpMeshOperation, StoppingAFeedCancelsItsSubscriptions) {
  auto feed = Start(Feed(1001));
  PassFirstWait();
  // Both requests are out before the stop, so there is a Sync and a Delay_Resp subscription to
  // cancel.
  ASSERT_TRUE(Eventually([&] { return ToPeer().size() >= 2; }));
  controller_->StopTessarinTimeSource(Feed(1001));
  ASSERT_TRUE(Eventually([&] { return Count(ToPeer(), kCancelUnicastTransmission, kSync) == 1; }));
  EXPECT_TRUE(Eventually([&] { return Count(ToPeer(), kCancelUnicastTransmission, kDelayResp) == 1; }));
}

// The mesh may hold a feed past the controller's end: the feed's tasks end
// with the controller, their cancels sent before the sockets go, not
// afterwards through freed ones.
TEST_F(PtpMeshOperation, AFeedHeldElsewhereEndsWithTheControllerAndCancelsFirst) {
  auto feed = Start(Feed(1001));
  PassFirstWait();
  ASSERT_TRUE(Eventually([&] { return ToPeer().size() >= 2; }));
  done_.request_stop();
  controller_.reset();
  // No Eventually here: the cancels must already be on the fabric when reset() returns, since
  // nothing may be sent after the controller is gone.
  EXPECT_EQ(Count(ToPeer(), kCancelUnicastTransmission, kSync), 1);
  EXPECT_EQ(Count(ToPeer(), kCancelUnicastTransmission, kDelayResp), 1);
  // The Client object itself outlives the controller through this pointer.
  ASSERT_NE(feed, nullptr);
}

TEST_F(PtpMeshOperation, AServingFeedServesUnderTheAgentsIdentityAndKeepsItsFlags) {
  auto serving = Start(Feed(1003, kPeer, 1));
  EXPECT_TRUE(serving->IsTessarinFeed());
  EXPECT_TRUE(serving->ServerOnly());
  EXPECT_EQ(serving->Stats().Entry().URI, "ptp:24-" + kHost.String());
  const std::int8_t before = serving->DesiredSyncInterval();
  // Interval changes do not apply to a serving feed: the desired Sync interval must read the same
  // afterwards.
  serving->SetInterval(-5, -5);
  serving->SetMonitorOnly(true);
  EXPECT_EQ(serving->DesiredSyncInterval(), before);
  // A client feed sends its requests within this time, which gives the count of zero below its
  // meaning.
  PassFirstWait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Count(ToPeer(), kRequestUnicastTransmission, kSync), 0u);  // a server asks for nothing
}

// A REQUEST of the peer, sent over the fabric to the agent's general port.
void RequestFromPeer(platform::MemoryUdpFabric& fabric, std::uint8_t type, std::uint16_t sequence,
                     const PortIDField& peer = kPeer) {
  RequestUnicastTransmissionTLV tlv;
  // The type sits in the high nibble, where ToPeer() reads it back: 9 becomes 0x90.
  tlv.MessageType = static_cast<std::uint8_t>(type << 4);
  tlv.LogMessageInterval = 0;
  tlv.Duration = 60;
  // The target is kAllPorts and does not name the feed, so the sender's identity has to lead to
  // it.
  const auto bytes = EncodeRequest({kVersion2008, 24, peer, sequence}, kAllPorts, tlv);
  // A failed ASSERT leaves this helper only, not the calling test.
  ASSERT_TRUE(fabric.Inject({IPAddress::V4(10, 0, 0, 5), kGeneralPort, {}}, {kHost, kGeneralPort, {}}, bytes));
}

TEST_F(PtpMeshOperation, AServingFeedGrantsEveryRequestOfItsPeer) {
  auto serving = Start(Feed(1003, kPeer, 1));
  ASSERT_NE(serving, nullptr);
  // ptp4l asks for Announce, then Sync, then Delay_Resp, each on its own
  // datagram: each one is granted, not only the first.
  RequestFromPeer(fabric_, kAnnounce, 1);
  RequestFromPeer(fabric_, kSync, 2);
  RequestFromPeer(fabric_, kDelayResp, 3);
  EXPECT_TRUE(Eventually([&] { return Count(ToPeer(), kGrantUnicastTransmission, kAnnounce) == 1; }));
  EXPECT_TRUE(Eventually([&] { return Count(ToPeer(), kGrantUnicastTransmission, kSync) == 1; }));
  EXPECT_TRUE(Eventually([&] { return Count(ToPeer(), kGrantUnicastTransmission, kDelayResp) == 1; }));
  // The replies must carry the feed's own port identity, though the requests named no port.
  for (const auto& n : ToPeer()) EXPECT_EQ(n.source, serving->GetLocalPortID());
}

TEST_F(PtpMeshOperation, CommandsSeeAFeedOnce) {
  // The registered lambda holds a reference to the engine, which must therefore live as long as
  // commands are run.
  commands::ControllerEngine engine(*controller_);
  core::CommandRegistry registry;
  commands::RegisterCliCommands(registry, [&engine] { return &engine; });
  auto feed = Start(Feed(1001));
  // The feed adds no row: it shares the two global sockets.
  EXPECT_EQ(registry.processCmd("show ptp sockets", nullptr),
            "Type\t\tSocket\t\tInterface\t\tPort\r\n"
            "L4 (udp)\tGlobal\t\t   *  \t\t\t319\r\n"
            "L4 (udp)\tGlobal\t\t   *  \t\t\t320\r\n");
  const std::string peers = registry.processCmd("show ptp peers", nullptr);
  EXPECT_NE(peers.find("\t10.0.0.5\t24\t"), std::string::npos) << peers;
  // A feed appears in the listings by port and by peer, so a command that walked both without
  // merging would print it twice, giving four line ends instead of three.
  EXPECT_EQ(std::count(peers.begin(), peers.end(), '\n'), 3) << peers;  // two header lines, one feed
  EXPECT_EQ(registry.processCmd("set ptp peer monitoronly all enable", nullptr), "Instances updated: 1");
  EXPECT_EQ(registry.processCmd("set ptp peer announce update all clock_class:6", nullptr),
            "UPDATE FAILED: Error: Not running as a server");
  // 1001 and 24 are the feed's local port and domain.
  EXPECT_EQ(registry.processCmd("show ptp peer simulator 1001 24", nullptr), "simulator not running");
  EXPECT_EQ(registry.processCmd("show ptp peer timeslots 1001 24", nullptr), "server not running");
}

TEST(PtpMeshHooks, WithoutTheMeshFeedsAreRefused) {
  // Built by hand because the fixture switches the mesh on. The environment keeps raw pointers to
  // these locals, so they are declared before the controller and outlive it.
  core::Config config = core::DefaultConfig();
  platform::FakeNetInterfaces interfaces;
  platform::MemoryUdpFabric fabric;
  auto host = fabric.Host(kHost);
  ControllerEnvironment env;
  env.config = &config;
  env.interfaces = &interfaces;
  env.sockets.network = host.get();
  env.sources = [] { return std::vector<core::sources::TimeSourceConfiguration>{}; };
  env.print_line = [](std::string_view) {};
  env.now_ns = [] { return 1; };
  std::stop_source done;
  Controller controller(done.get_token(), false, {}, env);
  EXPECT_FALSE(controller.StartTessarinTimeSource(nullptr, {}).ok());
  // Without the mesh, stopping a feed and setting domains have nothing to act on; the test asks
  // only that they return.
  controller.StopTessarinTimeSource({});
  controller.SetTessarinDomains({1});
  Message m;
  EXPECT_FALSE(controller.attemptTessarinDispatch(m));
  done.request_stop();
}

}  // namespace
}  // namespace velkarin::ptp
