#include "operator/ssh/terminal.h"

#include <fmt/format.h>

#include "core/commands/completion_callback.h"
#include "operator/ssh/startup_config.h"

namespace velkarin::operators::ssh {

OneTerminal::OneTerminal(const core::CommandRegistry& registry, const core::Config& startup, std::string version,
                         Writer writer)
    : registry_(registry),
      startup_(startup),
      version_(std::move(version)),
      writer_(std::move(writer)),
      term_(std::string(kPrompt)) {
  term_.SetKeyHook([this](std::string_view line, std::size_t position, char32_t key) {
    return core::CmdLineCompletionCallback(registry_, line, position, key);
  });
}

void OneTerminal::Write(std::string_view text) { writer_(LineEditor::TerminalText(text)); }

void OneTerminal::Start() {
  Write(fmt::format("\nWelcome to Velkarin {} CLI\n\n", version_));
  term_.StartLine();
  writer_(term_.TakeOutput());
}

void OneTerminal::End() { session_dead_.request_stop(); }

bool OneTerminal::Input(std::string_view bytes) {
  if (session_dead_.stop_requested()) return false;
  term_.Feed(bytes);
  while (auto line = term_.ReadLine()) {
    writer_(term_.TakeOutput());
    if (!line->empty()) {
      auto [answer, end] = DispatchCommand(*line);
      if (end) {
        End();
        return false;
      }
      Write(fmt::format("\n{}\n", answer));
    }
    term_.StartLine();
  }
  writer_(term_.TakeOutput());
  if (term_.Ended()) {
    End();
    return false;
  }
  return true;
}

void OneTerminal::FlushBroadcast() {
  while (auto text = broadcast_.TryReceive()) Write(fmt::format("\n{}\n", *text));
}

std::pair<std::string, bool> OneTerminal::DispatchCommand(const std::string& line) {
  if (mode_ == 1) {
    if (line == "exit") {
      term_.SetPrompt(std::string(kPrompt));
      mode_ = 0;
    }
    return {"", false};
  }
  if (line == "exit" || line == "logout") return {"", true};
  if (line == "configure") {
    term_.SetPrompt(std::string(kConfigPrompt));
    mode_ = 1;
    return {"", false};
  }
  if (line == "show startup-config") return {generateStartupConfig(), false};
  return {registry_.processCmd(line, &broadcast_), false};
}

std::string OneTerminal::generateStartupConfig() const { return GenerateStartupConfig(startup_); }

}  // namespace velkarin::operators::ssh
