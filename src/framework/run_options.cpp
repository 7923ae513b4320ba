#include "framework/run_options.h"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include "base/go_duration.h"
#include "base/go_format.h"

namespace velkarin::framework {

namespace {

constexpr base::Duration kOffsetLimit = 1000 * base::kSecond;
constexpr double kDriftLimitPpm = 1000;

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

base::Result<base::Duration> ParseClockOffset(const std::string& text) {
  auto fail = [&] {
    return base::MakeError(fmt::format(
        "invalid --clock.offset \"{}\": expected a duration with its unit within ±1000s, such as 5ms, -250us or 1.5s",
        text));
  };
  // The duration grammar takes a bare "0"; the flag wants the unit always.
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text.back()))) return fail();
  auto offset = base::ParseDuration(text);
  if (!offset || offset.value() > kOffsetLimit || offset.value() < -kOffsetLimit) return fail();
  return offset.value();
}

base::Result<double> ParseDrift(const std::string& text) {
  double scale = 0;
  std::string number = text;
  if (EndsWith(text, "ppm")) {
    scale = 1;
  } else if (EndsWith(text, "ppb")) {
    scale = 1e-3;
  }
  if (scale != 0) number.resize(number.size() - 3);
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (scale == 0 || number.empty() || *end != '\0' || !std::isfinite(value) ||
      std::abs(value * scale) > kDriftLimitPpm) {
    return base::MakeError(fmt::format(
        "invalid --clock.drift \"{}\": expected a frequency error with its unit within ±1000ppm, such as 20ppm or -3ppb",
        text));
  }
  return value * scale;
}

base::Result<platform::ClockOptions> ReadClockOptions(const RunOptions& options) {
  if (options.clock.backend != "simulated" &&
      (!options.clock_offset_text.empty() || !options.clock_drift_text.empty() ||
       !options.clock_trace_path.empty())) {
    return base::MakeError("--clock.offset, --clock.drift and --clock.trace need --clock simulated");
  }
  platform::ClockOptions clock = options.clock;
  if (!options.clock_offset_text.empty()) {
    auto offset = ParseClockOffset(options.clock_offset_text);
    if (!offset) return base::MakeError(offset.error());
    clock.offset = offset.value();
  }
  if (!options.clock_drift_text.empty()) {
    auto drift = ParseDrift(options.clock_drift_text);
    if (!drift) return base::MakeError(drift.error());
    clock.drift_ppm = drift.value();
  }
  clock.trace_path = options.clock_trace_path;
  return clock;
}

std::string ClockBanner(const platform::ClockOptions& clock) {
  if (clock.backend != "simulated") return fmt::format("Clock services: {}", clock.backend);
  std::string line = fmt::format("Clock services: simulated, offset {}, drift {}ppm", base::FormatDuration(clock.offset),
                                 base::FormatFloat64V(clock.drift_ppm));
  if (!clock.trace_path.empty()) line += fmt::format(", trace {}", clock.trace_path);
  return line;
}

}  // namespace velkarin::framework
