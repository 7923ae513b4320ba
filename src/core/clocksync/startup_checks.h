#pragma once
// The settings the core's components refuse when they start, checked ahead
// of the start so that `test config` finds them too. Each error is the text
// the component ends the process with.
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

}  // namespace velkarin::core::clocksync
