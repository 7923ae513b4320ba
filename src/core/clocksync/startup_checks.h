#pragma once
// The settings the core's components refuse when they start, checked ahead
// of the start so that `test config` finds them too. Each error is the text
// the component ends the process with.
#include <string>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"
#include "platform/net_interfaces.h"

namespace velkarin::core::clocksync {

// Generates the sources into a store of its own, as start-up does, and
// reports what would end the process there: a protocol name no source can
// be made of, an interface the host lacks, a profile rule refused.
base::Status CheckSourceGeneration(const Config& config, const platform::NetInterfaces& interfaces);

// Each NTP client's poll interval ("Poll interval X is invalid: reason";
// empty means 1s).
base::Status CheckPollIntervals(const Config& config);

// The four step limits as the host clocks read them: each boundary when set,
// each limit when set, else clock_sync.step_limit when set; the error is the
// duration reader's.
base::Status CheckStepLimits(const Config& config);

// One warning for each setting of a fixed choice that holds a value outside
// it, naming the key, the value and the accepted values, and saying what
// the agent does instead (what it does with any value it does not know).
// Empty values are the unset ones and pass. Disabled sources are passed over.
std::vector<std::string> UnknownChoices(const Config& config);

// The dotted key of a source's field, "clock_sync.primary_clocks.0.ip", for
// each source the store would make (disabled ones left out), in file order.
struct SourceEntry {
  std::string key;  // "clock_sync.primary_clocks.0"
  const ClockConfig& entry;
};
std::vector<SourceEntry> ConfiguredSources(const Config& config);

}  // namespace velkarin::core::clocksync
