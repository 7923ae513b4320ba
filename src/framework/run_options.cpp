#include "framework/run_options.h"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include "base/go_duration.h"

namespace velkarin::framework {

base::Result<double> ParseDrift(const std::string& text) {
  std::string number = text;
  if (number.size() > 3 && number.compare(number.size() - 3, 3, "ppm") == 0) number.resize(number.size() - 3);
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (number.empty() || *end != '\0' || !std::isfinite(value)) {
    return base::MakeError(fmt::format("invalid --clock.drift \"{}\": expected a number of ppm such as 20ppm", text));
  }
  return value;
}

base::Status ApplyClockOptions(RunOptions& options) {
  if (!options.clock_offset_text.empty()) {
    auto offset = base::ParseDuration(options.clock_offset_text);
    if (!offset) return base::MakeError(fmt::format("invalid --clock.offset: {}", offset.error()));
    options.clock.offset = offset.value();
  }
  if (!options.clock_drift_text.empty()) {
    auto drift = ParseDrift(options.clock_drift_text);
    if (!drift) return base::MakeError(drift.error());
    options.clock.drift_ppm = drift.value();
  }
  if (options.clock.backend != "simulated" &&
      (!options.clock_offset_text.empty() || !options.clock_drift_text.empty())) {
    return base::MakeError("--clock.offset and --clock.drift need --clock simulated");
  }
  return platform::ConfigureClockServices(options.clock);
}

}  // namespace velkarin::framework
