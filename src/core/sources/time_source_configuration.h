#pragma once
// One generated time source, as every PTP and NTP client holds it.
#include <array>
#include <cstdint>
#include <string>

#include "core/config/config.h"

namespace velkarin::core::sources {

using Sha1Digest = std::array<std::uint8_t, 20>;

struct TimeSourceConfiguration {
  // The configured entry after the platform refusals and the profile rules.
  ClockConfig ExternalClockConfig;
  Sha1Digest ConfigHash{};
  int Index = 0;          // the source number
  int ClockType = 0;      // kClockTypePrimary or kClockTypeSecondary
  std::string Uri;        // set for the appliance variants only
  int DeviceVariant = 0;  // 0 when the source is no device variant

  const std::string& GetURI() const { return Uri; }
  const TimeSourceConfiguration& GetTimeSourceConfiguration() const { return *this; }
};

// The SHA-1 digest that tells configured sources apart. It covers protocol,
// ip, the unicast master table, domain, device, interface, pin and the
// entry's own index, each written with its length in front (the table as
// its entry count and then each entry so), so that no two different
// entries encode alike: joined texts would let [10.0.0.1] in domain 24 and
// [10.0.0.12] in domain 4 collide.
Sha1Digest ComputeConfigHash(const ClockConfig& entry);

}  // namespace velkarin::core::sources
