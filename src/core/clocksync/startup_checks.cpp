#include "core/clocksync/startup_checks.h"

#include <fmt/format.h>

#include "core/config/time_string.h"
#include "core/sources/protocols.h"
#include "core/sources/store.h"

namespace velkarin::core::clocksync {

namespace {

base::Status CheckDuration(const std::string& text) {
  if (text.empty()) return {};
  if (auto parsed = ParseTimeString(text); !parsed) return base::MakeError(parsed.error());
  return {};
}

}  // namespace

base::Status CheckSourceGeneration(const Config& config, const platform::NetInterfaces& interfaces) {
  // The store ends the process through its hook; here the hook carries the
  // line out of the generation instead.
  struct Refused {
    std::string line;
  };
  try {
    sources::TimeSourceStore store(config, interfaces,
                                   [](const Logger&, std::string_view line) { throw Refused{std::string(line)}; });
    store.GenerateTimeSourcesFromConfig();
  } catch (const Refused& refused) {
    return base::MakeError(refused.line);
  }
  return {};
}

base::Status CheckPollIntervals(const Config& config) {
  for (const auto* list : {&config.clock_sync.primary_clocks, &config.clock_sync.secondary_clocks}) {
    for (const auto& entry : *list) {
      const auto kind = sources::ClassifyProtocol(entry.protocol);
      if (!kind || kind->protocol != sources::kProtocolNTP || entry.server_only) continue;
      const std::string interval = entry.pollinterval.empty() ? "1s" : entry.pollinterval;
      if (auto parsed = ParseTimeString(interval); !parsed) {
        return base::MakeError(fmt::format("Poll interval {} is invalid: {}", interval, parsed.error()));
      }
    }
  }
  return {};
}

base::Status CheckStepLimits(const Config& config) {
  const auto& limits = config.clock_sync.advanced.extended_step_limits;
  for (const auto* side : {&limits.forward, &limits.backward}) {
    if (auto st = CheckDuration(side->boundary); !st) return st;
    if (auto st = CheckDuration(side->limit.empty() ? config.clock_sync.step_limit : side->limit); !st) return st;
  }
  return {};
}

}  // namespace velkarin::core::clocksync
