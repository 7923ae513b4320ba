#include "core/commands/command_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/text.h"

namespace velkarin::core {
namespace {

std::string_view StripPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string CommonPrefix(const std::map<std::string, std::size_t>& words) {
  std::string_view prefix = words.begin()->first;
  for (const auto& [word, unused] : words) {
    auto [end, ignored] = std::mismatch(prefix.begin(), prefix.end(), word.begin(), word.end());
    prefix = prefix.substr(0, static_cast<std::size_t>(end - prefix.begin()));
  }
  return std::string(prefix);
}

// Every line word is the entry's word or an abbreviation of it, and the entry
// has a word for each of them.
bool IsCandidate(const Command& command, const std::vector<std::string_view>& words) {
  if (command.Hierarchy.size() < words.size()) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!std::string_view(command.Hierarchy[i]).starts_with(words[i])) return false;
  }
  return true;
}

bool Matches(const Command& command, const std::vector<std::string_view>& words) {
  if (command.Hierarchy.size() > words.size()) return false;
  return std::equal(command.Hierarchy.begin(), command.Hierarchy.end(), words.begin());
}

}  // namespace

std::vector<std::string_view> SplitWords(std::string_view line) { return base::Split(line, ' '); }

bool CommandRegistry::RegisterCommand(Command command) {
  if (command.Hierarchy.empty() || !command.Showfunc) return false;
  std::unique_lock lock(mutex_);
  commands_.push_back(std::move(command));
  return true;
}

const Command* CommandRegistry::LongestMatch(const std::vector<std::string_view>& words) const {
  std::shared_lock lock(mutex_);
  const Command* best = nullptr;
  for (const Command& command : commands_) {
    if (!Matches(command, words)) continue;
    if (best == nullptr || command.Hierarchy.size() > best->Hierarchy.size()) best = &command;
  }
  return best;
}

std::string CommandRegistry::processCmd(std::string_view line, Broadcast* broadcast) const {
  const std::vector<std::string_view> words = SplitWords(line);
  const Command* match = LongestMatch(words);
  if (match == nullptr) return Hints(line);
  const std::vector<std::string> arguments(words.begin() + static_cast<std::ptrdiff_t>(match->Hierarchy.size()),
                                           words.end());
  return match->Showfunc(arguments, broadcast);
}

std::string CommandRegistry::Hints(std::string_view line) const {
  const TabCompletion tab = processSSHTab(line);
  if (tab.candidates.empty() && tab.completion.empty()) return "Unknown Command";
  const std::string completed = std::string(line) + tab.completion;
  if (tab.candidates.empty()) return "Possible command:\n\n\t" + completed + "\n";
  const std::string_view last_word = SplitWords(completed).back();
  std::string answer = "Possible commands:\n\n";
  for (const std::string& candidate : tab.candidates) {
    answer += '\t';
    answer += completed;
    answer += StripPrefix(candidate, last_word);
    answer += '\n';
  }
  return answer;
}

std::string CommandRegistry::ProcessShowCommand(std::string_view line, Broadcast* broadcast) const {
  if (line.size() > 3 && line.starts_with("show")) return processCmd(line, broadcast);
  return "error: not a show command\n";
}

TabCompletion CommandRegistry::processSSHTab(std::string_view line) const {
  const std::vector<std::string_view> words = SplitWords(line);
  const std::string_view last_word = words.back();
  // Candidate word -> word count of the entry recorded under it (the later
  // entry wins).
  std::map<std::string, std::size_t> candidates;
  {
    std::shared_lock lock(mutex_);
    for (const Command& command : commands_) {
      if (IsCandidate(command, words)) candidates[command.Hierarchy[words.size() - 1]] = command.Hierarchy.size();
    }
  }
  TabCompletion tab;
  if (candidates.empty()) return tab;
  if (candidates.size() == 1) {
    const auto& [word, word_count] = *candidates.begin();
    tab.completion = StripPrefix(word, last_word);
    if (word_count > words.size()) tab.completion += ' ';
    return tab;
  }
  for (const auto& [word, unused] : candidates) tab.candidates.push_back(word);
  const std::string prefix = CommonPrefix(candidates);
  if (prefix.size() >= last_word.size()) tab.completion = prefix.substr(last_word.size());
  return tab;
}

std::size_t CommandRegistry::Size() const {
  std::shared_lock lock(mutex_);
  return commands_.size();
}

std::vector<std::string> CommandRegistry::CommandLines() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> lines;
  for (const Command& command : commands_) lines.push_back(fmt::format("{}", fmt::join(command.Hierarchy, " ")));
  return lines;
}

CommandRegistry& GetCommandRegistry() {
  static auto* registry = new CommandRegistry();
  return *registry;
}

bool RegisterCommand(Command command) { return GetCommandRegistry().RegisterCommand(std::move(command)); }

std::string processCmd(std::string_view line, Broadcast* broadcast) {
  return GetCommandRegistry().processCmd(line, broadcast);
}

std::string ProcessShowCommand(std::string_view line, Broadcast* broadcast) {
  return GetCommandRegistry().ProcessShowCommand(line, broadcast);
}

TabCompletion processSSHTab(std::string_view line) { return GetCommandRegistry().processSSHTab(line); }

}  // namespace velkarin::core
