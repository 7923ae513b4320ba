#pragma once
// The command line daemon's own commands: show version, show help and
// show all-commands.
#include <string>

#include "core/commands/command.h"
#include "core/commands/command_registry.h"

namespace velkarin::core {

// The handlers ignore their arguments and post nothing to the broadcast.
ShowFunction ShowVersion(std::string version);
ShowFunction ShowHelp();
// Lists the entries of the registry at the moment it is called.
ShowFunction ShowAllCommands(const CommandRegistry& registry);

// Registers show version, show help and show all-commands, in that order.
// The version is the one of the framework's agent record.
void RegisterDaemonCommands(CommandRegistry& registry, std::string version);

}  // namespace velkarin::core
