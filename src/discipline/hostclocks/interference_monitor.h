#pragma once
// Watches a host clock for outside changes of its frequency (another program
// adjusting the clock). Its state gates every actuation: only in IN_ACTIVE
// does the host clock slew or step. The host clock reports each frequency it
// reads back before an actuation and each one it commits; on this platform
// the check for an outside change always passes, so in practice the monitor
// carries the start-up state (active or passive) and the manual override.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"
#include "base/timer_service.h"
#include "core/events/event_sink.h"
#include "core/logging/logger.h"

namespace velkarin::discipline::hostclocks {

enum InterferenceState : std::int8_t {
  IN_ACTIVE = 0,        // the agent steers the clock
  IN_PASSIVE = 1,       // adjustments disabled by configuration
  IN_INTERFERENCE = 2,  // an outside change was seen; hands off until the back-off ends
  IN_MANUAL = 3,        // a manual frequency is in force (only published)
};

// "IN_ACTIVE", "IN_PASSIVE", "IN_INTERFERENCE", "IN_MANUAL"; "UNKNOWN" for
// anything else.
std::string_view InterferenceStateName(std::int8_t state);

class InterferenceMonitor {
 public:
  // NewInterferenceMonitor: IN_ACTIVE when the agent may adjust the clock,
  // else IN_PASSIVE. The back-off timer runs on `timers`; annotations go to
  // `events`.
  InterferenceMonitor(bool adjustClock, base::Duration backoff, const std::string& clockName,
                      base::TimerService& timers, core::EventSink& events);
  InterferenceMonitor(const InterferenceMonitor&) = delete;
  InterferenceMonitor& operator=(const InterferenceMonitor&) = delete;
  // Cancels a pending back-off.
  ~InterferenceMonitor();

  void setState(std::int8_t state);
  std::int8_t getState() const;
  std::string_view getStateAsString() const { return InterferenceStateName(getState()); }

  // Notes the frequency read back before an actuation; true when it is the
  // one last committed (always, on this platform).
  bool isFrequencyUnchanged(std::int64_t f);
  void commitFrequency(std::int64_t f);
  // An outside change was seen: IN_INTERFERENCE for one back-off period.
  void triggerInterference();
  // The end of the back-off: IN_ACTIVE again, as after a restart.
  void runTimer();
  // Logs the text as an Error and publishes it as an "interference"
  // annotation.
  void logInterferenceStateChange(const std::string& text);

  bool FirstRun() const { return firstRun_; }
  std::int64_t LastFrequency() const { return lastFrequency_; }
  std::int64_t LastAttempted() const { return lastAttempted_; }
  base::Duration InterferenceBackoff() const { return interferenceBackoff_; }
  void SetDebug(bool debug) { debug_ = debug; }

 private:
  std::atomic<bool> firstRun_{true};  // also written by the back-off timer
  base::Duration interferenceBackoff_;
  mutable std::mutex lock_;
  std::int8_t state_;
  std::int64_t lastFrequency_ = 0;
  std::int64_t lastAttempted_ = 0;
  core::Logger logger_;
  std::string clockUri_;
  bool debug_ = false;
  base::TimerService& timers_;
  core::EventSink& events_;
  base::TimerHandle backoff_timer_;  // under lock_
};

}  // namespace velkarin::discipline::hostclocks
