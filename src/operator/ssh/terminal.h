#pragma once
// One interactive shell: the line editor with command completion, the
// session's built-in lines (exit, logout, configure, show startup-config)
// and the command registry for everything else.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "operator/ssh/line_editor.h"

namespace velkarin::operators::ssh {

inline constexpr std::string_view kPrompt = "Velkarin# ";
inline constexpr std::string_view kConfigPrompt = "Velkarin# (config) ";

class OneTerminal {
 public:
  // Writes bytes to the client's channel.
  using Writer = std::function<void(std::string_view bytes)>;

  OneTerminal(const core::CommandRegistry& registry, const core::Config& startup, std::string version,
              Writer writer);

  // Writes the welcome line and the first prompt.
  void Start();
  // Feeds bytes from the client and answers every whole line in them.
  // False once the session is to end (exit, logout or end of input).
  bool Input(std::string_view bytes);
  // Writes the texts handlers posted to the session's broadcast queue.
  void FlushBroadcast();

  // (answer, end of session)
  std::pair<std::string, bool> DispatchCommand(const std::string& line);
  std::string generateStartupConfig() const;

  core::Broadcast& broadcast() { return broadcast_; }
  // Fires when the session ends.
  std::stop_token sessionDead() const { return session_dead_.get_token(); }

 private:
  void Write(std::string_view text);
  void End();

  const core::CommandRegistry& registry_;
  const core::Config& startup_;
  std::string version_;
  Writer writer_;
  LineEditor term_;
  int mode_ = 0;  // 0 normal, 1 configuration mode
  core::Broadcast broadcast_{10};
  std::stop_source session_dead_;
};

}  // namespace velkarin::operators::ssh
