// The PTP profile rules: each rule set's corrections and their log lines,
// the two layer-2 refusals, the unicast-only exits, and the automatic
// domains, alone and as the store runs them.
#include "core/profiles/profile_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "sources_test_support.h"

namespace velkarin::core::profiles {
namespace {

using sources::testing::Fatal;
using sources::testing::LogLine;
using sources::testing::Ptp;
using sources::testing::StoreError;
using sources::testing::StoreInfo;
using sources::testing::StoreTest;
using sources::testing::StoreWarn;
using sources::testing::ThrowingCritical;

using Edit = std::function<void(ClockConfig&)>;

// One row of a rule table. The lines are the complete expected log output in order, so an extra
// line fails the case just as a missing one does.
struct RuleCase {
  const char* name;
  Edit given;
  Edit want;  // applied to a copy of the given entry
  std::vector<LogLine> lines;
};

// A source that every rule set accepts as it is, with the given profile.
ClockConfig Clean(std::string profile) {
  // The domain has to lie inside the profile's own range, 44-63 for G.8275.2 and 4-23 for
  // G.8265.1. Otherwise each case would also get an automatic domain and a log line for it.
  const std::uint8_t domain = profile == "G.8275.2" ? 44 : 4;
  ClockConfig c = Ptp(domain, {"10.0.0.1"}, std::move(profile));
  c.delay_strategy = "e2e";
  // Reads c.profile because the parameter was moved from two lines earlier. The hybrid profiles
  // warn when this flag is off, so a clean entry for them needs it on.
  c.hybrid_e2e = c.profile == "hybrid" || c.profile == "enterprise-draft";
  return c;
}

// One run of the rules on an entry with the store's logger.
class RulesTest : public StoreTest {
 protected:
  // Takes the entry by value and returns the corrected copy, so the caller's entry stays as it
  // was. The domains in use and the counters belong to the fixture and carry over from one call to
  // the next.
  ClockConfig Adjust(ClockConfig entry) {
    ProfileContext ctx{logger_, in_use_, counters_, critical_};
    adjustForProfile(entry, ctx);
    return entry;
  }
  void RunCases(const std::string& profile, const std::vector<RuleCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(profile + ": " + c.name);
      ClockConfig given = Clean(profile);
      c.given(given);
      // The expected entry starts from the edited one, not from the clean one. A case therefore
      // spells out just what the rules change, and Nothing means they leave the entry as given.
      ClockConfig want = given;
      c.want(want);
      // Reading the lines also empties the log, so what is compared below comes from this run
      // alone.
      Lines();
      const ClockConfig got = Adjust(given);
      // The fields are compared one by one so that a failure names the field. A rule that changes
      // a field not listed here needs a new comparison, or the change goes unnoticed.
      EXPECT_EQ(got.use_layer2, want.use_layer2);
      EXPECT_EQ(got.serve_multicast, want.serve_multicast);
      EXPECT_EQ(got.serve_unicast, want.serve_unicast);
      EXPECT_EQ(got.server_only, want.server_only);
      EXPECT_EQ(got.sync_interval, want.sync_interval);
      EXPECT_EQ(got.delayrequest_interval, want.delayrequest_interval);
      EXPECT_EQ(got.announce_interval, want.announce_interval);
      EXPECT_EQ(got.hybrid_e2e, want.hybrid_e2e);
      EXPECT_EQ(got.delay_strategy, want.delay_strategy);
      EXPECT_EQ(got.domain, want.domain);
      EXPECT_EQ(got.profile, want.profile);
      EXPECT_EQ(Lines(), c.lines);
    }
  }

  Logger logger_{"Sources/Store"};
  std::set<std::uint8_t> in_use_;
  AutoDomains counters_;
  // Throws Fatal where the process would otherwise end, which lets a test catch the exit and look
  // at its message.
  CriticalHook critical_ = ThrowingCritical();
};

void Nothing(ClockConfig&) {}

TEST_F(RulesTest, EnterpriseDraftMakesHybridEndToEndWithAnnounceIntervalZero) {
  const std::vector<RuleCase> cases = {
      {"clean", Nothing, Nothing, {}},
      {"layer 2", [](ClockConfig& c) { c.use_layer2 = true; }, [](ClockConfig& c) { c.use_layer2 = false; },
       {StoreWarn("enterprise-draft: layer 2 transport not allowed. Setting use_layer2 to false.")}},
      {"p2p", [](ClockConfig& c) { c.delay_strategy = "p2p"; }, [](ClockConfig& c) { c.delay_strategy = "e2e"; },
       {StoreWarn("enterprise-draft: peer-to-peer delay strategy is not supported. Setting to end-to-end.")}},
      {"announce 2 without hybrid",
       [](ClockConfig& c) {
         // Both settings are wrong at once, which fixes the order of the checks: the hybrid line
         // is logged before the announce line.
         c.announce_interval = 2;
         c.hybrid_e2e = false;
       },
       [](ClockConfig& c) {
         c.announce_interval = 0;
         c.hybrid_e2e = true;
       },
       {StoreWarn("enterprise-draft: Velkarin uses hybrid E2E  in this profile. Delay requests will be sent as unicast."),
        StoreWarn("enterprise-draft: announce interval must be 0. Setting to 0.")}},
      {"negative announce", [](ClockConfig& c) { c.announce_interval = -1; },
       [](ClockConfig& c) { c.announce_interval = 0; },
       {StoreWarn("enterprise-draft: announce interval must be 0. Setting to 0.")}},
      {"domain left alone", [](ClockConfig& c) { c.domain = 0; }, Nothing, {}},
  };
  // Both names run the same rule set. The expected lines begin with "enterprise-draft" even when
  // the entry's profile is "hybrid".
  RunCases("hybrid", cases);
  RunCases("enterprise-draft", cases);
}

TEST_F(RulesTest, G8265_1KeepsIntervalsInRangeAndUnicastOnly) {
  RunCases("G.8265.1",
           {
               {"clean", Nothing, Nothing, {}},
               {"layer 2", [](ClockConfig& c) { c.use_layer2 = true; }, [](ClockConfig& c) { c.use_layer2 = false; },
                {StoreWarn("G.8265.1: layer 2 ptp not allowed. Setting use_layer2 to false.")}},
               {"serve multicast", [](ClockConfig& c) { c.serve_multicast = true; },
                [](ClockConfig& c) { c.serve_multicast = false; },
                {StoreWarn("G.8265.1: only unicast allow. Cannot serve multicast. Setting serve_multicast to false.")}},
               {"sync 6 and announce -5",
                [](ClockConfig& c) {
                  // Each value is past a different end of its range: sync 6 comes down to the
                  // upper limit 4, and announce -5 goes up to the lower limit -3.
                  c.sync_interval = 6;
                  c.announce_interval = -5;
                },
                [](ClockConfig& c) {
                  c.sync_interval = 4;
                  c.announce_interval = -3;
                },
                {StoreWarn("G.8265.1: sync interval must be less than 5. Setting to 4."),
                 StoreWarn("G.8265.1: announce interval must not be less than -3. Setting to -3.")}},
               {"delay request and announce 5",
                [](ClockConfig& c) {
                  // 5 is the first value past the upper limit for both intervals, so an off-by-one
                  // in either comparison would show here.
                  c.delayrequest_interval = 5;
                  c.announce_interval = 5;
                },
                [](ClockConfig& c) {
                  c.delayrequest_interval = 4;
                  c.announce_interval = 4;
                },
                {StoreWarn("G.8265.1: delay request interval must be less than 5. Setting to 4."),
                 StoreWarn("G.8265.1: announce interval must be less than 5. Setting to 4.")}},
               {"limits themselves pass",
                [](ClockConfig& c) {
                  // Values exactly on a limit are kept without a warning. The delay request
                  // interval of -7 shows that the lower limit of -3 does not apply to it.
                  c.sync_interval = 4;
                  c.delayrequest_interval = -7;
                  c.announce_interval = -3;
                },
                Nothing, {}},
               {"hybrid stays set", [](ClockConfig& c) { c.hybrid_e2e = true; }, Nothing,
                {StoreWarn("G.8265.1: hybrid E2E is meaningless in this profile. Delay requests are unicast already.")}},
               {"p2p", [](ClockConfig& c) { c.delay_strategy = "p2p"; },
                [](ClockConfig& c) { c.delay_strategy = "e2e"; },
                {StoreWarn("G.8265.1: peer-to-peer delay strategy is not supported. Setting to end-to-end.")}},
               {"domain 23 kept", [](ClockConfig& c) { c.domain = 23; }, Nothing, {}},
           });
}

TEST_F(RulesTest, G8275_2ServesUnicastOnlyAsServerOnly) {
  // Unlike G.8265.1, this profile caps the three intervals at 0 and clears the hybrid flag instead
  // of just warning about it. Announce has the same lower limit of -3 in both.
  RunCases("G.8275.2",
           {
               {"clean", Nothing, Nothing, {}},
               {"layer 2", [](ClockConfig& c) { c.use_layer2 = true; }, [](ClockConfig& c) { c.use_layer2 = false; },
                {StoreWarn("G.8275.2: layer 2 transport not allowed. Setting use_layer2 to false.")}},
               {"serve unicast and multicast",
                [](ClockConfig& c) {
                  // Serving unicast is what forces server_only. The multicast flag is cleared
                  // first and the server_only line follows, while serve_unicast itself stays true.
                  c.serve_unicast = true;
                  c.serve_multicast = true;
                },
                [](ClockConfig& c) {
                  c.serve_multicast = false;
                  c.server_only = true;
                },
                {StoreWarn("G.8275.2: unicast only. We cannot serve multicast. Setting serve_multicast to false."),
                 StoreWarn("G.8275.2: gm OR slave_only allowed. serve_unicast is set to true, so setting server_only "
                           "to true.")}},
               {"already server only",
                [](ClockConfig& c) {
                  // With server_only already set there is nothing to correct, so the rule must
                  // stay silent and log no line.
                  c.serve_unicast = true;
                  c.server_only = true;
                },
                Nothing, {}},
               {"intervals above 0",
                [](ClockConfig& c) {
                  // Each interval gets a different value above the limit. All three must end at 0
                  // exactly, not be lowered by a fixed step.
                  c.sync_interval = 1;
                  c.delayrequest_interval = 3;
                  c.announce_interval = 2;
                },
                [](ClockConfig& c) {
                  c.sync_interval = 0;
                  c.delayrequest_interval = 0;
                  c.announce_interval = 0;
                },
                {StoreWarn("G.8275.2: sync interval must be less than 1. Setting to 0."),
                 StoreWarn("G.8275.2: delay request interval must be less than 1. Setting to 0."),
                 StoreWarn("G.8275.2: announce interval must be less than 1. Setting to 0.")}},
               {"announce -4", [](ClockConfig& c) { c.announce_interval = -4; },
                [](ClockConfig& c) { c.announce_interval = -3; },
                {StoreWarn("G.8275.2 announce interval must not be less than -3. Setting to -3.")}},
               {"hybrid cleared", [](ClockConfig& c) { c.hybrid_e2e = true; },
                [](ClockConfig& c) { c.hybrid_e2e = false; },
                {StoreWarn("G.8275.2: hybrid E2E is meaningless in this profile. Delay requests are unicast already.")}},
               {"p2p", [](ClockConfig& c) { c.delay_strategy = "p2p"; },
                [](ClockConfig& c) { c.delay_strategy = "e2e"; },
                {StoreWarn("G.8275.2: peer-to-peer delay strategy is not supported. Setting to end-to-end.")}},
               {"domain 63 kept", [](ClockConfig& c) { c.domain = 63; }, Nothing, {}},
           });
}

TEST_F(RulesTest, LayerTwoProfilesAreRefusedAndUnknownNamesChangeNothing) {
  // Every field here is one that another rule set would correct or replace. If a refused or
  // unknown profile still ran any of those rules, a field or a log line would differ.
  auto lossy = [](ClockConfig& c) {
    c.use_layer2 = true;
    c.domain = 0;
    c.announce_interval = 9;
    c.delay_strategy = "p2p";
  };
  // A refusal clears the profile name and nothing else: use_layer2, domain 0, announce 9 and p2p
  // all come back as given, with a single error line.
  RunCases("G.8275.1",
           {{"refused", lossy, [](ClockConfig& c) { c.profile.clear(); },
             {StoreError("G.8275.1: PTP-over-ethernet is not supported on Windows. Removing PTP profile setting.")}}});
  RunCases("iec-ieee-61850-9-3",
           {{"refused", lossy, [](ClockConfig& c) { c.profile.clear(); },
             {StoreError("IEC/IEEE 61850-9-3: PTP-over-ethernet is not supported on Windows. Removing PTP profile "
                         "setting.")}}});
  // The names are near misses: another letter case, a trailing blank, a shortened name. Profile
  // names must match exactly, and an unknown one is kept in the entry without a log line.
  for (const char* name : {"g.8265.1", "G.8265.1 ", "Hybrid", "default", "G.8275"}) {
    RunCases(name, {{"unknown", lossy, Nothing, {}}});
  }
}

TEST_F(RulesTest, UnicastOnlyProfilesWithoutMastersEndTheProcess) {
  struct Case {
    std::string profile;
    std::string layer2_warning;
    std::string message;
  };
  const Case cases[] = {
      {"G.8265.1", "G.8265.1: layer 2 ptp not allowed. Setting use_layer2 to false.",
       "G.8265.1: unicast only but unicast_master_table is empty. Heading for the exit."},
      {"G.8275.2", "G.8275.2: layer 2 transport not allowed. Setting use_layer2 to false.",
       "G.8275.2: unicast only but unicast_master_table is empty. Heading for the exit..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // The master table is empty, which is what ends the run. Domain 0 and serve_multicast would
    // each cause a further line if the rules went on, so the single line checked below proves
    // where they stopped.
    ClockConfig entry = Ptp(0, {}, c.profile);
    entry.use_layer2 = true;
    entry.serve_multicast = true;
    Lines();
    try {
      Adjust(entry);
      ADD_FAILURE() << "the rules went on";
    } catch (const Fatal& fatal) {
      EXPECT_EQ(fatal.logger, "Sources/Store");
      // The two messages end differently, one with a full stop and one with three, and the
      // comparison is exact.
      EXPECT_EQ(fatal.msg, c.message);
    }
    EXPECT_EQ(Lines(), std::vector<LogLine>{StoreWarn(c.layer2_warning)}) << "checks after the exit never run";
  }
}

TEST_F(RulesTest, OutOfRangeDomainsGetTheNextFreeAutomaticDomain) {
  // The steps share the fixture's set of domains in use and its counters. Each result depends on
  // the steps before it, so they cannot be reordered or run alone.
  struct Step {
    std::string profile;
    std::uint8_t domain;
    std::uint8_t want;
    LogLine line;
  };
  // 5 and 45 lie inside the two ranges and have to be skipped. 30 lies outside both and is given
  // up when the third step replaces it.
  in_use_ = {5, 30, 45};
  const Step steps[] = {
      {"G.8265.1", 0, 4, StoreInfo("G.8265.1: assigning domain 4")},
      // 5 is in use, so the count goes on to 6.
      {"G.8265.1", 0, 6, StoreInfo("G.8265.1: assigning domain 6")},
      {"G.8265.1", 30, 7, StoreWarn("G.8265.1: only domains 4-23 are supported. Assigning domain 7")},
      {"G.8275.2", 10, 44, StoreWarn("G.8275.2: only domains 44-63 are supported. Assigning domain 44")},
      // 44 is now taken and 45 was in use from the start.
      {"G.8275.2", 0, 46, StoreInfo("G.8275.2: assigning domain 46")},
      {"G.8275.2", 3, 47, StoreWarn("G.8275.2: only domains 44-63 are supported. Assigning domain 47")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.profile + " " + std::to_string(s.domain));
    Lines();
    // Domain 0 counts as not set and gives an info line, while any other domain outside the range
    // gives a warning. Both take the next free number: after 4 and 6, the entry with domain 30
    // gets 7.
    EXPECT_EQ(Adjust(Ptp(s.domain, {"10.0.0.1"}, s.profile)).domain, s.want);
    EXPECT_EQ(Lines(), std::vector<LogLine>{s.line});
  }
  // The replaced domains no longer count as in use; the assigned ones do.
  EXPECT_EQ(in_use_, (std::set<std::uint8_t>{4, 5, 6, 7, 44, 45, 46, 47}));
  // Each profile has its own slot, which holds the last domain it handed out. Slot 0 belongs to
  // G.8265.1 and slot 2 to G.8275.2, so one profile's assignments do not move the other's count.
  EXPECT_EQ(counters_.telecomProfile[0], 7);
  EXPECT_EQ(counters_.telecomProfile[2], 47);
}

TEST_F(RulesTest, AnAutomaticDomainNeverRunsPastTheProfileRange) {
  struct Case {
    std::string profile;
    std::uint8_t first;
    std::uint8_t last;
    std::string message;
  };
  const Case cases[] = {
      {"G.8265.1", 4, 23, "G.8265.1: no free domain left in 4-23. Heading for the exit."},
      {"G.8275.2", 44, 63, "G.8275.2: no free domain left in 44-63. Heading for the exit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    in_use_.clear();
    // Cleared together with the set of used domains, so that each profile starts counting at the
    // beginning of its range.
    counters_ = {};
    // Fills the range except for its last number. For G.8265.1 that is 4 to 22, which leaves 23 as
    // the one domain to be found.
    for (int d = c.first; d < c.last; ++d) in_use_.insert(static_cast<std::uint8_t>(d));
    // The last domain of the range is still free once...
    EXPECT_EQ(Adjust(Ptp(0, {"10.0.0.1"}, c.profile)).domain, c.last);
    // ...and then the range is used up.
    try {
      // The call above took the last domain, so this one has to end in the critical hook instead
      // of returning 24 or 64.
      Adjust(Ptp(0, {"10.0.0.1"}, c.profile));
      ADD_FAILURE() << "a domain past the range was assigned";
    } catch (const Fatal& fatal) {
      EXPECT_EQ(fatal.msg, c.message);
    }
  }
}

TEST_F(StoreTest, TheStoreAppliesProfilesAfterThePlatformRefusalsWithDomainsOfAllPTPSources) {
  ClockConfig first = Ptp(0, {"10.0.0.1"}, "G.8265.1");
  first.interface = "eth0";
  first.use_layer2 = true;
  // Neither profile entry names a domain. They get theirs in list order: the first takes 4 and the
  // second has to step over 5.
  primaries() = {first, Ptp(0, {"10.0.0.2"}, "G.8265.1")};
  // A plain secondary in domain 5 takes that domain away from the profile.
  secondaries() = {Ptp(5), sources::testing::Ntp("10.0.0.9")};

  const auto sources = Generated().GetSources();

  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0].ExternalClockConfig.domain, 4);
  EXPECT_EQ(sources[1].ExternalClockConfig.domain, 6);
  // Describes the entry as it stands after all corrections, with the assigned domain 4 in place of
  // 0. A hash taken before the rules would contain 0 and not match.
  ClockConfig hashed = Ptp(4, {"10.0.0.1"}, "G.8265.1");
  hashed.interface = "eth0";  // kept: the PTP controller binds sockets to it
  EXPECT_EQ(sources[0].ConfigHash, sources::ComputeConfigHash(hashed)) << "the hash is taken after the rules";
  const auto lines = Lines();
  // Only the first three lines are checked, which belong to the first source: the platform's
  // refusal, the profile's domain, then the creation. Lines for the other sources follow them.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            StoreError("PTP-over-ethernet (L2) is not supported on Windows. Reverting to PTP over IP/UDP (L4)"));
  EXPECT_EQ(lines[1], StoreInfo("G.8265.1: assigning domain 4")) << "no layer-2 warning: already refused";
  EXPECT_EQ(lines[2], sources::testing::Created("Index 1. Protocol: ptp. Domain: 4. Unicast master table: 10.0.0.1"));
}

TEST_F(StoreTest, ADisabledSourceStillHoldsItsDomain) {
  // Domain 4 is the first one G.8265.1 would hand out, so a disabled entry that was ignored would
  // show up as a 4 below instead of a 5.
  ClockConfig off = Ptp(4);
  off.disable = true;
  primaries() = {off, Ptp(0, {"10.0.0.1"}, "G.8265.1")};
  const auto sources = Generated().GetSources();
  // The disabled entry makes no source although its domain is reserved, so the profile entry is
  // the only one in the list.
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].ExternalClockConfig.domain, 5);
}

}  // namespace
}  // namespace velkarin::core::profiles
