#pragma once
// The servo's operator commands and the group-offset query of the HTTP
// status server.
#include <cstdint>
#include <string>
#include <vector>

#include "core/commands/command_registry.h"
#include "discipline/servo/offsets.h"

namespace velkarin::discipline::servo {

// The answer of "/group/offset/"; the HTTP server fills Error and encodes it.
struct GroupOffset {
  std::string Group;              // "group"
  int NumberOfSources = 0;        // "sources"
  std::int64_t MinOffset = 0;     // "min_offset"
  std::int64_t MaxOffset = 0;     // "max_offset"
  std::int64_t Uptime = 0;        // "uptime"; not filled by the servo
  std::string Error;              // "error"
};

GroupOffset GetGroupOffset(Offsets& offsets, const std::string& group);

// "set phc device frequency <interface> <frequency>|disable": PHC devices
// do not exist on this platform, so a valid request changes nothing.
std::string SetPHCDeviceFrequency(const std::vector<std::string>& words);

// Appends "show servo sources" and "set phc device frequency".
void RegisterCliCommands(core::CommandRegistry& registry, Offsets& offsets);

}  // namespace velkarin::discipline::servo
