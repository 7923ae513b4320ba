/*
 * Checks a PTP server's stock messages, its tick-driven sending of Sync and Announce, and the
 * updates that rewrite its Announce fields. Apart from the interval arithmetic, the tests build a
 * server through the fixture's Make and read results back from the stock messages, the captured
 * datagrams or the log. Ticks come in two ways: some tests call InitialiseTessarin(true) and step
 * the server themselves, others leave ticking to the server's own task and move the virtual clock.
 * In the second way the task must be asleep before the clock is advanced, and the datagrams are
 * polled for in real time.
 */
#include "ptp/server/server.h"

#include <gtest/gtest.h>

#include "ptp/common/intervals.h"
#include "server_support.h"

namespace velkarin::ptp {
namespace {

using platform::IPAddress;
using platform::UdpAddress;
using testing::ExitCalled;
using testing::FromHex;
using testing::kClientIP;
using testing::kClientPort;
using testing::kClockStart;
using testing::kMasterPort;
using testing::ServingConfig;

// The log checks filter by this name; its 24 is the same domain number that the expected log lines
// carry.
const std::string kLogger = "PTP/Server/24";

class ServerSetUpTest : public testing::ServerFixture {};

TEST_F(ServerSetUpTest, IntervalsInTicks) {
  // An interval is a power of two in seconds, counted in 128ths: -7 gives 1, 0 gives 128 and 7
  // gives 16384.
  for (int i = -7; i <= 7; ++i) EXPECT_EQ(*IntervalTo128ths(static_cast<std::int8_t>(i)), 1u << (i + 7));
  // The values just outside the range and the largest int8; all three fit the cast unchanged, so
  // the range check itself is what refuses them.
  for (int bad : {-8, 8, 127}) {
    auto got = IntervalTo128ths(static_cast<std::int8_t>(bad));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "-7 <= interval <= 7 only");
  }
}

TEST_F(ServerSetUpTest, StockMessagesAsBuilt) {
  auto server = Make(ServingConfig(), false);
  auto stock = server->GetStockMessages();
  // Announce: type 11, version 2, 64 bytes, domain 24, flags 00 04, own
  // port, control 5, interval 1; priorities, quality F8 FE FFFF, own
  // identity, one step removed, time source A0.
  const auto announce = stock.announce.Encode();
  // Comparing the whole encoding also pins the zero fields: correction, sequence number, origin
  // timestamp and UTC offset. The 34 header bytes and 30 body bytes make up the 0x0040 in the
  // length field.
  EXPECT_EQ(std::vector<std::uint8_t>(announce.begin(), announce.end()),
            FromHex("0b020040180000040000000000000000" "00000000001b21fffe12345600010000" "0501"
                    "00000000000000000000" "0000" "00" "80" "f8feffff" "7f" "001b21fffe123456" "0001" "a0"));
  EXPECT_EQ(stock.sync.Hdr.MessageType, kSync);
  EXPECT_EQ(stock.sync.Hdr.MessageLength, 44);
  EXPECT_EQ(stock.sync.Hdr.Control, 0);
  EXPECT_EQ(stock.followup.Hdr.MessageType, kFollowUp);
  EXPECT_EQ(stock.followup.Hdr.Control, 2);
  EXPECT_EQ(stock.delayResponse.Hdr.MessageType, kDelayResp);
  EXPECT_EQ(stock.delayResponse.Hdr.MessageLength, 54);
  EXPECT_EQ(stock.delayResponse.Hdr.Control, 3);
  for (const auto* h : {&stock.sync.Hdr, &stock.followup.Hdr, &stock.delayResponse.Hdr}) {
    EXPECT_EQ(h->FlagField, (std::array<std::uint8_t, 2>{0x00, 0x04}));
    EXPECT_EQ(h->SourcePortIdentity, kMasterPort);
    EXPECT_EQ(h->DomainNumber, 24);
  }
  // Being the last line logged, this also shows that nothing is logged after a successful set-up.
  EXPECT_EQ(logs_.Of(kLogger).back(), "I Server initialised in domain 24");
}

TEST_F(ServerSetUpTest, DelayRequestIntervalIsKeptWithinFiveOfSync) {
  struct Case {
    std::int8_t sync, delay, want;
    bool warned;
  };
  // The cap is sync + 5 and is itself allowed: 0 and 7 give 5 with a warning, 0 and 5 pass
  // silently, -3 and 4 give 2. There is no lower bound relative to sync, so -4 under a sync of -3
  // stays.
  for (const Case& c : {Case{0, 7, 5, true}, Case{0, 5, 5, false}, Case{-3, 4, 2, true}, Case{-3, -4, -4, false}}) {
    // A fresh capture for each case, because the complete list of lines is compared below and
    // earlier cases must not show up in it.
    testing::LogCapture logs;
    auto config = ServingConfig();
    config.sync_interval = c.sync;
    config.delayrequest_interval = c.delay;
    auto server = Make(config, false);
    EXPECT_EQ(server->Intervals(kDelayResp).logInterval, c.want);
    // The corrected value has to reach the stock message too, since that is where clients read the
    // interval from.
    EXPECT_EQ(server->GetStockMessages().delayResponse.Hdr.LogMessageInterval, c.want);
    std::vector<std::string> want;
    if (c.warned) {
      want = {"W Overriding Delay Request log interval to stay compliant with IEEE1588-2008 section 7.7.2.4",
              "W Set Delay Request log interval to : " + std::to_string(c.want)};
    }
    want.push_back("I Server initialised in domain 24");
    EXPECT_EQ(logs.Of(kLogger), want) << int(c.sync) << " " << int(c.delay);
  }
}

TEST_F(ServerSetUpTest, BadIntervalOrInterfaceEndsTheProcess) {
  struct Case {
    std::int8_t announce, sync;
    std::string iface, line;
  };
  // Each ending waits 5 s for the log to drain, so only two cases.
  for (const Case& c : {Case{0, -8, "", "C -7 <= interval <= 7 only"},
                        Case{0, 0, "eth9", "C Unable to set interface: route ip+net: no such network interface"}}) {
    testing::LogCapture logs;
    auto config = ServingConfig();
    config.announce_interval = c.announce;
    // -8 is one step below the range, while the announce interval of 0 is valid, so the failure
    // comes from sync.
    config.sync_interval = c.sync;
    config.interface = c.iface;
    // The fixture turns the end of the process into a thrown ExitCalled, which lets the test go on
    // and read the log.
    EXPECT_THROW(Make(config, false), ExitCalled);
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(logs.Of(kLogger).empty());
    EXPECT_EQ(logs.Of(kLogger).back(), c.line);
  }
  auto config = ServingConfig();
  // The counterpart to eth9: naming an interface is no error in itself, only one that cannot be
  // found.
  config.interface = "eth0";
  EXPECT_NO_THROW(Make(config, false));
}

class ServerTickTest : public testing::ServerFixture {};

// The tick numbers at which Syncs (port 319) and Announces (port 320) left.
struct Sends {
  std::vector<int> sync, announce;
};

TEST_F(ServerTickTest, SilentForTwoThousandTicksThenSyncOnlyAsBestMaster) {
  auto server = Make(ServingConfig());
  server->InitialiseTessarin(true);
  Sends got;
  for (int tick = 0; tick < 2500; ++tick) {
    // The count before the tick marks where this tick's datagrams begin, so each one is booked
    // under the tick that sent it.
    const std::size_t before = Sent().size();
    server->DoPeriodicTasks();
    auto sent = Sent();
    for (std::size_t i = before; i < sent.size(); ++i) {
      (sent[i].to.port == kEventPort ? got.sync : got.announce).push_back(tick);
    }
  }
  // Sends fall on multiples of the interval, not at a distance from the end of the silence. With
  // 128 ticks per Sync and 256 per Announce, the first multiple past tick 2000 is 2048 for both
  // (16 x 128 and 8 x 256). The next Announce, at 2560, lies beyond the loop.
  EXPECT_EQ(got.sync, (std::vector<int>{2048, 2176, 2304, 2432}));
  EXPECT_EQ(got.announce, (std::vector<int>{2048, 2304}));
  auto sent = SentTo(kEventPort);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].to, (UdpAddress{kPTPMulticastGroup, kEventPort, {}}));
  SyncMessage first, last;
  ASSERT_TRUE(first.Decode(sent[0].data));
  ASSERT_TRUE(last.Decode(sent[3].data));
  EXPECT_EQ(first.Hdr.SequenceId, 0);
  // Four Syncs take numbers 0 to 3 although two Announces left in between, so Announce does not
  // use up Sync's sequence numbers.
  EXPECT_EQ(last.Hdr.SequenceId, 3);
  EXPECT_EQ(first.Hdr.FlagField[0] & kFlagTwoStep, 0);  // no transmit stamps came back: one-step
  EXPECT_GE(first.Timestamp.Time().UnixNanos(), kClockStart);
  EXPECT_EQ(stats_.Entry().Packets.Sync.Out, 4);
  EXPECT_EQ(stats_.Entry().Packets.Announce.Out, 2);

  // No longer the best master: Announce goes on, Sync stops.
  server->DoBMCReset(Best(kClientPort));
  EXPECT_EQ(logs_.Of(kLogger).back(), "I Setting server in domain 24 to be NOT_BMC");
  // These are ticks 2500 to 3499. They contain the Announce ticks 2560, 2816, 3072 and 3328, which
  // takes the total from 2 to 6, while Sync stays at 4.
  Ticks(*server, 1000);
  EXPECT_EQ(SentTo(kEventPort).size(), 4u);
  EXPECT_EQ(SentTo(kGeneralPort).size(), 6u);
  server->DoBMCReset(Best(kMasterPort));
  EXPECT_EQ(logs_.Of(kLogger).back(), "I Setting server in domain 24 to be BMC");
  EXPECT_EQ(server->GetState(), State::kBMC);
}

TEST_F(ServerTickTest, WithoutMulticastServiceNothingIsSent) {
  auto config = ServingConfig();
  config.serve_multicast = false;
  auto server = Make(config);
  server->InitialiseTessarin(true);
  // 3000 ticks reach well past the first send at 2048, so an empty result cannot be put down to
  // the silent start.
  Ticks(*server, 3000);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ServerTickTest, TickTaskRunsAt128HzInVirtualTimeAndLogsItsExit) {
  auto config = ServingConfig();
  // At -7 an Announce is due at each tick, which makes the number of Announces a direct count of
  // the ticks served after the silence.
  config.announce_interval = -7;
  auto server = Make(config);
  // 2000 silent ticks, then an Announce at each tick.
  for (int i = 0; i < 2010; ++i) {
    // The task must be asleep again before the next step; otherwise the clock could move before
    // its wake-up time is registered.
    ASSERT_TRUE(time_.WaitForSleepers(1));
    time_.Advance(kTickPeriod);
  }
  // The task sends from its own thread, so the test gives it up to about one second of real time
  // (500 x 2 ms).
  for (int i = 0; i < 500 && SentTo(kGeneralPort).size() < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // 2010 ticks less 2000 silent ones leave 10 Announces.
  EXPECT_EQ(SentTo(kGeneralPort).size(), 10u);
  done_.request_stop();
  EXPECT_TRUE(logs_.WaitFor(kLogger + " I Server exiting: 1"));
}

TEST_F(ServerTickTest, LateTicksAreServedNotDropped) {
  auto config = ServingConfig();
  config.announce_interval = -7;
  auto server = Make(config);
  // The jump has to find the task already sleeping, so that all 2010 periods count as late for it.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  // One jump over 2010 tick periods: every tick is still served.
  time_.Advance(kTickPeriod * 2010);
  for (int i = 0; i < 500 && SentTo(kGeneralPort).size() < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Had the missed ticks been merged into one, the server would still be inside its 2000 silent
  // ticks and would have sent nothing.
  EXPECT_EQ(SentTo(kGeneralPort).size(), 10u);
}

class ServerAnnounceUpdateTest : public testing::ServerFixture {};

// Builds an update whose mask holds the class bit alone, so the fields left at their defaults are
// not applied. With cli set it counts as an operator's change, otherwise as an automatic one.
AnnounceMesageUpdate ClassUpdate(std::uint8_t clock_class, bool cli = false) {
  AnnounceMesageUpdate u;
  u.ChangeMask = AnnounceMesageUpdate::kClockClass;
  u.ClockQuality.ClockClass = clock_class;
  u.CLIOverride = cli;
  return u;
}

TEST_F(ServerAnnounceUpdateTest, ClockClassAndTraceability) {
  struct Case {
    bool ptp_timescale;
    std::uint8_t clock_class, want_class, want_flags1;
  };
  // Without the PTP timescale, classes 6 and 7 are announced as 13 and 14; with it they stay as
  // given, and 248 and 52 are untouched. Class 6 also adds the two traceability bits, 0x30: 0x04
  // becomes 0x34 and 0x0C becomes 0x3C.
  for (const Case& c : {Case{false, 6, 13, 0x34}, Case{true, 6, 6, 0x3C}, Case{false, 7, 14, 0x04},
                        Case{true, 7, 7, 0x0C}, Case{false, 248, 248, 0x04}, Case{false, 52, 52, 0x04}}) {
    // A new server for each case, or the flags and class of the case before would carry over.
    auto server = Make(ServingConfig(), false);
    if (c.ptp_timescale) {
      AnnounceMesageUpdate flags;
      flags.ChangeMask = AnnounceMesageUpdate::kFlagField;
      // The low byte lands in FlagField[1]: the stock 0x04 plus 0x08 for the PTP timescale. It is
      // sent ahead of the class update, because the class chosen depends on that bit.
      flags.FlagField = 0x000C;
      ASSERT_TRUE(server->UpdateAnnounceMessage(flags).ok());
    }
    ASSERT_TRUE(server->UpdateAnnounceMessage(ClassUpdate(c.clock_class)).ok());
    auto stock = server->GetStockMessages();
    EXPECT_EQ(stock.announce.GrandmasterClockQuality.ClockClass, c.want_class) << int(c.clock_class);
    EXPECT_EQ(stock.announce.Hdr.FlagField[1], c.want_flags1) << int(c.clock_class);
    // Flags are shared: an update made to Announce must show up in the other messages as well.
    EXPECT_EQ(stock.sync.Hdr.FlagField, stock.announce.Hdr.FlagField);
    EXPECT_EQ(stock.delayResponse.Hdr.FlagField, stock.announce.Hdr.FlagField);
  }
}

TEST_F(ServerAnnounceUpdateTest, AllFieldsByMask) {
  auto server = Make(ServingConfig(), false);
  AnnounceMesageUpdate u;
  u.ChangeMask = 0x7E;
  u.CurrentUTCOffset = 37;
  u.ClockQuality = {135, 0x21, 0x4E5D};
  u.StepsRemoved = 3;
  u.TimeSource = 0x20;
  u.Traceable = true;
  ASSERT_TRUE(server->UpdateAnnounceMessage(u).ok());
  auto a = server->GetStockMessages().announce;
  EXPECT_EQ(a.CurrentUtcOffset, 37);
  EXPECT_EQ(a.GrandmasterClockQuality, (ClockQualityField{135, 0x21, 0x4E5D}));
  EXPECT_EQ(a.StepsRemoved, 3);
  EXPECT_EQ(a.TimeSource, 0x20);
  // The stock 0x04 with 0x30 added, the same pair of bits that class 6 brings in the test above.
  EXPECT_EQ(a.Hdr.FlagField[1], 0x34);
  // A masked-out field stays.
  u.ChangeMask = AnnounceMesageUpdate::kStepsRemoved;
  u.StepsRemoved = 9;
  // Changed in the update but absent from its mask, so the 0x20 set earlier has to survive.
  u.TimeSource = 0x90;
  ASSERT_TRUE(server->UpdateAnnounceMessage(u).ok());
  EXPECT_EQ(server->GetStockMessages().announce.TimeSource, 0x20);
  EXPECT_EQ(server->GetStockMessages().announce.StepsRemoved, 9);
}

TEST_F(ServerAnnounceUpdateTest, OperatorQualityChangeStopsAutomaticUpdates) {
  auto server = Make(ServingConfig(), false);
  // An operator change of the UTC offset and steps removed only: automatic
  // updates go on.
  AnnounceMesageUpdate cli;
  cli.ChangeMask = AnnounceMesageUpdate::kCurrentUTCOffset | AnnounceMesageUpdate::kStepsRemoved;
  cli.CurrentUTCOffset = 5;
  cli.CLIOverride = true;
  ASSERT_TRUE(server->UpdateAnnounceMessage(cli).ok());
  // An automatic update that must still take effect, because the operator has not touched the
  // clock quality yet.
  ASSERT_TRUE(server->UpdateAnnounceMessage(ClassUpdate(52)).ok());
  EXPECT_EQ(server->GetStockMessages().announce.GrandmasterClockQuality.ClockClass, 52);
  EXPECT_EQ(logs_.Count(kLogger + " W disabling automatic clock quality updates"), 0u);

  ASSERT_TRUE(server->UpdateAnnounceMessage(ClassUpdate(58, true)).ok());
  // Ignored because of the operator's 58, yet still reported as ok: a caller cannot tell from the
  // result that its update had no effect.
  ASSERT_TRUE(server->UpdateAnnounceMessage(ClassUpdate(6)).ok());
  EXPECT_EQ(server->GetStockMessages().announce.GrandmasterClockQuality.ClockClass, 58);
  // The block holds for automatic updates only; a further operator change goes through, and the
  // warning is not logged a second time.
  ASSERT_TRUE(server->UpdateAnnounceMessage(ClassUpdate(187, true)).ok());
  EXPECT_EQ(server->GetStockMessages().announce.GrandmasterClockQuality.ClockClass, 187);
  EXPECT_EQ(logs_.Count(kLogger + " W disabling automatic clock quality updates"), 1u);
}

TEST_F(ServerAnnounceUpdateTest, TAIOffsetSetsTheTimescale) {
  using std::chrono::seconds;
  struct Case {
    std::optional<HostClockOffset> clock;
    std::uint8_t want_flags1;
    std::int16_t want_utc;
    bool error;
  };
  // A second value of 1 claims that the offset is TAI. It sets the timescale bit 0x08 only if the
  // offset equals the 37 s handed to UpdateTAI; 36 s logs the error and leaves the bit clear. With
  // 0 the bit stays clear even at 37 s. The UTC offset follows in each of these cases, cut towards
  // zero, so -1500 ms gives -1 and not -2.
  for (const Case& c : {Case{HostClockOffset{seconds(37), 1}, 0x0C, 37, false},
                        Case{HostClockOffset{seconds(36), 1}, 0x04, 36, true},
                        Case{HostClockOffset{seconds(37), 0}, 0x04, 37, false},
                        Case{HostClockOffset{std::chrono::milliseconds(-1500), 0}, 0x04, -1, false},
                        Case{std::nullopt, 0x04, 0, false}}) {
    testing::LogCapture logs;
    host_clock_ = c.clock;
    auto server = Make(ServingConfig(), false);
    server->UpdateTAI(seconds(37));
    auto stock = server->GetStockMessages();
    EXPECT_EQ(stock.announce.Hdr.FlagField[1], c.want_flags1);
    EXPECT_EQ(stock.sync.Hdr.FlagField[1], c.want_flags1);
    EXPECT_EQ(stock.announce.CurrentUtcOffset, c.want_utc);
    EXPECT_EQ(logs.Count(kLogger + " E PHC offset strategy is TAI, but PHC offset is not TAI"), c.error ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velkarin::ptp
