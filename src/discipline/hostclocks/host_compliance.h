#pragma once
// The host's compliance figure: the offsets of the system clock and of a
// hardware master clock turned into one value and its moving averages each
// time the servo logs the master clock, and published.
#include <cstdint>

#include "core/events/event_sink.h"
#include "discipline/servo/ema.h"

namespace velkarin::discipline::hostclocks {

class HostCompliance {
 public:
  std::int64_t Accuracy = 0;
  std::int64_t Absaccuracy = 0;
  EMA AccuracyEMA;
  EMA AbsaccuracyEMA;

  void AddSystemAccuracy(std::int64_t v) { lastSystem = v; }
  void AddNICAccuracy(std::int64_t v) { lastPHC = v; }
  // runCalculation, then publishes a HostComplianceLogEntry.
  void LogClientComplianceRecord(core::EventSink& events);
  void runCalculation();

  std::int64_t lastSystem = 0;
  std::int64_t lastPHC = 0;  // stays 0: no hardware clock on this platform
};

}  // namespace velkarin::discipline::hostclocks
