#include "core/sources/listing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

#include "base/go_format.h"
#include "core/sources/store.h"

namespace velkarin::core::sources {

namespace {

// One line: the label padded so that every value starts in column 27.
template <class T>
void Line(std::string& out, std::string_view label, const T& value) {
  fmt::format_to(std::back_inserter(out), "  {:<24}{}\n", fmt::format("{}:", label), value);
}

void Flag(std::string& out, std::string_view label, bool value) { Line(out, label, base::FormatBool(value)); }

void PTPLines(std::string& out, const ClockConfig& c) {
  Flag(out, "use_layer2", c.use_layer2);
  Line(out, "domain", static_cast<int>(c.domain));
  Flag(out, "serve_unicast", c.serve_unicast);
  Flag(out, "serve_multicast", c.serve_multicast);
  Flag(out, "server_only", c.server_only);
  Line(out, "announce_interval", static_cast<int>(c.announce_interval));
  Line(out, "sync_interval", static_cast<int>(c.sync_interval));
  Line(out, "delayrequest_interval", static_cast<int>(c.delayrequest_interval));
  Line(out, "profile", c.profile.empty() ? std::string("<none>") : c.profile);
  Line(out, "unicast_master_table",
       c.unicast_master_table.empty() ? std::string("<empty>") : fmt::format("{}", fmt::join(c.unicast_master_table, ", ")));
  Line(out, "priority1", static_cast<int>(c.priority1));
  Line(out, "priority2", static_cast<int>(c.priority2));
  Line(out, "delay_strategy", c.delay_strategy);
  Flag(out, "hybrid_e2e", c.hybrid_e2e);
  Flag(out, "monitor_only", c.monitor_only);
}

// Appends one source's block.
void parseSourceForCLI(const TimeSourceConfiguration& source, std::string& out) {
  const ClockConfig& c = source.ExternalClockConfig;
  fmt::format_to(std::back_inserter(out), "Time source index: {}\n", source.Index);
  Line(out, "protocol", c.protocol);
  if (c.protocol == "ptp") PTPLines(out, c);
  out += "\n";
}

}  // namespace

std::string TimeSourceStore::GetSourcesForCLI() const {
  std::string out;
  for (const auto& source : GetSources()) parseSourceForCLI(source, out);
  return out;
}

ShowFunction GetConfigurationTimeSources(const TimeSourceStore& store) {
  return [&store](const std::vector<std::string>&, Broadcast*) { return store.GetSourcesForCLI(); };
}

void RegisterTimeSourceCommands(CommandRegistry& registry, const TimeSourceStore& store) {
  registry.RegisterCommand(Command{{"show", "configuration", "timesources"}, GetConfigurationTimeSources(store)});
}

}  // namespace velkarin::core::sources
