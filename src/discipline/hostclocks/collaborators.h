#pragma once
// What the host clocks and their controller act through. The process's
// controller takes the process's own; tests and the benchmark build fresh
// ones on one simulated clock.
#include "base/time_base.h"
#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "core/events/event_sink.h"
#include "core/profiles/profile_rules.h"
#include "discipline/adjusttime/adjusttime.h"

namespace velkarin::discipline::hostclocks {

struct Collaborators {
  adjusttime::AdjustTime& adjust;  // started before the controller is made
  base::TimeBase& time;            // the timers run on it
  core::EventSink& events;
  const core::Config& config;
  core::CommandRegistry& commands;
  // How a fatal setting ends the process; empty: Critical of the logger.
  core::profiles::CriticalHook critical{};
};

}  // namespace velkarin::discipline::hostclocks
