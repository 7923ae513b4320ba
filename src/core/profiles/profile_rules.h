#pragma once
// The rules of the PTP profiles a configured "ptp" source may name: each
// checks the source's settings, corrects them in place and logs every
// correction. A unicast-only profile without masters, and an automatic
// domain that would leave the profile's range, end the process.
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string_view>

#include "core/config/config.h"
#include "core/logging/logger.h"

namespace velkarin::core::profiles {

// How a fatal setting ends the process. Empty: Critical of the logger.
// Tests pass a hook that throws, so they need not wait out Critical's pause.
using CriticalHook = std::function<void(const Logger& logger, std::string_view msg)>;
[[noreturn]] void EndThroughCritical(const CriticalHook& hook, const Logger& logger, std::string_view msg);

// The next automatic PTP domain per profile family: telecom {G.8265.1,
// the G.8275.1 family, G.8275.2} and power. A counter keeps its value from
// one source to the next.
struct AutoDomains {
  std::array<std::uint8_t, 3> telecomProfile{4, 24, 44};
  std::array<std::uint8_t, 2> powerProfile{0, 93};
};

// What the rules share with the store for one generation run.
struct ProfileContext {
  const Logger& logger;                     // the store's
  std::set<std::uint8_t>& domains_in_use;  // nonzero domains of the configured "ptp" sources
  AutoDomains& auto_domains;
  const CriticalHook& critical;
};

// Chooses the rule set by the exact profile name; refuses the two layer-2
// profiles (the name is cleared); leaves any other name as it is.
void adjustForProfile(ClockConfig& entry, ProfileContext& context);

void AdjustFor_Enterprise_Draft(ClockConfig& entry, const Logger& logger);
void AdjustFor_G_8265_1(ClockConfig& entry, ProfileContext& context);
void AdjustFor_G_8275_2(ClockConfig& entry, ProfileContext& context);

}  // namespace velkarin::core::profiles
