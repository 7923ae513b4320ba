// The entry records as the consumers of the events see them: the exact field
// map under clock_sync, the time stamp, the standard-output lines and the
// association updates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/events/algo_log_entry.h"
#include "core/events/annotation_log_entry.h"
#include "core/events/external_device_log_entries.h"
#include "core/events/host_clock_log_entry.h"
#include "core/events/ptp_load_log_entry.h"
#include "core/events/recording_sink.h"
#include "core/events/tessarin_log_entries.h"
#include "core/events/time_source_log_entry.h"

namespace velkarin::core {
namespace {

using base::kMillisecond;
using base::kSecond;
using nlohmann::json;

// 2024-05-01 10:00:00.5 UTC
const base::WallTime kNow = base::WallTime::FromUnixNanos(1'714'557'600'500'000'000);

class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

Identity PeerIdentity() {
  Identity id;
  id.ID = "peer-1";
  id.Data = "rack 4";
  id.Associations = {"dc1"};
  id.DataJSON = json{{"site", "lab"}};
  id.AssociationsJSON = {json{{"role", "gm"}}, json(7)};
  return id;
}

TimeSourceLogEntry PtpSource() {
  TimeSourceLogEntry e;
  e.Source = "10.0.0.1";
  e.LogSource = "gm-a";
  e.ConfiguredLogSource = "grandmaster";
  e.Protocol = "ptp";
  e.Type = "primary";
  e.Offset = 1'500;
  e.OnewayDelay = 250'000;
  e.EMA = 1'200;
  e.Set = 23;
  e.ValueSet(TimeSourceLogEntry::kEMASet);
  e.RawRMS = 40;
  e.Filtered = true;
  e.LocalTs = base::WallTime::FromUnixNanos(1'714'557'600'250'000'000);
  e.Identity = PeerIdentity();
  return e;
}

TimeSourceLogEntry NtpSource() {
  TimeSourceLogEntry e;
  e.Source = "time.example";
  e.Protocol = "ntp";
  e.Type = "secondary";
  e.Offset = -2'000'000'000;
  e.OnewayDelay = 1'500;
  e.Set = 23;
  e.EMA = 99;  // not published: the EMA bit is not set
  e.MonitorOnly = true;
  e.LocalTs = base::WallTime::FromUnixNanos(1'714'557'601'000'000'000);
  return e;
}

HostClockLogEntry HostClock(std::string role) {
  HostClockLogEntry e;
  e.URI = "system clock-a";
  e.Role = std::move(role);
  e.SyncedFrom = "system";
  e.Granularity = 100;
  e.Traceability = 2;
  e.Accuracy = 1'500'000;
  e.PostFilterAccuracy = -250;
  e.AbsAccuracy = 1'500'000;
  e.SteeringStatus = "locked";
  e.Filtered = true;
  e.Adjustment = -42;
  e.EMAGranularity = 101;
  e.EMATraceability = 3;
  e.EMAAccuracy = 900;
  e.EMAAbsAccuracy = 901;
  return e;
}

PTPLoadLogEntry PtpLoad() {
  PTPLoadLogEntry e;
  e.URI = "ptp:10.0.0.1";
  e.Domain = 200;
  e.IsBMC = true;
  e.ServeUnicast = true;
  e.Packets.Announce = {1, 2};
  e.Packets.Sync = {3, 4};
  e.Packets.FollowUp = {5, 6};
  e.Packets.DelayRequest = {7, 8};
  e.Packets.DelayResponse = {9, 10};
  e.Packets.Signalling = {11, 12};
  e.Packets.Management = {13, 14};
  e.Packets.IrrelevantMulticast = {15, 16};
  e.LostTransmitStamps = 17;
  e.Subscriptions = {2, 5, 3};
  return e;
}

const char* const kPtpLoadBody = R"("uri": "Ptp:10.0.0.1", "domain": 200, "is_bmc": true,
    "serve_multicast": false, "serve_unicast": true,
    "packets": {"announce": {"in": 1, "out": 2}, "sync": {"in": 3, "out": 4},
                "follow_up": {"in": 5, "out": 6}, "delay_req": {"in": 7, "out": 8},
                "delay_resp": {"in": 9, "out": 10}, "signalling": {"in": 11, "out": 12},
                "management": {"in": 13, "out": 14}, "irrelevant_multicast": {"in": 15, "out": 16}},
    "lost_transmit_stamps": 17,
    "subscriptions": {"announce": 2, "sync": 5, "delay_req": 3})";

std::string PtpStats(const std::string& origin) {
  return R"({"host": {"ptpstats": {)" + std::string(kPtpLoadBody) + origin + "}}}";
}

struct GoldenCase {
  std::string name;
  std::function<void(EventSink&)> log;
  std::vector<std::string> fields;  // one JSON text per published event
  std::vector<std::string> lines;   // standard output
  base::Duration stamp_offset{};    // of the first event, from now
};

std::vector<GoldenCase> GoldenCases() {
  return {
      {"time_source_with_everything",
       [](EventSink& s) { PtpSource().Log(s); },
       {R"({"source": {"uri": "10.0.0.1", "protocol": "ptp", "displayname": "ptp:gm-a", "type": "primary",
            "offset": 1500, "oneway_delay": 250000, "raw_rms": 40, "monitor_only": false,
            "configuredname": "grandmaster", "ema": 1200,
            "peer_identity": {"id": "peer-1", "data": "rack 4", "associations": ["dc1"],
                              "json_data": {"site": "lab"}, "json_associations": [{"role": "gm"}, 7]}}})"},
       {"ts,2024-05-01 10:00:00.25 +0000 UTC,ptp:10.0.0.1,primary,1.5µs,250µs,true,false"}},
      {"time_source_display_name_from_uri_and_no_ema_bit",
       [](EventSink& s) { NtpSource().Log(s); },
       {R"({"source": {"uri": "time.example", "protocol": "ntp", "displayname": "ntp:time.example",
            "type": "secondary", "offset": -2000000000, "oneway_delay": 1500, "raw_rms": 0,
            "monitor_only": true}})"},
       {"ts,2024-05-01 10:00:01 +0000 UTC,ntp:time.example,secondary,-2s,1.5µs,false,true"}},
      {"algo",
       [](EventSink& s) {
         AlgoLogEntry{"system", -1234, 0.5, -1.25, 0, "sigma", -77, true, 99}.Log(s);
       },
       {R"({"host": {"uri": "system", "algo": {"adjustment": -1234, "pcomponent": 0.5, "icomponent": -1.25,
            "dcomponent": 0.0, "steeringtype": "sigma", "filteredoffset": -77}}})"},
       {}},
      {"host_clock_master_prints_adj",
       [](EventSink& s) { HostClock("master").Log(s); },
       {R"({"host": {"uri": "System Clock-A", "role": "master", "syncedfrom": "",
            "raw": {"accuracy": 1500000, "absaccuracy": 1500000, "granularity": 100, "traceability": 2,
                    "steering_status": "locked", "filtered": true},
            "ema": {"accuracy": 900, "absaccuracy": 901, "granularity": 101, "traceability": 3}}})"},
       {"adj,system clock-a,1.5ms,-250ns,-42"}},
      {"host_clock_slave_names_its_master",
       [](EventSink& s) { HostClock("slave").Log(s); },
       {R"({"host": {"uri": "System Clock-A", "role": "slave", "syncedfrom": "system clock-a synced from system",
            "raw": {"accuracy": 1500000, "absaccuracy": 1500000, "granularity": 100, "traceability": 2,
                    "steering_status": "locked", "filtered": true},
            "ema": {"accuracy": 900, "absaccuracy": 901, "granularity": 101, "traceability": 3}}})"},
       {}},
      {"compliance",
       [](EventSink& s) { HostComplianceLogEntry{10, 20, -30, 40}.Log(s); },
       {R"({"host": {"compliance": {"accuracy": 10, "absaccuracy": 20, "accuracy_ema": -30,
            "absaccuracy_ema": 40}}})"},
       {}},
      {"annotation_stamped_with_its_offset",
       [](EventSink& s) { AnnotationLogEntry{"servo reset", "servo,reset", -1500 * kMillisecond}.Log(s); },
       {R"({"host": {"annotation": {"text": "servo reset", "tags": "servo,reset"}}})"},
       {},
       -1500 * kMillisecond},
      {"step_back_counts_whole_seconds",
       [](EventSink& s) { SteppedMessage{"system", -2400 * kMillisecond}.Send(s); },
       {R"({"host": {"annotation": {"text": "system clock stepped back 2 seconds.", "tags": "step"}}})"},
       {}},
      {"step_forward",
       [](EventSink& s) { SteppedMessage{"system", 3 * kSecond}.Send(s); },
       {R"({"host": {"annotation": {"text": "system clock stepped forward 3 seconds.", "tags": "step"}}})"},
       {}},
      {"step_under_a_second_is_not_announced",
       [](EventSink& s) { SteppedMessage{"system", 700 * kMillisecond}.Send(s); },
       {},
       {}},
      {"step_of_the_most_negative_duration",
       [](EventSink& s) { SteppedMessage{"system", base::Duration::min()}.Send(s); },
       {R"({"host": {"annotation": {"text": "system clock stepped back 9223372036 seconds.", "tags": "step"}}})"},
       {}},
      {"refused_step_under_a_second_in_nanoseconds",
       [](EventSink& s) { WouldHaveSteppedMessage{"system", 300 * kMillisecond, 100 * kMillisecond}.Send(s); },
       {R"({"host": {"annotation": {"tags": "step", "text": "Did not step the host's system clock. The proposed time step forward of 300000000 nanoseconds exceeds the configured step limit. The configured step limit for the system clock is  100000000 nanoseconds. The host's system clock believes the time is now: 2024-05-01 10:00:00.5 +0000 UTC."}}})"},
       {},
       300 * kMillisecond},
      {"refused_step_back_in_seconds",
       [](EventSink& s) { WouldHaveSteppedMessage{"system", -5500 * kMillisecond, 1500 * kMillisecond}.Send(s); },
       {R"({"host": {"annotation": {"tags": "step", "text": "Did not step the host's system clock. The proposed time step back of 5 seconds exceeds the configured step limit. The configured step limit for the system clock is  1 seconds. The host's system clock believes the time is now: 2024-05-01 10:00:00.5 +0000 UTC."}}})"},
       {},
       -5500 * kMillisecond},
      {"ptp_load_without_origin",
       [](EventSink& s) { PtpLoad().Log(s); },
       {PtpStats("")},
       {}},
      {"ptp_load_with_full_origin",
       [](EventSink& s) {
         auto e = PtpLoad();
         e.ClientType = "tessarin";
         e.ClientDescription = "Client of 10.0.0.9";
         e.ClientVlan = 12;
         e.ClientIface = "eth0";
         e.ClientIdentifier = "a:b";
         e.Log(s);
       },
       {PtpStats(R"(, "origin": {"type": "tessarin", "description": "Client of 10.0.0.9", "vlan": 12,
                     "interface": "eth0", "identifier": "a:b"})")},
       {}},
      {"ptp_load_origin_without_vlan",
       [](EventSink& s) {
         auto e = PtpLoad();
         e.ClientType = "normal";
         e.ClientIface = "eth1";
         e.Log(s);
       },
       {PtpStats(R"(, "origin": {"type": "normal", "interface": "eth1"})")},
       {}},
      {"mesh_latency",
       [](EventSink& s) { TessarinMeshLatencyLogEntry{"node-b", "Qm1", "client", 3}.Log(s); },
       {R"({"host": {"tessarin": {"latency": {"name": "node-b", "id": "Qm1", "type": "client", "distance": 3}}}})"},
       {}},
      {"mesh_peer_keeps_32_bit_values",
       [](EventSink& s) { TessarinPeerLogEntry{"node-b", "10.0.0.2", "Qm1", 0.1f, 2.5f, true}.Log(s); },
       {R"({"host": {"tessarin": {"peer": {"name": "node-b", "addr": "10.0.0.2", "id": "Qm1",
            "distance": 0.1, "eos": 2.5, "monitor_only": true}}}})"},
       {}},
      {"external_device",
       [](EventSink& s) {
         ExternalDeviceLogEntry{"sw1", "sw1:et1", "switch one", "aa:bb", "ptp", "arista", -300, 40, 2, 1,
                                "cc:dd", {{"Ethernet1", "master"}, {"Ethernet2", "slave"}}}
             .Log(s);
       },
       {R"({"external_device": {"uri": "sw1:et1", "host": "sw1", "clockid": "aa:bb", "protocol": "ptp",
            "displayname": "switch one", "type": "arista", "offset": -300, "absoffset": 300,
            "oneway_delay": 40, "master_ports": 2, "slave_ports": 1, "gm_clockid": "cc:dd",
            "ports": {"Ethernet1": "master", "Ethernet2": "slave"}}})"},
       {}},
      {"external_device_without_ports_and_the_most_negative_offset",
       [](EventSink& s) {
         ExternalDeviceLogEntry e;
         e.URI = "sw2";
         e.Offset = std::numeric_limits<std::int64_t>::min();
         e.Log(s);
       },
       {R"({"external_device": {"uri": "sw2", "host": "", "clockid": "", "protocol": "", "displayname": "",
            "type": "", "offset": -9223372036854775808, "absoffset": 9223372036854775807,
            "oneway_delay": 0, "master_ports": 0, "slave_ports": 0, "gm_clockid": "", "ports": {}}})"},
       {}},
      {"grandmaster_with_every_part",
       [](EventSink& s) {
         ExternalGMDeviceLogEntry e{"10.1.1.1", "gm1", "orolia", {}, {}, {}};
         e.Gnss = GNSS{"locked", "3D", 11};
         e.Osc = Oscillator{"Locked", 2, "OCXO", -15};
         e.Ptp = PTP_GM{"Master", 6, "ee:ff", true, false, 30};
         e.Log(s);
       },
       {R"j({"external_device": {"uri": "gm1", "host": "10.1.1.1", "type": "orolia",
            "displayname": "gm1 (10.1.1.1)",
            "osc": {"state": "Locked", "state_id": 2, "offset": -15, "description": "OCXO"},
            "ptp": {"state": "Master", "state_id": 6, "clockid": "ee:ff", "serving_unicast": false,
                    "serving_multicast": true, "unicast_clients": 30},
            "gnss": {"mode": "3D", "sats_in_view": 11, "description": "locked"}}})j"},
       {}},
      {"grandmaster_without_parts",
       [](EventSink& s) { ExternalGMDeviceLogEntry{"h", "gm2", "orolia", {}, {}, {}}.Log(s); },
       {R"j({"external_device": {"uri": "gm2", "host": "h", "type": "orolia", "displayname": "gm2 (h)"}})j"},
       {}},
      {"time_card_temperature",
       [](EventSink& s) {
         ExternalDeviceOcpTapTempSensorLogEntry{"tap0", "/dev/ttyS4", "eth2", "ocp", 41, 10'000'000}.Log(s);
       },
       {R"({"external_device": {"uri": "tap0", "device": "/dev/ttyS4", "interface": "eth2", "temp": 41,
            "freq": 10000000}})"},
       {}},
  };
}

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, PublishesExactFieldsAndLines) {
  const GoldenCase& c = GetParam();
  RecordingEventSink sink;
  sink.SetNow(kNow);
  c.log(sink);
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), c.fields.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json want = {{"clock_sync", json::parse(c.fields[i])}};
    EXPECT_EQ(events[i].fields, want) << "got:  " << events[i].fields.dump() << "\nwant: " << want.dump();
  }
  if (!events.empty()) {
    EXPECT_EQ(events[0].timestamp.UnixNanos(), kNow.UnixNanos() + c.stamp_offset.count());
  }
  EXPECT_EQ(sink.Lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Records, GoldenTest, ::testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return info.param.name; });

TEST(TimeSourceLogEntryTest, SubmitsItsPeerIdentityForTheAssociations) {
  RecordingEventSink sink;
  PtpSource().Log(sink);
  NtpSource().Log(sink);  // no identity: nothing submitted
  const auto updates = sink.AssociationUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].URI, "10.0.0.1");
  EXPECT_EQ(updates[0].identity, PeerIdentity());
}

TEST(StdoutLinesTest, NothingIsPrintedWhenStandardOutputLoggingIsOff) {
  RecordingEventSink sink;
  sink.SetStdoutEnabled(false);
  PtpSource().Log(sink);
  HostClock("master").Log(sink);
  EXPECT_EQ(sink.Events().size(), 2u);
  EXPECT_TRUE(sink.Lines().empty());
}

TEST(StatusJsonTest, RowHasTheStatusKeysInOrder) {
  EXPECT_EQ(PtpSource().StatusJSON().dump(),
            R"({"source":"10.0.0.1","log_name":"gm-a","configured_name":"grandmaster","protocol":"ptp",)"
            R"("priority":"primary","offset_ns":1500,"path_delay_ns":250000,"ema_ns":1200,"rms_ns":40,)"
            R"("monitor_only":false,"filtered":true,"update_time":"2024-05-01T10:00:00.25Z",)"
            R"("peer_identity":{"id":"peer-1","data":"rack 4","associations":["dc1"],)"
            R"("json_data":{"site":"lab"},"json_associations":[{"role":"gm"},7]}})");
  TimeSourceLogEntry bare;
  EXPECT_EQ(bare.StatusJSON().dump(),
            R"({"source":"","log_name":"","protocol":"","priority":"","offset_ns":0,"path_delay_ns":0,)"
            R"("ema_ns":0,"rms_ns":0,"monitor_only":false,"filtered":false,)"
            R"("update_time":"0001-01-01T00:00:00Z","peer_identity":null})");
}

// Logs the record with its pruning key set to `key` and everything else
// fixed, so a record that prunes on the wrong field counts its keys together.
struct PruningCase {
  std::string name;
  std::function<void(EventSink&, const std::string& key)> log;
};

std::vector<PruningCase> PerKeyCases() {
  using Key = const std::string&;
  return {
      {"time_source_by_source",
       [](EventSink& s, Key k) {
         auto e = NtpSource();
         e.MonitorOnly = false;
         e.Source = k;
         e.Log(s);
       }},
      {"algo_by_uri", [](EventSink& s, Key k) { AlgoLogEntry{k, 1, 0, 0, 0, "pi", 0, true, 0}.Log(s); }},
      {"host_clock_by_uri",
       [](EventSink& s, Key k) {
         auto e = HostClock("slave");
         e.URI = k;
         e.Log(s);
       }},
      {"ptp_load_by_uri",
       [](EventSink& s, Key k) {
         auto e = PtpLoad();
         e.URI = k;
         e.Log(s);
       }},
      {"mesh_latency_by_id", [](EventSink& s, Key k) { TessarinMeshLatencyLogEntry{"n", k, "t", 1}.Log(s); }},
      {"mesh_peer_by_name", [](EventSink& s, Key k) { TessarinPeerLogEntry{k, "a", "id", 1, 1, false}.Log(s); }},
      {"external_device_by_uri",
       [](EventSink& s, Key k) {
         ExternalDeviceLogEntry e;
         e.Host = "h";
         e.URI = k;
         e.Log(s);
       }},
      {"grandmaster_by_device_name",
       [](EventSink& s, Key k) { ExternalGMDeviceLogEntry{"h", k, "t", {}, {}, {}}.Log(s); }},
      {"time_card_by_device_name",
       [](EventSink& s, Key k) { ExternalDeviceOcpTapTempSensorLogEntry{k, "p", "i", "t", 1, 1}.Log(s); }},
  };
}

void PrintTo(const PruningCase& c, std::ostream* os) { *os << c.name; }

class PerKeyPruningTest : public ::testing::TestWithParam<PruningCase> {};

TEST_P(PerKeyPruningTest, EveryKeyCountsOnItsOwn) {
  RecordingEventSink sink;
  sink.EnablePruning(2, false);
  // A differs from B only in case: title-cased keys must not merge.
  for (const char* key : {"uri-a", "Uri-a", "uri-a", "Uri-a", "uri-a"}) GetParam().log(sink, key);
  EXPECT_EQ(sink.Events().size(), 2u);  // the second of each key
}

INSTANTIATE_TEST_SUITE_P(Records, PerKeyPruningTest, ::testing::ValuesIn(PerKeyCases()),
                         [](const auto& info) { return info.param.name; });

TEST(PruningTest, ComplianceEntriesShareOneKey) {
  RecordingEventSink sink;
  sink.EnablePruning(3, false);
  for (int i = 0; i < 7; ++i) HostComplianceLogEntry{i, i, i, i}.Log(sink);
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields["clock_sync"]["host"]["compliance"]["accuracy"], 2);
  EXPECT_EQ(events[1].fields["clock_sync"]["host"]["compliance"]["accuracy"], 5);
}

TEST(PruningTest, AnnotationsAndStepMessagesAreNeverPruned) {
  RecordingEventSink sink;
  sink.EnablePruning(100, false);
  AnnotationLogEntry{"a", "t", {}}.Log(sink);
  AnnotationLogEntry{"a", "t", {}}.Log(sink);
  SteppedMessage{"system", 2 * kSecond}.Send(sink);
  WouldHaveSteppedMessage{"system", 2 * kSecond, kSecond}.Send(sink);
  EXPECT_EQ(sink.Events().size(), 4u);
}

TEST(PruningTest, MasterClockPrintsAdjOnlyWhenPublished) {
  RecordingEventSink sink;
  sink.EnablePruning(2, false);
  for (int i = 0; i < 4; ++i) HostClock("master").Log(sink);
  EXPECT_EQ(sink.Events().size(), 2u);
  EXPECT_EQ(sink.Lines().size(), 2u);
}

TEST(PruningTest, MonitorOnlySourcesAreDroppedUnlessTheyAreLogged) {
  struct Row {
    bool log_monitor_only;
    std::size_t monitor_events;  // of four monitor-only entries
  };
  for (const Row row : {Row{false, 0}, Row{true, 2}}) {
    SCOPED_TRACE(row.log_monitor_only);
    RecordingEventSink sink;
    sink.EnablePruning(2, row.log_monitor_only);
    auto monitor = PtpSource();
    monitor.MonitorOnly = true;
    auto ordinary = PtpSource();
    ordinary.Source = "10.0.0.2";
    for (int i = 0; i < 4; ++i) {
      monitor.Log(sink);
      ordinary.Log(sink);
    }
    std::size_t monitor_events = 0;
    for (const auto& e : sink.Events()) {
      if (e.fields["clock_sync"]["source"]["monitor_only"] == true) ++monitor_events;
    }
    EXPECT_EQ(monitor_events, row.monitor_events);
    EXPECT_EQ(sink.Events().size(), 2 + row.monitor_events);
    // Only a published entry prints and hands its identity on.
    EXPECT_EQ(sink.Lines().size(), 2 + row.monitor_events);
    EXPECT_EQ(sink.AssociationUpdates().size(), 2 + row.monitor_events);
  }
}

TEST(PruningTest, WithoutARegisterEveryMonitorOnlyEntryIsPublished) {
  RecordingEventSink sink;
  auto monitor = PtpSource();
  monitor.MonitorOnly = true;
  for (int i = 0; i < 3; ++i) monitor.Log(sink);
  EXPECT_EQ(sink.Events().size(), 3u);
}

TEST(PTPSubscriptionsTest, MaxIsTheLargestOfTheThree) {
  for (const auto& [subs, max] : std::vector<std::pair<PTPSubscriptions, std::int64_t>>{
           {{0, 0, 0}, 0}, {{9, 1, 2}, 9}, {{1, 9, 2}, 9}, {{1, 2, 9}, 9}, {{-5, -1, -3}, -1}}) {
    EXPECT_EQ(subs.GetMaxSubscriptions(), max);
  }
}

}  // namespace
}  // namespace velkarin::core
