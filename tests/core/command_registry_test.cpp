#include "core/commands/command_registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/commands/completion_callback.h"
#include "core/commands/daemon_commands.h"

namespace velkarin::core {
namespace {

// The words of the commands the agent registers when every component starts,
// in registration order; the daemon's own three follow them.
const std::vector<std::vector<std::string>> kComponentCommands = {
    {"show", "configuration", "timesources"},
    {"show", "clocks", "offset"},
    {"show", "servo", "sources"},
    {"set", "phc", "device", "frequency"},
    {"show", "ptp", "sockets"},
    {"show", "ptp", "peers"},
    {"show", "ptp", "peer", "subscription"},
    {"show", "ptp", "peer", "eos"},
    {"show", "ptp", "packet", "stats"},
    {"show", "ptp", "peer", "simulator"},
    {"show", "ptp", "peer", "timeslots"},
    {"show", "ptp", "peer", "info", "data"},
    {"show", "ptp", "peer", "info", "associations"},
    {"show", "ptp", "peer", "info", "jsondata"},
    {"show", "ptp", "peer", "info", "jsonassociations"},
    {"show", "ptp", "foreign", "clocks"},
    {"set", "ptp", "packet", "stats", "enable"},
    {"set", "ptp", "packet", "stats", "disable"},
    {"set", "ptp", "peer", "simulator"},
    {"set", "ptp", "peer", "announce", "update"},
    {"set", "ptp", "peer", "monitoronly"},
    {"set", "ptp", "peer", "info", "data"},
    {"set", "ptp", "peer", "info", "jsondata"},
    {"set", "ptp", "peer", "info", "associations", "add"},
    {"set", "ptp", "peer", "info", "associations", "delete"},
    {"set", "ptp", "peer", "info", "jsonassociations", "add"},
    {"set", "ptp", "peer", "info", "jsonassociations", "delete"},
    {"show", "tessarin", "clients"},
    {"show", "tessarin", "servers"},
    {"show", "tessarin", "seats"},
    {"show", "tessarin", "capacity"},
    {"show", "tessarin", "network"},
    {"show", "tessarin", "reservations"},
};

const std::string kVersionText =
    "-- Velkarin version 2.3.5 running --\n\rOperating System: linux\n\rSystem architecture is: amd64\n\r";

// Each handler answers with its own words and the arguments it received, so
// a test sees which entry ran and with what.
ShowFunction Echo(const std::vector<std::string>& words) {
  return [name = fmt::format("{}", fmt::join(words, " "))](const std::vector<std::string>& arguments, Broadcast*) {
    return fmt::format("ran {} {}", name, arguments);
  };
}

void RegisterEchoes(CommandRegistry& registry, const std::vector<std::vector<std::string>>& commands) {
  for (const auto& words : commands) ASSERT_TRUE(registry.RegisterCommand(Command{words, Echo(words)}));
}

// A registry shaped like the agent's own after a full start-up: 36 entries.
class SystemRegistry : public ::testing::Test {
 protected:
  SystemRegistry() {
    RegisterEchoes(registry, kComponentCommands);
    RegisterDaemonCommands(registry, "2.3.5");
  }
  CommandRegistry registry;
};

struct LineCase {
  std::string line;
  std::string answer;
};

TEST_F(SystemRegistry, RunsTheEntryWhoseWordsStartTheLine) {
  const std::vector<LineCase> cases = {
      {"show ptp peers", "ran show ptp peers []"},
      {"show ptp peers 3", R"(ran show ptp peers ["3"])"},
      {"show ptp peers ", R"(ran show ptp peers [""])"},
      {"show ptp peers 3  x", R"(ran show ptp peers ["3", "", "x"])"},
      {"show ptp peer info jsondata 7", R"(ran show ptp peer info jsondata ["7"])"},
      {"set ptp packet stats enable", "ran set ptp packet stats enable []"},
      {"set ptp peer info associations add 10.0.0.1 5",
       R"(ran set ptp peer info associations add ["10.0.0.1", "5"])"},
      {"show configuration timesources", "ran show configuration timesources []"},
      {"show ptp peers \xff\xfe", "ran show ptp peers [\"\\xff\\xfe\"]"},
      {"show version", kVersionText},
      {"show version extra words", kVersionText},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.processCmd(c.line, nullptr), c.answer) << c.line;
}

TEST_F(SystemRegistry, AnswersHintsForALineThatMatchesNothing) {
  const std::vector<LineCase> cases = {
      {"xyz", "Unknown Command"},
      {"show  ptp peers", "Unknown Command"},
      {"Show ptp peers", "Unknown Command"},
      {"show ptp peers\t3", "Unknown Command"},
      {"\xff\xfe\xfd", "Unknown Command"},
      {"show ptp \xc3", "Unknown Command"},
      {"show ptp",  // the one candidate word is ptp itself
       "Possible command:\n\n\tshow ptp \n"},
      {"show ptp ",
       "Possible commands:\n\n"
       "\tshow ptp foreign\n\tshow ptp packet\n\tshow ptp peer\n\tshow ptp peers\n\tshow ptp sockets\n"},
      {"show tessarin s", "Possible commands:\n\n\tshow tessarin seats\n\tshow tessarin servers\n"},
      {"set ptp peer info j",
       "Possible commands:\n\n\tset ptp peer info jsonassociations\n\tset ptp peer info jsondata\n"},
      {"set ptp packet stats", "Possible command:\n\n\tset ptp packet stats \n"},
      {"show conf", "Possible command:\n\n\tshow configuration \n"},
      {"sh p pe", "Possible commands:\n\n\tsh p peer\n\tsh p peers\n"},
      {"", "Possible commands:\n\n\tset\n\tshow\n"},
      {"show", "Possible command:\n\n\tshow \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.processCmd(c.line, nullptr), c.answer) << c.line;
}

TEST_F(SystemRegistry, HttpReachesShowLinesOnly) {
  const std::vector<LineCase> cases = {
      {"show ptp peers", "ran show ptp peers []"},
      {"show version", kVersionText},
      {"show ptp%20peers", "Unknown Command"},
      {"set ptp packet stats enable", "error: not a show command\n"},
      {"sho", "error: not a show command\n"},
      {"", "error: not a show command\n"},
      {"Show version", "error: not a show command\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.ProcessShowCommand(c.line, nullptr), c.answer) << c.line;
}

struct TabCase {
  std::string line;
  std::vector<std::string> candidates;
  std::string completion;
};

TEST_F(SystemRegistry, TabCompletesWordsAndAbbreviations) {
  const std::vector<TabCase> cases = {
      {"sh", {}, "ow "},
      {"s", {"set", "show"}, ""},
      {"", {"set", "show"}, "s"},
      {"show tessarin s", {"seats", "servers"}, "e"},
      {"show tessarin se", {"seats", "servers"}, ""},
      {"show tessarin serv", {}, "ers"},
      {"show tessarin servers", {}, ""},
      {"show ptp", {}, " "},
      {"show ptp ", {"foreign", "packet", "peer", "peers", "sockets"}, ""},
      {"show ptp pe", {"peer", "peers"}, "er"},
      {"set ptp peer info jsonassociations ", {"add", "delete"}, ""},
      {"set ptp peer info jsonassociations d", {}, "elete"},
      {"set ptp peer simulator", {}, ""},
      // show ... stats and set ... stats enable both give one word; the
      // later entry has more words, hence the blank.
      {"s p pa s", {}, "tats "},
      {"show ptp peers 3", {}, ""},
      {"show  ptp", {}, ""},
      {"xyz", {}, ""},
      {"show \xff", {}, ""},
  };
  for (const auto& c : cases) {
    const TabCompletion tab = registry.processSSHTab(c.line);
    EXPECT_EQ(tab.candidates, c.candidates) << c.line;
    EXPECT_EQ(tab.completion, c.completion) << c.line;
  }
}

TEST_F(SystemRegistry, ListsEveryEntryInRegistrationOrder) {
  std::string expected = "There are 36 commands available for this device\n-- List of all available commands --\n\r";
  for (const auto& words : kComponentCommands) expected += fmt::format("\t {}\n", fmt::join(words, " "));
  expected += "\t show version\n\t show help\n\t show all-commands\n";
  EXPECT_EQ(registry.processCmd("show all-commands", nullptr), expected);
  EXPECT_EQ(registry.processCmd("show help", nullptr), "-- Velkarin Help --\n\rexit: Exits the CLI");
}

TEST(CommandDispatch, LongestWordPathWinsAndTheEarlierOnATie) {
  CommandRegistry registry;
  RegisterEchoes(registry, {{"show", "ptp"}, {"show", "ptp", "peers"}, {"show"}});
  registry.RegisterCommand(Command{{"show", "ptp", "peers"}, [](const auto&, Broadcast*) { return "later"; }});
  const std::vector<LineCase> cases = {
      {"show ptp peers x", R"(ran show ptp peers ["x"])"},
      {"show ptp peer", R"(ran show ptp ["peer"])"},
      {"show ptp", "ran show ptp []"},
      {"show ptpx", R"(ran show ["ptpx"])"},
      {"show", "ran show []"},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.processCmd(c.line, nullptr), c.answer) << c.line;
}

TEST(CommandDispatch, HandsTheCallersBroadcastToTheHandler) {
  CommandRegistry registry;
  registry.RegisterCommand(Command{{"show", "x"}, [](const auto&, Broadcast* broadcast) {
                                     if (broadcast == nullptr) return std::string("no session");
                                     return std::string(broadcast->TrySend(std::string("posted")) ? "sent" : "full");
                                   }});
  Broadcast session(10);
  EXPECT_EQ(registry.processCmd("show x", &session), "sent");
  EXPECT_EQ(session.Size(), 1u);
  EXPECT_EQ(registry.ProcessShowCommand("show x", nullptr), "no session");
}

TEST(CommandRegistration, RefusesEntriesThatCouldNotBeDispatched) {
  CommandRegistry registry;
  EXPECT_FALSE(registry.RegisterCommand(Command{{}, Echo({})}));
  EXPECT_FALSE(registry.RegisterCommand(Command{{"show", "x"}, nullptr}));
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_EQ(registry.processCmd("show x", nullptr), "Unknown Command");
}

TEST(CommandTab, TheLaterEntryUnderAWordDecidesTheTrailingBlank) {
  const std::vector<std::vector<std::string>> shorter_first = {{"a", "b"}, {"a", "b", "c"}};
  const std::vector<std::vector<std::string>> longer_first = {{"a", "b", "c"}, {"a", "b"}};
  CommandRegistry blank;
  RegisterEchoes(blank, shorter_first);
  EXPECT_EQ(blank.processSSHTab("a b").completion, " ");
  CommandRegistry no_blank;
  RegisterEchoes(no_blank, longer_first);
  EXPECT_EQ(no_blank.processSSHTab("a b").completion, "");
}

TEST(CommandRegistry, TheAgentsRegistryIsReachedThroughTheFreeFunctions) {
  ASSERT_TRUE(RegisterCommand(Command{{"show", "registry-probe"}, Echo({"probe"})}));
  EXPECT_EQ(&GetCommandRegistry(), &GetCommandRegistry());
  EXPECT_EQ(processCmd("show registry-probe 1", nullptr), R"(ran probe ["1"])");
  EXPECT_EQ(ProcessShowCommand("show registry-probe", nullptr), "ran probe []");
  EXPECT_EQ(processSSHTab("show registry-pr").completion, "obe");
}

struct KeyCase {
  std::string line;
  std::size_t position;
  char32_t key;
  KeyHookResult expected;
};

TEST_F(SystemRegistry, KeyHookCompletesOnTabAndTypesOtherKeys) {
  const std::vector<KeyCase> cases = {
      {"sh", 2, U'\t', {"show ", 5, true, ""}},
      {"sh", 0, U'\t', {"show ", 5, true, ""}},
      {"show tessarin s", 15, U'\t', {"show tessarin se", 16, true, "\n\tseats\n\tservers\n\n"}},
      {"show ptp ", 9, U'\t',
       {"show ptp ", 9, true, "\n\tforeign\n\tpacket\n\tpeer\n\tpeers\n\tsockets\n\n"}},
      {"xyz", 3, U'\t', {"xyz", 3, true, ""}},
      {"show", 4, U' ', {"show ", 5, true, ""}},
      {"shw", 2, U'o', {"show", 3, true, ""}},
      {"show", 99, U'x', {"showx", 5, true, ""}},
      {"ab", 2, U'\u00b5', {"ab\xc2\xb5", 4, true, ""}},
      {"", 0, U'\U0001F600', {"\xf0\x9f\x98\x80", 4, true, ""}},
      {"", 0, char32_t{0xd800}, {"\xef\xbf\xbd", 3, true, ""}},
      {"", 0, char32_t{0x110000}, {"\xef\xbf\xbd", 3, true, ""}},
      {"show", 2, char32_t{3}, {"show", 2, false, ""}},
      {"show", 9, char32_t{0x7f}, {"show", 4, false, ""}},
  };
  for (const auto& c : cases) {
    const KeyHookResult got = CmdLineCompletionCallback(registry, c.line, c.position, c.key);
    const std::string label = fmt::format("line {:?} position {} key {}", c.line, c.position,
                                          static_cast<std::uint32_t>(c.key));
    EXPECT_EQ(got.line, c.expected.line) << label;
    EXPECT_EQ(got.position, c.expected.position) << label;
    EXPECT_EQ(got.handled, c.expected.handled) << label;
    EXPECT_EQ(got.output, c.expected.output) << label;
  }
}

}  // namespace
}  // namespace velkarin::core
