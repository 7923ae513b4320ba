/*
 * Answers the operator's servo commands and the group-offset query by reading the offset store.
 * The registered source command keeps a reference to that store, so the store must outlive any use
 * of the registry's command.
 */
#include "discipline/servo/commands.h"

#include "base/text.h"

namespace velkarin::discipline::servo {

GroupOffset GetGroupOffset(Offsets& offsets, const std::string& group) {
  const GroupMembers g = offsets.GetActiveSourceGroupMembers(group);
  GroupOffset out;
  out.Group = group;
  out.NumberOfSources = g.count;
  out.MinOffset = g.min;
  out.MaxOffset = g.max;
  return out;
}

std::string SetPHCDeviceFrequency(const std::vector<std::string>& words) {
  if (words.size() != 2) return "Usage: set phc device frequency <interface> <frequency>|disable";
  // The words are only the arguments, so "eth0 disable" has two and is answered with an empty
  // string, meaning accepted. The interface name itself is not checked.
  if (words[1] == "disable" || base::ParseInt64(words[1]).ok()) return "";
  return "Unknown frequency argument: " + words[1];
}

void RegisterCliCommands(core::CommandRegistry& registry, Offsets& offsets) {
  registry.RegisterCommand({{"show", "servo", "sources"},
                            [&offsets](const std::vector<std::string>&, core::Broadcast*) {
                              return offsets.GetServoSources();
                            }});
  registry.RegisterCommand({{"set", "phc", "device", "frequency"},
                            [](const std::vector<std::string>& words, core::Broadcast*) {
                              return SetPHCDeviceFrequency(words);
                            }});
}

}  // namespace velkarin::discipline::servo
