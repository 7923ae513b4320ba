#pragma once
// One measured offset of a time source, handed by the PTP and NTP clients
// to the servo's offset store.
#include <cstdint>
#include <optional>
#include <string>

#include "base/shared_text.h"
#include "base/time.h"
#include "core/identities/identity.h"

namespace velkarin::core::sources {

struct SingleObservation {
  base::Duration Offset{};
  base::Duration Oneway{};
  // Shared between the observations of one source: copying a record does
  // not allocate them again.
  base::SharedText Source;
  base::SharedText LogSource;
  std::string ConfiguredLogSource;
  int Role = 0;      // kClockTypePrimary or kClockTypeSecondary
  int Protocol = 0;  // a protocol number of protocols.h
  int AdditionalTTL = 0;
  std::int8_t Interval = 0;  // log2 seconds
  int Partial = 0;
  std::string Ifname;
  int ExtTsSrc = 0;
  base::WallTime LocalTS;
  bool MonitorOnly = false;
  bool Filtered = false;
  bool ClientFilterEnabled = false;
  std::optional<Identity> PeerIdentity;  // the peer's identity, when it has one
  std::string NMEALinkedDevice;
  int DeviceVariant = 0;
  std::string SourceGroup;
};

}  // namespace velkarin::core::sources
