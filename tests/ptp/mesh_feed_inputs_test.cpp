// What a mesh feed makes of what the mesh hands it and what the mesh reads
// back: a peer without an address fails that feed alone, the monitor-only
// flag the mesh sets travels with every observation the feed publishes
// from then on, the Sync rate reads the one that arrives, and the error of
// source sample is the mesh's own copy.
#include <gtest/gtest.h>

#include <algorithm>

#include "client_support.h"
#include "controller_support.h"
#include "core/config/config.h"
#include "core/sources/protocols.h"
#include "ptp/controller/controller.h"
#include "ptp/controller/tessarin_hooks.h"

namespace velkarin::ptp::mesh_feed_inputs_test {
namespace {

using namespace velkarin::ptp::testing;
using platform::IPAddress;

// The source a following feed runs as, the way the controller makes it.
core::sources::TimeSourceConfiguration FollowingFeedSource() {
  core::sources::TimeSourceConfiguration s = PtpSource(24);
  s.ClockType = core::sources::kClockTypeSecondary;
  s.ExternalClockConfig.unicast_master_table = {kFixtureMasterIP.String()};
  return s;
}

// A following feed's port on an in-memory network, and its peer.
class FeedPortFixture : public ClientFixture {
 protected:
  FeedPortFixture() { master_.domain = 24; }
  std::shared_ptr<Client> Feed(core::sources::TimeSourceConfiguration source = FollowingFeedSource()) {
    auto feed = Make(source);
    EXPECT_TRUE(feed->InitialiseTessarin(kFixtureMasterIP, kFixtureMaster, "peer", "peer-id").ok());
    return feed;
  }
  // One exchange with the peer, one second after the last; the peer's
  // clock runs 1 ms ahead, each way takes 40 µs. The Sync names the given
  // interval.
  void Exchange(Client& feed, std::int8_t interval = 0) {
    const std::int64_t local = kLocalStart + exchanges_ * kS;
    const auto seq = static_cast<std::uint16_t>(exchanges_);
    clock_ = local;
    const std::size_t before = SentTo(kEventPort).size();
    feed.HandleMessage(master_.Sync(seq, local + kMs, local + 40 * kUs, false, 0, interval));
    ASSERT_TRUE(WaitSent(kEventPort, before + 1));
    ASSERT_TRUE(WaitRequestsFiled(feed, static_cast<std::uint64_t>(exchanges_ + 1)));
    DelayRequestMessage request;
    ASSERT_TRUE(request.Decode(SentTo(kEventPort).back().data));
    feed.HandleMessage(master_.DelayResp(request.Hdr.SequenceId, local + kMs + 40 * kUs, feed.GetLocalPortID()));
    ++exchanges_;
  }
  // Runs exchanges until n more observations have come; returns them.
  std::vector<core::sources::SingleObservation> Next(Client& feed, std::size_t n) {
    const std::size_t from = Observations().size();
    for (int i = 0; i < 20 && Observations().size() < from + n; ++i) Exchange(feed);
    auto all = Observations();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  static std::vector<bool> Flags(const std::vector<core::sources::SingleObservation>& observations) {
    std::vector<bool> flags;
    for (const auto& o : observations) flags.push_back(o.MonitorOnly);
    return flags;
  }

  int exchanges_ = 0;
};

class PtpMeshFeedMonitorOnly : public FeedPortFixture {};
class PtpMeshFeedGetters : public FeedPortFixture {};

TEST_F(PtpMeshFeedMonitorOnly, ObservationsCarryTheFlagFromWhenItIsSetUntilItIsCleared) {
  auto feed = Feed();
  // Past the warm-up, so the offsets are measured ones.
  const auto warm = Next(*feed, 7);
  ASSERT_GE(warm.size(), 7u);
  EXPECT_EQ(warm.back().Protocol, 5);
  EXPECT_EQ(warm.back().Offset.count(), kMs);
  EXPECT_EQ(Flags(warm), std::vector<bool>(warm.size(), false));

  // Monitor-only: still published, measured as before, flagged.
  feed->SetMonitorOnly(true);
  const auto watched = Next(*feed, 3);
  ASSERT_GE(watched.size(), 3u);
  EXPECT_EQ(Flags(watched), std::vector<bool>(watched.size(), true));
  EXPECT_EQ(watched.back().Offset.count(), kMs);

  // A new store, as a fresh switch to mesh operation makes, keeps it.
  ASSERT_TRUE(feed->InitialiseTessarin(kFixtureMasterIP, kFixtureMaster, "peer", "peer-id").ok());
  EXPECT_TRUE(feed->CurrentOffsets()->Config().monitorOnly);
  const auto after_reset = Next(*feed, 1);
  ASSERT_FALSE(after_reset.empty());
  EXPECT_EQ(Flags(after_reset), std::vector<bool>(after_reset.size(), true));

  // "disable" clears it.
  feed->SetMonitorOnly(false);
  const auto steering = Next(*feed, 3);
  ASSERT_GE(steering.size(), 3u);
  EXPECT_EQ(Flags(steering), std::vector<bool>(steering.size(), false));
}

TEST_F(PtpMeshFeedMonitorOnly, AFeedConfiguredMonitorOnlyStartsFlagged) {
  auto source = FollowingFeedSource();
  source.ExternalClockConfig.monitor_only = true;
  auto feed = Feed(source);
  const auto observed = Next(*feed, 2);
  ASSERT_GE(observed.size(), 2u);
  EXPECT_EQ(Flags(observed), std::vector<bool>(observed.size(), true));
}

TEST_F(PtpMeshFeedGetters, DesiredSyncRateReadsTheIntervalTheSyncsCameAt) {
  auto source = FollowingFeedSource();
  source.ExternalClockConfig.sync_interval = -3;
  auto feed = Feed(source);
  EXPECT_EQ(feed->GetDesiredSyncPPS(), kUnknownInterval);
  Exchange(*feed, -4);
  EXPECT_EQ(feed->DesiredSyncInterval(), -3);
  EXPECT_EQ(feed->GetActualSyncPPS(), -4);
  EXPECT_EQ(feed->GetDesiredSyncPPS(), -4);
}

TEST_F(PtpMeshFeedGetters, TheErrorOfSourceSampleIsACopy) {
  auto feed = Feed();
  Next(*feed, 10);
  auto sample = feed->GetStdDev();
  const std::size_t held = sample.GetN();
  ASSERT_GT(held, 0u);
  EXPECT_EQ(sample.GetData(), feed->CurrentOffsets()->GetStdDev().GetData());
  sample.AddValue(1e6);  // the mesh's t-test works on its own copy
  EXPECT_EQ(feed->GetStdDev().GetN(), held);
}

// A controller with the mesh on over an in-memory network.
class PtpMeshFeedPeerAddress : public ControllerFixture {
 protected:
  PtpMeshFeedPeerAddress() {
    config_.clock_sync.tessarin.enable = true;
    MakeController(Env());
    controller_->Start();
    controller_->SetTessarinDomains({24});
  }

  static TessarinSessionConfig Following(IPAddress peer) {
    TessarinSessionConfig f;
    f.Domain = 24;
    f.RemotePortID = kFixtureMaster;
    f.LocalPortNumber = 1001;
    f.LocalAddr = kControllerHost;
    f.RemoteAddr = peer;
    f.RemoteName = "peer";
    f.RemoteID = "peer-id";
    return f;
  }
  base::Result<std::shared_ptr<Client>> Start(const TessarinSessionConfig& feed) {
    return controller_->StartTessarinTimeSource(std::make_shared<CommonOrigin>(), feed);
  }
  bool Routed() {
    ScriptedMaster peer;
    peer.domain = 24;
    Message sync = peer.Sync(1, kLocalStart, kLocalStart);
    return controller_->attemptTessarinDispatch(sync);
  }

  ExitTrap exits_;
};

TEST_F(PtpMeshFeedPeerAddress, APeerWithoutAnAddressFailsItsFeedAndNothingElse) {
  const std::string error = "Could not set unicast destination: Could not set destination address: lookup : no such host";
  auto started = Start(Following(IPAddress{}));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), error);
  EXPECT_EQ(logs_.Count("PTP/Controller E " + error), 1u);
  // The instance was stopped and forgotten under both keys.
  EXPECT_TRUE(logs_.WaitFor("PTP/Client/24 I Client exiting: 1001"));
  EXPECT_TRUE(controller_->TessarinFeeds().empty());
  EXPECT_TRUE(controller_->TessarinFeedsByPeer().empty());
  EXPECT_FALSE(Routed());
  controller_->StopTessarinTimeSource(Following(IPAddress{}));  // nothing left to stop

  // The engine runs on: the feed started again with the peer's address
  // follows it.
  auto again = Start(Following(kFixtureMasterIP));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)->GetRemoteIP(), kFixtureMasterIP.String());
  EXPECT_TRUE(Routed());
  const auto lines = logs_.Lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" C ") != std::string::npos; }));
}

}  // namespace
}  // namespace velkarin::ptp::mesh_feed_inputs_test
