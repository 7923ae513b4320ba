#pragma once
// The framework host's entry: `velkarin [flags] [verb]`, no verb meaning run.
#include "framework/plugin.h"

namespace velkarin::framework {

// Parses the command line, runs the verb and returns the process status
// (the run verb ends the process itself through the exit hook).
int RunHost(int argc, char** argv, const Plugin& plugin);

}  // namespace velkarin::framework
