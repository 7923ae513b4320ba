#include "core/events/host_clock_log_entry.h"

#include <fmt/format.h>

#include "base/go_duration.h"
#include "base/text.h"

namespace velkarin::core {

namespace {

constexpr std::string_view kComplianceKey = "compliance_magic_number";

nlohmann::json HostBody(const HostClockLogEntry& e) {
  return {{"uri", base::TitleCase(e.URI)},
          {"role", e.Role},
          {"syncedfrom", e.Role == "slave" ? e.URI + " synced from " + e.SyncedFrom : std::string()},
          {"raw",
           {{"accuracy", e.Accuracy},
            {"absaccuracy", e.AbsAccuracy},
            {"granularity", e.Granularity},
            {"traceability", e.Traceability},
            {"steering_status", e.SteeringStatus},
            {"filtered", e.Filtered}}},
          {"ema",
           {{"accuracy", e.EMAAccuracy},
            {"absaccuracy", e.EMAAbsAccuracy},
            {"granularity", e.EMAGranularity},
            {"traceability", e.EMATraceability}}}};
}

}  // namespace

void HostClockLogEntry::Log() const { Log(ProcessEventSink()); }

void HostClockLogEntry::Log(EventSink& sink) const {
  if (!PublishPruned(sink, URI, {{"host", HostBody(*this)}})) return;
  if (Role != "master" || !sink.StdoutEnabled()) return;
  sink.PrintLine(fmt::format("adj,{},{},{},{}", URI, base::FormatDuration(base::Duration(Accuracy)),
                             base::FormatDuration(base::Duration(PostFilterAccuracy)), Adjustment));
}

void HostComplianceLogEntry::Log() const { Log(ProcessEventSink()); }

void HostComplianceLogEntry::Log(EventSink& sink) const {
  PublishPruned(sink, kComplianceKey,
                {{"host",
                  {{"compliance",
                    {{"accuracy", Accuracy},
                     {"absaccuracy", AbsAccuracy},
                     {"accuracy_ema", AccuracyEMA},
                     {"absaccuracy_ema", AbsAccuracyEMA}}}}}});
}

}  // namespace velkarin::core
