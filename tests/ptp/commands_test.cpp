// The PTP commands through the registry: their order, every usage and
// parse answer, the listings, instance selection, and the set commands'
// effects on the instances.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/commands/command_registry.h"
#include "core/commands/daemon_commands.h"
#include "ptp/commands/commands.h"
#include "ptp/commands_support.h"

namespace velkarin::ptp::commands {
namespace {

using testing::FakeEngine;
using testing::FakeInstance;
using testing::Port;


// Registers the commands against a fake engine and runs them as text lines. The usual course is
// Add to file an instance, Run to issue a line, then a look at the answer and at the instance.
class PtpCommands : public ::testing::Test {
 protected:
  // The commands get a function and not the engine itself. It reads enabled_ when called, so a
  // test can switch PTP off after registration by clearing the flag.
  PtpCommands() { RegisterCliCommands(registry_, [this] { return enabled_ ? &engine_ : nullptr; }); }

  // Files the instance under its own identity, which is what the false means. The returned pointer
  // shares ownership with the engine's entry, so a test sees exactly what the commands did to the
  // instance.
  std::shared_ptr<FakeInstance> Add(const std::string& peer_id, PortIDField local, std::uint8_t domain) {
    auto instance = std::make_shared<FakeInstance>(cells_.NewIdentity(peer_id), local, domain);
    engine_.entries.push_back({instance, false});
    return instance;
  }
  std::string Run(const std::string& line) { return registry_.processCmd(line, nullptr); }

  // The order matters: store_ is given lock_, and cells_ is given store_. Members are built from
  // top to bottom and destroyed in reverse, so each one is there before and after its user.
  std::mutex lock_;
  core::PeerIdentities store_{"", lock_, [](std::string_view) {}};
  PeerIdentityCells cells_{store_};
  FakeEngine engine_;
  bool enabled_ = true;
  core::CommandRegistry registry_;
};

TEST_F(PtpCommands, TheEntriesInTheirOrderAfterThoseBefore) {
  // A registry of its own, because the fixture's already holds the PTP commands and the point is
  // that they follow the daemon's. The provider may return null here, as no command is run.
  core::CommandRegistry registry;
  core::RegisterDaemonCommands(registry, "1.0");
  RegisterCliCommands(registry, [] { return nullptr; });
  const std::vector<std::string> expected = {
      "show version", "show help", "show all-commands",
      "show ptp sockets", "show ptp peers", "show ptp peer subscription", "show ptp peer eos",
      "show ptp packet stats", "show ptp peer simulator", "show ptp peer timeslots", "show ptp peer info data",
      "show ptp peer info associations", "show ptp peer info jsondata", "show ptp peer info jsonassociations",
      "show ptp foreign clocks", "set ptp packet stats enable", "set ptp packet stats disable",
      "set ptp peer simulator", "set ptp peer announce update", "set ptp peer monitoronly", "set ptp peer info data",
      "set ptp peer info jsondata", "set ptp peer info associations add", "set ptp peer info associations delete",
      "set ptp peer info jsonassociations add", "set ptp peer info jsonassociations delete"};
  // The comparison covers the whole list in order, so a new command has to be entered at its
  // place.
  EXPECT_EQ(registry.CommandLines(), expected);
}

// With no engine, three kinds of answer occur: most commands say that PTP is not enabled, the peer
// info commands report an unknown client although gm1 was added, and the foreign clocks listing is
// empty.
TEST_F(PtpCommands, WithoutTheControllerEachAnswersItsText) {
  enabled_ = false;
  Add("gm1", Port(1, 5), 0);
  struct Case {
    std::string line;
    std::string answer;
  };
  // The arguments are all well formed, so the answer comes from the missing engine and not from a
  // usage or parse check.
  const std::vector<Case> cases = {
      {"show ptp sockets", "PTP not enabled"},
      {"show ptp peers", "PTP not enabled"},
      {"show ptp peer subscription 5 0", "PTP not enabled"},
      {"show ptp peer eos 5 0", "PTP not enabled"},
      {"show ptp packet stats", "PTP not enabled"},
      {"show ptp peer simulator 5 0", "PTP not enabled"},
      {"show ptp peer timeslots 5 0", "PTP not enabled"},
      {"show ptp peer info data gm1", "Client not found"},
      {"show ptp peer info associations gm1", "Client not found"},
      {"show ptp peer info jsondata gm1", "Client not found"},
      {"show ptp peer info jsonassociations gm1", "Client not found"},
      {"show ptp foreign clocks", ""},
      {"set ptp packet stats enable", "PTP not enabled"},
      {"set ptp packet stats disable", "PTP not enabled"},
      {"set ptp peer simulator 5 0 4 enable", "PTP not enabled"},
      {"set ptp peer announce update all clock_class:6", "PTP not enabled"},
      {"set ptp peer monitoronly all enable", "PTP not enabled"},
      {"set ptp peer info data gm1 x", "Client not found"},
      {"set ptp peer info jsondata gm1 1", "Client not found"},
      {"set ptp peer info associations add gm1 a", "Client not found"},
      {"set ptp peer info associations delete gm1 0", "Client not found"},
      {"set ptp peer info jsonassociations add gm1 1", "Client not found"},
      {"set ptp peer info jsonassociations delete gm1 0", "Client not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.answer) << c.line;
}

TEST_F(PtpCommands, UsageAndParseAnswers) {
  // One instance at port 5, domain 0, so that lines with valid arguments get as far as an instance
  // and the others can be seen to stop earlier.
  Add("gm1", Port(1, 5), 0);
  struct Case {
    std::string line;
    std::string answer;
  };
  // Kept in a variable because two rows expect it: no arguments at all, and a port without any
  // field to change.
  const std::string announce_usage =
      "set ptp peer announce update [<local_port_id>|all] [flag_field:<uint16> | current_utc_offset:<int16> | "
      "clock_class:<uint8> | clock_accuracy:<uint8> | offset_scaled_log_variance: <uint16> | steps_removed: <uint16> "
      "| time_source:<uint8>]\n\nE.g. \"set ptp peer announce update 5 clock_class:248 steps_removed:2\"";
  const std::string monitor_usage =
      "set ptp peer monitoronly [<local_port_id>|all] [enable|disable]\n\nE.g. \"set ptp peer monitoronly 5 enable\"";
  const std::string simulator_usage =
      "usage: set ptp peer simulator <localport id> <ptp domain> <no simulated clients> [enable|disable]";
  // Too few words give the usage text; after that the arguments are parsed and the first bad one
  // is named. Numbers are plain decimal integers, so 0x1, 5.0 and 1e2 are refused. A trailing
  // blank counts as an empty argument: "timeslots 5 " fails on parsing the domain and not on
  // usage. A valid port that matches no instance, such as 6 for the simulator, gives an empty
  // answer.
  const std::vector<Case> cases = {
      {"show ptp peer subscription", "usage: show ptp peer subscription <localport id> <ptp domain>"},
      {"show ptp peer subscription 5", "usage: show ptp peer subscription <localport id> <ptp domain>"},
      {"show ptp peer subscription x 0", "unable to parse localport id: x"},
      {"show ptp peer subscription 5 y", "unable to ptp domain: y"},
      {"show ptp peer eos", "usage: show ptp peer eos <localport id> <ptp domain>"},
      {"show ptp peer eos 5 0x1", "unable to ptp domain: 0x1"},
      {"show ptp peer simulator", "usage: show ptp peer simulator <localport id> <ptp domain>"},
      {"show ptp peer simulator 5 y", "unable to parse ptp domain: y"},
      {"show ptp peer simulator 5.0 0", "unable to parse localport id: 5.0"},
      {"show ptp peer timeslots 1", "usage: show ptp peer timeslots <localport id> <ptp domain>"},
      {"show ptp peer timeslots 5 ", "unable to parse ptp domain: "},
      {"show ptp peer info data", "usage: show ptp peer info data <peer id>"},
      {"show ptp peer info associations", "usage: show ptp peer info associations <peer id>"},
      {"show ptp peer info jsondata", "usage: show ptp peer info jsondata <peer id>"},
      {"show ptp peer info jsonassociations", "usage: show ptp peer info jsonassociations <peer id>"},
      {"set ptp peer info data gm1", "usage: set ptp peer info data <peer id> <data>"},
      {"set ptp peer info jsondata gm1", "usage: set ptp peer info json_data <peer id> <json>"},
      {"set ptp peer info associations add gm1",
       "usage: set ptp peer info associations add <peer id> <association data>"},
      {"set ptp peer info associations delete gm1",
       "usage: set ptp peer info associations delete <peer id> <association data id>"},
      {"set ptp peer info jsonassociations add gm1",
       "usage: set ptp peer info jsonassociations add <peer id> <association data>"},
      {"set ptp peer info jsonassociations delete gm1",
       "usage: set ptp peer info jsonassociations delete <peer id> <association data id>"},
      {"set ptp peer info associations delete gm1 one", "Not a number"},
      {"set ptp peer info jsonassociations delete gm1 1e2", "Not a number"},
      {"set ptp peer info associations delete gm1 99999999999", "out of bounds: 99999999999"},
      {"set ptp peer info associations delete nobody 0", "Client not found"},
      {"set ptp peer simulator 5 0 4", simulator_usage},
      {"set ptp peer simulator x 0 4 enable", "unable to parse localport id: x"},
      {"set ptp peer simulator 5 x 4 enable", "unable to parse ptp domain: x"},
      {"set ptp peer simulator 5 0 x enable", "unable to parse the number of simulated clients: x"},
      {"set ptp peer simulator 5 0 4 on",
       "disable or enable? (set ptp peer simulator <localport id> <ptp domain> <no simulated clients> "
       "[enable|disable])"},
      {"set ptp peer simulator 5 0 4 disable", "Simulator not running"},
      {"set ptp peer simulator 6 0 4 enable", ""},
      {"set ptp peer announce update", announce_usage},
      {"set ptp peer announce update 5", announce_usage},
      {"set ptp peer announce update five clock_class:6", "Error not a valid port ID"},
      {"set ptp peer announce update 5 clock_class", "Invalid parameter: clock_class\n"},
      {"set ptp peer monitoronly", monitor_usage},
      {"set ptp peer monitoronly 5", monitor_usage},
      {"set ptp peer monitoronly 5 on", monitor_usage},
      {"set ptp peer monitoronly x enable", "Error not a valid port ID"},
  };
  // The line is added to the failure text, since many rows share the same answer.
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.answer) << c.line;
}

TEST_F(PtpCommands, SocketsListing) {
  // One pair of sockets gives two rows, event port 319 and general port 320, while a layer 2
  // interface gives one row with a dash, having no port. The global pair comes from the engine's
  // default.
  engine_.pairs = {{"eth1", 319, 320}};
  engine_.layer2 = {"eth3"};
  EXPECT_EQ(Run("show ptp sockets"),
            "Type\t\tSocket\t\tInterface\t\tPort\r\n"
            "L4 (udp)\tGlobal\t\t   *  \t\t\t319\r\n"
            "L4 (udp)\tGlobal\t\t   *  \t\t\t320\r\n"
            "L4 (udp)\tIfSpecific\teth1\t\t\t319\r\n"
            "L4 (udp)\tIfSpecific\teth1\t\t\t320\r\n"
            "L2 (eth)\tIfSpecific\teth3\t\t\t-\r\n");
  // With every source empty the heading still prints, so a listing without rows differs from the
  // answer given when PTP is off.
  engine_.pairs.clear();
  engine_.layer2.clear();
  engine_.global.reset();
  EXPECT_EQ(Run("show ptp sockets"), "Type\t\tSocket\t\tInterface\t\tPort\r\n");
}

// Values are formatted for reading: an error of 12.6 is rounded to 13 and a NaN is printed as the
// word. An empty peer id or address leaves its column blank but keeps the tab, so later columns
// stay in place.
TEST_F(PtpCommands, PeersListingShowsEachInstanceOnce) {
  auto a = Add("gm1", Port(1, 5), 0);
  auto feed = Add("", Port(2, 1001), 24);
  feed->remote_ip = "";
  feed->eos = std::nanf("");
  feed->sync = 0;
  feed->delay = 0;
  engine_.entries.push_back({feed, true});  // the feed under its peer's identity
  // The engine holds three entries for two instances. The one flagged as filed under the peer's
  // identity is skipped, otherwise the feed would be listed twice.
  EXPECT_EQ(Run("show ptp peers"),
            "Peer id\tRemote IP\tDomain\tErrorOfSource\tSync Int\tDelayReq Int\tLocal Port ID\t\tRemote Port ID\r\n"
            "\r\n"
            "gm1\t192.0.2.1\t0\t13         \t-4\t\t127\t\t{001B21FFFE123401}:5\t{001B21FFFE123499}:1\r\n"
            "\t\t\t24\tNaN        \t0\t\t0\t\t{001B21FFFE123402}:1001\t{001B21FFFE123499}:1\r\n");
}

TEST_F(PtpCommands, PortCommandsSelectByLocalPortAndDomain) {
  Add("gm1", Port(1, 5), 0);
  Add("gm2", Port(2, 5), 24);
  // The port works out to 5, the same as the other two, and the domain to 1. Only the flag set on
  // the next line keeps "5 1" from finding this instance.
  auto feed = Add("gm3", Port(3, 65541 - 65536), 1);
  engine_.entries.back().underMeshPortIdentity = true;  // only filed under the peer's identity
  struct Case {
    std::string line;
    std::string answer;
  };
  // Port and domain have to match together, as port 5 alone fits several entries. Numbers are cut
  // to the field width before the comparison: 65541 - 65536 is 5, 256 becomes 0, and -232 + 256 is
  // 24. A pair that matches nothing gives an empty answer and no error.
  const std::vector<Case> cases = {
      {"show ptp peer subscription 5 24", "subscriptions of {001B21FFFE123402}:5"},
      {"show ptp peer eos 5 0", "eos of {001B21FFFE123401}:5"},
      {"show ptp peer eos 65541 256", "eos of {001B21FFFE123401}:5"},  // cut to 16 and 8 bits
      {"show ptp peer simulator +5 -232", "simulator of {001B21FFFE123402}:5"},
      {"show ptp peer timeslots 5 24", "timeslots of {001B21FFFE123402}:5"},
      {"show ptp peer eos 999 0", ""},
      {"show ptp peer eos 5 1", ""},  // a mesh port identity entry is passed over
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.answer) << c.line;
}

TEST_F(PtpCommands, SimulatorIsStartedAndStoppedOnTheSelectedInstance) {
  auto a = Add("gm1", Port(1, 5), 0);
  // The client count is kept as an int, so 200 arrives unchanged.
  EXPECT_EQ(Run("set ptp peer simulator 5 0 200 enable"), "Simulator started");
  EXPECT_EQ(a->simulated, 200);
  // A count too large for an int is clamped to the maximum and passed on, not rejected by the
  // command.
  EXPECT_EQ(Run("set ptp peer simulator 5 0 99999999999 enable"), "Simulator started");
  EXPECT_EQ(a->simulated, std::numeric_limits<int>::max());  // refused by the simulator itself
  // The count has to be present and numeric for disable as well, but its value plays no part in
  // stopping.
  EXPECT_EQ(Run("set ptp peer simulator 5 0 0 disable"), "Simulator stopped");
}

TEST_F(PtpCommands, PacketStatsListing) {
  // Recording is switched on first, as the messages below have to be counted. Without any message
  // the listing is just its status line.
  EXPECT_EQ(Run("set ptp packet stats enable"), "ptp packet stats enabled\n");
  EXPECT_EQ(Run("show ptp packet stats"), "\n\rMessage logging is: enabled\n\n\r");
  // Builds the parts of a message that the statistics use. The interface, domain, source address
  // and timestamp interface appear in the heading of an entry, the first data byte is the message
  // type, and the queue number picks the column.
  auto record = [this](std::string iface, std::string ts_iface, std::uint8_t type, int queue) {
    Message m;
    m.Data.CMsgData.Ifname = std::move(iface);
    m.Data.CMsgData.ScmTsIfname = std::move(ts_iface);
    m.Data.SourceIPAddr = platform::UdpAddress{platform::IPAddress::V4(192, 0, 2, 7), 319};
    m.Data.DataBuffer.Data = {type};
    m.Data.MsgQueue = queue;
    m.Header.DomainNumber = 24;
    engine_.stats.Record(m);
  };
  // Two Syncs on the normal queue and one Delay_Req on the error queue, all from the same source,
  // so they gather in one entry.
  record("eth0", "", 0, 0);
  record("eth0", "", 0, 0);
  record("eth0", "", 1, 1);
  // The clock moves 5.7 s before eth1 is recorded and 0.999 s after it. The eth0 entry is then
  // 6.699 s old and shows 6s, as the fraction is dropped, while eth1 is below one whole second and
  // gets no stale note.
  engine_.now = base::WallTime::FromUnixNanos(engine_.now.UnixNanos() + 5 * base::kSecond.count() + 700'000'000);
  record("eth1", "phc1", 11, 0);
  engine_.now = base::WallTime::FromUnixNanos(engine_.now.UnixNanos() + 999'000'000);
  // Switching the statistics off stops the logging but keeps what was gathered, so both entries
  // are still listed below.
  EXPECT_EQ(Run("set ptp packet stats disable"), "ptp packet stats disabled\n");
  // The tables come from the formatter itself, which leaves the comparison below to check
  // headings, stale note, separator and order.
  const std::string stats0 = FormatPacketStats("NORMAL", "ERR_QUEUE", engine_.stats.Snapshot()[0].second.Packets);
  const std::string stats1 = FormatPacketStats("NORMAL", "ERR_QUEUE", engine_.stats.Snapshot()[1].second.Packets);
  EXPECT_EQ(Run("show ptp packet stats"),
            "\n\rMessage logging is: disabled\n\n\r"
            "Interface: eth0 - PTP Domain: 24 - Src IP: 192.0.2.7 - TS Type: SW\n" +
                stats0 + "  (stale: time since last update: 6s)\n\n\r" + std::string(79, '-') +
                "\n\n\r"
                "Interface: eth1 - PTP Domain: 24 - Src IP: 192.0.2.7 - TS Type: SW - TS Interface: phc1\n" +
                stats1 + "\n\r");
  EXPECT_NE(stats0.find("Sync          2          0"), std::string::npos) << stats0;
}

TEST_F(PtpCommands, AnnounceUpdateMasksAndCounts) {
  // One instance accepts updates and the other refuses them, so the line with "all" meets both
  // outcomes.
  auto served = Add("gm1", Port(1, 5), 0);
  served->master_side = true;
  auto follower = Add("gm2", Port(2, 6), 0);
  struct Case {
    std::string line;
    std::string answer;
    std::uint32_t mask;
  };
  // Each field that parses sets its own bit in the mask. Unknown names and values that are not
  // numbers set none, yet the update is still sent and counted, with mask 0 for foo. In
  // "steps_removed:2:9" the part after the second colon is dropped. The five fields of the fourth
  // row add up to 0x01 + 0x02 + 0x08 + 0x10 + 0x40 = 0x5B, leaving out class 0x04 and steps 0x20.
  const std::vector<Case> cases = {
      {"set ptp peer announce update 5 foo:1", "UPDATE OK: Instances updated: 1", 0},
      {"set ptp peer announce update 5 clock_class:300", "UPDATE OK: Instances updated: 1", 0x04},
      {"set ptp peer announce update 5 clock_class:x steps_removed:2:9", "UPDATE OK: Instances updated: 1", 0x20},
      {"set ptp peer announce update 5 flag_field:65537 current_utc_offset:-1 clock_accuracy:254 "
       "offset_scaled_log_variance:65535 time_source:160",
       "UPDATE OK: Instances updated: 1", 0x5B},
      {"set ptp peer announce update all clock_class:6", "UPDATE OK: Instances updated: 1", 0x04},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the size check below proves that one line causes exactly one
    // update.
    served->updates.clear();
    EXPECT_EQ(Run(c.line), c.answer) << c.line;
    ASSERT_EQ(served->updates.size(), 1u) << c.line;
    EXPECT_EQ(served->updates[0].ChangeMask, c.mask) << c.line;
    // Marks the update as coming from the command line.
    EXPECT_TRUE(served->updates[0].CLIOverride);
  }
  Run("set ptp peer announce update 5 clock_class:300 steps_removed:2:9");
  // Values are cut to the width of their field: 300 - 256 is 44 for the 8-bit class, and further
  // down 65537 - 65536 is 1 for the 16-bit flags. The signed UTC offset keeps its -1.
  EXPECT_EQ(served->updates.back().ClockQuality.ClockClass, 44);
  EXPECT_EQ(served->updates.back().StepsRemoved, 2);
  Run("set ptp peer announce update 5 flag_field:65537 current_utc_offset:-1");
  EXPECT_EQ(served->updates.back().FlagField, 1);
  EXPECT_EQ(served->updates.back().CurrentUTCOffset, -1);
  // A word without ":" applies nothing.
  served->updates.clear();
  // The valid clock_class stands before the bad word and still has no effect: the whole line is
  // parsed before an instance is touched.
  EXPECT_EQ(Run("set ptp peer announce update 5 clock_class:6 bad"), "Invalid parameter: bad\n");
  EXPECT_TRUE(served->updates.empty());

  // A refusal is reported only when no instance took the update. In the table above "all" also met
  // the refusing follower and still answered OK with 1. A port that matches nothing is no failure
  // either and answers OK with 0.
  EXPECT_EQ(Run("set ptp peer announce update 6 clock_class:6"), "UPDATE FAILED: Error: Not running as a server");
  EXPECT_EQ(Run("set ptp peer announce update 7 clock_class:6"), "UPDATE OK: Instances updated: 0");
  served->master_side = false;
  EXPECT_EQ(Run("set ptp peer announce update all clock_class:6"), "UPDATE FAILED: Error: Not running as a server");
}

TEST_F(PtpCommands, AllVisitsAMeshFeedOnce) {
  // The same instance is filed twice, once under its own identity and once under its peer's.
  // Counting both would apply the update two times and answer 2.
  auto feed = Add("peer", Port(3, 1001), 24);
  feed->master_side = true;
  engine_.entries.push_back({feed, true});
  EXPECT_EQ(Run("set ptp peer announce update all clock_class:6"), "UPDATE OK: Instances updated: 1");
  EXPECT_EQ(feed->updates.size(), 1u);
  EXPECT_EQ(Run("set ptp peer monitoronly all enable"), "Instances updated: 1");
}

TEST_F(PtpCommands, MonitorOnlyEnablesDisablesAndPassesOverServers) {
  auto a = Add("gm1", Port(1, 5), 0);
  auto b = Add("gm2", Port(2, 6), 0);
  auto server = Add("gm3", Port(3, 7), 0);
  // An instance that only serves has no measurements of its own to hold back, so the command
  // leaves it alone.
  server->server_only = true;
  EXPECT_EQ(Run("set ptp peer monitoronly 5 enable"), "Instances updated: 1");
  EXPECT_EQ(a->monitor_only, true);
  EXPECT_FALSE(b->monitor_only.has_value());
  // Three instances are filed, but the count is 2 because the server is not included.
  EXPECT_EQ(Run("set ptp peer monitoronly all disable"), "Instances updated: 2");
  EXPECT_EQ(a->monitor_only, false);
  EXPECT_EQ(b->monitor_only, false);
  // The optional is still empty, so the setter was not even called with false.
  EXPECT_FALSE(server->monitor_only.has_value());
  // Naming the server's port directly does not override the rule, and the answer is the same as
  // for port 9, which does not exist.
  EXPECT_EQ(Run("set ptp peer monitoronly 7 enable"), "Instances updated: 0");
  EXPECT_EQ(Run("set ptp peer monitoronly 9 enable"), "Instances updated: 0");
}

TEST_F(PtpCommands, PeerInfoCommandsReachTheNamedPeer) {
  // The first peer is there to show that a change to gm2 does not leak: its data still reads empty
  // after gm2's was set.
  Add("gm1", Port(1, 5), 0);
  auto second = Add("gm2", Port(2, 6), 0);
  struct Case {
    std::string line;
    std::string answer;
  };
  // The rows build on each other and must stay in this order. Free text after the peer id is kept
  // as typed, double blanks included. Deleting association 0 moves the next one down, so c changes
  // from 1 to 0. JSON is parsed when stored: adding echoes the typed "[1, 2]", deleting prints the
  // compact "[1,2]", and showing indents it. Peer ids are case-sensitive, so GM2 is not found.
  const std::vector<Case> cases = {
      {"set ptp peer info data gm2 rack  4 north", "peer data set ok"},
      {"show ptp peer info data gm2", "rack  4 north"},
      {"show ptp peer info data gm1", ""},
      {"set ptp peer info jsondata gm2 {\"site\": \"north\"}", "peer data set ok"},
      {"show ptp peer info jsondata gm2", "{\n\t\"site\": \"north\"\n}\n"},
      {"set ptp peer info associations add gm2 a b", "added 0:{a b}"},
      {"set ptp peer info associations add gm2 c", "added 1:{c}"},
      {"set ptp peer info associations delete gm2 0", "deleted 0:{a b}"},
      {"show ptp peer info associations gm2", "0:{c}\n"},
      {"set ptp peer info jsonassociations add gm2 [1, 2]", "added 0:{[1, 2]}"},
      {"show ptp peer info jsonassociations gm2", "0:[\n\t1,\n\t2\n]\n"},
      {"set ptp peer info jsonassociations delete gm2 -1", "out of bounds: -1"},
      {"set ptp peer info jsonassociations delete gm2 0", "deleted 0:{[1,2]}"},
      {"show ptp peer info data GM2", "Client not found"},
      {"show ptp foreign clocks", "foreign clocks\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.line), c.answer) << c.line;
  // Read through the instance and not through a command, which shows that the commands wrote to
  // the very cell the instance holds.
  EXPECT_EQ(second->PeerIdentity().GetPeerInfoData(), "rack  4 north");
}

}  // namespace
}  // namespace velkarin::ptp::commands
