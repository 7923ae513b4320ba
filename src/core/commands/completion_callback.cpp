#include "core/commands/completion_callback.h"

#include <algorithm>

namespace velkarin::core {
namespace {

constexpr char32_t kTab = 9;
constexpr char32_t kDelete = 0x7f;
constexpr char32_t kReplacement = 0xfffd;

bool IsControl(char32_t key) { return key < 0x20 || key == kDelete; }

std::string EncodeUtf8(char32_t key) {
  if (key > 0x10ffff || (key >= 0xd800 && key <= 0xdfff)) key = kReplacement;
  std::string out;
  if (key < 0x80) {
    out += static_cast<char>(key);
  } else if (key < 0x800) {
    out += static_cast<char>(0xc0 | (key >> 6));
    out += static_cast<char>(0x80 | (key & 0x3f));
  } else if (key < 0x10000) {
    out += static_cast<char>(0xe0 | (key >> 12));
    out += static_cast<char>(0x80 | ((key >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (key & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (key >> 18));
    out += static_cast<char>(0x80 | ((key >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((key >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (key & 0x3f));
  }
  return out;
}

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
  const std::string typed = EncodeUtf8(key);
  KeyHookResult result{std::string(line), position + typed.size(), true, {}};
  result.line.insert(position, typed);
  return result;
}

}  // namespace velkarin::core
