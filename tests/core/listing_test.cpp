// "show configuration timesources": the exact layout of the listing, what it
// leaves out, and its registration.
#include <gtest/gtest.h>

#include "core/commands/command_registry.h"
#include "core/config/holders.h"
#include "core/sources/listing.h"
#include "core/sources/protocols.h"
#include "sources_test_support.h"

namespace velkarin::core::sources {
namespace {

using namespace testing;

TEST_F(StoreTest, WithNoSourcesTheListingIsEmpty) {
  EXPECT_EQ(Generated().GetSourcesForCLI(), "");
  // The only configured clock is disabled, so it must get neither a block nor a number.
  primaries() = {Ptp(0)};
  primaries()[0].disable = true;
  // Drops the store made from the empty configuration, so the second listing cannot simply repeat
  // the first.
  store_.reset();
  EXPECT_EQ(Generated().GetSourcesForCLI(), "");
}

TEST_F(StoreTest, TheListingShowsEverySourceAfterTheRulesInNumberOrder) {
  ClockConfig telecom = Ptp(0, {"10.0.0.1", "10.0.0.2"}, "G.8265.1");
  // The listing shows the values in effect and not those configured: with this profile 6 comes out
  // as 4, the announce interval -5 as -3 and domain 0 as 4, while the delay request interval -1 is
  // unchanged.
  telecom.sync_interval = 6;
  telecom.announce_interval = -5;
  telecom.delayrequest_interval = -1;
  telecom.serve_unicast = true;
  telecom.priority1 = 128;
  telecom.priority2 = 255;
  telecom.delay_strategy = "e2e";
  ClockConfig plain = Ptp(24);
  plain.monitor_only = true;
  // Configured as true but listed as false, unlike hybrid_e2e and monitor_only, which keep their
  // values.
  plain.use_layer2 = true;
  plain.hybrid_e2e = true;
  // Numbers start at 1 and run on from the primaries into the secondaries, so the two here are 1
  // and 2 and the secondary is 3.
  primaries() = {telecom, Ntp("192.0.2.20")};
  secondaries() = {plain};

  EXPECT_EQ(Generated().GetSourcesForCLI(),
            "Time source index: 1\n"
            "  protocol:               ptp\n"
            "  use_layer2:             false\n"
            "  domain:                 4\n"
            "  serve_unicast:          true\n"
            "  serve_multicast:        false\n"
            "  server_only:            false\n"
            "  announce_interval:      -3\n"
            "  sync_interval:          4\n"
            "  delayrequest_interval:  -1\n"
            "  profile:                G.8265.1\n"
            "  unicast_master_table:   10.0.0.1, 10.0.0.2\n"
            "  priority1:              128\n"
            "  priority2:              255\n"
            "  delay_strategy:         e2e\n"
            "  hybrid_e2e:             false\n"
            "  monitor_only:           false\n"
            "\n"
            "Time source index: 2\n"
            "  protocol:               ntp\n"
            "\n"
            "Time source index: 3\n"
            "  protocol:               ptp\n"
            "  use_layer2:             false\n"
            "  domain:                 24\n"
            "  serve_unicast:          false\n"
            "  serve_multicast:        false\n"
            "  server_only:            false\n"
            "  announce_interval:      0\n"
            "  sync_interval:          0\n"
            "  delayrequest_interval:  0\n"
            "  profile:                <none>\n"
            "  unicast_master_table:   <empty>\n"
            "  priority1:              0\n"
            "  priority2:              0\n"
            "  delay_strategy:         \n"
            "  hybrid_e2e:             true\n"
            "  monitor_only:           true\n"
            "\n");
}

TEST_F(StoreTest, OtherProtocolsShowOnlyTheirNumberAndProtocol) {
  ClockConfig nmea = Entry("velkarin_rowan");
  // Set only to show that it stays out of the listing.
  nmea.device = "COM1";
  primaries() = {nmea, Entry("fallback")};
  EXPECT_EQ(Generated().GetSourcesForCLI(),
            "Time source index: 1\n"
            "  protocol:               velkarin_rowan\n"
            "\n"
            "Time source index: 2\n"
            "  protocol:               fallback\n"
            "\n");
}

TEST_F(StoreTest, DiscoveredSourcesAreNotListed) {
  primaries() = {Ntp("192.0.2.20")};
  // Called for its effect on store_, which the next lines use directly.
  Generated();
  const std::string before = store_->GetSourcesForCLI();
  // Creation has to succeed, or the unchanged listing below would prove nothing.
  ASSERT_TRUE(store_->AutoCreatePTPSource(9).has_value());
  EXPECT_EQ(store_->GetSourcesForCLI(), before);
}

TEST_F(StoreTest, TheCommandAnswersTheListingWhateverItsArguments) {
  primaries() = {Ntp("192.0.2.20")};
  // Has to come before the registration, which dereferences store_.
  Generated();
  CommandRegistry registry;
  RegisterTimeSourceCommands(registry, *store_);
  ASSERT_EQ(registry.CommandLines(), std::vector<std::string>{"show configuration timesources"});
  const std::string want = "Time source index: 1\n  protocol:               ntp\n\n";
  EXPECT_EQ(registry.processCmd("show configuration timesources", nullptr), want);
  // Extra words after the command are accepted and change nothing in the answer.
  EXPECT_EQ(registry.processCmd("show configuration timesources extra words", nullptr), want);
  EXPECT_EQ(registry.ProcessShowCommand("show configuration timesources", nullptr), want);
}

TEST(GetStoreTest, TheProcessStoreUsesTheApplicationConfigurationAndRegistersItsCommand) {
  Config config = DefaultConfig();
  config.clock_sync.primary_clocks = {Ntp("192.0.2.30")};
  // The configuration is set before the first GetStore() here, so the store finds this one clock
  // when it generates its sources.
  SetAppConfig(config);
  TimeSourceStore& store = GetStore();
  // Both calls must return the same object, since the command and its callers have to see the same
  // sources.
  EXPECT_EQ(&store, &GetStore());
  store.GenerateTimeSourcesFromConfig();
  EXPECT_TRUE(store.ProtocolEnabled(kProtocolNTP));
  // This processCmd is the free function, not a local registry's, and the test registers nothing
  // itself, so the command must already be known to the process.
  EXPECT_EQ(processCmd("show configuration timesources", nullptr),
            "Time source index: 1\n  protocol:               ntp\n\n");
  // The configuration is shared by the whole process, so the defaults are put back for tests that
  // run later.
  SetAppConfig(DefaultConfig());
}

}  // namespace
}  // namespace velkarin::core::sources
