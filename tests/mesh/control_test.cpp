// The mesh control loop on virtual time over a fake peer handler and
// discovery: requesting feeds and the invitation guard, blacklisting on a
// failed send, moving to a much better announcer, dropping the worst
// upstream, choosing the steering upstreams, dropping upstreams that lost
// their capabilities, ranking with t-tests, the 30 s events and the end on
// done.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "core/events/recording_sink.h"
#include "core/support/log_capture.h"
#include "mesh/control_loop.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "feed_support.h"
#include "mesh_support.h"

namespace velkarin::mesh::control_test {
namespace {

using core::LogLevel;
using core::testing::LogCapture;
using mesh::testing::Eventually;
using mesh::testing::NewPeer;
using mesh::testing::Quality;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kLogger[] = "Tessarin/Controller";
const std::vector<std::pair<std::string, std::string>> kUtc = {{"utcsource", "direct"}};

// A port that records how the loop steers it and holds a sample set.
struct SteeredPort final : FeedPort {
  float GetErrorOfSource() override { return error; }
  void SetMonitorOnly(bool monitor_only) override { monitorOnly.push_back(monitor_only); }
  void SetInterval(std::int8_t sync, std::int8_t delay) override { intervals.emplace_back(sync, delay); }
  std::optional<discipline::StdDev> GetStdDev() override { return samples; }

  float error = 0;
  std::vector<bool> monitorOnly;
  std::vector<std::pair<int, int>> intervals;
  std::optional<discipline::StdDev> samples;
};

// The peer handler and discovery as the loop sees them. The best
// announcer is the lowest root distance of the foreign-seat table that is
// not blacklisted, as discovery would choose it.
class FakePeers final : public ControlPeers {
 public:
  explicit FakePeers(State& state) : state_(state) {}

  bool SendRequestFeed(const p2p::PeerId& peer) override {
    std::lock_guard lock(mu_);
    requests.push_back(peer);
    return sendSucceeds;
  }
  void SendCancelFeed(const p2p::PeerId& peer) override {
    std::lock_guard lock(mu_);
    cancels.push_back(peer);
  }
  void Delete(const std::shared_ptr<ConnectedPeer>& record) override { Remove(record, deleted); }
  void removeServer(const std::shared_ptr<ConnectedPeer>& record) override { Remove(record, removed); }
  void CancelAllPeers() override {
    std::lock_guard lock(mu_);
    ++cancelAll;
  }
  base::Result<Pair> GetBestServerAvailable(bool /*any_capability*/) override {
    std::lock_guard lock(state_.lock);
    std::optional<Pair> best;
    for (const auto& [peer, entry] : state_.foreignSeats) {
      const float distance = entry.announceMessage.upstreamquality().rootdistance();
      if (entry.blacklisted == 0 && (!best || distance < best->Value)) best = Pair{peer, distance};
    }
    if (!best) return base::MakeError("No servers available");
    return *best;
  }
  void BlacklistPeer(const p2p::PeerId& peer) override {
    std::lock_guard lock(state_.lock);
    state_.foreignSeats[peer].blacklisted = 10;
  }

  std::vector<p2p::PeerId> Requests() {
    std::lock_guard lock(mu_);
    return requests;
  }

  bool sendSucceeds = true;
  std::vector<p2p::PeerId> requests;
  std::vector<p2p::PeerId> cancels;
  std::vector<p2p::PeerId> deleted;
  std::vector<p2p::PeerId> removed;
  int cancelAll = 0;

 private:
  void Remove(const std::shared_ptr<ConnectedPeer>& record, std::vector<p2p::PeerId>& into) {
    {
      std::lock_guard tables(state_.tablesLock);
      state_.serverPeers.erase(record->peerID);
    }
    std::lock_guard lock(mu_);
    into.push_back(record->peerID);
  }

  State& state_;
  std::mutex mu_;
};

class MeshController : public ::testing::Test {
 protected:
  MeshController() {
    config_.domains = {115};
    config_.seats_to_fill = 3;
    config_.concurrent_sources = 3;
    config_.debug = true;
    config_.advanced.is_better_factor = 1.4f;
    config_.active_sync_interval = -3;
    config_.active_delayrequest_interval = -3;
    config_.monitor_sync_interval = 0;
    config_.monitor_delayrequest_interval = 1;
  }
  ~MeshController() override { done_.request_stop(); }

  // Own advertised distance with no source and no active upstream: the
  // hqosc number / 100.
  ControlLoop& Loop(std::vector<std::string> capabilities = {"hqosc-10000"}) {
    state_ = std::make_unique<State>(config_, ptp::ClockIDField{});
    ScoreEnvironment env{[this] { return primaries_; }, [] { return false; }, [](std::string_view) {}};
    scores_ = std::make_unique<ScoreStore>(*state_, capabilities, std::move(env));
    peers_ = std::make_unique<FakePeers>(*state_);
    ControlParts parts{state_.get(), scores_.get(), peers_.get(), &time_, &timers_, &sink_, 7};
    loop_ = std::make_unique<ControlLoop>(done_.get_token(), MakeControlSettings(config_), parts);
    Rebuild();
    return *loop_;
  }
  p2p::PeerId Announcer(float distance, std::vector<std::pair<std::string, std::string>> caps = kUtc) {
    const auto peer = NewPeer();
    std::lock_guard lock(state_->lock);
    *state_->foreignSeats[peer].announceMessage.mutable_upstreamquality() = Quality(distance, caps);
    return peer;
  }
  std::shared_ptr<ConnectedPeer> Upstream(float remote, bool monitor_only = false,
                                          std::vector<std::pair<std::string, std::string>> caps = kUtc,
                                          std::optional<p2p::PeerId> id = std::nullopt) {
    auto record = std::make_shared<ConnectedPeer>(id ? *id : NewPeer());
    record->upstreamQuality = Quality(remote, caps);
    record->monitorOnly = monitor_only;
    record->ptpClient = std::make_shared<SteeredPort>();
    record->friendlyName = "agent-" + std::to_string(static_cast<int>(remote));
    record->addr = platform::IPAddress::V4(10, 0, 0, static_cast<std::uint8_t>(state_->serverPeers.size() + 1));
    std::lock_guard tables(state_->tablesLock);
    state_->serverPeers.emplace(record->peerID, record);
    return record;
  }
  static SteeredPort& PortOf(const std::shared_ptr<ConnectedPeer>& record) {
    return static_cast<SteeredPort&>(*record->ptpClient);
  }
  void Rebuild() {
    std::lock_guard tables(state_->tablesLock);
    scores_->CalculateServerPeerMinMaxAverageRootDistanceValues();
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) loop_->Pass();
  }
  // Lets the invitation guard's timer run out.
  bool GuardExpires() {
    time_.Advance(kInvitationGuard);
    return Eventually([&] { return !state_->invitationSent; });
  }
  bool Connected(const std::shared_ptr<ConnectedPeer>& record) {
    std::lock_guard tables(state_->tablesLock);
    return state_->serverPeers.count(record->peerID) > 0;
  }

  LogCapture log_{[](std::string_view name) { return name == kLogger; }};
  core::TessarinConfig config_;
  int primaries_ = 0;
  base::VirtualTimeBase time_;
  std::unique_ptr<State> state_;
  std::unique_ptr<ScoreStore> scores_;
  std::unique_ptr<FakePeers> peers_;
  core::RecordingEventSink sink_;
  std::stop_source done_;
  base::TimerService timers_{time_};
  std::unique_ptr<ControlLoop> loop_;
};

// Below seats_to_fill, a request goes out at the first pass that knows a
// qualifying announcer, then at most one per 10 s while none is granted.
TEST_F(MeshController, RequestsAtTheFirstQualifyingPassThenOncePerGuard) {
  Loop();
  loop_->Pass();
  EXPECT_THAT(peers_->Requests(), IsEmpty());
  EXPECT_TRUE(log_.Has("In FPSASR: BestServer: "));
  ASSERT_TRUE(GuardExpires());

  const auto announcer = Announcer(200);
  loop_->Pass();
  EXPECT_THAT(peers_->Requests(), ElementsAre(announcer));
  EXPECT_TRUE(log_.Has("In FPSASR: BestServer: " + announcer.ToText()));
  loop_->Pass();
  time_.Advance(kInvitationGuard - base::kSecond);
  loop_->Pass();
  EXPECT_EQ(peers_->Requests().size(), 1u) << "a second request within the guard";
  ASSERT_TRUE(GuardExpires());
  loop_->Pass();
  EXPECT_EQ(peers_->Requests().size(), 2u);
}

// An announcer at most five times our own distance is worth a feed; one
// already feeding or fed by us is not asked again.
TEST_F(MeshController, RequestsOnlyAnnouncersSubstantiallyBetterThanUs) {
  struct Case {
    float distance;
    bool requested;
  };
  for (const auto& c : {Case{500, true}, Case{600, false}}) {
    SCOPED_TRACE(c.distance);
    Loop();  // we are 100 away
    const auto announcer = Announcer(c.distance);
    loop_->Pass();
    EXPECT_EQ(peers_->Requests().size(), c.requested ? 1u : 0u);
    if (!c.requested) EXPECT_TRUE(log_.Has("In IPSBTM: Peer not better than myself"));
    ASSERT_TRUE(GuardExpires());
  }
  Loop();
  const auto announcer = Announcer(200);
  {
    auto record = std::make_shared<ConnectedPeer>(announcer);
    std::lock_guard tables(state_->tablesLock);
    state_->clientPeers.emplace(announcer, record);
  }
  loop_->Pass();
  EXPECT_THAT(peers_->Requests(), IsEmpty());
}

// A request that cannot be sent blacklists the announcer and frees the
// guard at once, so the next pass asks the next best.
TEST_F(MeshController, FailedSendBlacklistsTheAnnouncerAndClearsTheGuard) {
  Loop();
  const auto best = Announcer(150);
  const auto next = Announcer(300);
  peers_->sendSucceeds = false;
  loop_->Pass();
  EXPECT_THAT(log_.Of(kLogger, LogLevel::kWarn),
              ElementsAre("Unable to send peer request to: " + best.ToText() + ". Blacklisting..."));
  EXPECT_FALSE(state_->invitationSent);
  EXPECT_EQ(state_->foreignSeats[best].blacklisted, 10);
  peers_->sendSucceeds = true;
  loop_->Pass();
  EXPECT_THAT(peers_->Requests(), ElementsAre(best, next));
}

// Upstreams at 100 and 300 and an announcer at 150: six confirming checks
// (one every other pass) start a request after a random wait under 120 s;
// once granted, the upstream at 300 is dropped.
TEST_F(MeshController, MovesToAMuchBetterAnnouncerAndDropsTheWorst) {
  config_.seats_to_fill = 2;
  Loop();
  Upstream(100);
  const auto worst = Upstream(300);
  Rebuild();
  const auto better = Announcer(150);

  Passes(10);  // checks at the passes counted 0, 2, 4, 6 and 8
  EXPECT_EQ(loop_->ProposedNew().count, 5);
  EXPECT_FALSE(loop_->AlreadyWaiting());
  loop_->Pass();  // the sixth check
  EXPECT_TRUE(loop_->AlreadyWaiting());
  EXPECT_THAT(peers_->Requests(), IsEmpty());

  ASSERT_TRUE(time_.WaitForSleepers(1));  // the random wait
  time_.Advance(kMaxSwitchDelay);
  ASSERT_TRUE(Eventually([&] { return !loop_->AlreadyWaiting(); }));
  EXPECT_THAT(peers_->Requests(), ElementsAre(better));

  Upstream(150, false, kUtc, better);  // the grant
  loop_->Pass();
  EXPECT_THAT(peers_->cancels, ElementsAre(worst->peerID));
  EXPECT_THAT(peers_->deleted, ElementsAre(worst->peerID));
}

// Better means by more than the factor and by more than 50.
TEST_F(MeshController, ExactlyTheFactorOrExactlyFiftyIsNotBetter) {
  struct Case {
    float worst;
    float best;
  };
  config_.seats_to_fill = 1;
  for (const auto& c : {Case{100, 50}, Case{1400, 1000}}) {
    SCOPED_TRACE(c.worst);
    Loop();
    Upstream(c.worst);
    Rebuild();
    Announcer(c.best);
    Passes(20);
    EXPECT_EQ(loop_->ProposedNew().count, 0);
    EXPECT_FALSE(loop_->AlreadyWaiting());
  }
}

// Done fires during the random wait: the request is abandoned.
TEST_F(MeshController, DoneAbandonsTheDelayedRequest) {
  config_.seats_to_fill = 1;
  Loop();
  Upstream(300);
  Rebuild();
  Announcer(150);
  Passes(11);
  ASSERT_TRUE(loop_->AlreadyWaiting());
  done_.request_stop();
  ASSERT_TRUE(Eventually([&] { return !loop_->AlreadyWaiting(); }));
  EXPECT_THAT(peers_->Requests(), IsEmpty());
}

// Active at 500, monitor-only at 200, one concurrent source: the swap
// happens on the sixth pass once both feeds had more than 24 keepalives.
TEST_F(MeshController, SwapsAMuchBetterMonitorOnlyUpstreamOnTheSixthPass) {
  config_.seats_to_fill = 2;
  config_.concurrent_sources = 1;
  Loop();
  const auto active = Upstream(500);
  const auto monitor = Upstream(200, true);
  Rebuild();

  Passes(8);
  EXPECT_TRUE(monitor->monitorOnly) << "the counters never qualified: no swap";
  EXPECT_FALSE(active->monitorOnly);
  EXPECT_EQ(loop_->ProposedSwap().count, 1);

  active->counter = monitor->counter = 125;
  Passes(5);
  EXPECT_FALSE(active->monitorOnly);
  EXPECT_EQ(loop_->ProposedSwap().count, 5);
  loop_->Pass();
  EXPECT_TRUE(active->monitorOnly);
  EXPECT_FALSE(monitor->monitorOnly);
  EXPECT_EQ(active->counter, 0);
  EXPECT_EQ(monitor->counter, 0);
  EXPECT_THAT(PortOf(active).monitorOnly, ElementsAre(true));
  EXPECT_THAT(PortOf(active).intervals, ElementsAre(std::pair(0, 1)));
  EXPECT_THAT(PortOf(monitor).monitorOnly, ElementsAre(false));
  EXPECT_THAT(PortOf(monitor).intervals, ElementsAre(std::pair(-3, -3)));
  EXPECT_TRUE(log_.Has("Changing from 10.0.0.1 (500) to 10.0.0.2 (200)"));
}

// With fewer actives than concurrent_sources the best monitor-only one is
// promoted, with more the worst active is demoted, one per pass; with 0
// the loop changes nothing.
TEST_F(MeshController, ConcurrentSourcesLimitsTheSteeringUpstreams) {
  config_.seats_to_fill = 3;
  config_.concurrent_sources = 1;
  Loop();
  const auto best = Upstream(100);
  const auto middle = Upstream(200);
  const auto worst = Upstream(300);
  Rebuild();
  loop_->Pass();
  EXPECT_TRUE(worst->monitorOnly);
  EXPECT_FALSE(middle->monitorOnly);
  loop_->Pass();
  EXPECT_TRUE(middle->monitorOnly);
  EXPECT_FALSE(best->monitorOnly);
  EXPECT_THAT(PortOf(middle).intervals, ElementsAre(std::pair(0, 1)));

  config_.concurrent_sources = 2;
  loop_ = std::make_unique<ControlLoop>(done_.get_token(), MakeControlSettings(config_),
                                        ControlParts{state_.get(), scores_.get(), peers_.get(), &time_, &timers_, &sink_, 7});
  loop_->Pass();
  EXPECT_FALSE(middle->monitorOnly);
  EXPECT_THAT(PortOf(middle).monitorOnly, ElementsAre(true, false));
  EXPECT_THAT(PortOf(middle).intervals, ElementsAre(std::pair(0, 1), std::pair(-3, -3)));

  config_.concurrent_sources = 0;
  Loop();
  const auto active = Upstream(500);
  const auto monitor = Upstream(200, true);
  active->counter = monitor->counter = 500;
  Rebuild();
  Passes(12);
  EXPECT_FALSE(active->monitorOnly);
  EXPECT_TRUE(monitor->monitorOnly);
  EXPECT_THAT(PortOf(active).monitorOnly, IsEmpty());
}

// Upstreams without capabilities, beyond 1e9, or with hqosc alone while we
// have UTC are dropped without a cancel.
TEST_F(MeshController, DropsUpstreamsThatLostTheirCapabilities) {
  struct Case {
    const char* name;
    float distance;
    std::vector<std::pair<std::string, std::string>> caps;
    int primaries;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"none", 10, {}, 0, true},
      {"beyond 1e9", 2e9f, kUtc, 0, true},
      {"at 1e9", 1e9f, kUtc, 0, false},
      {"hqosc alone, we have UTC", 10, {{"hqosc", "25"}}, 1, true},
      {"hqosc alone, we have none", 10, {{"hqosc", "25"}}, 0, false},
      {"hqosc and more, we have UTC", 10, {{"hqosc", "25"}, {"gnss", "l1"}}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.seats_to_fill = 1;
    primaries_ = c.primaries;
    Loop();
    const auto record = Upstream(c.distance, false, c.caps);
    Rebuild();
    loop_->Pass();
    EXPECT_EQ(!Connected(record), c.dropped);
    EXPECT_THAT(peers_->cancels, IsEmpty());
  }
}

discipline::StdDev Samples(std::vector<double> values) {
  discipline::StdDev samples(values.size());
  for (const double v : values) samples.AddValue(v);
  return samples;
}

// Every pair of upstreams with samples is tested and each result counts
// for both; a pair whose test fails adds nothing; an upstream without a
// result, or alone, has no reputation.
TEST_F(MeshController, RanksUpstreamsWithWelchTTests) {
  Loop();
  const auto a = Upstream(10);
  const auto b = Upstream(20);
  const auto tooSmall = Upstream(30);
  const auto none = Upstream(40);
  PortOf(a).samples = Samples({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  PortOf(b).samples = Samples({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  PortOf(tooSmall).samples = Samples({4});
  loop_->Pass();
  EXPECT_EQ(scores_->getReputationScoreForServer(a->peerID), 1);
  EXPECT_EQ(scores_->getReputationScoreForServer(b->peerID), 1);
  EXPECT_EQ(scores_->getReputationScoreForServer(tooSmall->peerID), -1);
  EXPECT_EQ(scores_->getReputationScoreForServer(none->peerID), -1);

  PortOf(b).samples.reset();
  loop_->Pass();
  EXPECT_EQ(scores_->getReputationScoreForServer(a->peerID), -1) << "alone, the old results are dropped";
}

// One event per upstream at the first pass and every sixth after it.
TEST_F(MeshController, PublishesOneEventPerUpstreamEvery30Seconds) {
  config_.seats_to_fill = 2;
  Loop();
  const auto first = Upstream(100);
  Upstream(200, true);
  PortOf(first).error = 7;
  Rebuild();
  loop_->Pass();
  ASSERT_EQ(sink_.Events().size(), 2u);
  Passes(5);
  EXPECT_EQ(sink_.Events().size(), 2u);
  loop_->Pass();
  const auto events = sink_.Events();
  ASSERT_EQ(events.size(), 4u);
  nlohmann::json peer;
  for (const auto& e : events) {
    if (e.fields["clock_sync"]["host"]["tessarin"]["peer"]["id"] == first->peerID.ToText()) {
      peer = e.fields["clock_sync"]["host"]["tessarin"]["peer"];
    }
  }
  EXPECT_EQ(peer["name"], "agent-100");
  EXPECT_EQ(peer["addr"], "10.0.0.1");
  EXPECT_EQ(peer["distance"], 107);
  EXPECT_EQ(peer["eos"], 7);
  EXPECT_EQ(peer["monitor_only"], false);
}

// The loop passes every 5 s of its time base; when done fires it cancels
// every feed and ends, and a waiter hears of the end after the cancels.
TEST_F(MeshController, RunsEveryFiveSecondsAndCancelsEveryFeedOnDone) {
  Loop();
  std::jthread run([&](std::stop_token stop) { loop_->Run(stop); });
  ASSERT_TRUE(time_.WaitForSleepers(1));
  time_.Advance(kControlInterval);
  ASSERT_TRUE(Eventually([&] { return loop_->MainLoopCounter() == 1; }));
  done_.request_stop();
  ASSERT_TRUE(loop_->WaitForEnd(base::kSecond));
  EXPECT_EQ(peers_->cancelAll, 1) << "cancelled before the end is reported";
  run.join();
  EXPECT_EQ(loop_->MainLoopCounter(), 1u);
}

}  // namespace
}  // namespace velkarin::mesh::control_test
