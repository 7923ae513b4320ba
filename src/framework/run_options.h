#pragma once
// The host's command-line flags, after parsing.
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/clock_services.h"

namespace velkarin::framework {

struct RunOptions {
  std::string config_file;             // -c
  bool to_stderr = false;              // -e
  std::vector<std::string> selectors;  // -d
  std::vector<std::string> overrides;  // -E
  std::string home;                    // --path.home (default: working directory)
  std::string config_dir;              // --path.config (default: home)
  std::string data_dir;                // --path.data (default: home/data)
  std::string logs_dir;                // --path.logs (default: home/logs)
  bool strict_perms = true;            // --strict.perms
  platform::ClockOptions clock;        // --clock
  std::string clock_offset_text;       // --clock.offset
  std::string clock_drift_text;        // --clock.drift
};

// Parses "20ppm", "-3.5ppm" or a plain number of ppm.
base::Result<double> ParseDrift(const std::string& text);

// Reads the clock flags and selects the process's clock services.
base::Status ApplyClockOptions(RunOptions& options);

}  // namespace velkarin::framework
