#pragma once
// Constellation vocabulary of the receiver unit.
#include <array>
#include <map>
#include <string>

#include "gnss/ubx/tables.h"

namespace velkarin::gnss::device {

// The same table as the frame unit's: one definition serves both.
inline const std::map<std::string, std::uint8_t>& ConstellationMasks = ubx::ConstellationMasks;

extern const std::array<std::string, 9> GnssSystemNames;
// NMEA talker identifier to the constellation's display name.
extern const std::map<std::string, std::string> NmeaTalkerSystems;

}  // namespace velkarin::gnss::device
