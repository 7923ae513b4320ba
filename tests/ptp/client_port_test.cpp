// The port instance's set-up, its reset on a change of best master, the
// UTC offset it takes from Announces and the tasks it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client_support.h"

namespace velkarin::ptp::testing {
namespace {

class ClientPort : public ClientFixture {};

TEST_F(ClientPort, DesiredIntervals) {
  struct Row {
    std::int8_t sync, delay, want_delay;
  };
  // The wanted delay interval is the larger of the two configured exponents: -3 and -4 give -3, 0
  // and 2 give 2.
  for (const Row& row : {Row{-3, -4, -3}, Row{0, 2, 2}, Row{-4, -4, -4}, Row{1, 0, 1}}) {
    auto source = PtpSource();
    source.ExternalClockConfig.sync_interval = row.sync;
    source.ExternalClockConfig.delayrequest_interval = row.delay;
    auto c = Make(source, false);
    EXPECT_EQ(c->DesiredSyncInterval(), row.sync);
    EXPECT_EQ(c->DesiredDelayResponseInterval(), row.want_delay) << int(row.sync) << " " << int(row.delay);
  }
}

// A flood of received datagrams fills the inbox; the instance's own
// transmissions, back from the error queue, still reach it.
TEST_F(ClientPort, AFullInboxLeavesRoomForTheOwnTransmissions) {
  // Not started, so nothing drains the inbox while the loop fills it to exactly kInboxCapacity.
  auto c = Make(PtpSource(), false);
  for (std::size_t i = 0; i < kInboxCapacity; ++i) {
    ASSERT_TRUE(c->Deliver(master_.Announce(static_cast<std::uint16_t>(i), 37))) << i;
  }
  EXPECT_FALSE(c->Deliver(master_.Announce(0, 37)));
  // An own Management message: the only own transmission a port counts.
  Message own = master_.Sync(1, kLocalStart, kLocalStart);
  // The message type is the low four bits of the first byte; the high four are kept. Header was
  // decoded from the old byte, so it has to be decoded again below.
  own.Data.DataBuffer.Data[0] = static_cast<std::uint8_t>((own.Data.DataBuffer.Data[0] & 0xF0) | kManagement);
  ASSERT_TRUE(own.Header.Decode(own.Data.DataBuffer.Data));
  own.Data.MsgQueue = 1;
  ASSERT_TRUE(c->Deliver(std::move(own)));
  // Started only now: with a reader running earlier, the refused Announce above could have found
  // room.
  c->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The instance's own tasks drain the inbox, so the count is polled in real time with a limit
  // instead of being read once.
  while (Packets(*c).Management.In == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Packets(*c).Management.In, 1);
}

TEST_F(ClientPort, UnknownInterfaceIsFatal) {
  auto source = PtpSource();
  source.ExternalClockConfig.interface = "eth9";
  // The fatal exit surfaces as ExitCalled out of Make itself; the instance need not be started.
  EXPECT_THROW(Make(source, false), ExitCalled);
  EXPECT_EQ(logs_.Count("PTP/Client/0 C Unable to set interface (eth9): route ip+net: no such network interface"),
            1u);
}

TEST_F(ClientPort, AnInterfaceSourceTakesOnlyDatagramsOfSocketsBoundToIt) {
  auto source = PtpSource();
  source.ExternalClockConfig.interface = "eth0";
  auto c = Make(source, false);
  c->DoBMCReset(master_.Best());
  // Wrap leaves the interface fields of CMsgData at their defaults, so this Sync is dropped before
  // it is counted.
  c->HandleMessage(master_.Sync(1, kLocalStart, kLocalStart));
  EXPECT_EQ(Packets(*c).Sync.In, 0);
  auto bound = master_.Sync(2, kLocalStart, kLocalStart);
  bound.Data.CMsgData.IfaceSpecificSocket = true;
  // Index 3 is taken for eth0 and 4 below is not, so the bound flag alone does not let a datagram
  // in.
  bound.Data.CMsgData.IfIndex = 3;
  c->HandleMessage(bound);
  EXPECT_EQ(Packets(*c).Sync.In, 1);
  // Bound, but stamped on another interface.
  auto elsewhere = master_.Sync(3, kLocalStart, kLocalStart);
  elsewhere.Data.CMsgData.IfaceSpecificSocket = true;
  elsewhere.Data.CMsgData.IfIndex = 4;
  c->HandleMessage(elsewhere);
  EXPECT_EQ(Packets(*c).Sync.In, 1);
}

TEST_F(ClientPort, ModeFromTheBestMastersAnnounce) {
  struct Row {
    const char* name;
    std::uint8_t flags0;
    bool hybrid;
    int mode;
    bool unicast_requests;
  };
  const Row rows[] = {
      {"multicast", 0, false, kModeMulticast, false},
      {"hybrid", 0, true, kModeHybrid, true},
      {"unicast Announce", kFlagUnicast, false, kModeUnicast, true},
      {"unicast wins over hybrid", kFlagUnicast, true, kModeUnicast, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = PtpSource();
    source.ExternalClockConfig.hybrid_e2e = row.hybrid;
    // A new instance for each row, so no mode carries over from the row before.
    auto c = Make(source, false);
    c->DoBMCReset(master_.Best(row.flags0));
    EXPECT_EQ(c->Mode(), row.mode);
    EXPECT_EQ(c->DelayRequestsAreUnicast(), row.unicast_requests);
    EXPECT_EQ(c->RemoteIP(), "10.0.0.1");
    EXPECT_EQ(c->RemotePortId(), master_.port);
    EXPECT_TRUE(c->FirstBmcResetDone());
  }
}

TEST_F(ClientPort, ResetNamingItselfServesOnlyAndALaterResetResumes) {
  auto c = Make(PtpSource(), false);
  // The same master under the instance's own port identity, which makes the best master the
  // instance itself.
  ScriptedMaster self = master_;
  self.port = kFixtureLocal;
  c->DoBMCReset(self.Best());
  EXPECT_TRUE(c->ServerOnly());
  EXPECT_TRUE(c->Stats().Entry().IsBMC);
  EXPECT_EQ(c->RemoteIP(), "");  // destinations untouched
  EXPECT_EQ(c->Mode(), 0);
  // The servo is left alone when the instance is its own best master.
  EXPECT_EQ(resets_.load(), 0);
  c->HandleMessage(master_.Sync(1, kLocalStart, kLocalStart));
  // The Sync is still counted, but no Delay_Req answers it.
  EXPECT_EQ(Packets(*c).Sync.In, 1);
  EXPECT_EQ(Packets(*c).DelayRequest.Out, 0);

  c->DoBMCReset(master_.Best());
  EXPECT_FALSE(c->ServerOnly());
  EXPECT_FALSE(c->Stats().Entry().IsBMC);
  const auto first = c->CurrentOffsets();
  c->DoBMCReset(master_.Best());
  EXPECT_NE(c->CurrentOffsets(), first);  // every reset starts a fresh store
  // One servo reset for each of the two resets that named the remote master; the one naming the
  // instance added none.
  EXPECT_EQ(resets_.load(), 2);
}

TEST_F(ClientPort, UtcOffsetIsTakenOnlyUnderThePTPTimescale) {
  struct Step {
    std::int16_t offset;
    bool timescale;
    std::int64_t stored_s;
    std::size_t notices;
  };
  // The notices column is a running total. Falling to 0 adds none, while going from 0 back to 37
  // counts as a change and adds the third.
  const Step steps[] = {
      {37, true, 37, 1},   // reported once
      {37, true, 37, 1},   // unchanged: nothing more
      {38, true, 38, 2},   // changed: reported again
      {37, false, 0, 2},   // an arbitrary timescale carries UTC: no correction
      {37, false, 0, 2},
      {37, true, 37, 3},
  };
  auto c = Make(PtpSource(), false);
  c->DoBMCReset(master_.Best());
  std::uint16_t seq = 0;
  for (const Step& step : steps) {
    // Each Announce has a new sequence number, and its offset is sent even when the timescale flag
    // is clear, so only the flag decides whether it is used.
    c->HandleMessage(master_.Announce(++seq, step.offset, 0, step.timescale ? kFlagPTPTimescale : 0));
    EXPECT_EQ(c->PtpNotifiedCurrentUTCOffset(), base::kSecond * step.stored_s) << seq;
    // Taken after HandleMessage has returned: the notify_tai hook locks the same mutex, so holding
    // it across the call would deadlock.
    std::lock_guard lock(mu_);
    EXPECT_EQ(tai_.size(), step.notices) << seq;
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(tai_[0].offset, base::kSecond * 37);
  EXPECT_EQ(tai_[0].kind, 4);
  EXPECT_EQ(tai_[0].source, "ptp:0:10.0.0.1:{001B21FFFE123456}:1");
  // All six Announces count, including those whose offset was not used.
  EXPECT_EQ(Packets(*c).Announce.In, 6);
}

TEST_F(ClientPort, TaiNoticeTakesTheHostClocksOffset) {
  auto c = Make(PtpSource(), false);
  // The phc_offset hook reads phc_ when it is called, so a value set after Make still reaches the
  // instance.
  phc_ = base::kMillisecond * 5;
  c->UpdateTAI(base::kSecond * 37);
  EXPECT_EQ(c->SystemTai(), base::kSecond * 37);
}

TEST_F(ClientPort, PublishesItsLoadEverySecond) {
  auto c = Make(PtpSource());
  // Gives the current period a non-zero count, so that the zero at the end shows the counters were
  // restarted.
  c->HandleMessage(master_.Sync(1, kLocalStart, kLocalStart));
  // The task must already be sleeping on virtual time, or the one-second step could pass before it
  // starts to wait.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  time_.Advance(base::kSecond);
  // The event comes from another thread; this waits about one second of real time at most.
  for (int i = 0; i < 500 && sink_.Events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(sink_.Events().empty());
  EXPECT_EQ(Packets(*c).Sync.In, 0);  // a new period
}

}  // namespace
}  // namespace velkarin::ptp::testing
