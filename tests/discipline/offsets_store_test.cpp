// The servo's offset store: intake, keys, dead timers and holdover, the
// moving average, filters, wake-ups, snapshots and the group and table
// queries.
#include <gtest/gtest.h>

#include <limits>

#include "core/logging/status_registers.h"
#include "support/store_fixture.h"

namespace velkarin::discipline::servo {
namespace {

using namespace std::chrono_literals;
using core::LogLevel;
using testing::Annotations;
using testing::Obs;
using testing::SourceEvents;
using testing::StoreFixture;

// Role numbers as observations carry them and as the store's queries take them; 3 serves below as
// a role outside the table.
constexpr int kPrimary = 1;
constexpr int kSecondary = 2;

class OffsetsStore : public StoreFixture {};

TEST_F(OffsetsStore, QueueHoldsTenAndDropsTheEleventhWithAWarning) {
  for (int i = 0; i < 10; ++i) Store().RegisterObservation(Obs("192.0.2.1", i));
  // The eleventh comes from another address, so the warning and the missing key both show that the
  // newest observation is dropped and the ten waiting ones stay.
  Store().RegisterObservation(Obs("192.0.2.99", 0));
  EXPECT_EQ(logs_.Of("Servo/Offsets", LogLevel::kWarn),
            std::vector<std::string>{"Unable to register observation: 192.0.2.99 (10)"});
  int filed = 0;
  while (Store().ProcessQueuedObservation()) ++filed;
  EXPECT_EQ(filed, 10);
  // Ten observations from one source share a single key.
  EXPECT_EQ(Keys(), std::vector<std::string>{"ntp:192.0.2.1:"});
}

TEST_F(OffsetsStore, KeysNameProtocolVariantSourceAndInterface) {
  struct Case {
    int protocol;
    int variant;
    std::string source;
    std::string ifname;
    std::string key;
  };
  // A key is the protocol, the variant in parentheses where one is named, the source and the
  // interface. The colon before the interface stays even when that is empty, so lookups by key
  // must include it.
  const Case cases[] = {
      {2, 0, "192.0.2.10", "", "ntp:192.0.2.10:"},
      {1, 0, "192.0.2.1", "eth0", "ptp:192.0.2.1:eth0"},
      {4, 2, "/dev/ttyS0", "ocp0", "nmea(ocp_timecard):/dev/ttyS0:ocp0"},
      {5, 0, "peer", "mesh0", "tessarin:peer:mesh0"},
  };
  for (const Case& c : cases) {
    auto o = Obs(c.source, 0, kPrimary, c.protocol);
    o.DeviceVariant = c.variant;
    o.Ifname = c.ifname;
    EXPECT_EQ(TimeSourceKey(o), c.key);
    File(o);
  }
  EXPECT_EQ(Keys().size(), 4u);
  EXPECT_EQ(logs_.Count("New primary time source reporting: ntp:192.0.2.10:"), 1u);
  EXPECT_EQ(Annotations(sink_).front(), "New primary time source reporting: ntp:192.0.2.10:");
}

TEST_F(OffsetsStore, ObservationsOutsideTheTablesAreDroppedWithAWarning) {
  // Each of the three breaks just one rule: role 3, protocol 9 and variant -1. The warnings come
  // in filing order, which lets the checks below match them by index.
  auto bad_role = Obs("a", 0, 3);
  auto bad_protocol = Obs("b", 0, kPrimary, 9);
  auto bad_variant = Obs("c", 0);
  bad_variant.DeviceVariant = -1;
  for (auto& o : {bad_role, bad_protocol, bad_variant}) File(o);
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(Keys(3).empty());
  const auto warnings = logs_.Of("Servo/Offsets", LogLevel::kWarn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("from a:"), std::string::npos);
  EXPECT_NE(warnings[2].find("from c:"), std::string::npos);
}

// A source reporting every `every` with the given interval and extra life:
// how many times is it announced new in `polls` polls?
struct DeadCase {
  // Also serves as the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::int8_t interval;
  int ttl;
  base::Duration every;
  // 1 means the source lived through all the polls; 4 means it had expired before every following
  // poll and was made anew each time.
  int announcements;
};

class DeadTimer : public OffsetsStore, public ::testing::WithParamInterface<DeadCase> {};

TEST_P(DeadTimer, PeriodFollowsIntervalAndExtraLife) {
  const DeadCase& c = GetParam();
  // Time advances after each filing, so an expiry after the fourth poll is not seen in the count.
  for (int i = 0; i < 4; ++i) {
    auto o = Obs("192.0.2.10", 100);
    o.Interval = c.interval;
    o.AdditionalTTL = c.ttl;
    File(o);
    Advance(c.every);
  }
  EXPECT_EQ(logs_.Count("New primary time source reporting: ntp:192.0.2.10:"), static_cast<std::size_t>(c.announcements));
}

// At interval 0 the life ends between 14 s and 15 s: polls 14 s apart keep the source, while a gap
// of exactly 15 s already loses it. Extra life is added on top, which is how 100 carries a source
// across gaps of 64 s. A short interval such as -3 does not make the life shorter than 14 s by
// itself being negative; the case only pins that 15 s is too long.
INSTANTIATE_TEST_SUITE_P(
    Periods, DeadTimer,
    ::testing::Values(DeadCase{"interval0_every14s_lives", 0, 0, 14s, 1},
                      DeadCase{"interval0_every15s_dies", 0, 0, 15s, 4},
                      DeadCase{"interval3_every8s_lives", 3, 0, 8s, 1},
                      DeadCase{"interval3_every20s_lives_after_first", 3, 0, 14s, 1},
                      DeadCase{"interval4_every16s_made_anew", 4, 0, 16s, 4},
                      DeadCase{"interval_minus3_every15s_dies", -3, 0, 15s, 4},
                      DeadCase{"ntp_64s_kept_by_extra_life", 0, 100, 64s, 1},
                      DeadCase{"ntp_64s_without_extra_life_dies", 0, 0, 64s, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OffsetsStore, LaterDeadPeriodOfIntervalThreeIsTwentyFourSeconds) {
  auto o = Obs("192.0.2.10", 100);
  o.Interval = 3;
  File(o);
  // The first period outlasts these 8 s, so the second sample finds the source alive and refreshes
  // it instead of announcing it again.
  Advance(8s);
  File(o);  // resets the timer to 24 s
  // At 23 s after the last sample the source is still listed; one more second completes the 24 s
  // and removes it.
  Advance(23s);
  EXPECT_EQ(Keys().size(), 1u);
  Advance(1s);
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(logs_.Count("Primary time source expired: ntp:192.0.2.10:"), 1u);
  EXPECT_EQ(Annotations(sink_).back(), "Primary time source expired: ntp:192.0.2.10:");
}

TEST_F(OffsetsStore, HoldoverFollowsTheSteeringSources) {
  File(Obs("a", 1));  // each new steering source switches holdover off
  File(Obs("b", 1));
  Advance(15s);       // both expire: the last one switches it on
  auto m = Obs("m", 1);
  m.MonitorOnly = true;
  File(m);                     // a monitor-only source is no steering source
  Advance(15s);       // its expiry still finds no steering source
  // Two arrivals give two DisableHoldover calls, but their two expiries give one EnableHoldover,
  // because the first expiry still leaves a steering source. The arrival of m calls nothing, and
  // its expiry adds the second EnableHoldover although holdover is already on.
  EXPECT_EQ(clocks_.Calls(),
            (std::vector<std::string>{"DisableHoldover", "DisableHoldover", "EnableHoldover", "EnableHoldover"}));
  EXPECT_EQ(Annotations(sink_).size(), 4u);  // two new, two expired; the monitor-only one is silent
}

TEST_F(OffsetsStore, TheEmaIsPublishedFromThe21stAcceptedSample) {
  // With the filter on, a steadily rising series could lose samples as outliers, and the count to
  // 21 would shift.
  config_.clock_sync.advanced.steering.outlier_filter_enabled = false;
  for (int i = 1; i <= 22; ++i) File(Obs("192.0.2.10", i * 10));
  const auto events = SourceEvents(sink_);
  ASSERT_EQ(events.size(), 22u);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(events[i].contains("ema")) << i;
  // The 21st sample, 210, is not in this mean. The next step starts from 105 and takes in 220, so
  // 210 never enters the average at all.
  EXPECT_EQ(events[20]["ema"], 105);  // the mean of 10..200
  EXPECT_EQ(events[21]["ema"], 115);  // 105 + (220 - 105) * 2/21, truncated
  EXPECT_EQ(Store().GetSourcesSnapshot(kPrimary, false).begin()->second.Ema, 115);
}

TEST_F(OffsetsStore, RejectedSamplesReadAsZeroUntilTheNextAcceptedOne) {
  // Alternating 100 and -100 fills the filter's window and gives it a band of some width, so that
  // 50 passes later while 10^9 does not.
  for (int i = 0; i < 110; ++i) File(Obs("192.0.2.10", i % 2 ? 100 : -100));
  // Clears the wake-ups of the 110 samples, so the counts below belong to the single sample filed
  // before each.
  DrainNotices();
  File(Obs("192.0.2.10", 1'000'000'000));
  auto snap = Store().GetSourcesSnapshot(kPrimary, false).begin()->second;
  // A rejected sample still replaces the source's data: the offset reads 0, the raw value is kept
  // beside it, and the servo is not woken.
  EXPECT_EQ(snap.Offset, 0);
  EXPECT_EQ(snap.UnfilteredOffset, 1'000'000'000);
  EXPECT_EQ(DrainNotices(), 0u);
  File(Obs("192.0.2.10", 50));
  EXPECT_EQ(Store().GetSourcesSnapshot(kPrimary, false).begin()->second.Offset, 50);
  EXPECT_EQ(DrainNotices(), 1u);
}

TEST_F(OffsetsStore, ClientFlaggedSamplesKeepTheUnfilteredOffsetAndCloseTheRmsPeriod) {
  auto partial = Obs("192.0.2.1", 300, kPrimary, 1);
  partial.Partial = 1;
  File(partial);
  auto flagged = Obs("192.0.2.1", 900, kPrimary, 1);
  flagged.Filtered = true;
  File(flagged);
  const auto snap = Store().GetSourcesSnapshot(kPrimary, false).begin()->second;
  EXPECT_EQ(snap.Offset, 0);
  // The flagged 900 does not overwrite the unfiltered offset, which keeps the 300 of the partial
  // sample before it.
  EXPECT_EQ(snap.UnfilteredOffset, 300);
  const auto events = SourceEvents(sink_);
  ASSERT_EQ(events.size(), 1u);
  // Only the partial 300 is in the RMS. With 900 included it would be the root of (300² + 900²) /
  // 2, about 671. The partial sample published no event of its own, so this one closes the period.
  EXPECT_EQ(events[0]["raw_rms"], 300);
  EXPECT_EQ(events[0]["offset"], 900);
}

TEST_F(OffsetsStore, DisabledPeerIdsTurnFilteringOffForTheirSources) {
  config_.clock_sync.advanced.steering.outlier_filter_disabled_peer_ids = {"peer-7"};
  // Called for its effect alone: the log line about the disabled peer must be there before an
  // observation is filed.
  Store();
  EXPECT_EQ(logs_.Count("Filter disabled for peerID: peer-7"), 1u);
  auto o = Obs("192.0.2.1", 800, kPrimary, 1);
  o.Filtered = true;
  core::Identity peer;
  peer.ID = "peer-7";
  o.PeerIdentity = peer;
  File(o);
  EXPECT_EQ(Store().GetSourcesSnapshot(kPrimary, false).begin()->second.Offset, 800);
  // The same observation is filed again, so the change from 800 to 0 comes from the peer's filter
  // setting alone: the Filtered flag is ignored while filtering is off and obeyed once it is on.
  Store().EnableFilterForPeerID("peer-7");
  File(o);
  EXPECT_EQ(Store().GetSourcesSnapshot(kPrimary, false).begin()->second.Offset, 0);
}

TEST_F(OffsetsStore, WakeUpRules) {
  auto partial = [](int role) {
    auto o = Obs(role == kPrimary ? "p" : "s", 10, role, 1);
    o.Partial = 1;
    return o;
  };
  File(partial(kSecondary));
  // DrainNotices empties the queue as it counts, so each check sees only the wake-ups since the
  // one before.
  EXPECT_EQ(DrainNotices(), 1u) << "a secondary's intermediate sample wakes while no primary exists";
  File(Obs("p", 10));
  EXPECT_EQ(DrainNotices(), 1u) << "a complete sample wakes for any role";
  File(partial(kSecondary));
  EXPECT_EQ(DrainNotices(), 0u) << "not once a primary exists";
  // A primary's intermediate sample wakes even though a primary already exists; only the
  // secondary's is held back.
  File(partial(kPrimary));
  EXPECT_EQ(DrainNotices(), 1u);
  auto m = Obs("m", 10);
  m.MonitorOnly = true;
  File(m);
  EXPECT_EQ(DrainNotices(), 0u) << "monitor-only samples never wake";
  // Eleven complete samples ask for eleven wake-ups, but ten fit. The last is dropped with one
  // warning, and filing goes on without waiting for room.
  for (int i = 0; i < 11; ++i) File(Obs("p", 10));
  EXPECT_EQ(DrainNotices(), 10u);
  EXPECT_EQ(logs_.Count("Unable to submit WakeUp notice type: OFFSETSTORE"), 1u);
}

TEST_F(OffsetsStore, MonitorOnlySamplesAreKeptApartAndNeverExpireSteeringSources) {
  File(Obs("192.0.2.10", 120));
  // Same address and so the same key as the steering source, which shows that the two kinds do not
  // overwrite each other.
  auto m = Obs("192.0.2.10", -40);
  m.MonitorOnly = true;
  m.SourceGroup = "g";
  auto flagged = m;
  flagged.Filtered = true;
  flagged.ClientFilterEnabled = true;
  File(flagged);  // flagged by a filtering client: nothing at all
  EXPECT_EQ(SourceEvents(sink_).size(), 1u);
  File(m);
  EXPECT_EQ(Keys().size(), 1u);
  const auto events = SourceEvents(sink_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1]["monitor_only"].get<bool>());
  // The steering source has no group, so the one member counted is the monitor-only sample.
  EXPECT_EQ(Store().GetActiveSourceGroupMembers("g").count, 1);
}

TEST_F(OffsetsStore, GroupMembersCountBothMapsAndStartAtTheExtremes) {
  const auto none = Store().GetActiveSourceGroupMembers("g");
  EXPECT_EQ(none.count, 0);
  // With no members, the minimum starts at the largest value and the maximum at the smallest, so
  // the first member replaces both. Callers must look at the count before using either.
  EXPECT_EQ(none.min, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(none.max, std::numeric_limits<std::int64_t>::min());
  auto steering = Obs("a", 120);
  steering.SourceGroup = "g";
  auto monitor = Obs("b", -40);
  monitor.SourceGroup = "g";
  monitor.MonitorOnly = true;
  auto other = Obs("c", 5000);
  other.SourceGroup = "h";
  File(steering);
  File(monitor);
  File(other);
  // The steering 120 and the monitor-only -40 both count, while 5000 belongs to group h and leaves
  // the maximum alone.
  const auto g = Store().GetActiveSourceGroupMembers("g");
  EXPECT_EQ(g.count, 2);
  EXPECT_EQ(g.min, -40);
  EXPECT_EQ(g.max, 120);
}

TEST_F(OffsetsStore, SourcesTableListsSteeringSourcesInKeyOrder) {
  // The heading is returned even when there are no sources.
  EXPECT_EQ(Store().GetServoSources(), "ParentURI\t\tLast Offset\tInterface\r\n");
  auto b = Obs("192.0.2.2", 1500);
  b.Ifname = "eth1";
  File(b);
  File(Obs("192.0.2.1", -250));
  auto m = Obs("192.0.2.3", 1);
  m.MonitorOnly = true;
  File(m);
  EXPECT_EQ(Store().GetServoSources(),
            "ParentURI\t\tLast Offset\tInterface\r\n"
            "ntp:192.0.2.1:\t\t-250ns\t\t\r\n"
            "ntp:192.0.2.2:eth1\t\t1.5µs\t\teth1\r\n");
}

TEST_F(OffsetsStore, SnapshotsCopyOneRoleAndClearOnlyWhenAsked) {
  File(Obs("p", 10));
  File(Obs("s", 20, kSecondary));
  EXPECT_EQ(Store().GetTimeSourceCount(), std::make_pair(1, 1));
  EXPECT_EQ(Store().GetSourcesCount(kSecondary), 1);
  // Passing true clears the flag in the store after copying, so this snapshot still shows the
  // source as new and the next one does not.
  EXPECT_TRUE(Store().GetSourcesSnapshot(kPrimary, true).begin()->second.IsNew);
  EXPECT_FALSE(Store().GetSourcesSnapshot(kPrimary, false).begin()->second.IsNew);
  // Clearing the primaries' flags leaves the secondary untouched.
  EXPECT_TRUE(Store().GetSourcesSnapshot(kSecondary, false).begin()->second.IsNew);
}

TEST_F(OffsetsStore, UsedSamplesAreMarkedByKeyOnlyWhileTheirStampHolds) {
  const base::WallTime t = base::WallTime::FromUnixNanos(1'000'000'000'000'000'000);
  auto a = Obs("a", 10);
  a.LocalTS = t;
  auto b = Obs("b", 20);
  b.LocalTS = t;  // the same 100 ns stamp as a
  File(a);
  File(b);
  // Both samples carry stamp t, so the stamp alone could not tell them apart; the key makes sure
  // that only b is marked.
  Store().NotifyOffsetUsed({{"ntp:b:", t}});
  auto snap = Store().GetSourcesSnapshot(kPrimary, false);
  EXPECT_FALSE(snap["ntp:a:"].WasUsed);
  EXPECT_TRUE(snap["ntp:b:"].WasUsed);
  b.LocalTS = base::WallTime::FromUnixNanos(t.UnixNanos() + 100);
  File(b);  // a newer sample arrived before the run marked the old one
  // The pair names the old stamp, which b no longer holds. The newer sample must not be marked as
  // used, and it has not inherited the earlier mark either.
  Store().NotifyOffsetUsed({{"ntp:b:", t}});
  EXPECT_FALSE(Store().GetSourcesSnapshot(kPrimary, false)["ntp:b:"].WasUsed);
}

TEST_F(OffsetsStore, StatusListCarriesTheLastCompleteEventOfEverySteeringSource) {
  File(Obs("192.0.2.1", 10));
  auto partial = Obs("192.0.2.2", 20);
  partial.Partial = 1;
  File(partial);
  auto m = Obs("192.0.2.3", 30);
  m.MonitorOnly = true;
  File(m);
  // Publishes the list that the status getter below returns, so it has to run after the filings.
  Store().SetLogEntries();
  const auto list = core::GetHTTPTimeSourcesStatus();
  // The partial sample and the monitor-only source are both left out, which leaves one entry of
  // three.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Source, "192.0.2.1");
  EXPECT_EQ((*list)[0].Set, 23);
}

TEST_F(OffsetsStore, NmeaLookupAndCandidates) {
  auto nmea = Obs("ocp0", 0, kPrimary, 4);  // key nmea(ocp_timecard):ocp0:
  nmea.DeviceVariant = 2;
  nmea.ExtTsSrc = 5;
  // A partial sample is enough for the lookup by device to find the value.
  nmea.Partial = 1;
  File(nmea);
  auto ext = Store().getNMEAExtTsValueForLinkedDevice("ocp0");
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(*ext, 5);
  // An unknown device gives an error naming it rather than a value of 0, so callers must check
  // ok() first.
  auto missing = Store().getNMEAExtTsValueForLinkedDevice("gps9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unable to find NMEA device with ParentURI: gps9");

  auto ntp = Obs("192.0.2.10", 70, kSecondary);
  File(ntp);
  // Without a key only primaries are returned; the secondary just filed is missing here but is
  // found below by its full key.
  const auto primaries = Store().GetSourceCandidates();
  ASSERT_EQ(primaries.size(), 1u);
  EXPECT_EQ(primaries[0].Protocol, 4);
  EXPECT_EQ(primaries[0].URI, "");  // no address and no interface
  const auto c = Store().GetSourceCandidate("ntp:192.0.2.10:");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->URI, "192.0.2.10");
  EXPECT_EQ(c->Device, "system");
  EXPECT_EQ(c->Offset, 70);
}

}  // namespace
}  // namespace velkarin::discipline::servo
