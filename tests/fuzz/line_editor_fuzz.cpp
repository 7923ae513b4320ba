// Any bytes typed into the shell's line editor: lines stay within the cap,
// nothing is read after end of input, and the same bytes fed in any split
// give the same lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_registry.h"
#include "core/commands/completion_callback.h"
#include "fuzz_input.h"
#include "operator/ssh/line_editor.h"

namespace {

using velkarin::operators::ssh::LineEditor;

std::vector<std::string> Lines(std::string_view bytes, std::size_t chunk) {
  static const velkarin::core::CommandRegistry& registry = *[] {
    auto* r = new velkarin::core::CommandRegistry();
    r->RegisterCommand({{"show", "version"}, [](const auto&, auto*) { return std::string("v"); }});
    r->RegisterCommand({{"show", "values"}, [](const auto&, auto*) { return std::string("v"); }});
    return r;
  }();
  LineEditor editor("P> ");
  editor.SetKeyHook([](std::string_view line, std::size_t position, char32_t key) {
    return velkarin::core::CmdLineCompletionCallback(registry, line, position, key);
  });
  editor.StartLine();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    editor.Feed(bytes.substr(at, chunk));
    while (auto line = editor.ReadLine()) {
      if (line->size() > LineEditor::kMaxLine) std::abort();
      lines.push_back(*line);
      editor.StartLine();
    }
    (void)editor.TakeOutput();
  }
  if (editor.Ended() && editor.ReadLine()) std::abort();
  return lines;
}

}  // namespace

VELKARIN_FUZZ_TARGET(line_editor) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = Lines(bytes, bytes.size() + 1);
  if (Lines(bytes, 1) != whole || Lines(bytes, 7) != whole) std::abort();
  return 0;
}
