#pragma once
// The line editor's key hook of an interactive session: Tab completes the
// line from the command registry, any other key is typed into the line.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/commands/command_registry.h"

namespace velkarin::core {

struct KeyHookResult {
  std::string line;
  std::size_t position = 0;  // the cursor, a byte offset into line
  bool handled = false;      // false: the editor treats the key itself
  std::string output;        // written to the terminal before the line is redrawn
};

// position is the cursor as a byte offset into line; key is the code point of
// the key pressed. Tab (9) lists the candidates (when there are several) in
// output and appends the completion, with the cursor at the end. A printable
// key is inserted at the cursor as UTF-8 and the cursor moves past it.
// Control keys are left to the editor.
KeyHookResult CmdLineCompletionCallback(const CommandRegistry& registry, std::string_view line,
                                        std::size_t position, char32_t key);

}  // namespace velkarin::core
