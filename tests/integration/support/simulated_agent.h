#pragma once
// The agent on the simulated clock, configured by a file in the test's
// directory, its event output discarded.
#include <string>

#include "support/process.h"

namespace velkarin::integration {

// Writes the configuration text to config.yml and returns how to start the
// agent on it.
inline ProcessOptions SimulatedAgent(const TempDir& dir, const std::string& config) {
  dir.Write("config.yml", "output.discard.enabled: true\n" + config, 0644);
  ProcessOptions o;
  o.program = VELKARIN_BINARY;
  o.args = {"--path.home", dir.path(), "-c", "config.yml", "-e", "--clock", "simulated"};
  return o;
}

}  // namespace velkarin::integration
