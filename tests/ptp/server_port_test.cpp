// The port instance's master side: which sources get one, which datagrams
// the port hands it, and how best-master changes, clock quality and TAI
// offsets reach its Announce.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ptp/client/client.h"
#include "server_support.h"

namespace velkarin::ptp {
namespace {

using platform::UdpAddress;
using testing::kClientIP;
using testing::kClientPort;
using testing::kClockStart;
using testing::kMasterPort;
using testing::ServingConfig;

// Copies the bytes, so a datagram on its way to the receiver task doesn't depend on how long the
// encoder's result lives.
std::vector<std::uint8_t> PortTestBytes(std::span<const std::uint8_t> encoded) {
  return {encoded.begin(), encoded.end()};
}

std::vector<std::uint8_t> PortDelayRequest(std::uint16_t sequence) {
  return PortTestBytes(MakeDelayRequest({kVersion2008, 24, kClientPort, sequence}, false).Encode());
}

std::vector<std::uint8_t> PortPDelayRequest(std::uint16_t sequence) {
  return PortTestBytes(MakePDelayRequest({kVersion2008, 24, kClientPort, sequence}, false).Encode());
}

RequestUnicastTransmissionTLV PortSyncRequestTLV() {
  RequestUnicastTransmissionTLV tlv;
  // The TLV carries the message type in the upper four bits, hence the shift.
  tlv.MessageType = static_cast<std::uint8_t>(kSync << 4);
  tlv.LogMessageInterval = 0;
  tlv.Duration = 60;
  return tlv;
}

std::vector<std::uint8_t> PortSyncRequest() {
  return PortTestBytes(EncodeRequest({kVersion2008, 24, kClientPort, 1}, kMasterPort, PortSyncRequestTLV()));
}

class ServerPortTest : public testing::ServerFixture {
 protected:
  // Builds a started port on the fixture's sockets, virtual clock and stop token. Its master side
  // takes the rest of its environment from Env(), so what it sends shows up in Sent() like that of
  // a server made directly.
  std::shared_ptr<Client> MakePort(const core::ClockConfig& clock) {
    core::sources::TimeSourceConfiguration source;
    source.ExternalClockConfig = clock;
    ClientEnvironment env;
    env.time = &time_;
    env.foreign_clocks = &unit_;
    env.server = Env();
    env.server.time = nullptr;  // the port's time base reaches its master side
    Channels channels;
    auto port = Client::NewClient(done_.get_token(), channels, {general_.get(), event_.get()}, nullptr, source,
                                  kMasterPort, std::nullopt, env);
    port->Start();
    return port;
  }
  static void Deliver(Client& port, std::vector<std::uint8_t> bytes, UdpAddress from = {kClientIP, 320, {}}) {
    // The receive stamp lies 5 µs before the clock's start. TrySend reports a refused message as a
    // failure instead of waiting for room; the ASSERT leaves only this helper, so the calling test
    // runs on.
    ASSERT_TRUE(port.GetMessageChannel()->TrySend(Inbound(std::move(bytes), kClockStart - 5'000, 0, from)));
  }
  // Waits (real time, up to 5 s) until `n` datagrams have gone out.
  bool WaitSent(std::size_t n) {
    // Up to 500 sleeps of 10 ms, ending early once enough has gone out. Virtual time is no help
    // here, as the port handles its messages on a task of its own.
    for (int i = 0; i < 500 && Sent().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Sent().size() >= n;
  }
  // Waits until the port's receiver has handled what it was given, by the
  // count of one more Sync it takes itself.
  void Settle(Client& port) {
    // The count must be read before the Sync is handed over, or a quick receiver could have
    // counted it already and the loop would run its full 5 s. The Sync goes in behind the earlier
    // datagrams on the same channel, so its being counted means they were taken first. Running out
    // of time is not reported: the checks after the call have to show it.
    const auto before = stats_of(port).Sync.In;
    SyncMessage sync;
    sync.Hdr.MessageType = kSync;
    sync.Hdr.MessageLength = SyncMessage::kSize;
    sync.Hdr.DomainNumber = 24;
    sync.Hdr.Ver = kVersion2008;
    Deliver(port, PortTestBytes(sync.Encode()));
    for (int i = 0; i < 500 && stats_of(port).Sync.In == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static core::PTPPackets stats_of(Client& port) { return port.Stats().Entry().Packets; }

  // Ports hold a pointer to this through their environment, so it must outlive them; they are
  // locals of the tests and go first.
  ForeignClocksUnit unit_;
};

TEST_F(ServerPortTest, OnlyServingSourcesGetAMasterSide) {
  struct Case {
    bool multicast, unicast, sptp, serves;
  };
  // Any one of the three services is enough. All three flags are set per case because
  // ServingConfig() already turns multicast on.
  for (const Case& c : {Case{false, false, false, false}, Case{true, false, false, true},
                        Case{false, true, false, true}, Case{false, false, true, true}}) {
    auto clock = ServingConfig();
    clock.serve_multicast = c.multicast;
    clock.serve_unicast = c.unicast;
    clock.serve_sptp = c.sptp;
    auto port = MakePort(clock);
    EXPECT_EQ(port->GetServer() != nullptr, c.serves) << c.multicast << c.unicast << c.sptp;
  }
}

TEST_F(ServerPortTest, DelayRequestsReachTheMasterSideOnceItIsBestMaster) {
  auto port = MakePort(ServingConfig());
  // A best clock with the port's own identity means the port itself won; the same call with
  // another identity further down takes the role away again.
  ForeignClock self;
  self.PortID = kMasterPort;
  port->DoBMCReset(self);
  ASSERT_EQ(port->GetServer()->GetState(), State::kBMC);
  EXPECT_TRUE(port->ServerOnly());

  Deliver(*port, PortDelayRequest(7));
  ASSERT_TRUE(WaitSent(1));
  DelayResponseMessage answer;
  ASSERT_TRUE(answer.Decode(Sent()[0].data));
  // Sequence number and requesting identity are echoed from the request, which is how a client
  // tells its own answer from others on the link.
  EXPECT_EQ(answer.Hdr.SequenceId, 7);
  EXPECT_EQ(answer.RequestingPortIdentity, kClientPort);

  ForeignClock other;
  other.PortID = kClientPort;
  port->DoBMCReset(other);
  EXPECT_EQ(port->GetServer()->GetState(), State::kNotBMC);
}

TEST_F(ServerPortTest, PeerDelayRequestsGoToTheMasterSideOnlyWithThePeerDelayStrategy) {
  struct Case {
    const char* strategy;
    bool answered;
  };
  // The strategy is matched by exact case: "P2P" gets no answer, just like "e2e".
  for (const Case& c : {Case{"p2p", true}, Case{"e2e", false}, Case{"P2P", false}}) {
    auto clock = ServingConfig();
    clock.delay_strategy = c.strategy;
    auto port = MakePort(clock);
    port->GetServer()->InitialiseTessarin(true);
    // The cases share one network, so Sent() keeps growing and each case counts from where the
    // previous one ended.
    const auto before = Sent().size();
    Deliver(*port, PortPDelayRequest(3));
    // Needed for the silent cases: without it an unchanged count could simply mean that the port
    // had not looked at the request yet.
    Settle(*port);
    if (c.answered) {
      ASSERT_TRUE(WaitSent(before + 1)) << c.strategy;
      EXPECT_EQ(Sent()[before].data[0] & 0x0F, kPDelayResp) << c.strategy;
    } else {
      EXPECT_EQ(Sent().size(), before) << c.strategy;
    }
  }
}

TEST_F(ServerPortTest, RequestsReachTheMasterSide) {
  auto clock = ServingConfig();
  clock.serve_unicast = true;
  auto port = MakePort(clock);

  Deliver(*port, PortSyncRequest());
  ASSERT_TRUE(WaitSent(1));
  EXPECT_EQ(Sent()[0].data[0] & 0x0F, kSignalling);
  EXPECT_EQ(Sent()[0].to, (UdpAddress{kClientIP, 320, {}}));
  // The port's own count stays at zero, since the request was passed on to the master side rather
  // than taken by the port.
  EXPECT_EQ(stats_of(*port).Signalling.In, 0);
  // Gives a second answer the chance to appear before the count is checked again.
  Settle(*port);
  EXPECT_EQ(Sent().size(), 1u);  // answered once
}

TEST_F(ServerPortTest, ClockQualityReachesTheAnnounce) {
  struct Case {
    ClockQualityUpdate quality;
    std::uint8_t want_class;
    std::uint8_t want_flags;
  };
  // Classes 6 and 7 are announced as 13 and 14, while 248 passes unchanged. The extra 0x30 in the
  // flags comes with class 6, or with a true last field: 248 gives 0x04 without it and 0x34 with
  // it.
  const Case cases[] = {
      {{6, 0x21, 0x4E5D, 0x20, false}, 13, 0x34},
      {{7, 0x22, 0x5000, 0x20, false}, 14, 0x04},
      {{248, 0xFE, 0xFFFF, 0xA0, false}, 248, 0x04},
      {{248, 0xFE, 0xFFFF, 0xA0, true}, 248, 0x34},
  };
  for (const Case& c : cases) {
    // A new port for each case, so no quality carries over from the one before.
    auto port = MakePort(ServingConfig());
    port->UpdateClockQuality(c.quality);
    const auto announce = port->GetServer()->GetStockMessages().announce;
    EXPECT_EQ(announce.GrandmasterClockQuality.ClockClass, c.want_class) << int(c.quality.ClockClass);
    EXPECT_EQ(announce.GrandmasterClockQuality.ClockAccuracy, c.quality.ClockAccuracy);
    EXPECT_EQ(announce.GrandmasterClockQuality.OffsetScaledLogVariance, c.quality.OffsetScaledLogVariance);
    EXPECT_EQ(announce.TimeSource, c.quality.TimeSource);
    EXPECT_EQ(announce.Hdr.FlagField[1], c.want_flags) << int(c.quality.ClockClass) << c.quality.Traceable;
    // The port remembers the class as it was given, 6 and not the announced 13.
    EXPECT_EQ(port->LastClockQuality()->ClockClass, c.quality.ClockClass);
  }
}

TEST_F(ServerPortTest, TaiNoticesReachTheAnnounceThroughTheHostClock) {
  // Env()'s hook reads this member at each call, so it has to be set before the port asks; until
  // then the hook returns an empty optional.
  host_clock_ = HostClockOffset{std::chrono::seconds(37), 1};
  auto port = MakePort(ServingConfig());
  port->UpdateTAI(std::chrono::seconds(37));
  auto announce = port->GetServer()->GetStockMessages().announce;
  EXPECT_EQ(announce.CurrentUtcOffset, 37);
  // Masked to the one bit under test, leaving the other flags open.
  EXPECT_EQ(announce.Hdr.FlagField[1] & kFlagPTPTimescale, kFlagPTPTimescale);
  EXPECT_EQ(port->SystemTai(), std::chrono::seconds(37));
}

}  // namespace
}  // namespace velkarin::ptp
