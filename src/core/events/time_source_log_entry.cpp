#include "core/events/time_source_log_entry.h"

#include <fmt/format.h>

#include "base/go_duration.h"
#include "base/go_format.h"
#include "base/go_time.h"

namespace velkarin::core {

namespace {

bool Published(const TimeSourceLogEntry& entry, EventSink& sink) {
  UriRegister* reg = sink.Pruning();
  if (reg == nullptr) return true;
  if (entry.MonitorOnly && !reg->LogMonitorOnly()) return false;
  return reg->ShouldLog(entry.Source);
}

nlohmann::json SourceBody(const TimeSourceLogEntry& e) {
  nlohmann::json body = {
      {"uri", e.Source},
      {"protocol", e.Protocol},
      {"displayname", e.Protocol + ":" + (e.LogSource.empty() ? e.Source : e.LogSource)},
      {"type", e.Type},
      {"offset", e.Offset},
      {"oneway_delay", e.OnewayDelay},
      {"raw_rms", e.RawRMS},
      {"monitor_only", e.MonitorOnly},
  };
  if (e.Identity) body["peer_identity"] = nlohmann::json(e.Identity->ToJSON());
  if (!e.ConfiguredLogSource.empty()) body["configuredname"] = e.ConfiguredLogSource;
  if ((e.Set & TimeSourceLogEntry::kEMASet) != 0) body["ema"] = e.EMA;
  return body;
}

std::string TsLine(const TimeSourceLogEntry& e) {
  return fmt::format("ts,{},{}:{},{},{},{},{},{}", base::FormatLongTime(e.LocalTs), e.Protocol, e.Source, e.Type,
                     base::FormatDuration(base::Duration(e.Offset)),
                     base::FormatDuration(base::Duration(e.OnewayDelay)), base::FormatBool(e.Filtered),
                     base::FormatBool(e.MonitorOnly));
}

std::string StatusTime(base::WallTime t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  const std::int64_t ns = t.UnixNanos();
  const std::int64_t seconds = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  return base::FormatRFC3339Nano(t, base::LocalZoneAt(seconds));
}

}  // namespace

void TimeSourceLogEntry::Log() const { Log(ProcessEventSink()); }

void TimeSourceLogEntry::Log(EventSink& sink) const {
  if (!Published(*this, sink)) return;
  PublishClockSync(sink, {{"source", SourceBody(*this)}});
  if (Identity) sink.SubmitAssociationsUpdate(AssociationUpdate{Identity->DeepCopy(), Source});
  if (sink.StdoutEnabled()) sink.PrintLine(TsLine(*this));
}

nlohmann::ordered_json TimeSourceLogEntry::StatusJSON() const {
  nlohmann::ordered_json row;
  row["source"] = Source;
  row["log_name"] = LogSource;
  if (!ConfiguredLogSource.empty()) row["configured_name"] = ConfiguredLogSource;
  row["protocol"] = Protocol;
  row["priority"] = Type;
  row["offset_ns"] = Offset;
  row["path_delay_ns"] = OnewayDelay;
  row["ema_ns"] = EMA;
  row["rms_ns"] = RawRMS;
  row["monitor_only"] = MonitorOnly;
  row["filtered"] = Filtered;
  row["update_time"] = StatusTime(LocalTs);
  row["peer_identity"] = Identity ? Identity->ToJSON() : nlohmann::ordered_json();
  return row;
}

}  // namespace velkarin::core
