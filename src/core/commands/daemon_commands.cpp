#include "core/commands/daemon_commands.h"

#include <fmt/format.h>

#include <utility>

#include "framework/agent_meta.h"

namespace velkarin::core {
namespace {

void Register(CommandRegistry& registry, std::vector<std::string> words, ShowFunction handler) {
  registry.RegisterCommand(Command{std::move(words), std::move(handler)});
}

}  // namespace

ShowFunction ShowVersion(std::string version) {
  return [version = std::move(version)](const std::vector<std::string>&, Broadcast*) {
    return fmt::format("-- Velkarin version {} running --\n\rOperating System: {}\n\rSystem architecture is: {}\n\r",
                       version, framework::OperatingSystemName(), framework::ArchitectureName());
  };
}

ShowFunction ShowHelp() {
  return [](const std::vector<std::string>&, Broadcast*) {
    return std::string("-- Velkarin Help --\n\rexit: Exits the CLI");
  };
}

ShowFunction ShowAllCommands(const CommandRegistry& registry) {
  return [&registry](const std::vector<std::string>&, Broadcast*) {
    const std::vector<std::string> lines = registry.CommandLines();
    std::string answer = fmt::format("There are {} commands available for this device\n", lines.size());
    answer += "-- List of all available commands --\n\r";
    for (const std::string& line : lines) answer += fmt::format("\t {}\n", line);
    return answer;
  };
}

void RegisterDaemonCommands(CommandRegistry& registry, std::string version) {
  Register(registry, {"show", "version"}, ShowVersion(std::move(version)));
  Register(registry, {"show", "help"}, ShowHelp());
  Register(registry, {"show", "all-commands"}, ShowAllCommands(registry));
}

}  // namespace velkarin::core
