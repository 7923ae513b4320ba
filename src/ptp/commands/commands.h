#pragma once
// The PTP engine's operator commands: 12 show and 11 set commands over the
// port instances, the sockets, the received-packet statistics and the
// foreign masters.
#include <functional>

#include "core/commands/command_registry.h"
#include "ptp/commands/engine.h"

namespace velkarin::ptp::commands {

// The engine as the handlers find it when they run; null while no PTP
// controller exists.
using EngineGetter = std::function<EngineView*()>;

// Appends the 23 entries in their listing order.
void RegisterCliCommands(core::CommandRegistry& registry, EngineGetter engine);

}  // namespace velkarin::ptp::commands
