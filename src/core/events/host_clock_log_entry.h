#pragma once
// The state of a host clock once a second (clock_sync.host, with the "adj"
// line for the master clock) and the host's compliance figures
// (clock_sync.host.compliance).
#include <cstdint>
#include <string>

#include "core/events/event_sink.h"

namespace velkarin::core {

struct HostClockLogEntry {
  std::string URI;         // the clock's name
  std::string Role;        // "master" or "slave"
  std::string SyncedFrom;  // the clock it follows
  std::int64_t Granularity = 0;  // ns, as are the next four
  std::int64_t Traceability = 0;
  std::int64_t Accuracy = 0;
  std::int64_t PostFilterAccuracy = 0;
  std::int64_t AbsAccuracy = 0;
  std::string SteeringStatus;
  bool Filtered = false;
  std::int64_t Adjustment = 0;  // the last frequency adjustment
  std::int64_t EMAGranularity = 0;
  std::int64_t EMATraceability = 0;
  std::int64_t EMAAccuracy = 0;
  std::int64_t EMAAbsAccuracy = 0;

  // Pruned per URI; a published master-clock entry also prints
  // "adj,<URI>,<Accuracy>,<PostFilterAccuracy>,<Adjustment>" when standard
  // output logging is on.
  void Log() const;
  void Log(EventSink& sink) const;
};

struct HostComplianceLogEntry {
  std::int64_t Accuracy = 0;
  std::int64_t AbsAccuracy = 0;
  std::int64_t AccuracyEMA = 0;
  std::int64_t AbsAccuracyEMA = 0;

  // Pruned under one fixed key shared by every compliance entry.
  void Log() const;
  void Log(EventSink& sink) const;
};

}  // namespace velkarin::core
