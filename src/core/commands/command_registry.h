#pragma once
// The process-wide list of operator commands, the dispatch of a line to the
// command with the longest matching word path, the hints for a line that
// matches nothing, and Tab completion.
//
// A line is cut into words at every single blank: two blanks in a row give an
// empty word and a trailing blank gives an empty last word. Words compare
// byte for byte, so any bytes (invalid UTF-8 included) are just words.
#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command.h"

namespace velkarin::core {

// What Tab offers for a line: the candidate words (sorted, only when there
// are two or more) and the text to append to the line.
struct TabCompletion {
  std::vector<std::string> candidates;
  std::string completion;
};

class CommandRegistry {
 public:
  // Appends the entry; registration order is the listing order. An entry
  // without words or without a handler is refused (false): it would either
  // swallow every unmatched line or fail when called.
  bool RegisterCommand(Command command);

  // Runs the line's command and returns its answer, or the hints text
  // ("Unknown Command", "Possible command:", "Possible commands:").
  std::string processCmd(std::string_view line, Broadcast* broadcast) const;

  // processCmd for lines that begin with "show"; anything else answers
  // "error: not a show command\n".
  std::string ProcessShowCommand(std::string_view line, Broadcast* broadcast) const;

  TabCompletion processSSHTab(std::string_view line) const;

  std::size_t Size() const;
  // Each entry's words joined by single blanks, in registration order.
  std::vector<std::string> CommandLines() const;

 private:
  const Command* LongestMatch(const std::vector<std::string_view>& words) const;
  std::string Hints(std::string_view line) const;

  // Registration happens during start-up, before any reader exists; the lock
  // only keeps a late registration from racing a session. A deque keeps
  // entries in place as it grows, so a handler runs outside the lock.
  mutable std::shared_mutex mutex_;
  std::deque<Command> commands_;
};

// The agent's registry, made on first use and never destroyed.
CommandRegistry& GetCommandRegistry();

// The same operations on the agent's registry.
bool RegisterCommand(Command command);
std::string processCmd(std::string_view line, Broadcast* broadcast);
std::string ProcessShowCommand(std::string_view line, Broadcast* broadcast);
TabCompletion processSSHTab(std::string_view line);

// Cuts a line into words at every single blank.
std::vector<std::string_view> SplitWords(std::string_view line);

}  // namespace velkarin::core
