#pragma once
// Time-source protocols and device variants: the numbers the store, the
// servo and the clock-sync controller share, their names, and how a
// configured protocol name maps onto them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.h"

namespace velkarin::core::sources {

inline constexpr int kProtocolUnknown = 0;
inline constexpr int kProtocolPTP = 1;
inline constexpr int kProtocolNTP = 2;
inline constexpr int kProtocolPPS = 3;
inline constexpr int kProtocolNMEA = 4;
inline constexpr int kProtocolTessarin = 5;  // mesh feeds only; refused in the configuration
inline constexpr int kProtocolPHC = 6;
inline constexpr int kProtocolOscillator = 7;
inline constexpr int kProtocolFallback = 8;  // a configuration name only; made as an oscillator

inline constexpr int kVariantGeneric = 0;
inline constexpr int kVariantSorvaneTimecard = 1;
inline constexpr int kVariantOcpTimecard = 2;
inline constexpr int kVariantVelkarinBirch = 3;
inline constexpr int kVariantVelkarinAlder = 4;
inline constexpr int kVariantVelkarinCedar = 5;
inline constexpr int kVariantVelkarinDamson = 6;

// Clock types, also the role of an observation.
inline constexpr int kClockTypePrimary = 1;
inline constexpr int kClockTypeSecondary = 2;

// "unknown", "ptp", ... "fallback"; "unknown" for a number outside 0-8.
std::string_view ProtocolName(int protocol);
// "generic", "sorvane_timecard", ... "velkarin_damson"; "generic" for a
// number outside 0-6.
std::string_view DeviceVariantName(int variant);
// "Alder/Client", "Cedar/Client", "Damson/Client" for variants 4-6, else empty.
std::string_view DeviceVariantUri(int variant);

// What a configured protocol name makes: a protocol, and a device variant
// above 0 for the time-card and appliance names. Names compare exactly.
struct SourceKind {
  int protocol = kProtocolUnknown;
  int variant = kVariantGeneric;
};
// Empty for a name no source can be made of ("tessarin", "unknown",
// "generic" among them).
std::optional<SourceKind> ClassifyProtocol(std::string_view name);

// The text after "Time source created: " for a source of that number.
std::string DescribeSource(int index, const ClockConfig& entry, SourceKind kind);

}  // namespace velkarin::core::sources
