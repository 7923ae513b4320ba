// Root distance and capabilities: the four ways a node's advertised
// quality is made, the hop cost and error term that enter it, the sorted
// upstream lists, capability texts and their merging, quality equality,
// and the fatal "hqosc" text.
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exit_hook.h"
#include "base/stdout.h"
#include "mesh/scores.h"
#include "mesh_support.h"

namespace velkarin::mesh::scores_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// NaN is unequal to itself, so the tests look for it with isnan and not by comparing values.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using mesh::testing::NewPeer;
using mesh::testing::Quality;

// A port whose error of source is a number picked by the test. An upstream without any port counts
// as not yet measured.
struct FakePort : FeedPort {
  explicit FakePort(float e) : error(e) {}
  float GetErrorOfSource() override { return error; }
  float error;
};


// Keeps the order and any repeats of the message, so the tests can check the order in which
// capabilities are advertised.
std::vector<std::pair<std::string, std::string>> CapabilitiesOf(const tessarin::UpstreamQuality& q) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : q.capabilities()) out.emplace_back(c.capabilitytype(), c.parameters());
  return out;
}

// Thrown by the exit hook in place of ending the process, so control gets back to the test with
// the status.
struct ExitCalled {
  int status;
};

class MeshScores : public ::testing::Test {
 protected:
  MeshScores() { settings_.domains = {115}; }

  // Starts over with a new state and store, so upstreams filed before are gone. Tests that change
  // settings_ call it again before they look at the result.
  ScoreStore& Store(std::vector<std::string> capabilities = {}) {
    state_ = std::make_unique<State>(settings_, ptp::ClockIDField{});
    // The callbacks read the fixture's members when called, so a test can change primaries_
    // without making a new store.
    ScoreEnvironment env{[this] { return primaries_; }, [this] { return onDevice_; },
                         [this](std::string_view line) { printed_.emplace_back(line); }};
    store_ = std::make_unique<ScoreStore>(*state_, capabilities, std::move(env));
    return *store_;
  }
  // Files an upstream with its advertised quality and its port's error of
  // source (no port instance when none).
  std::shared_ptr<ConnectedPeer> Upstream(tessarin::UpstreamQuality quality, std::optional<float> error,
                                          bool monitor_only = false) {
    auto record = std::make_shared<ConnectedPeer>(NewPeer());
    record->upstreamQuality = std::move(quality);
    // Without an error the record keeps a null ptpClient, the case of an upstream that has no port
    // instance yet.
    if (error) record->ptpClient = std::make_shared<FakePort>(*error);
    record->monitorOnly = monitor_only;
    state_->serverPeers.emplace(record->peerID, record);
    return record;
  }
  void Rebuild() {
    // The calculation does not get the lock itself here: the caller holds tablesLock around it, as
    // Advertised also does.
    std::lock_guard lock(state_->tablesLock);
    store_->CalculateServerPeerMinMaxAverageRootDistanceValues();
  }
  tessarin::UpstreamQuality Advertised() {
    {
      // The inner block releases the lock before the quality is read. The calculation has to come
      // first, since the advertised distance depends on it.
      std::lock_guard lock(state_->tablesLock);
      store_->CalculateHopDistance();
    }
    return store_->OurQualityToAdvertise();
  }

  core::TessarinConfig settings_;
  int primaries_ = 0;
  bool onDevice_ = true;
  std::vector<std::string> printed_;
  std::unique_ptr<State> state_;
  // Declared after state_ so that it is destroyed before the state it was built on.
  std::unique_ptr<ScoreStore> store_;
};

TEST_F(MeshScores, PrimarySourceAdvertisesHopCostAndDirectUtcSourceLast) {
  primaries_ = 1;
  Store({"hqosc-25", "gnss-l1"});
  EXPECT_EQ(Advertised().rootdistance(), 0);
  EXPECT_THAT(CapabilitiesOf(Advertised()),
              ElementsAre(::testing::Pair("gnss", "l1"), ::testing::Pair("hqosc", "25"), ::testing::Pair("utcsource", "direct")));
  // With a primary source the hop cost is the whole distance, so it goes from 0 to 2.
  settings_.advanced.base_hop_cost = 2;
  Store();
  EXPECT_EQ(Advertised().rootdistance(), 2);
}

TEST_F(MeshScores, LocalOscillatorAloneAdvertisesItsNumberOverAHundredPlusHop) {
  settings_.advanced.base_hop_cost = 1.5f;
  Store({"hqosc-25"});
  // 25 / 100 + 1.5 = 1.75. These values are exact in binary, so a plain equality check is enough.
  EXPECT_EQ(Advertised().rootdistance(), 0.25f + 1.5f);
  EXPECT_THAT(CapabilitiesOf(Advertised()), ElementsAre(::testing::Pair("hqosc", "25")));
}

TEST_F(MeshScores, ActiveUpstreamAddsItsErrorAndPassesUtcSourceOnAsIndirect) {
  settings_.advanced.eos_weight = 1.0f;
  Store({"hqosc-25"});
  Upstream(Quality(10, {{"utcsource", "direct"}}), 40);
  Rebuild();
  // The advertised 10 plus the port's error of 40 times the weight of 1 gives 50; no hop cost is
  // set. The node's own hqosc-25 is still listed but does not enter the distance.
  EXPECT_EQ(Advertised().rootdistance(), 50);
  EXPECT_THAT(CapabilitiesOf(Advertised()), ElementsAre(::testing::Pair("hqosc", "25"), ::testing::Pair("utcsource", "indirect")));
}

// Far away: 1e9 plus the costs, in 32-bit floats, where a quarter is lost.
TEST_F(MeshScores, NothingAdvertisesAGigaDistance) {
  Store({"gnss-l1"});
  EXPECT_EQ(Advertised().rootdistance(), 1e9f);
  // Floats near 1e9 lie 64 apart, so adding 0.25 rounds back to exactly 1e9.
  settings_.advanced.base_hop_cost = 0.25f;
  Store();
  EXPECT_EQ(Advertised().rootdistance(), 1e9f);
  EXPECT_THAT(CapabilitiesOf(Advertised()), ::testing::IsEmpty());
  // A monitor-only upstream is not active.
  Upstream(Quality(10, {{"utcsource", "direct"}}), 40, true);
  Rebuild();
  EXPECT_EQ(Advertised().rootdistance(), 1e9f);
}

TEST_F(MeshScores, HopCostAddsSoftwareStampingOnlyWhenACostIsSet) {
  // On the device the rows give 1 + 2 = 3 with a hardware cost of 0 and of 5, so that cost plays
  // no part. Off the device the 2 is left out and 1 remains.
  const struct {
    float base, swts, hwts;
    bool on_device;
    float hop;
  } cases[] = {
      {1, 2, 0, true, 3}, {1, 2, 0, false, 1}, {1, 0, 5, true, 1}, {1, 2, 5, true, 3}, {0.5f, 0, 0, true, 0.5f},
  };
  for (const auto& c : cases) {
    TessarinConfig config;
    config.baseHopCost = c.base;
    config.swtsCost = c.swts;
    config.hwtsCost = c.hwts;
    EXPECT_EQ(GetOtherHopCosts(config, c.on_device), c.hop) << c.base << " " << c.swts << " " << c.hwts;
  }
}

// The error term takes the worst error and the worst distance of the
// active upstreams with a port instance, from whichever upstream each
// comes.
TEST_F(MeshScores, ErrorTermTakesTheWorstOfTheActiveMeasuredUpstreams) {
  settings_.advanced.eos_weight = 2.0f;
  Store();
  EXPECT_EQ(GetMaxRemoteDistancePlusLocalErrorOfSourceFromActivePeers(*state_), 0);
  Upstream(Quality(5), 40);
  Upstream(Quality(20), 10);
  Upstream(Quality(500), 1000, true);  // monitor-only
  Upstream(Quality(700), std::nullopt);  // no port instance yet
  // The worst error is the first upstream's 40 and the worst distance the second's 20: 2 * 40 + 20
  // = 100. If the last two upstreams counted, their 1000 and 700 would take over.
  EXPECT_EQ(GetMaxRemoteDistancePlusLocalErrorOfSourceFromActivePeers(*state_), 2.0f * 40 + 20);
}

TEST_F(MeshScores, UpstreamListsSortByTotalAndNameTheWorstRemote) {
  Store();
  const auto near = Upstream(Quality(3), 1);
  const auto far = Upstream(Quality(30), 2);
  const auto idle = Upstream(Quality(10), std::nullopt);
  const auto watched = Upstream(Quality(50), 4, true);
  Rebuild();
  const auto& active = store_->ActivePeerIDRootDistanceOrdered().pairs;
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].Key, near->peerID);
  // The total is the advertised distance plus the port's error: 3 + 1 = 4 here and 30 + 2 = 32 for
  // the next.
  EXPECT_EQ(active[0].Value, 4);
  EXPECT_EQ(active[1].Key, far->peerID);
  EXPECT_EQ(active[1].Value, 32);
  EXPECT_EQ(active[2].Key, idle->peerID);
  // An upstream without a port gets kUnmeasuredDistance in place of an error, which puts it behind
  // the measured ones although it advertises less than the second.
  EXPECT_EQ(active[2].Value, 10 + kUnmeasuredDistance);
  EXPECT_EQ(idle->totalRootDistance, 10 + kUnmeasuredDistance);
  const auto& monitoring = store_->NoneActivePeerIDRootDistanceOrdered().pairs;
  ASSERT_EQ(monitoring.size(), 1u);
  EXPECT_EQ(monitoring[0].Key, watched->peerID);
  const auto worst = store_->GetServerWithHighestRemoteRootDistance();
  ASSERT_TRUE(worst.ok());
  // The worst remote is looked up among monitor-only upstreams as well and goes by the advertised
  // distance, without the port's error.
  EXPECT_EQ(worst->Key, watched->peerID);
  EXPECT_EQ(worst->Value, 50);
}

TEST_F(MeshScores, UpstreamsAtZeroHaveNoWorst) {
  Store();
  EXPECT_EQ(store_->GetServerWithHighestRemoteRootDistance().error(), "No current servers available");
  Upstream(Quality(0), 1);
  Upstream(Quality(0), 2);
  Rebuild();
  // Two upstreams that both advertise 0 give the same error as an empty table; their port errors
  // of 1 and 2 make no difference.
  EXPECT_EQ(store_->GetServerWithHighestRemoteRootDistance().error(), "No current servers available");
}

// The reputation of a server is the mean p-value of its tests; -1 without
// results.
TEST_F(MeshScores, ReputationIsTheMeanPValueOrMinusOne) {
  Store();
  const auto peer = NewPeer();
  const auto result = [](double p) {
    // The p-value is the one field that varies; the others are filler for the mean.
    return TTestResult{10, 10, 0.1, 18, discipline::LocationHypothesis::kDifferent, p};
  };
  store_->updateReputationScoresToServers({{peer, {result(0.9), result(0.5)}}});
  // (0.9 + 0.5) / 2 = 0.7, compared with float tolerance because 0.7 has no exact binary form.
  EXPECT_FLOAT_EQ(store_->getReputationScoreForServer(peer), 0.7f);
  EXPECT_EQ(store_->getReputationScoreForServer(NewPeer()), -1);
  // An update replaces the earlier scores instead of adding to them, so a server missing from it
  // falls back to -1.
  store_->updateReputationScoresToServers({});
  EXPECT_EQ(store_->getReputationScoreForServer(peer), -1);
}

TEST_F(MeshScores, PairListPutsNaNAfterEveryNumber) {
  const auto a = NewPeer(), b = NewPeer(), c = NewPeer(), d = NewPeer(), e = NewPeer();
  const auto list = getSortedPairList({{a, kNaN}, {b, 3}, {c, -1}, {d, kNaN}, {e, 1e9f}});
  std::vector<float> values;
  for (const auto& p : list.pairs) values.push_back(p.Value);
  ASSERT_EQ(values.size(), 5u);
  EXPECT_THAT(std::vector<float>(values.begin(), values.begin() + 3), ElementsAre(-1, 3, 1e9f));
  EXPECT_TRUE(std::isnan(values[3]) && std::isnan(values[4]));
  // Less puts a number before NaN and treats two NaNs as equal. A plain < is false both ways
  // between NaN and any number, which does not give a sort a consistent order.
  EXPECT_TRUE(list.Less(0, 3));
  EXPECT_FALSE(list.Less(3, 0));
  EXPECT_FALSE(list.Less(3, 4));
}

TEST(MeshScoresTexts, CapabilityTexts) {
  // The first part is the type and the second its parameter; further parts are dropped. A text
  // without a dash gets an empty parameter, "-x" an empty type, and the later hqosc-10 replaces
  // hqosc-25.
  EXPECT_THAT(ParseCapabilities({"hqosc-25", "utcsource-direct-extra", "plain", "hqosc-10", "-x"}),
              UnorderedElementsAre(::testing::Pair("hqosc", "10"), ::testing::Pair("utcsource", "direct"), ::testing::Pair("plain", ""),
                                   ::testing::Pair("", "x")));
}

TEST(MeshScoresTexts, MergingUpstreamCapabilities) {
  const auto caps = [](std::vector<std::pair<std::string, std::string>> list) {
    // Copies the list, because the quality that owns it is a temporary and gone after this line.
    const auto listed = Quality(0, std::move(list)).capabilities();
    return std::vector<tessarin::Capability>(listed.begin(), listed.end());
  };
  // An upstream's "direct" becomes "indirect" unless the node has its own utcsource. For hqosc the
  // lowest number wins: 25 against 10 and 30 gives 10, and "+07" reads as 7 and loses to 5. An
  // upstream text that is no number is skipped, while an unreadable one of the node's own stays.
  // For other types the node's own entry wins.
  const struct {
    Capabilities own;
    std::vector<std::pair<std::string, std::string>> upstream;
    Capabilities merged;
  } cases[] = {
      {{}, {{"utcsource", "direct"}}, {{"utcsource", "indirect"}}},
      {{}, {{"utcsource", "indirect"}, {"utcsource", "direct"}}, {{"utcsource", "indirect"}}},
      {{{"utcsource", "direct"}}, {{"utcsource", "indirect"}}, {{"utcsource", "direct"}}},
      {{{"hqosc", "25"}}, {{"hqosc", "10"}, {"hqosc", "30"}}, {{"hqosc", "10"}}},
      {{{"hqosc", "25"}}, {{"hqosc", "x"}}, {{"hqosc", "25"}}},
      {{{"hqosc", "abc"}}, {{"hqosc", "1"}}, {{"hqosc", "abc"}}},
      {{}, {{"hqosc", "+07"}, {"hqosc", "5"}}, {{"hqosc", "5"}}},
      {{{"gnss", "l1"}}, {{"gnss", "l5"}, {"other", "y"}}, {{"gnss", "l1"}, {"other", "y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeCapabilities(c.own, caps(c.upstream)), c.merged);
}

TEST(MeshScoresTexts, QualityEquality) {
  const auto base = Quality(5, {{"utcsource", "direct"}});
  EXPECT_TRUE(Equals(base, &base));
  EXPECT_FALSE(Equals(base, nullptr));
  const auto other_distance = Quality(6, {{"utcsource", "direct"}});
  EXPECT_FALSE(Equals(base, &other_distance));
  const auto nan = Quality(kNaN, {});
  // Even the same object is unequal to itself here, since its distance is NaN.
  EXPECT_FALSE(Equals(nan, &nan));
  const auto more = Quality(5, {{"utcsource", "direct"}, {"hqosc", "1"}});
  EXPECT_TRUE(Equals(base, &more));  // types only the other has are not compared
  EXPECT_FALSE(Equals(more, &base));
  const auto changed = Quality(5, {{"utcsource", "indirect"}});
  EXPECT_FALSE(Equals(base, &changed));
  const auto repeated = Quality(5, {{"utcsource", "indirect"}, {"utcsource", "direct"}});
  EXPECT_TRUE(Equals(repeated, &base));  // the last of a repeated type counts
}

TEST_F(MeshScores, UnparsableOscillatorNumberPrintsAndExits) {
  Store({"hqosc-abc"});
  // The hook throws, so the code after the exit call does not run and the lock taken in Advertised
  // is released as the stack unwinds.
  const auto previous = base::SetExitHook([](int status) { throw ExitCalled{status}; });
  try {
    Advertised();
    ADD_FAILURE() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, -1);
  }
  // Placed after the try block so that the old hook is also put back when no exit was called.
  base::SetExitHook(previous);
  EXPECT_THAT(printed_, ElementsAre("Unable to parse: abc"));
}

// The same text is harmless while a primary source or an active upstream
// decides the quality.
TEST_F(MeshScores, UnparsableOscillatorNumberIsNotReadWhileFed) {
  primaries_ = 1;
  Store({"hqosc-abc"});
  EXPECT_EQ(Advertised().rootdistance(), 0);
  primaries_ = 0;
  Upstream(Quality(10), 0);
  Rebuild();
  // The upstream's 10 plus an error of 0; the node's own unreadable number is not needed for this.
  EXPECT_EQ(Advertised().rootdistance(), 10);
  EXPECT_TRUE(printed_.empty());
}

// What the child of the death test runs: the first computation, with the
// line sent where the death test reads.
void ComputeWithUnparsableOscillator() {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  core::TessarinConfig settings;
  settings.domains = {115};
  State state(settings, {});
  // Prints through base::PrintLine instead of collecting the line as the fixture does, so the
  // parent process can read it.
  ScoreEnvironment env{[] { return 0; }, [] { return true; }, [](std::string_view l) { base::PrintLine(l); }};
  ScoreStore store(state, {"hqosc-abc"}, std::move(env));
  std::lock_guard lock(state.tablesLock);
  store.CalculateHopDistance();
}

// The real exit: status -1 and the line on standard output.
TEST(MeshScoresDeathTest, UnparsableOscillatorNumberEndsTheProcess) {
  // This style runs the test program afresh for the child instead of carrying on from a bare fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the low 8 bits of an exit status reach the parent, so -1 arrives as 255.
  EXPECT_EXIT(ComputeWithUnparsableOscillator(), ::testing::ExitedWithCode(255), "Unable to parse: abc\n");
}

}  // namespace
}  // namespace velkarin::mesh::scores_test
