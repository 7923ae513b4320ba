#pragma once
// "show configuration timesources": every generated source of the store
// with its number, protocol and, for PTP, its settings as generation left
// them.
#include "core/commands/command.h"
#include "core/commands/command_registry.h"

namespace velkarin::core::sources {

class TimeSourceStore;

// The entry's handler: ignores its arguments and the broadcast, answers the
// store's listing.
ShowFunction GetConfigurationTimeSources(const TimeSourceStore& store);

// Registers "show configuration timesources" for the store.
void RegisterTimeSourceCommands(CommandRegistry& registry, const TimeSourceStore& store);

}  // namespace velkarin::core::sources
