#include "core/commands/completion_callback.h"

#include <algorithm>

#include "base/text.h"

namespace velkarin::core {
namespace {

constexpr char32_t kTab = 9;
constexpr char32_t kDelete = 0x7f;

bool IsControl(char32_t key) { return key < 0x20 || key == kDelete; }

KeyHookResult Complete(const CommandRegistry& registry, std::string_view line) {
  const TabCompletion tab = registry.processSSHTab(line);
  KeyHookResult result{std::string(line) + tab.completion, 0, true, {}};
  result.position = result.line.size();
  if (!tab.candidates.empty()) {
    result.output = "\n";
    for (const std::string& candidate : tab.candidates) result.output += "\t" + candidate + "\n";
    result.output += "\n";
  }
  return result;
}

}  // namespace

KeyHookResult CmdLineCompletionCallback(const CommandRegistry& registry, std::string_view line,
                                        std::size_t position, char32_t key) {
  if (key == kTab) return Complete(registry, line);
  position = std::min(position, line.size());
  if (IsControl(key)) return KeyHookResult{std::string(line), position, false, {}};
  std::string typed;
  base::AppendRune(typed, key);
  KeyHookResult result{std::string(line), position + typed.size(), true, {}};
  result.line.insert(position, typed);
  return result;
}

}  // namespace velkarin::core
