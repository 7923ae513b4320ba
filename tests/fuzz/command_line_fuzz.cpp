// Feeds arbitrary operator lines (any bytes, runs of blanks, invalid UTF-8)
// to the command dispatch, the HTTP show path, Tab completion and the key
// hook, over a registry shaped like the agent's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_registry.h"
#include "core/commands/completion_callback.h"
#include "core/commands/daemon_commands.h"
#include "fuzz_input.h"

namespace {

using velkarin::core::Broadcast;
using velkarin::core::Command;
using velkarin::core::CommandRegistry;

constexpr const char* kCommandLines =
    "show configuration timesources\nshow clocks offset\nshow servo sources\nset phc device frequency\n"
    "show ptp sockets\nshow ptp peers\nshow ptp peer subscription\nshow ptp peer eos\nshow ptp packet stats\n"
    "show ptp peer simulator\nshow ptp peer timeslots\nshow ptp peer info data\n"
    "show ptp peer info associations\nshow ptp foreign clocks\nset ptp packet stats enable\n"
    "set ptp packet stats disable\nset ptp peer simulator\nset ptp peer announce update\n"
    "set ptp peer info associations add\nset ptp peer info associations delete\n"
    "show tessarin clients\nshow tessarin servers\nshow tessarin seats\nshow tessarin capacity\n"
    "show ptp\nshow\nshow  ptp\n";

void Check(bool condition) {
  if (!condition) std::abort();
}

const CommandRegistry& Registry() {
  static CommandRegistry* registry = [] {
    auto* made = new CommandRegistry();
    std::istringstream lines(kCommandLines);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> words;
      for (std::string_view word : velkarin::core::SplitWords(line)) words.emplace_back(word);
      made->RegisterCommand(Command{words, [](const std::vector<std::string>& arguments, Broadcast*) {
                                      std::string answer;
                                      for (const std::string& argument : arguments) answer += argument + ",";
                                      return answer;
                                    }});
    }
    velkarin::core::RegisterDaemonCommands(*made, "2.3.5");
    return made;
  }();
  return *registry;
}

void CheckCompletion(const CommandRegistry& registry, std::string_view line) {
  const auto tab = registry.processSSHTab(line);
  Check(tab.candidates.size() != 1);
  Check(std::is_sorted(tab.candidates.begin(), tab.candidates.end()));
  Check(std::adjacent_find(tab.candidates.begin(), tab.candidates.end()) == tab.candidates.end());
}

}  // namespace

VELKARIN_FUZZ_TARGET(command_line) {
  const CommandRegistry& registry = Registry();
  // The first bytes choose the key and the cursor of the key hook; the whole
  // input is the line.
  const std::string line(reinterpret_cast<const char*>(data), size);
  char32_t key = 9;
  std::size_t position = line.size();
  if (size >= 4) {
    key = static_cast<char32_t>(data[0] | (data[1] << 8) | (data[2] << 16));
    position = data[3];
  }
  (void)registry.processCmd(line, nullptr);
  (void)registry.ProcessShowCommand(line, nullptr);
  CheckCompletion(registry, line);
  const auto typed = velkarin::core::CmdLineCompletionCallback(registry, line, position, key);
  Check(typed.position <= typed.line.size());
  // Completing again from the completed line must be as safe.
  CheckCompletion(registry, typed.line);
  return 0;
}
