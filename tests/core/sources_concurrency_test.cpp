// The time-source store: numbering, hashing and collapse of alike entries,
// the protocol and variant tables, the platform's refusals, multicast
// interfaces, the interface check and auto-discovery's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/sources/protocols.h"
#include "sources_test_support.h"

namespace velkarin::core::sources {
namespace {

using namespace testing;

// The three values of a source that the numbering tests look at. The defaulted comparison lets
// whole vectors be compared at once.
struct Numbered {
  int index;
  int clock_type;
  std::string ip;
  bool operator==(const Numbered&) const = default;
};

// Keeps the order in which the store returns its sources, so comparing the result checks the order
// as well as the numbers.
std::vector<Numbered> Numbers(const TimeSourceStore& store) {
  std::vector<Numbered> out;
  for (const auto& s : store.GetSources()) out.push_back({s.Index, s.ClockType, s.ExternalClockConfig.ip});
  return out;
}

ClockConfig Disabled(ClockConfig c) {
  c.disable = true;
  return c;
}

// Clock type 1 stands for a primary and 2 for a secondary. Numbers start at 1 and run on from the
// primaries into the secondaries, so with the second primary disabled the first secondary gets 2,
// not 3.
TEST_F(StoreTest, PrimariesThenSecondariesAreNumberedInOrderAndDisabledEntriesTakeNoNumber) {
  struct Case {
    const char* name;
    std::vector<ClockConfig> primaries;
    std::vector<ClockConfig> secondaries;
    std::vector<Numbered> want;
  };
  const Case cases[] = {
      {"none disabled",
       {Ntp("10.0.0.1"), Ntp("10.0.0.2")},
       {Ntp("10.0.0.3")},
       {{1, 1, "10.0.0.1"}, {2, 1, "10.0.0.2"}, {3, 2, "10.0.0.3"}}},
      {"second primary disabled",
       {Ntp("10.0.0.1"), Disabled(Ntp("10.0.0.2"))},
       {Ntp("10.0.0.3")},
       {{1, 1, "10.0.0.1"}, {2, 2, "10.0.0.3"}}},
      {"secondaries only", {}, {Ntp("10.0.0.3"), Ntp("10.0.0.4")}, {{1, 2, "10.0.0.3"}, {2, 2, "10.0.0.4"}}},
      {"all disabled", {Disabled(Ntp("10.0.0.1"))}, {Disabled(Ntp("10.0.0.3"))}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh store, because numbering has to begin at 1 again and the old store
    // was made from other lists.
    store_.reset();
    primaries() = c.primaries;
    secondaries() = c.secondaries;
    EXPECT_EQ(Numbers(Generated()), c.want);
  }
}

TEST_F(StoreTest, EntriesAlikeInEveryHashedFieldCollapseIntoTheLaterOne) {
  ClockConfig first = Ntp("10.0.0.1");
  first.pollinterval = "16s";
  // A copy that differs just in the poll interval, which is not part of the hash. Both entries
  // therefore have the same hash and count as one source.
  ClockConfig second = first;
  second.pollinterval = "64s";  // not hashed
  primaries() = {first, second};

  const auto sources = Generated().GetSources();

  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Index, 2) << "the later entry wins; its number stays used";
  EXPECT_EQ(sources[0].ExternalClockConfig.pollinterval, "64s");
  // Each entry is created and logged before the two collapse, so there are two creation lines for
  // the one source that is left.
  EXPECT_EQ(Lines(), (std::vector<LogLine>{Created("Index 1. Protocol: ntp. Host(s): 10.0.0.1"),
                                           Created("Index 2. Protocol: ntp. Host(s): 10.0.0.1")}));
}

TEST(ConfigHashTest, EveryHashedFieldTellsEntriesApartAndNoOtherFieldDoes) {
  // The hashed fields get values that are not empty or zero. Clearing the interface or setting the
  // index to 0 below is then a real change.
  ClockConfig base = Ptp(24, {"10.0.0.1"});
  base.ip = "192.0.2.1";
  base.device = "/dev/ttyS0";
  base.interface = "eth0";
  base.pin = 1;
  base.index = 2;
  const Sha1Digest reference = ComputeConfigHash(base);

  struct Change {
    const char* field;
    void (*apply)(ClockConfig&);
    bool hashed;
  };
  const Change changes[] = {
      {"protocol", [](ClockConfig& c) { c.protocol = "ntp"; }, true},
      {"ip", [](ClockConfig& c) { c.ip = "192.0.2.2"; }, true},
      {"master table", [](ClockConfig& c) { c.unicast_master_table.push_back("10.0.0.2"); }, true},
      {"domain", [](ClockConfig& c) { c.domain = 25; }, true},
      {"device", [](ClockConfig& c) { c.device = "/dev/ttyS1"; }, true},
      {"interface", [](ClockConfig& c) { c.interface.clear(); }, true},
      {"pin", [](ClockConfig& c) { c.pin = 3; }, true},
      {"index", [](ClockConfig& c) { c.index = 0; }, true},
      {"priority1", [](ClockConfig& c) { c.priority1 = 128; }, false},
      {"delay_strategy", [](ClockConfig& c) { c.delay_strategy = "p2p"; }, false},
      {"profile", [](ClockConfig& c) { c.profile = "G.8265.1"; }, false},
      {"sync_interval", [](ClockConfig& c) { c.sync_interval = -3; }, false},
      {"baud", [](ClockConfig& c) { c.baud = 9600; }, false},
  };
  for (const auto& change : changes) {
    // Starts from the base each time, so a difference in the hash can come only from the one field
    // just changed.
    ClockConfig changed = base;
    change.apply(changed);
    // Checks both directions. A hashed field must change the digest, and any other listed field
    // must leave it exactly as it was.
    EXPECT_EQ(ComputeConfigHash(changed) != reference, change.hashed) << change.field;
  }
}

TEST(ConfigHashTest, FieldsThatJoinToTheSameTextStillDiffer) {
  struct Pair {
    const char* name;
    ClockConfig a;
    ClockConfig b;
  };
  auto with_ip = [](ClockConfig c, std::string ip) {
    c.ip = std::move(ip);
    return c;
  };
  auto with_device = [](ClockConfig c, std::string device, std::string interface) {
    c.device = std::move(device);
    c.interface = std::move(interface);
    return c;
  };
  const Pair pairs[] = {
      {"master and domain", Ptp(24, {"10.0.0.1"}), Ptp(4, {"10.0.0.12"})},
      {"master table split", Ptp(0, {"fe80::1"}), Ptp(0, {"fe80:", "1"})},
      {"protocol and ip", with_ip(Entry("ntp"), "p"), with_ip(Entry("ntpp"), "")},
      {"device and interface", with_device(Entry("pps"), "ab", "c"), with_device(Entry("pps"), "a", "bc")},
      {"empty table and one empty master", Ptp(0, {}), Ptp(0, {""})},
  };
  for (const auto& p : pairs) EXPECT_NE(ComputeConfigHash(p.a), ComputeConfigHash(p.b)) << p.name;
}

// One row of the protocol table. The set lists every protocol number that must be enabled, and
// variant 0 means the source has no device variant.
struct KindCase {
  ClockConfig entry;
  std::string description;
  std::set<int> protocols;
  int variant;
  std::string uri;
};

ClockConfig Device(std::string protocol, std::string device, std::int64_t baud) {
  ClockConfig c = Entry(std::move(protocol));
  c.device = std::move(device);
  c.baud = baud;
  return c;
}

// The six values all differ, so a mix-up of input and output or of pin and index shows in the
// description. That text gives the pin before the index: index 1 and pin 2 print as "in0/2/1".
ClockConfig Oscillator(std::string protocol) {
  ClockConfig c = Entry(std::move(protocol));
  c.pps.input.interface = "in0";
  c.pps.input.index = 1;
  c.pps.input.pin = 2;
  c.pps.output.interface = "out0";
  c.pps.output.index = 3;
  c.pps.output.pin = 4;
  return c;
}

TEST_F(StoreTest, EachProtocolNameMakesItsKindDescriptionAndEnabledSets) {
  ClockConfig pps = Entry("pps");
  pps.interface = "eth0";
  pps.pin = 2;
  pps.index = 1;
  ClockConfig ocp = Entry("ocp_timecard");
  ocp.ocp_device = 3;
  // Some names are aliases: "fallback" is described as an oscillator and "velkarin_rowan" as
  // velkarin_birch, with the same enabled sets. An oscillator enables protocols 3 and 7. The
  // timecard and velkarin names are all protocol 4 and differ by variant. Device name and baud
  // appear in the description only for some kinds, and a baud of 0 is left out.
  const KindCase cases[] = {
      {Ptp(3), "Index 1. Protocol: ptp. Domain: 3.", {1}, 0, ""},
      {Ptp(4, {"10.0.0.1", "10.0.0.2"}), "Index 1. Protocol: ptp. Domain: 4. Unicast master table: 10.0.0.1, 10.0.0.2",
       {1}, 0, ""},
      {Ntp("a.example,b.example"), "Index 1. Protocol: ntp. Host(s): a.example,b.example", {2}, 0, ""},
      {pps, "Index 1. Protocol: pps. Interface: eth0/2/1", {3}, 0, ""},
      {Device("nmea", "COM3", 9600), "Index 1. Protocol: nmea. DeviceName: COM3. Baud 9600", {4}, 0, ""},
      {Device("phc", "/dev/ptp0", 0), "Index 1. Protocol: phc. DeviceName: /dev/ptp0", {6}, 0, ""},
      {Oscillator("oscillator"), "Index 1. Protocol: oscillator. Config: in/in0/2/1-out/out0/4/3", {3, 7}, 0, ""},
      {Oscillator("fallback"), "Index 1. Protocol: oscillator. Config: in/in0/2/1-out/out0/4/3", {3, 7}, 0, ""},
      {Device("sorvane_timecard", "COM4", 115200),
       "Index 1. Protocol: nmea (sorvane_timecard). DeviceName: COM4. Baud 115200", {4}, 1, ""},
      {ocp, "Index 1. Protocol: nmea (ocp_timecard). Device Directory: /sys/class/timecard/ocp3.", {4}, 2, ""},
      {Device("velkarin_birch", "COM5", 4800), "Index 1. Protocol: nmea (velkarin_birch). DeviceName: COM5. Baud 4800",
       {4}, 3, ""},
      {Device("velkarin_rowan", "COM5", 4800), "Index 1. Protocol: nmea (velkarin_birch). DeviceName: COM5. Baud 4800",
       {4}, 3, ""},
      {Device("velkarin_alder", "COM6", 4800), "Index 1. Protocol: nmea (velkarin_alder)", {4}, 4, "Alder/Client"},
      {Device("velkarin_cedar", "", 0), "Index 1. Protocol: nmea (velkarin_cedar)", {4}, 5, "Cedar/Client"},
      {Device("velkarin_cedar", "COM7", 0), "Index 1. Protocol: nmea (velkarin_cedar). DeviceName: COM7", {4}, 5,
       "Cedar/Client"},
      {Device("velkarin_damson", "", 19200), "Index 1. Protocol: nmea (velkarin_damson). Baud 19200", {4}, 6,
       "Damson/Client"},
      {Device("velkarin_damson", "COM8", 19200),
       "Index 1. Protocol: nmea (velkarin_damson). DeviceName: COM8. Baud 19200", {4}, 6, "Damson/Client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.protocol + ": " + c.description);
    store_.reset();
    Lines();
    primaries() = {c.entry};
    const auto sources = Generated().GetSources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].DeviceVariant, c.variant);
    EXPECT_EQ(sources[0].GetURI(), c.uri);
    EXPECT_EQ(Lines(), std::vector<LogLine>{Created(c.description)});
    // Goes through all the protocol numbers, so a protocol that is enabled by mistake fails just
    // as a missing one does.
    for (int p = 0; p <= 8; ++p) EXPECT_EQ(store_->ProtocolEnabled(p), c.protocols.count(p) == 1) << "protocol " << p;
    // Variant 0 must never be reported as enabled, even though a plain source has exactly that
    // variant number.
    for (int v = 0; v <= 6; ++v) EXPECT_EQ(store_->DeviceVariantEnabled(v), v == c.variant && v > 0) << "variant " << v;
  }
}

TEST_F(StoreTest, APTPSourceOnLayer2IsDescribedAsSuch) {
  ClockConfig entry = Ptp(7);
  // The source is made directly under number 5, without generation. Generation would clear the
  // layer 2 flag first, and this description would never appear.
  entry.use_layer2 = true;
  (void)Store().CreateSource(5, kClockTypePrimary, entry);
  EXPECT_EQ(Lines(), std::vector<LogLine>{Created("Index 5. Protocol: ptp. Domain: 7. Using layer 2")});
}

TEST_F(StoreTest, ANameThatMakesNoSourceEndsTheProcess) {
  // The first three appear in the name tables for protocols or variants but make no source. The
  // rest show that case and trailing blanks count and that an empty name is refused too.
  for (const char* name : {"tessarin", "unknown", "generic", "PTP", "Ntp", "", "fallback "}) {
    SCOPED_TRACE(name);
    store_.reset();
    primaries() = {Entry(name)};
    try {
      Generated();
      ADD_FAILURE() << "generation went on";
    } catch (const Fatal& fatal) {
      EXPECT_EQ(fatal.logger, "Sources");
      // The name is added to the message as it was configured, so for the empty name the text ends
      // right after the colon and blank.
      EXPECT_EQ(fatal.msg, std::string("Unknown time source protocol: ") + name);
    }
  }
}

// A PTP source keeps its interface, hashed with it; one the host does not
// have is left to the PTP controller (the global sockets), not the end of
// the process.
TEST_F(StoreTest, PTPSourcesLoseLayer2ButKeepTheirInterface) {
  // The same PTP entry is tried with an interface the host has and with one it lacks. The second
  // gives an extra error line but still makes a source.
  struct Case {
    std::string iface;
    std::vector<LogLine> interface_lines;
  };
  const Case cases[] = {
      {"eth0", {}},
      {"nosuch0", {{"Sources", LogLevel::kError, "Couldn't find interface nosuch0: route ip+net: no such network interface"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface);
    store_.reset();
    Lines();
    ClockConfig entry = Ptp(5);
    entry.use_layer2 = true;
    entry.interface = c.iface;
    primaries() = {entry};
    // The expected hash includes the interface name in both cases, even when no such interface was
    // found.
    ClockConfig hashed = Ptp(5);
    hashed.interface = c.iface;

    const auto sources = Generated().GetSources();

    ASSERT_EQ(sources.size(), 1u);
    EXPECT_FALSE(sources[0].ExternalClockConfig.use_layer2);
    EXPECT_EQ(sources[0].ExternalClockConfig.interface, c.iface);
    EXPECT_EQ(sources[0].ConfigHash, ComputeConfigHash(hashed));
    // Only an interface that was found is collected for multicast, so the unknown one leaves eth0
    // out of the map.
    EXPECT_EQ(store_->MulticastIfnames().count("eth0"), c.iface == "eth0" ? 1u : 0u);
    std::vector<LogLine> expected = {
        StoreError("PTP-over-ethernet (L2) is not supported on Windows. Reverting to PTP over IP/UDP (L4)"),
        Created("Index 1. Protocol: ptp. Domain: 5."),
    };
    // The interface is looked up after the source has been created, so its error line comes last.
    expected.insert(expected.end(), c.interface_lines.begin(), c.interface_lines.end());
    EXPECT_EQ(Lines(), expected);
  }
}

TEST_F(StoreTest, InterfacesOfSourcesAreCollectedTheFirstNamingOneStaying) {
  // eth0 is already known to the fixture, with index 2. eth1 is added so that the test has two
  // interfaces to tell apart.
  interfaces_.Add({.name = "eth1", .index = 3});
  ClockConfig ntp_p2p = Ntp("10.0.0.1");
  ntp_p2p.interface = "eth0";
  ntp_p2p.delay_strategy = "p2p";
  ClockConfig ntp_plain = Ntp("10.0.0.2");
  ntp_plain.interface = "eth0";
  ClockConfig on_eth1 = Ntp("10.0.0.3");
  on_eth1.interface = "eth1";
  // Two sources name eth0, the p2p one first. Its entry has to stay, so the plain source after it
  // must not turn PeerDelay off again.
  primaries() = {ntp_p2p, ntp_plain, on_eth1};

  const auto ifaces = Generated().MulticastIfnames();

  ASSERT_EQ(ifaces.size(), 2u);
  EXPECT_EQ(ifaces.at("eth0").Iface.index, 2);
  EXPECT_EQ(ifaces.at("eth0").Iface.hardware_address, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(ifaces.at("eth0").PeerDelay);
  EXPECT_FALSE(ifaces.at("eth1").PeerDelay);
  // This flag covers the whole store. The one p2p source is enough to set it, although eth1 has no
  // peer delay.
  EXPECT_TRUE(store_->PTPPeerDelayMulticastEnabled());
}

TEST_F(StoreTest, ThePeerDelayFlagFollowsTheDelayStrategyOfAnySource) {
  struct Case {
    std::string strategy;
    bool flag;
  };
  // The strategy is matched exactly: "P2P" in capitals and an empty strategy both leave the flag
  // off.
  for (const Case& c : {Case{"p2p", true}, Case{"e2e", false}, Case{"", false}, Case{"P2P", false}}) {
    SCOPED_TRACE(c.strategy);
    store_.reset();
    ClockConfig entry = Ptp(0);
    entry.delay_strategy = c.strategy;
    // The entry under test comes second, so the flag must take in more than the first source.
    secondaries() = {Ntp("10.0.0.1"), entry};
    EXPECT_EQ(Generated().PTPPeerDelayMulticastEnabled(), c.flag);
  }
}

// An NTP entry with an unknown interface ends the process, whereas a PTP entry keeps its interface
// and goes on.
TEST_F(StoreTest, AnInterfaceTheSystemDoesNotKnowEndsTheProcess) {
  ClockConfig entry = Ntp("10.0.0.1");
  entry.interface = "nosuch0";
  primaries() = {entry};
  const std::string line = "Unknown interface: nosuch0 - route ip+net: no such network interface";

  ::testing::internal::CaptureStdout();
  try {
    Generated();
    ADD_FAILURE() << "generation went on";
  } catch (const Fatal& fatal) {
    EXPECT_EQ(fatal.logger, "Sources");
    EXPECT_EQ(fatal.msg, line);
  }
  // The same text that goes to the critical hook is printed to standard output with a newline. The
  // exception has to be caught first, or the capture would never be closed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), line + "\n");
  EXPECT_EQ(Lines(), (std::vector<LogLine>{
                         Created("Index 1. Protocol: ntp. Host(s): 10.0.0.1"),
                         {"Sources", LogLevel::kError,
                          "Couldn't find interface nosuch0: route ip+net: no such network interface"},
                     }));
}

TEST_F(StoreTest, AutoDiscoveryEnablesPTPWhenTheStoreIsMade) {
  for (bool on : {false, true}) {
    store_.reset();
    // Set before the store is made, because the store takes the setting over when it is
    // constructed.
    config_.clock_sync.advanced.ptp_tuning.auto_discover_enabled = on;
    primaries() = {Ntp("10.0.0.1")};
    // Asked before any source exists and again after generation. The only source is an NTP one, so
    // the setting alone can have enabled PTP.
    EXPECT_EQ(Store().ProtocolEnabled(kProtocolPTP), on);
    EXPECT_EQ(Generated().ProtocolEnabled(kProtocolPTP), on);
  }
}

TEST_F(StoreTest, AutoDiscoveryGetsNumbersUpToNineThenIsRefused) {
  primaries() = {Ntp("10.0.0.1"), Ntp("10.0.0.2")};
  secondaries() = {Ntp("10.0.0.3")};
  // The three configured sources take numbers 1 to 3, so discovery starts at 4. Reading the lines
  // afterwards drops their creation messages from the count below.
  Generated();
  Lines();

  // Six discoveries succeed, numbers 4 to 9, each with its own domain from 14 to 19. A discovered
  // source is a secondary with fixed intervals and no profile.
  for (int want = 4; want <= 9; ++want) {
    const auto source = store_->AutoCreatePTPSource(static_cast<std::uint8_t>(want + 10));
    ASSERT_TRUE(source.has_value()) << want;
    EXPECT_EQ(source->Index, want);
    EXPECT_EQ(source->ClockType, kClockTypeSecondary);
    const ClockConfig& c = source->ExternalClockConfig;
    EXPECT_EQ(c.protocol, "ptp");
    EXPECT_EQ(c.domain, want + 10);
    EXPECT_EQ(c.announce_interval, 1);
    EXPECT_EQ(c.sync_interval, -4);
    EXPECT_EQ(c.delayrequest_interval, -4);
    EXPECT_EQ(c.profile, "");
  }
  EXPECT_TRUE(store_->ProtocolEnabled(kProtocolPTP));
  // A refusal must not use up anything or open a slot, so repeated attempts keep failing in the
  // same way.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(store_->AutoCreatePTPSource(40).has_value());
  }
  EXPECT_EQ(store_->GetSources().size(), 3u) << "discovered sources are not kept";
  const auto lines = Lines();
  // Six creation lines and three refusals make nine. The last one, at position 8, is therefore the
  // third refusal.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], Created("Index 4. Protocol: ptp. Domain: 14."));
  EXPECT_EQ(lines[8], StoreWarn("Unable to auto discover new timesource in domain 40. Too many timesources exist"));
}

TEST_F(StoreTest, ConcurrentAutoDiscoveryHandsOutEachNumberOnce) {
  // Makes the store before the threads start, so they share one finished store. With nothing
  // configured, the first discovered number is 1.
  Generated();
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([this, &got, t] {
      // Four threads with five attempts each make 20 calls for nine numbers, so 11 of them have to
      // be refused whatever the timing.
      for (int i = 0; i < 5; ++i) {
        // Each thread adds to its own inner vector and the outer one never grows, so the results
        // need no lock. The joins below come before anything is read.
        if (auto s = store_->AutoCreatePTPSource(static_cast<std::uint8_t>(t))) got[t].push_back(s->Index);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // Which thread gets which number varies from run to run. Once sorted, the list has to be exactly
  // 1 to 9, which rules out duplicates as well as gaps.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A number outside a table gives that table's neutral name, "unknown" for protocols and "generic"
// for variants, and is never used as an index. A variant without a URI gives an empty text.
TEST(ProtocolTablesTest, NamesOfNumbers) {
  const std::vector<std::string_view> protocols = {"unknown", "ptp",      "ntp",        "pps",     "nmea",
                                                   "tessarin", "phc",     "oscillator", "fallback"};
  for (int p = 0; p < 9; ++p) EXPECT_EQ(ProtocolName(p), protocols[static_cast<std::size_t>(p)]);
  EXPECT_EQ(ProtocolName(9), "unknown");
  EXPECT_EQ(ProtocolName(-1), "unknown");
  EXPECT_EQ(DeviceVariantName(3), "velkarin_birch");
  EXPECT_EQ(DeviceVariantName(7), "generic");
  EXPECT_EQ(DeviceVariantUri(3), "");
}

}  // namespace
}  // namespace velkarin::core::sources
