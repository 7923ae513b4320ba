#pragma once
// The process-wide owner of the host clocks: it makes them at start-up,
// elects the master (the clock the servo steers), keeps the slaves that
// follow it, holds the step limits, the TAI settings and the holdover flag,
// and offers the operations through which the servo, the PTP engine, the
// NTP server and the mesh reach the clocks. Here it holds one clock, the
// system clock, elected master at start-up.
//
// The lock serialises every actuation of every clock and is not
// re-entrant: operations that need the master read it through
// GetMasterHostClock (which takes and releases the lock) before taking the
// lock for the work. Lock order: the servo controller's lock, then the
// offset store's lock, then this one. The TAI queue and the step limits
// are read without the lock (the limits are fixed after creation).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "core/logging/logger.h"
#include "discipline/hostclocks/collaborators.h"
#include "discipline/hostclocks/host_clock.h"
#include "discipline/hostclocks/host_compliance.h"
#include "discipline/hostclocks/step_limits.h"
#include "discipline/hostclocks/tai.h"
#include "discipline/phc/phc_device.h"

namespace velkarin::discipline::hostclocks {

class HostClockController {
 public:
  // newHostClockController: the seven creation steps. A bad step limit or
  // interference back-off ends the process through Critical.
  explicit HostClockController(Collaborators collaborators);
  HostClockController(const HostClockController&) = delete;
  HostClockController& operator=(const HostClockController&) = delete;
  // Stops the timers before the clocks go.
  ~HostClockController();

  HostClock* GetMasterHostClock();
  // Runs f on the master under the lock: the servo writes the master's raw
  // data so before each slew. f must not call back into the controller.
  void WithMasterClock(const std::function<void(HostClock&)>& f);

  // SlewClock of the master, then the time of the adjustment.
  void SlewMasterClock();
  void SlewSlaveClocks();
  void StepSlaveClocksIfNecessary(base::Duration limit);
  void DetermineSlaveClockOffsets();
  void LogForSlaveClocks();
  void EnableHoldover();
  void DisableHoldover();
  bool InHoldover();
  void LogRawAndEMACompliance();
  // The master's algorithm gets n, every other clock 0.
  void UpdatePPS(std::int8_t n);
  void ResetServos();
  // The zero time before the first slew.
  base::WallTime GetTimeOfLastMasterClockAdjustment();
  // The first clock, whatever the name; null without clocks.
  HostClock* GetClockWithURI(std::string_view name);

  void AddSlaveHostClock(std::unique_ptr<HostClock> clock);
  void ElectMasterClock(HostClock* candidate);
  void LogMasterClockChange();

  // Step limits, fixed after creation.
  const StepLimits& GetStepLimits() const { return stepLimits_; }
  // ParseTimeString of the text; Critical on an error.
  base::Duration AssignStepLimitOrDie(const std::string& text);

  // TAI offsets. NotifyTAIOffset runs on the submitting task.
  void NotifyTAIOffset(base::Duration offset, int strategy, const std::string& source);
  base::Channel<base::Duration>& GetTAINotificationChan() { return taiConfig_.taiNotificationChannel; }
  std::pair<base::Duration, int> getPHCOffsetAndStrategy(const phc::PHCDevice& device);
  // For inspection (under the lock).
  TAIConfig& GetTAIConfig() { return taiConfig_; }
  const std::map<std::string, base::Duration>& PHCExplicitOffsets() const { return phcExplicitOffsets_; }

  // The command "show clocks offset".
  void RegisterCliCommands();
  std::string GetAllClockOffsets();

  std::int8_t Interval();
  HostCompliance& GetHostCompliance() { return hostCompliance_; }
  const std::vector<std::unique_ptr<HostClock>>& AllHostClocks() const { return allHostClocks_; }

  // With the lock held by the caller: the master (null before the
  // election). The host clocks reach their master's offset through it.
  HostClock* MasterClockLocked() const { return hostMasterClock_; }

 private:
  void parseConfiguredStepLimits();
  void createSystemClock();
  void createPHCClocksForHWTS() {}
  void rebuildRelevantSlaveClocksLocked();
  void demoteCurrentMaster(HostClock* newMaster);
  void promoteToMaster(HostClock* clock);
  void updateAlgoCoefficients();
  void StartStaticTAISubmission(base::Duration offset);

  Collaborators c_;
  core::Logger logger_{"Host/Clock/Controller"};
  std::mutex lock_;
  HostClock* hostMasterClock_ = nullptr;
  std::vector<std::unique_ptr<HostClock>> allHostClocks_;
  std::vector<HostClock*> relevantSlaveClocks_;
  bool syncNicSlaves_ = false;
  HostCompliance hostCompliance_;
  StepLimits stepLimits_;
  std::int8_t interval_ = 0;
  std::map<std::string, base::Duration> phcExplicitOffsets_;
  TAIConfig taiConfig_;
  bool inHoldover_ = false;
  base::WallTime masterClockLastAdjusted_;
  // Last: made first among nothing that it serves, stopped first.
  std::unique_ptr<base::TimerService> timers_;
};

// The process's controller, made on first call on the process's clock
// services, time, events, configuration and command registry.
HostClockController& GetController();

}  // namespace velkarin::discipline::hostclocks
