/*
 * Keeps a small state machine that tells whether a clock may be steered, and remembers the last
 * committed and the last read-back frequency. A trigger moves it to IN_INTERFERENCE, reports both
 * frequencies and schedules runTimer, which brings it back to IN_ACTIVE after the back-off. State
 * and timer handle share one lock that is not re-entrant; the reports go to the log and to the
 * event sink.
 */
#include "discipline/hostclocks/interference_monitor.h"

#include <fmt/format.h>

#include "base/stdout.h"
#include "core/events/annotation_log_entry.h"

namespace velkarin::discipline::hostclocks {

std::string_view InterferenceStateName(std::int8_t state) {
  switch (state) {
    case IN_ACTIVE: return "IN_ACTIVE";
    case IN_PASSIVE: return "IN_PASSIVE";
    case IN_INTERFERENCE: return "IN_INTERFERENCE";
    case IN_MANUAL: return "IN_MANUAL";
    default: return "UNKNOWN";
  }
}

InterferenceMonitor::InterferenceMonitor(bool adjustClock, base::Duration backoff, const std::string& clockName,
                                         base::TimerService& timers, core::EventSink& events)
    : interferenceBackoff_(backoff),
      state_(adjustClock ? IN_ACTIVE : IN_PASSIVE),
      logger_("Interference/Monitor/" + clockName),
      clockUri_(clockName),
      timers_(timers),
      events_(events) {}

InterferenceMonitor::~InterferenceMonitor() = default;

void InterferenceMonitor::setState(std::int8_t state) {
  std::lock_guard guard(lock_);
  state_ = state;
}

std::int8_t InterferenceMonitor::getState() const {
  std::lock_guard guard(lock_);
  return state_;
}

// The answer does not depend on f; the value is kept as the read-back figure that
// triggerInterference reports.
bool InterferenceMonitor::isFrequencyUnchanged(std::int64_t f) {
  lastAttempted_ = f;
  if (debug_) {
    base::PrintLine(fmt::format("IM: Unchanged?: {}", f));
    if (lastFrequency_ != f && !firstRun_) base::PrintLine("IM: Windows override.");
  }
  return true;
}

void InterferenceMonitor::commitFrequency(std::int64_t f) {
  if (debug_) base::PrintLine(fmt::format("IM: Commiting: {}", f));
  firstRun_ = false;
  lastFrequency_ = f;
}

void InterferenceMonitor::triggerInterference() {
  // setState takes the lock itself, so it has to finish before the guard below is taken; holding
  // the lock across both would deadlock.
  setState(IN_INTERFERENCE);
  logInterferenceStateChange(
      fmt::format("Clock with ID {} is being interfered with. Frequency read {}. We were expecting {}. Setting "
                  "interference state to: {}",
                  clockUri_, lastAttempted_, lastFrequency_, InterferenceStateName(IN_INTERFERENCE)));
  // A later trigger restarts the back-off instead of stacking a second one.
  std::lock_guard guard(lock_);
  timers_.Cancel(backoff_timer_);
  backoff_timer_ = timers_.Schedule(interferenceBackoff_, [this] { runTimer(); });
}

void InterferenceMonitor::runTimer() {
  // Counts as a first run until the next commit, so a differing read-back prints no override line
  // in the meantime.
  firstRun_ = true;
  setState(IN_ACTIVE);
  logInterferenceStateChange("Resetting interference state for clock with ID \"" + clockUri_ +
                             "\" to: " + std::string(InterferenceStateName(IN_ACTIVE)));
}

void InterferenceMonitor::logInterferenceStateChange(const std::string& text) {
  logger_.Error(text);
  core::AnnotationLogEntry{text, "interference", {}}.Log(events_);
}

}  // namespace velkarin::discipline::hostclocks
