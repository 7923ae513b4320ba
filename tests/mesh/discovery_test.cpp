// Discovery and capacity announcements: the foreign-seat table (which
// announcers are filed, the limit of 20, expiry, blacklisting, the order
// and the choice of an upstream) in virtual time, and the tasks on the
// in-memory network: announcements published every 10 s with real signed
// bytes, received and authenticated, refused announcements, the peer
// dialler and the DHT seeds.
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exit_hook.h"
#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "core/support/log_capture.h"
#include "mesh/announcements.h"
#include "mesh/discovery.h"
#include "mesh/foreign_seats.h"
#include "mesh_support.h"
#include "p2p/gossipsub/gossipsub.h"
#include "p2p/kad/kad_dht.h"
#include "p2p/memory_host.h"
#include "platform/net_interfaces.h"
#include "platform/udp_socket_memory.h"

namespace velkarin::mesh::discovery_test {
namespace {

using core::LogLevel;
using core::testing::LogCapture;
using mesh::testing::NewPeer;
using mesh::testing::Quality;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Capabilities = std::vector<std::pair<std::string, std::string>>;
// The default capabilities of an Announcement. With them an announcer can be chosen when
// GetBestServerAvailable is asked with false; kHqosc below is what it looks for with true.
const Capabilities kUtc = {{"utcsource", "direct"}};
const Capabilities kHqosc = {{"hqosc", "1000"}};

// Polls on the real clock, not the virtual one: expiries and network deliveries run on other
// threads, which need real time to act even after virtual time has been moved. The condition runs
// unlocked here, so it has to take the locks it needs itself.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    // The deadline is looked at only after a failed check, so the condition is tried at least
    // once, whatever the patience.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Domain 115 matches the default domain of Announcement, so a default announcement qualifies. With
// seats 0 an agent files others' announcements but publishes none of its own.
core::TessarinConfig Settings(std::int64_t seats = 4, std::int64_t preference = 0) {
  core::TessarinConfig config;
  config.domains = {115};
  config.seats_to_offer = seats;
  config.preference_score = preference;
  return config;
}


// An announcement of peer as the receiver sees it after authentication.
tessarin::PTPSetupCapacityAnnounceMessage Announcement(const p2p::PeerId& peer, float distance,
                                                       const Capabilities& capabilities = kUtc,
                                                       std::uint32_t domain = 115, std::int64_t minimum = 0) {
  // The message carries no signature, so it suits only ForeignSeatTable::Receive, which is called
  // directly here; a message sent over the network needs message data and a signature from a Node.
  tessarin::PTPSetupCapacityAnnounceMessage message;
  message.mutable_messagedata()->set_nodeid(peer.ToText());
  message.set_seatsavailable(4);
  *message.mutable_upstreamquality() = Quality(distance, capabilities);
  // One domain only: a value other than 115 leaves the message without a minimum score for the
  // domain this node uses.
  auto* dms = message.add_domainminimumscores();
  dms->set_domain(domain);
  dms->set_minimumscore(minimum);
  return message;
}

// Drops the distances, so that a whole order can be compared with a list of peers.
std::vector<p2p::PeerId> Keys(const PairList& order) {
  std::vector<p2p::PeerId> keys;
  for (const auto& pair : order.pairs) keys.push_back(pair.Key);
  return keys;
}

// ---- The foreign-seat table, in virtual time ----

class MeshDiscovery : public ::testing::Test {
 protected:
  // The order of these members matters: timers_ runs on time_, and table_ is made from state_ and
  // timers_. Destruction goes the other way round, so the fixture gives up the table before the
  // things it works on.
  base::VirtualTimeBase time_;
  // The preference score of 10 is this node's score in these tests; the announced minimums 5, 10,
  // 11 and 50 are measured against it.
  State state_{Settings(4, 10), ptp::ClockIDField{}};
  base::TimerService timers_{time_};
  std::shared_ptr<ForeignSeatTable> table_ = ForeignSeatTable::Make(state_, timers_);

  // Takes the lock because entries are removed on the timer thread while the test looks.
  bool Filed(const p2p::PeerId& peer) {
    std::lock_guard lock(state_.lock);
    return state_.foreignSeats.count(peer) > 0;
  }
  std::size_t Size() {
    std::lock_guard lock(state_.lock);
    return state_.foreignSeats.size();
  }
  // Moves time on once the timer thread waits for its next expiry, and
  // waits until it waits again (or has nothing left to wait for).
  void Advance(base::Duration d) {
    // A failed ASSERT here leaves only this helper, not the calling test. The helper returns
    // straight after moving the clock, so a caller that checks for an expiry still has to poll or
    // wait.
    ASSERT_TRUE(time_.WaitForSleepers(1));
    time_.Advance(d);
  }
  // Files n new peers, each 1 further away than the one before, so back() of the result is the
  // worst of them: Fill(20, 100) ends at 119.
  std::vector<p2p::PeerId> Fill(std::size_t n, float first_distance) {
    std::vector<p2p::PeerId> peers;
    for (std::size_t i = 0; i < n; ++i) {
      peers.push_back(NewPeer());
      table_->Receive(Announcement(peers.back(), first_distance + static_cast<float>(i)));
    }
    return peers;
  }
  // Marks the peer as already connected in the given role. The table must be one of state_'s,
  // since tablesLock is the lock held; this is a different lock from the one around foreignSeats.
  void Feed(const p2p::PeerId& peer, PeerTable& table) {
    std::lock_guard tables(state_.tablesLock);
    table.emplace(peer, std::make_shared<ConnectedPeer>(peer));
  }
};

// The minimum is inclusive: with a score of 10, minimums 5 and 10 are filed and 11 is not. A
// minimum of 0 does not help if it is for a domain this node does not use.
TEST_F(MeshDiscovery, FilesOnlyAnnouncersThatWouldAdmitThisNode) {
  struct Case {
    const char* what;
    std::uint32_t domain;
    std::int64_t minimum;
    bool filed;
  };
  const Case cases[] = {
      {"own domain, minimum below our score", 115, 5, true},
      {"own domain, minimum equal to our score", 115, 10, true},
      {"own domain, minimum above our score", 115, 11, false},
      {"a domain this node does not use", 116, 0, false},
  };
  for (const auto& c : cases) {
    // A new peer for each case, so that an entry filed by an earlier case cannot make a later one
    // pass.
    const auto peer = NewPeer();
    table_->Receive(Announcement(peer, 5, kUtc, c.domain, c.minimum));
    EXPECT_EQ(Filed(peer), c.filed) << c.what;
  }

  auto nameless = Announcement(NewPeer(), 5);
  // An id that does not parse gives no key to look up, so this message and the one without a
  // quality are checked by the table's size: it stays at the two entries filed by the loop.
  nameless.mutable_messagedata()->set_nodeid("not a peer id");
  table_->Receive(nameless);
  auto without_quality = Announcement(NewPeer(), 5);
  without_quality.clear_upstreamquality();
  table_->Receive(without_quality);
  EXPECT_EQ(Size(), 2u);
}

// A refused announcement changes neither the distance nor the expiry. Filed at 0 s, the entry is
// due at 30 s; had the refused message at 20 s renewed it, it would last until 50 s and the final
// check would fail.
TEST_F(MeshDiscovery, AnAnnouncementThatNoLongerQualifiesLeavesTheEntryAsItWas) {
  const auto peer = NewPeer();
  table_->Receive(Announcement(peer, 5));
  Advance(20 * base::kSecond);
  // The minimum of 50 is above the score of 10. Its distance of 1 would show in the order below if
  // any part of the message were taken over.
  table_->Receive(Announcement(peer, 1, kUtc, 115, 50));
  EXPECT_EQ(table_->RootDistanceOrder().pairs.at(0).Value, 5);
  Advance(10 * base::kSecond);  // 30 s after the last accepted one
  EXPECT_TRUE(Eventually([&] { return !Filed(peer); }));
}

// A full table admits a newcomer only if its distance is strictly smaller than the worst one
// filed. Here 119 against 119 is refused and 50 is taken, which leaves 118 as the last value.
TEST_F(MeshDiscovery, TwentyAnnouncersAtMostAndABetterOnePushesOutTheWorst) {
  const auto peers = Fill(20, 100);  // 100 .. 119
  const auto equal = NewPeer();
  table_->Receive(Announcement(equal, 119));
  EXPECT_FALSE(Filed(equal));
  EXPECT_EQ(Size(), 20u);

  const auto undefined = NewPeer();
  // NaN compares false with every number, so a plain comparison could go either way; the table has
  // to treat it as worse than 119.
  table_->Receive(Announcement(undefined, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(Filed(undefined));

  const auto better = NewPeer();
  table_->Receive(Announcement(better, 50));
  EXPECT_TRUE(Filed(better));
  EXPECT_FALSE(Filed(peers.back()));
  EXPECT_EQ(Size(), 20u);
  const auto order = table_->RootDistanceOrder();
  ASSERT_EQ(order.Len(), 20u);
  EXPECT_EQ(order.pairs.front().Key, better);
  EXPECT_EQ(order.pairs.back().Value, 118);
}

// A NaN distance sorts last, so a full table's NaN announcer is the worst
// and any number pushes it out.
TEST_F(MeshDiscovery, ANaNDistanceIsWorseThanAnyNumber) {
  // While there is room a NaN distance is filed like any other; the 19 peers that follow, at 100
  // to 118, bring the table to its limit of 20.
  const auto undefined = NewPeer();
  table_->Receive(Announcement(undefined, std::numeric_limits<float>::quiet_NaN()));
  Fill(19, 100);
  ASSERT_EQ(Size(), 20u);
  const auto far = NewPeer();
  // Far beyond the other distances but still a number, which is enough to push out the NaN entry.
  table_->Receive(Announcement(far, 1e30f));
  EXPECT_TRUE(Filed(far));
  EXPECT_FALSE(Filed(undefined));
}

// Each accepted announcement starts the 30 s afresh. The entry is looked at 1 s before it is due,
// at 29 s and again at 58 s, and is expected to go at 59 s.
TEST_F(MeshDiscovery, AnAnnouncerDisappearsThirtySecondsAfterItsLastAnnouncement) {
  const auto peer = NewPeer();
  table_->Receive(Announcement(peer, 5));
  Advance(29 * base::kSecond);
  // Lets the timer thread settle into its next wait before looking, so that an expiry coming too
  // early has the chance to show.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  EXPECT_TRUE(Filed(peer));
  table_->Receive(Announcement(peer, 5));  // now due at 59 s
  Advance(29 * base::kSecond);
  ASSERT_TRUE(time_.WaitForSleepers(1));
  EXPECT_TRUE(Filed(peer)) << "gone at 58 s, 29 s after its last announcement";
  Advance(base::kSecond);
  EXPECT_TRUE(Eventually([&] { return !Filed(peer); }));
  // The removal has to reach the computed order as well as foreignSeats; otherwise an expired
  // announcer could still be chosen as upstream.
  EXPECT_THAT(table_->RootDistanceOrder().pairs, IsEmpty());
}

// The pushed-out entry's timer must not take the announcer away once it
// has been admitted again with a timer of its own.
TEST_F(MeshDiscovery, AReadmittedAnnouncerOutlivesItsOldTimer) {
  // Filling the table to its limit is what makes the next, closer announcement push an entry out.
  const auto peers = Fill(20, 100);
  const auto worst = peers.back();  // 119, filed at 0 s
  Advance(10 * base::kSecond);
  table_->Receive(Announcement(NewPeer(), 50));  // pushes out the worst
  ASSERT_FALSE(Filed(worst));
  table_->Receive(Announcement(worst, 20));  // at 10 s: back, pushing out 118, due at 40 s
  ASSERT_TRUE(Filed(worst));

  // This also passes the expiry of the 18 peers left from Fill, at 100 to 117, all due at 30 s.
  // The two filed at 10 s remain, both due at 40 s, so the timer thread still has something to
  // wait for below.
  Advance(25 * base::kSecond);  // 35 s: past its first timer's 30 s
  ASSERT_TRUE(time_.WaitForSleepers(1));
  EXPECT_TRUE(Filed(worst));
  Advance(5 * base::kSecond);
  EXPECT_TRUE(Eventually([&] { return !Filed(worst); }));
}

// The peers are filed out of order, so the order in which they arrived cannot pass for the sorted
// one.
TEST_F(MeshDiscovery, TheOrderIsByAnnouncedRootDistance) {
  const auto far = NewPeer();
  const auto near = NewPeer();
  const auto middle = NewPeer();
  table_->Receive(Announcement(far, 300));
  table_->Receive(Announcement(near, 10));
  table_->Receive(Announcement(middle, 150));
  EXPECT_THAT(Keys(table_->RootDistanceOrder()), ElementsAre(near, middle, far));
  table_->Receive(Announcement(far, 1));  // a changed quality reorders
  EXPECT_THAT(Keys(table_->RootDistanceOrder()), ElementsAre(far, near, middle));
}

// Skipping is counted in announcements of the blacklisted peer, not in time; the virtual clock
// does not move in this test.
TEST_F(MeshDiscovery, ABlacklistedAnnouncerIsSkippedForTenAnnouncements) {
  const auto best = NewPeer();
  const auto other = NewPeer();
  table_->Receive(Announcement(best, 10));
  table_->Receive(Announcement(other, 20));
  table_->BlacklistPeer(best);
  table_->BlacklistPeer(NewPeer());  // unknown: nothing
  for (int i = 0; i < 10; ++i) {
    // Checked before each announcement, so best is seen to be passed over after 0 to 9 of them;
    // the line after the loop checks it after the tenth.
    ASSERT_EQ(table_->GetBestServerAvailable(false)->Key, other) << "after " << i << " announcements";
    table_->Receive(Announcement(best, 10));  // the same quality: no recompute
  }
  EXPECT_EQ(table_->GetBestServerAvailable(false)->Key, other);
  // The count has run out by now, but the peer comes back only when the order is computed again.
  // Announcements of an unchanged quality do not do that, so the test asks for it.
  table_->CalculateRootDistanceOrder();
  EXPECT_EQ(table_->GetBestServerAvailable(false)->Key, best);
}

// With false, a UTC source wins even at 20 against an oscillator at 10; with true, the oscillator
// is returned although the UTC source is free. The bare peer is the closest, at 1, but has no
// capabilities and is not chosen in either case.
TEST_F(MeshDiscovery, BestServerPrefersAUtcSourceOverACloserOscillator) {
  const auto oscillator = NewPeer();
  const auto utc = NewPeer();
  const auto bare = NewPeer();
  table_->Receive(Announcement(bare, 1, {}));
  table_->Receive(Announcement(oscillator, 10, kHqosc));
  table_->Receive(Announcement(utc, 20, kUtc));

  auto best = table_->GetBestServerAvailable(false);
  ASSERT_TRUE(best.ok()) << best.error();
  EXPECT_EQ(best->Key, utc);
  EXPECT_EQ(best->Value, 20);
  EXPECT_EQ(table_->GetBestServerAvailable(true)->Key, oscillator);

  // A peer that already serves this node is passed over, so the choice falls to the oscillator;
  // below, being a client rules out the oscillator in the same way.
  Feed(utc, state_.serverPeers);
  EXPECT_EQ(table_->GetBestServerAvailable(false)->Key, oscillator);
  Feed(oscillator, state_.clientPeers);
  // Only the bare peer is left now, and it is not offered. The result is an error, so it must be
  // tested with ok() before its value is read.
  best = table_->GetBestServerAvailable(false);
  ASSERT_FALSE(best.ok());
  EXPECT_EQ(best.error(), "No peer available that are not already a client or a server");
  EXPECT_EQ(table_->GetBestServerAvailable(true).error(), "No peer available that are not already a client or a server");
}

TEST_F(MeshDiscovery, BestServerWithNoAnnouncers) {
  const auto none = table_->GetBestServerAvailable(false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No peers available. Can't get min root distance.");
  const auto peer = NewPeer();
  table_->Receive(Announcement(peer, 5));
  // A table whose only announcer is blacklisted gives the same error as an empty one, not the one
  // for peers already in use.
  table_->BlacklistPeer(peer);
  EXPECT_EQ(table_->GetBestServerAvailable(true).error(), "No peers available. Can't get min root distance.");
}

// A bad seed costs only itself: the others are kept in their given order. Of the four texts, the
// first is no multiaddr and the third has 300 as an address byte, above 255. The last has no peer
// id but still parses, so a returned seed need not name a peer.
TEST_F(MeshDiscovery, SeedTextsThatDoNotParseAreLoggedAndDropped) {
  LogCapture log([](std::string_view name) { return name == "Tessarin/NodeDiscovery"; });
  const core::Logger logger("Tessarin/NodeDiscovery");
  const auto peer = NewPeer();
  const auto seeds = ParseDHTSeeds({"not-a-multiaddr", "/ip4/10.0.0.9/tcp/4001/p2p/" + peer.ToText(),
                                    "/ip4/300.1.1.1/tcp/1", "/ip4/10.0.0.9/tcp/4001"},
                                   logger);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].ToText(), "/ip4/10.0.0.9/tcp/4001/p2p/" + peer.ToText());
  const auto errors = log.Of("Tessarin/NodeDiscovery", LogLevel::kError);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_THAT(e, StartsWith("Problem creating DHT seed multiaddr: "));
    // Something must follow the prefix, so that the log says why the seed was dropped.
    EXPECT_GT(e.size(), std::string_view("Problem creating DHT seed multiaddr: ").size());
  }
}

// The result is in whole seconds, rounded up: 1500 ms gives 2, so an address does not expire
// before its node's time to live. The largest duration stands for no expiry and must not be
// converted as a number.
TEST_F(MeshDiscovery, AddressTimeToLiveOfTheNodeTtl) {
  EXPECT_EQ(AddressTtlOf(base::Duration::max()), p2p::kPermanentAddressTtl);
  EXPECT_EQ(AddressTtlOf(90 * base::kSecond), p2p::AddressTtl(90));
  EXPECT_EQ(AddressTtlOf(1500 * base::kMillisecond), p2p::AddressTtl(2));
  EXPECT_EQ(AddressTtlOf(base::Duration::zero()), p2p::AddressTtl(0));
}

// ---- Agents on the in-memory network ----

// One agent's mesh parts. The network's streams run on real time; the
// agent's tasks and timers on the virtual time base given.
struct Agent {
  // primaries is what the score environment reports. With 1, the default in NewAgent, an agent
  // announces a root distance of 0 even without capabilities; with 0, the given capabilities
  // decide whether and with what distance it announces.
  Agent(p2p::testing::MemoryNetwork& network, base::VirtualTimeBase& time, core::TessarinConfig config,
        std::vector<std::string> capabilities, int primaries, DiscoverySettings settings)
      : timers(time),
        host(network.NewHost()),
        node(*host, time, timers),
        state(config, ptp::ClockIDField{}),
        scores(state, capabilities, ScoreEnvironment{[primaries] { return primaries; }, [] { return false; }, {}}),
        announcements(node, state, scores, time),
        discovery(node, done.get_token(), state, scores, announcements, time, timers, std::move(settings)) {}
  // Asks the tasks to stop before any member is destroyed. The members then go in reverse order,
  // discovery first, while the state, node, host and timers it uses still exist.
  ~Agent() { done.request_stop(); }

  // Returns a copy made under the lock, so the caller can read it while another thread replaces or
  // removes the entry. Empty if the peer is not filed.
  std::optional<tessarin::PTPSetupCapacityAnnounceMessage> Filed(const p2p::PeerId& peer) {
    std::lock_guard lock(state.lock);
    const auto entry = state.foreignSeats.find(peer);
    if (entry == state.foreignSeats.end()) return std::nullopt;
    return entry->second.announceMessage;
  }
  const p2p::PeerId& Id() const { return host->Id(); }

  // Declared first because discovery is constructed with a token of it. The members below follow
  // the same rule: each comes after the ones it is built from.
  std::stop_source done;
  base::TimerService timers;
  std::shared_ptr<p2p::testing::MemoryHost> host;
  Node node;
  State state;
  ScoreStore scores;
  CapacityAnnouncementProtocol announcements;
  NodeDiscovery discovery;
};

// Without mDNS, agents meet only through what a test sets up itself: a Connect, a call of
// HandlePeerFound or a DHT seed.
DiscoverySettings Quiet() {
  DiscoverySettings settings;
  settings.mdns = false;
  return settings;
}

// Agents made here share one virtual clock and one network, so a single Advance moves all of them.
// Both are fixture members and outlive the agents, which the tests hold as locals.
class MeshDiscoveryAgents : public ::testing::Test {
 protected:
  // Only constructs the agent; the test calls discovery.Start() itself. Construction already has
  // effects, though: seeds are parsed, and a failing mDNS service shows up here.
  std::unique_ptr<Agent> NewAgent(core::TessarinConfig config = Settings(), int primaries = 1,
                                  std::vector<std::string> capabilities = {},
                                  DiscoverySettings settings = Quiet()) {
    return std::make_unique<Agent>(network_, time_, std::move(config), std::move(capabilities), primaries,
                                   std::move(settings));
  }
  // Advances by the announcement interval until the condition holds.
  bool AnnouncedUntil(const std::function<bool()>& condition) {
    // More than one round, because the streams run on real time and an early announcement may go
    // out before the connection can carry it. Gives up after 20 rounds, which is 200 s of virtual
    // time and about 20 s of real time.
    for (int round = 0; round < 20; ++round) {
      time_.Advance(kAnnounceInterval);
      if (Eventually(condition, std::chrono::seconds(1))) return true;
    }
    return false;
  }

  base::VirtualTimeBase time_;
  p2p::testing::MemoryNetwork network_;
  LogCapture log_{[](std::string_view name) {
    return name == "CapacityAnnouncementProtocol" || name == "Tessarin/NodeDiscovery";
  }};
};

TEST_F(MeshDiscoveryAgents, AnnouncementsArePublishedEveryTenSecondsAndFiled) {
  auto a = NewAgent();
  auto b = NewAgent(Settings(0));
  a->discovery.Start();
  b->discovery.Start();
  ASSERT_TRUE(a->host->Connect({b->Id(), {}}, {}).ok());

  // Waits for a filing on either side, so that an announcement by the agent without seats would be
  // noticed too.
  ASSERT_TRUE(AnnouncedUntil([&] { return a->Filed(b->Id()) || b->Filed(a->Id()).has_value(); }));
  const auto first = b->Filed(a->Id());
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(a->Filed(b->Id())) << "an agent without free seats announced";
  EXPECT_EQ(first->seatsavailable(), 4);
  EXPECT_EQ(first->messagedata().nodeid(), a->Id().ToText());
  EXPECT_EQ(first->upstreamquality().rootdistance(), 0);
  ASSERT_EQ(first->domainminimumscores_size(), 1);
  EXPECT_EQ(first->domainminimumscores(0).domain(), 115u);
  EXPECT_EQ(b->discovery.GetBestServerAvailable(false)->Key, a->Id());

  // Each interval's announcement replaces the last: it is stamped with the
  // virtual time of its tick and has an identifier of its own.
  for (int round = 0; round < 2; ++round) {
    // The entry can be read without a check because it is renewed every 10 s and lasts for 30 s.
    const auto before = b->Filed(a->Id())->messagedata().id();
    time_.Advance(kAnnounceInterval);
    // Nanoseconds divided by the nanoseconds in a second: the message's timestamp is in whole
    // seconds.
    const auto now = time_.WallNow().UnixNanos() / base::kSecond.count();
    ASSERT_TRUE(Eventually([&] { return b->Filed(a->Id())->messagedata().timestamp() == now; }))
        << "filed announcement stamped " << b->Filed(a->Id())->messagedata().timestamp() << ", now " << now;
    EXPECT_NE(b->Filed(a->Id())->messagedata().id(), before);
  }
}

TEST_F(MeshDiscoveryAgents, AFeedTakenIsASeatLessInTheAnnouncement) {
  auto a = NewAgent(Settings(2));
  auto b = NewAgent(Settings(0));
  a->discovery.Start();
  b->discovery.Start();
  ASSERT_TRUE(a->host->Connect({b->Id(), {}}, {}).ok());
  {
    // Done before the clock moves, so that the first announcement filed already counts the client:
    // 2 seats offered less 1 taken gives 1. Had it come later, the first one could still say 2.
    std::lock_guard tables(a->state.tablesLock);
    a->state.clientPeers.emplace(NewPeer(), std::make_shared<ConnectedPeer>(NewPeer()));
  }
  ASSERT_TRUE(AnnouncedUntil([&] { return b->Filed(a->Id()).has_value(); }));
  EXPECT_EQ(b->Filed(a->Id())->seatsavailable(), 1);
}

// Refusals of SendAnnounce by the advertised quality: an oscillator's
// number / 100 is its root distance here (no source, no upstream).
TEST_F(MeshDiscoveryAgents, AnnouncesOnlyWithACapabilityAndARootDistanceUpToOneBillion) {
  struct Case {
    std::vector<std::string> capabilities;
    std::string error;  // empty: sent
  };
  const Case cases[] = {
      {{}, "We have no capabilities. Not distributing capacity."},
      {{"hqosc-100000000000"}, ""},  // exactly 1e9
      {{"hqosc-100000010000"}, "We have too high a root distance score. Not distributing capacity."},
      {{"hqosc-1000"}, ""},
  };
  for (const auto& c : cases) {
    auto agent = NewAgent(Settings(), 0, c.capabilities);
    {
      // Discovery is not started here, so the distance has to be computed by hand, under
      // tablesLock, before SendAnnounce looks at the advertised quality.
      std::lock_guard tables(agent->state.tablesLock);
      agent->scores.CalculateHopDistance();
    }
    const auto sent = agent->announcements.SendAnnounce(4);
    EXPECT_EQ(sent.ok() ? std::string() : sent.error(), c.error) << c.capabilities.size();
  }
}

// A third host publishes on the topic directly: what does not decode or
// is not signed by its named node gets its line and is not filed; a
// well-signed announcement of a node other than the sender is.
TEST_F(MeshDiscoveryAgents, RefusedAnnouncementsAreLoggedAndNotFiled) {
  auto b = NewAgent(Settings(0));
  b->discovery.Start();
  auto c = network_.NewHost();
  p2p::gossipsub::GossipSub pubsub(*c, time_);
  ASSERT_TRUE(pubsub.Start().ok());
  auto topic = pubsub.Join(std::string(kAnnouncementTopic));
  ASSERT_TRUE(topic.ok());
  ASSERT_TRUE(c->Connect({b->Id(), {}}, {}).ok());
  // The publisher must know that the agent is subscribed, or its messages would have nobody to go
  // to.
  ASSERT_TRUE(Eventually([&] { return pubsub.TopicPeers(std::string(kAnnouncementTopic)).size() == 1; }));

  auto author_host = network_.NewHost();
  // A node on a host of its own, used only to sign. Its messages are published by the third host,
  // so author and sender differ.
  Node author(*author_host, time_);
  auto announcement = Announcement(author_host->Id(), 7);
  *announcement.mutable_messagedata() = author.NewMessageData("an-id", false);
  // Signed once everything else is in place, since a later change would break the signature; the
  // signature itself is put in afterwards.
  const auto signature = author.signProtoMessage(announcement);
  ASSERT_TRUE(signature.ok());
  announcement.mutable_messagedata()->set_sign(*signature);

  // The copy keeps the signature made for 4 seats, so with 40 it no longer matches.
  auto forged = announcement;
  forged.set_seatsavailable(40);  // changed after signing
  ASSERT_TRUE((*topic)->Publish(p2p::ViewOf("\xff\xff\xff not an announcement")).ok());
  ASSERT_TRUE((*topic)->Publish(p2p::ViewOf(forged.SerializeAsString())).ok());
  // The forged message was published second, so its line is awaited before the errors are counted;
  // the one for the undecodable bytes is expected first.
  ASSERT_TRUE(log_.WaitFor("Failed to authenticate PTPSetupCapacityAnnounce message", std::chrono::seconds(10)));
  const auto errors = log_.Of("CapacityAnnouncementProtocol", LogLevel::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], StartsWith("Unmarshall err: "));
  EXPECT_EQ(errors[0].back(), '\n');
  EXPECT_FALSE(b->Filed(author_host->Id()));

  // The unchanged original from the same sender is accepted, which shows that the forged copy was
  // refused for its content and not for who sent it.
  ASSERT_TRUE((*topic)->Publish(p2p::ViewOf(announcement.SerializeAsString())).ok());
  ASSERT_TRUE(Eventually([&] { return b->Filed(author_host->Id()).has_value(); }));
  EXPECT_EQ(b->Filed(author_host->Id())->seatsavailable(), 4);
}

TEST_F(MeshDiscoveryAgents, TheDiallerDialsWhileFewerThanTheWantedPeersAreConnected) {
  auto settings = Quiet();
  settings.desiredConnectedness = 2;
  // The test follows the dialler by its debug lines, which are counted below.
  settings.debug = true;
  auto a = NewAgent(Settings(), 1, {}, settings);
  a->discovery.Start();
  auto b = network_.NewHost();
  auto c = network_.NewHost();
  auto d = network_.NewHost();
  const auto gone = NewPeer();

  // The agent's own id comes first and must be skipped without a line. The next peer has no
  // addresses, so its dial fails, and that must not keep the dialler from going on.
  a->discovery.HandlePeerFound({a->Id(), a->host->ListenAddresses()}, {});
  a->discovery.HandlePeerFound({gone, {}}, {});
  a->discovery.HandlePeerFound({b->Id(), b->ListenAddresses()}, {});
  ASSERT_TRUE(log_.WaitFor("connected to peer " + b->Id().ToText() + "\n", std::chrono::seconds(10)));
  const auto debug = log_.Of("Tessarin/NodeDiscovery", LogLevel::kDebug);
  // Two lines: the failed dial and the connection to b. A dial to itself would have added a third.
  ASSERT_EQ(debug.size(), 2u) << "dialled itself?";
  EXPECT_THAT(debug[0], StartsWith("error connecting to peer " + gone.ToText() + ": "));
  EXPECT_EQ(debug[0].back(), '\n');

  a->discovery.HandlePeerFound({c->Id(), c->ListenAddresses()}, {});
  ASSERT_TRUE(Eventually([&] { return a->host->ConnectedPeers().size() == 2; }));
  // Two connected: the next one is remembered but not dialled.
  a->discovery.HandlePeerFound({d->Id(), d->ListenAddresses()}, {});
  // Waits until the addresses are stored, which shows that the peer was taken in, before checking
  // that it was not dialled.
  ASSERT_TRUE(Eventually([&] { return !a->host->Peers().Addresses(d->Id()).empty(); }));
  EXPECT_EQ(a->host->ConnectednessTo(d->Id()), p2p::Connectedness::kNotConnected);
  // The third line belongs to c; the peer found when two were already connected adds none.
  EXPECT_EQ(log_.Of("Tessarin/NodeDiscovery", LogLevel::kDebug).size(), 3u);
}

// discovery.Start() is not called: the rounds of seed dialling run from construction on.
TEST_F(MeshDiscoveryAgents, ADhtClientDialsItsSeedsEveryFiveSeconds) {
  auto seed = network_.NewHost();
  p2p::kad::KadDht seed_dht(*seed, time_, {.mode = p2p::kad::KadDht::Mode::kServer});
  auto settings = Quiet();
  settings.dht = true;
  // One seed with nobody at its address, one that does not parse and one that works. The first two
  // must not keep the last from being dialled; only the unparsable one is logged as an error at
  // construction.
  settings.dhtSeedList = {"/ip4/10.0.0.250/tcp/1/p2p/" + NewPeer().ToText(), "no seed",
                          seed->ListenAddresses().at(0).ToText() + "/p2p/" + seed->Id().ToText()};
  auto a = NewAgent(Settings(), 1, {}, settings);
  EXPECT_EQ(log_.Of("Tessarin/NodeDiscovery", LogLevel::kError).size(), 1u);
  EXPECT_EQ(a->host->ConnectednessTo(seed->Id()), p2p::Connectedness::kNotConnected);
  const auto connected = [&] { return a->host->ConnectednessTo(seed->Id()) == p2p::Connectedness::kConnected; };
  // The seed task's first round comes one interval after it starts.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  bool dialled = false;
  for (int round = 0; round < 10 && !dialled; ++round) {
    time_.Advance(kDhtInterval);
    dialled = Eventually(connected, std::chrono::seconds(1));
  }
  EXPECT_TRUE(dialled);
}

// A peer that advertises "velkarin" at the seed is found and dialled.
TEST_F(MeshDiscoveryAgents, ADhtClientFindsWhoAdvertisesAtItsSeed) {
  auto seed = network_.NewHost();
  p2p::kad::KadDht seed_dht(*seed, time_, {.mode = p2p::kad::KadDht::Mode::kServer});
  auto advertiser = network_.NewHost();
  p2p::kad::KadDht advertiser_dht(*advertiser, time_, {.mode = p2p::kad::KadDht::Mode::kServer});
  ASSERT_TRUE(advertiser->Connect({seed->Id(), {}}, {}).ok());
  // Advertise comes only once the seed has a peer in its routing table, so that the two DHTs know
  // each other when the record is to be placed.
  ASSERT_TRUE(Eventually([&] { return !seed_dht.RoutingTablePeers().empty(); }));
  ASSERT_TRUE(advertiser_dht.Advertise(kDiscoveryName).ok());

  auto settings = Quiet();
  settings.dht = true;
  // The agent is told of the seed alone, so a connection to the advertiser can only come from
  // looking it up there.
  settings.dhtSeedList = {seed->ListenAddresses().at(0).ToText() + "/p2p/" + seed->Id().ToText()};
  auto a = NewAgent(Settings(), 1, {}, settings);
  a->discovery.Start();
  const auto found = [&] { return a->host->ConnectednessTo(advertiser->Id()) == p2p::Connectedness::kConnected; };
  bool dialled = false;
  // More rounds than in the seed test, because the agent must reach the seed, find the advertiser
  // through it and then dial.
  for (int round = 0; round < 20 && !dialled; ++round) {
    time_.Advance(kDhtInterval);
    dialled = Eventually(found, std::chrono::seconds(1));
  }
  EXPECT_TRUE(dialled);
}

// Two agents' mDNS services on one in-memory link find each other, and
// their diallers connect them.
class MeshDiscoveryMdns : public MeshDiscoveryAgents {
 protected:
  // An interface with the address 10.0.0.last and a prefix of 8, so that all agents made with it
  // are on the same subnet.
  static platform::NetInterface Eth0(std::uint8_t last) { return {"eth0", 2, {}, {{{10, 0, 0, last}, 8}}, true}; }

  // last should be the number the memory network gives the agent's host, so that the address on
  // the link and the address of the host agree.
  DiscoverySettings OnLink(std::uint8_t last) {
    networks_.push_back(fabric_.Host(platform::IPAddress::V4(10, 0, 0, last)));
    interfaces_.push_back(std::make_unique<platform::FakeNetInterfaces>(std::vector{Eth0(last)}));
    auto settings = Quiet();
    settings.mdns = true;
    // The settings hold plain pointers; the fixture owns what they point to and keeps it longer
    // than the agents. When the vectors grow they move the unique_ptrs, not the objects, so
    // pointers handed out earlier stay valid.
    settings.mdnsEnvironment = {networks_.back().get(), interfaces_.back().get(), &time_};
    return settings;
  }

  platform::MemoryUdpFabric fabric_;
  std::vector<std::unique_ptr<platform::UdpNetwork>> networks_;
  std::vector<std::unique_ptr<platform::FakeNetInterfaces>> interfaces_;
};

TEST_F(MeshDiscoveryMdns, AgentsOnOneLinkFindAndDialEachOther) {
  // The memory network numbers its hosts 10.0.0.1, 10.0.0.2, ... in order.
  auto a = NewAgent(Settings(), 1, {}, OnLink(1));
  auto b = NewAgent(Settings(), 1, {}, OnLink(2));
  a->discovery.Start();
  b->discovery.Start();
  const auto connected = [&] { return a->host->ConnectednessTo(b->Id()) == p2p::Connectedness::kConnected; };
  bool found = false;
  for (int round = 0; round < 10 && !found; ++round) {
    time_.Advance(10 * base::kSecond);  // the query interval
    found = Eventually(connected, std::chrono::seconds(1));
  }
  EXPECT_TRUE(found);
}

// Thrown by the exit hook in place of ending the process, so that the test can catch it and read
// the status.
struct ExitCalled {
  int status;
};

TEST_F(MeshDiscoveryMdns, AnMdnsServiceThatCannotStartEndsTheProcess) {
  // The hook must not return, since the code that calls it expects the process to end; throwing
  // leaves the agent's construction instead.
  const auto previous = base::SetExitHook([](int status) { throw ExitCalled{status}; });
  // Set before the agent is made, because the mDNS service is already started during construction.
  fabric_.FailBinds("address already in use");
  try {
    auto agent = NewAgent(Settings(), 1, {}, OnLink(1));
    ADD_FAILURE() << "the agent started without its mDNS service";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, -1);
  }
  // Reached with or without the exit, since ADD_FAILURE does not leave the test; later tests in
  // this process must not inherit the throwing hook.
  base::SetExitHook(previous);
  EXPECT_EQ(log_.At(LogLevel::kCritical).size(), 1u);
}

}  // namespace
}  // namespace velkarin::mesh::discovery_test
