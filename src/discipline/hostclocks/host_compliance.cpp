/*
 * Adds the last stored system and hardware clock offsets, folds the sum and its magnitude into
 * running averages, and publishes all four figures as one log entry.
 */
#include "discipline/hostclocks/host_compliance.h"

#include "core/events/host_clock_log_entry.h"
#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline::hostclocks {

// Each call adds a sample, so an extra one counts the same offsets twice.
void HostCompliance::runCalculation() {
  Accuracy = SaturatingAdd(lastSystem, lastPHC);
  Absaccuracy = SaturatingAbs(Accuracy);
  AccuracyEMA.AddValue(Accuracy);
  AbsaccuracyEMA.AddValue(Absaccuracy);
}

void HostCompliance::LogClientComplianceRecord(core::EventSink& events) {
  runCalculation();
  core::HostComplianceLogEntry entry;
  entry.Accuracy = Accuracy;
  entry.AbsAccuracy = Absaccuracy;
  entry.AccuracyEMA = AccuracyEMA.GetValue();
  entry.AbsAccuracyEMA = AbsaccuracyEMA.GetValue();
  entry.Log(events);
}

}  // namespace velkarin::discipline::hostclocks
