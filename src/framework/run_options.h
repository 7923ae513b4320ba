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
  std::string strict_perms_text;       // --strict.perms (default true)
  bool strict_perms = true;
  platform::ClockOptions clock;        // --clock
  std::string clock_offset_text;       // --clock.offset
  std::string clock_drift_text;        // --clock.drift
  std::string clock_trace_path;        // --clock.trace
};

// The simulated clock's flags: an offset with its unit ("5ms", "-1.5s")
// within ±1000 s, and a frequency error in ppm or ppb ("20ppm", "-3ppb")
// within ±1000 ppm. A bare number is refused: "5" could mean any unit.
base::Result<base::Duration> ParseClockOffset(const std::string& text);
base::Result<double> ParseDrift(const std::string& text);  // in ppm

// The clock services the flags ask for; nothing is selected yet.
base::Result<platform::ClockOptions> ReadClockOptions(const RunOptions& options);

// The Info line naming the clock backend and, when simulated, its offset and
// drift.
std::string ClockBanner(const platform::ClockOptions& clock);

}  // namespace velkarin::framework
