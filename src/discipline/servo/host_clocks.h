#pragma once
// What the servo needs of the host clocks: the master clock it steers, the
// slave passes, holdover and the step limits. The host-clock controller
// implements it; a test harness can put its own clock behind it.
#include <cstdint>
#include <limits>
#include <string>

#include "base/time.h"

namespace velkarin::discipline::servo {

// Forward values apply to positive offsets, backward to zero and negative.
struct StepLimits {
  base::Duration forwardStepBoundary{500'000'000};
  base::Duration forwardStepLimit{std::numeric_limits<std::int64_t>::max()};
  base::Duration backwardStepBoundary{500'000'000};
  base::Duration backwardStepLimit{std::numeric_limits<std::int64_t>::max()};
};

// The servo's measures of the master clock, written before each slew.
struct MasterClockData {
  std::int64_t Accuracy = 0;      // the steering offset, ns
  std::int64_t Traceability = 0;  // the spread of the sources' averages, ns
  base::WallTime LocalTS;
  base::WallTime ArrivalInStoreTS;
};

class HostClocks {
 public:
  virtual ~HostClocks() = default;

  // The name of the master clock ("system" for the system clock).
  virtual std::string MasterClockName() = 0;
  // The name of the first clock, empty when there is none.
  virtual std::string FirstClockName() = 0;
  // The master clock's time now, less its static offset from the system
  // clock: when a sample arrived.
  virtual base::WallTime ArrivalTime() = 0;

  virtual void EnableHoldover() = 0;
  virtual void DisableHoldover() = 0;

  virtual void SetMasterClockData(const MasterClockData& data) = 0;
  virtual void SlewMasterClock() = 0;
  // Sets the master's offset and steps it within the limit (-1: none);
  // true when it stepped.
  virtual bool StepMasterClock(std::int64_t offset_ns, base::Duration limit) = 0;
  virtual void StepSlaveClocksIfNecessary(base::Duration limit) = 0;
  virtual void SlewSlaveClocks() = 0;
  virtual void LogForSlaveClocks() = 0;
  // Logs the master's raw and averaged data with the traceability range,
  // then the host compliance.
  virtual void LogMasterClock(std::int64_t traceability) = 0;
  virtual void UpdatePPS(std::int8_t interval) = 0;
  virtual void ResetServos() = 0;
  virtual StepLimits GetStepLimits() = 0;
};

}  // namespace velkarin::discipline::servo
