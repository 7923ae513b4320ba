#include "core/clocksync/startup_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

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

// A setting that takes one of a fixed set of words, and what the agent does
// with any other word.
struct Choice {
  std::vector<std::string_view> accepted;
  std::string_view otherwise;
  bool unset_passes = true;  // an empty value means the default
};

const Choice kSteeringAlgo{{"sigma", "rho", "alpha", "gamma", "beta"}, "sigma is used"};
const Choice kOutlierFilter{{"strict", "moderate", "relaxed"}, "strict is used"};
const Choice kPtpStandard{{"1588-2008", "1588-2019"}, "1588-2008 is used"};
const Choice kDelayStrategy{{"e2e", "p2p"}, "e2e is used"};
const Choice kProfile{{"hybrid", "enterprise-draft", "G.8265.1", "G.8275.2", "G.8275.1", "iec-ieee-61850-9-3"},
                      "no profile rules apply"};
const Choice kVendor{{"arista_eos", "orolia_securesync", "ocptap_temperature_sensor_v1"}, "the device is not watched", false};

void CheckChoice(const std::string& key, const std::string& value, const Choice& choice,
                 std::vector<std::string>& warnings) {
  if ((value.empty() && choice.unset_passes) || std::find(choice.accepted.begin(), choice.accepted.end(), value) != choice.accepted.end()) {
    return;
  }
  warnings.push_back(fmt::format("{}: unknown value \"{}\" (accepted: {}); {}", key, value,
                                 fmt::join(choice.accepted, ", "), choice.otherwise));
}

}  // namespace

std::vector<SourceEntry> ConfiguredSources(const Config& config) {
  std::vector<SourceEntry> out;
  const std::pair<const char*, const std::vector<ClockConfig>*> lists[] = {
      {"clock_sync.primary_clocks", &config.clock_sync.primary_clocks},
      {"clock_sync.secondary_clocks", &config.clock_sync.secondary_clocks}};
  for (const auto& [name, list] : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const ClockConfig& entry = (*list)[i];
      if (!entry.disable) out.push_back({fmt::format("{}.{}", name, i), entry});
    }
  }
  return out;
}

std::vector<std::string> UnknownChoices(const Config& config) {
  std::vector<std::string> warnings;
  const auto& advanced = config.clock_sync.advanced;
  CheckChoice("clock_sync.advanced.steering.algo", advanced.steering.algo, kSteeringAlgo, warnings);
  CheckChoice("clock_sync.advanced.steering.outlier_filter_type", advanced.steering.outlier_filter_type,
              kOutlierFilter, warnings);
  CheckChoice("clock_sync.advanced.ptp_tuning.ptp_standard", advanced.ptp_tuning.ptp_standard, kPtpStandard,
              warnings);
  for (const auto& [key, entry] : ConfiguredSources(config)) {
    if (entry.protocol != "ptp") continue;
    CheckChoice(key + ".delay_strategy", entry.delay_strategy, kDelayStrategy, warnings);
    CheckChoice(key + ".profile", entry.profile, kProfile, warnings);
  }
  const auto& devices = config.clock_sync.external_devices;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    CheckChoice(fmt::format("clock_sync.external_devices.{}.vendor", i), devices[i].vendor, kVendor, warnings);
  }
  return warnings;
}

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
