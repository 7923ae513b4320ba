/*
 * Turns queued wake-up notices into servo runs: a run picks a source pool, reduces its new samples
 * to a median per clock, hands the master clock its data, slews it and then refreshes the
 * announced quality. Separate once-a-second tasks check for a step, steer the slave clocks and
 * log. The work on the host clocks is serialised by lock_, while atomics carry the interval, the
 * pool and the ending state between tasks. Once ending_ is set, those passes return without
 * touching a clock.
 */
#include "discipline/servo/controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/exit_hook.h"
#include "base/go_duration.h"
#include "base/select.h"
#include "base/ticker.h"
#include "core/config/time_string.h"
#include "core/events/annotation_log_entry.h"
#include "core/sources/protocols.h"
#include "discipline/servo/commands.h"

namespace velkarin::discipline::servo {

namespace sources = core::sources;

namespace {
// A tick slightly early for its period still counts as due: at a period of 1 s the threshold is
// about 999.5 ms, so small ticker jitter does not cost a run.
constexpr double kTickerTolerance = 0.9995;
constexpr base::Duration kEndInPeaceFirstWait = 3 * base::kSecond;
constexpr base::Duration kEndInPeaceSecondWait = 2 * base::kSecond;
constexpr const char* kRTCTooShort = "RTC clock sync interval must be at least 1 minute";
}  // namespace

base::Duration ServoPeriodOf(std::int8_t interval) {
  // Interval 0 gives 1,000,000,000 ns and -7 gives 7,812,500 ns, so a lower interval means more
  // frequent runs.
  const double period = 1'000'000'000.0 / (1.0 / std::ldexp(1.0, interval));
  return base::Duration(static_cast<std::int64_t>(period));
}

// offsets_ takes its collaborators from deps_, because deps has already been moved from. The
// declaration order of the members therefore matters: deps_ must come before offsets_.
Controller::Controller(const core::Config& config, ControllerDeps deps)
    : deps_(std::move(deps)),
      arrivalDriven_(config.clock_sync.advanced.steering.servo_offset_arrival_driven),
      httpEnabled_(config.clock_sync.advanced.http.enable),
      adjustClockDelay_(config.clock_sync.adjust_clock_delay),
      rtcEnabled_(config.clock_sync.advanced.synchronise_rtc.enable),
      offsets_(config, Offsets::Collaborators{deps_.clocks, deps_.timers, deps_.sink, &notices_, deps_.compute_module}),
      clockQuality_(config) {
  // The lookup reads offsets_, which is declared before clockQuality_ and so is destroyed after
  // it.
  clockQuality_.SetNMEALookup([this](const std::string& device) -> std::optional<int> {
    auto ext = offsets_.getNMEAExtTsValueForLinkedDevice(device);
    if (!ext.ok()) return std::nullopt;
    return *ext;
  });
  SettleRTCInterval(config);
  getStepAndExit(config);
  if (deps_.registry != nullptr) RegisterCliCommands(*deps_.registry, offsets_);
}

Controller::~Controller() {
  // The tasks end when the done channel they were given fires.
  tasks_.clear();
  // The wake-up task assigns slaveTask_, so it may be examined only after clearing tasks_ has
  // joined that task; the other order would be a race.
  if (slaveTask_.joinable()) slaveTask_.join();
}

// An injected handler may return, so callers must cope with going on: getStepAndExit, for one,
// then leaves the time-out at zero.
void Controller::Critical(const std::string& msg) {
  if (deps_.critical) {
    deps_.critical(logger_, msg);
  } else {
    logger_.Critical(msg);
  }
}

namespace {

// A positive interval below one minute is refused even when the synchronisation is disabled, while
// an unreadable, zero or negative one is refused only when it is enabled. So 30 seconds always
// fails, exactly one minute passes, and zero passes only if disabled.
std::string RTCIntervalError(const core::Config& config) {
  const auto& rtc = config.clock_sync.advanced.synchronise_rtc;
  const auto parsed = core::ParseTimeString(rtc.clock_interval);
  if (parsed.ok() && *parsed > base::Duration{0} && *parsed < base::kMinute) return kRTCTooShort;
  if (rtc.enable && (!parsed.ok() || *parsed <= base::Duration{0})) return kRTCTooShort;
  return {};
}

// The time-out must parse even when step-and-exit is disabled.
std::string StepAndExitTimeoutError(const core::Config& config) {
  const auto parsed = core::ParseTimeString(config.clock_sync.advanced.stepandexit_timeout);
  return parsed.ok() ? std::string() : "Could not parse step-and-exit timeout value" + parsed.error();
}

}  // namespace

std::string CheckStartupSettings(const core::Config& config) {
  if (std::string error = RTCIntervalError(config); !error.empty()) return error;
  return StepAndExitTimeoutError(config);
}

void Controller::SettleRTCInterval(const core::Config& config) {
  if (std::string error = RTCIntervalError(config); !error.empty()) Critical(error);
  const auto parsed = core::ParseTimeString(config.clock_sync.advanced.synchronise_rtc.clock_interval);
  if (parsed.ok()) rtcInterval_ = *parsed;
}

void Controller::getStepAndExit(const core::Config& config) {
  stepAndExitEnabled_ = config.clock_sync.advanced.stepandexit_enable;
  if (std::string error = StepAndExitTimeoutError(config); !error.empty()) {
    Critical(error);
    return;
  }
  stepAndExitTimeout_ = *core::ParseTimeString(config.clock_sync.advanced.stepandexit_timeout);
}

void Controller::ResetAllServos() { deps_.clocks->ResetServos(); }

void Controller::Annotate(const std::string& text, const std::string& tags) {
  core::AnnotationLogEntry{text, tags, {}}.Log(*deps_.sink);
}

// ---- pool, labels and key indicators --------------------------------------

Snapshot Controller::getSourcesSnapshot() {
  int role = sources::kClockTypePrimary;
  Snapshot snapshot = offsets_.GetSourcesSnapshot(role, false);
  if (snapshot.empty()) {
    role = sources::kClockTypeSecondary;
    snapshot = offsets_.GetSourcesSnapshot(role, false);
  }
  // With both pools empty, sourcePoolInUse_ keeps its last value, so losing all sources and
  // getting the same pool back announces nothing.
  if (snapshot.empty()) return snapshot;
  // Runs and step checks both get here: the exchange lets only one of them
  // announce a change.
  if (sourcePoolInUse_.exchange(role) != role) {
    const std::string text = fmt::format("Servo now using time from the {} sources", RoleName(role));
    deps_.timers->Schedule(kPoolAnnouncementDelay, [this, text](base::TimerHandle) { Annotate(text, "servo"); });
  }
  return snapshot;
}

void Controller::addClockNamesToSourcesSnapshot(Snapshot& snapshot) {
  const std::string first = deps_.clocks->FirstClockName();
  // The name set here is the key by which getKeyIndicatorsMap groups samples and recognises the
  // master's, so this has to run first.
  for (auto& [key, s] : snapshot) s.ClockName = (s.ExtTsSrc > 1 && !first.empty()) ? first : "system";
}

std::map<std::string, SnapshotKI> Controller::getKeyIndicatorsMap(const Snapshot& snapshot,
                                                                  const std::string& master,
                                                                  std::map<std::string, std::string>* median_keys) {
  SSMap lists;
  for (const auto& [key, s] : snapshot) {
    // Only new samples compete for a median, but every sample of the snapshot feeds the
    // traceability, flagged by whether it belongs to the master.
    if (s.IsNew) lists[s.ClockName].push_back(s);
    traceability_.AddOffset(s.Offset, s.ClockName == master);
  }
  std::map<std::string, SnapshotKI> out;
  for (auto& [name, list] : lists) {
    KeyIndicators k = determineSnapshotKeyIndicators(std::move(list));
    // A clock without a fresh median gets no entry, which is how doPeriodicTasks learns that it
    // has nothing to steer by.
    if (!k.fresh) continue;
    offsets_.NotifyOffsetUsed(k.used);
    out.emplace(name, k.ki);
    if (median_keys != nullptr) (*median_keys)[name] = k.medianKey;
  }
  return out;
}

// ---- servo runs -----------------------------------------------------------

bool Controller::DoWeRun(int kind) {
  const base::Duration now = deps_.time->Monotonic();
  // Only ticks are held back; a notice from another sender always runs. With a period of 1 s, a
  // tick 400 ms after the last run is refused and one after 999.8 ms is accepted.
  if (kind == kNoticeTicker && lastTime_) {
    const base::Duration elapsed = now - *lastTime_;
    const auto threshold = base::Duration(static_cast<std::int64_t>(
        static_cast<double>(ServoPeriod().count()) * kTickerTolerance));
    if (elapsed > base::Duration{0} && elapsed < threshold) return false;
  }
  // A refused tick does not get here, so the elapsed time is always measured from the last
  // accepted notice.
  lastBy_ = kind;
  lastTime_ = now;
  return true;
}

void Controller::HandleNotice(ServoNotice notice) {
  if (arrivalDriven_) {
    if (DoWeRun(notice.sender)) doPeriodicTasks();
  } else if (notice.sender == kNoticeTicker) {
    // Without arrival-driven running, notices from other senders are taken off the queue and have
    // no effect.
    doPeriodicTasks();
  }
}

void Controller::doPeriodicTasks() {
  if (ending_) return;
  Snapshot snapshot = getSourcesSnapshot();
  if (snapshot.empty()) {
    // Without any source the clocks are left alone and the quality is derived from no candidate,
    // which gives the defaults.
    UpdateClockQualityFrom("");
    return;
  }
  addClockNamesToSourcesSnapshot(snapshot);
  std::string median_key;
  {
    std::lock_guard lock(lock_);
    // ending_ is set with lock_ held, so this second check is the one that decides; the first only
    // saves building a snapshot.
    if (ending_) return;
    const std::string master = deps_.clocks->MasterClockName();
    std::map<std::string, std::string> median_keys;
    const auto indicators = getKeyIndicatorsMap(snapshot, master, &median_keys);
    const auto it = indicators.find(master);
    // No fresh median for the master means no slew, and the interval and the announced quality
    // stay as they are.
    if (it == indicators.end()) return;
    // Starting at 0 caps the period at 1 s, and the clamp below keeps it from going under that of
    // -7. Master sources at -3 and 1 give -3, or 125 ms; one at -9 gives -7.
    std::int8_t interval = 0;
    for (const auto& [key, s] : snapshot) {
      if (s.ClockName == master) interval = std::min(interval, s.Interval);
    }
    updateServoIntervalIfRequired(std::max(interval, kFastestServoInterval));
    const SnapshotKI& ki = it->second;
    // The slew takes no arguments, so the data must be in the clock before it is called.
    deps_.clocks->SetMasterClockData({ki.medianOffset, ki.emaRange, ki.localTs, ki.arrivalInStoreTs});
    deps_.clocks->SlewMasterClock();
    masterClockSlewedSinceLogging_ = true;
    CountForStepAndExit(ki.medianOffset);
    median_key = median_keys[master];
  }
  // Runs after lock_ is released, on a copied key, so offering the quality to subscribers does not
  // hold up the other passes.
  UpdateClockQualityFrom(median_key);
}

void Controller::updateServoIntervalIfRequired(std::int8_t interval) {
  if (interval == servoInterval_.load()) return;
  // The interval is stored before the flag, because MainLoopTick clears the flag and then reads
  // the interval. In the other order it could pick up the old period and miss the new one.
  servoInterval_ = interval;
  intervalChanged_ = true;
  deps_.clocks->UpdatePPS(interval);
}

// The announced quality follows the source that steered; it is offered to
// the subscribers only when what they announce would change.
void Controller::UpdateClockQualityFrom(const std::string& median_key) {
  std::optional<ElectionCandidate> candidate;
  if (!median_key.empty()) candidate = offsets_.GetSourceCandidate(median_key);
  // When the steering source is no longer known as a candidate, the first candidate of the list
  // stands in for it.
  if (!candidate && !median_key.empty()) {
    auto all = offsets_.GetSourceCandidates();
    if (!all.empty()) candidate = all.front();
  }
  const ElectionCandidate* c = candidate ? &*candidate : nullptr;
  const ClockQualityValues next = clockQuality_.Derive(c);
  const ClockQualityValues now = clockQuality_.Get();
  if (next.TimeSource == now.TimeSource && next.SourceIP == now.SourceIP && next.ClockAccuracy == now.ClockAccuracy &&
      next.ClockClass == now.ClockClass) {
    return;
  }
  clockQuality_.UpdateClockQuality(c);
}

// ---- stepping ---------------------------------------------------------------

void Controller::CheckIfWeShouldStep() {
  std::lock_guard lock(lock_);
  if (ending_) return;
  const Snapshot snapshot = getSourcesSnapshot();
  if (snapshot.empty()) return;
  const std::int64_t offset = determineUnfilteredMedianOffset(snapshot);
  const StepLimits limits = deps_.clocks->GetStepLimits();
  // The sign of the offset selects the pair of limits: positive uses the forward ones, zero or
  // negative the backward ones.
  const bool forward = offset > 0;
  const base::Duration boundary = forward ? limits.forwardStepBoundary : limits.backwardStepBoundary;
  const base::Duration limit = forward ? limits.forwardStepLimit : limits.backwardStepLimit;
  // Step-and-exit ignores the boundary, so every check with sources counts towards a step, however
  // small the offset.
  if (stepAndExitEnabled_) {
    doTemperedClockStepProcedure(offset, base::Duration{-1});
  } else if (std::fabs(static_cast<double>(offset)) > static_cast<double>(boundary.count())) {
    doTemperedClockStepProcedure(offset, limit);
  } else {
    // One check within the boundary starts the count again, so only an uninterrupted series leads
    // to a step. A check without sources leaves the count untouched.
    controlCounter_ = 0;
  }
}

void Controller::doTemperedClockStepProcedure(std::int64_t offset, base::Duration limit) {
  if (pauseStepping_) return;
  // Ten checks only count and the eleventh steps. If the clock declines the step, the counter
  // stays above ten and the next check tries again.
  if (++controlCounter_ <= kStepCountBeforeStep) return;
  if (!deps_.clocks->StepMasterClock(offset, limit)) return;
  // Checks during the pause return before counting, and enableStepping clears the counter, so
  // another step needs eleven more checks after the 5 s.
  pauseStepping_ = true;
  deps_.clocks->StepSlaveClocksIfNecessary(limit);
  deps_.timers->Schedule(kStepPause, [this](base::TimerHandle) { enableStepping(); });
}

void Controller::enableStepping() {
  controlCounter_ = 0;
  pauseStepping_ = false;
}

void Controller::CountForStepAndExit(std::int64_t accuracy) {
  // A median of exactly zero is not counted. The counter is never reset, so the eleventh non-zero
  // run ends the servo even if the runs were not consecutive.
  if (!stepAndExitEnabled_ || accuracy == 0) return;
  if (++stepAndExitCounter_ > kStepCountBeforeStep) StepAndExitInPeace();
}

// Nothing else of the servo runs from here on: every step finds the servo
// ending, as if the lock were held until the process ends.
void Controller::StepAndExitInPeace() {
  ending_ = true;
  // The caller holds lock_, so the waits are timers and not sleeps. The completion is announced
  // after 3 s and the process ends 2 s later, 5 s in all.
  deps_.timers->Schedule(kEndInPeaceFirstWait, [this](base::TimerHandle) {
    Annotate("Step-And-Exit operation completed", "stepandexit");
    logger_.Info("Step-And-Exit operation completed");
    deps_.timers->Schedule(kEndInPeaceSecondWait, [this](base::TimerHandle) {
      if (deps_.exit) {
        deps_.exit(0);
      } else {
        base::Exit(0);
      }
    });
  });
}

void Controller::EnableStepAndExitDieTimeout() {
  deps_.timers->Schedule(stepAndExitTimeout_, [this](base::TimerHandle) {
    // A run that completed just before the time-out is still waiting to exit and must not be
    // reported as timed out.
    if (ending_) return;
    Annotate("Step-and-Exit operation timed out", "stepandexit");
    Critical("Step-and-Exit operation timed out");
  });
}

// ---- logging and slave clocks ----------------------------------------------

void Controller::LogClocks() {
  std::lock_guard lock(lock_);
  if (ending_) return;
  // Both flags are plain bools guarded by lock_. Slewing sets them and logging clears them, so
  // clocks not slewed since the last pass are not logged again.
  if (slavesClocksSlewedSinceLogging_) {
    deps_.clocks->LogForSlaveClocks();
    slavesClocksSlewedSinceLogging_ = false;
  }
  if (masterClockSlewedSinceLogging_) {
    deps_.clocks->LogMasterClock(traceability_.TakeOffsetRange());
    masterClockSlewedSinceLogging_ = false;
  }
}

void Controller::SlaveClockPass() {
  std::lock_guard lock(lock_);
  if (ending_) return;
  deps_.clocks->StepSlaveClocksIfNecessary(base::Duration{-1});
  deps_.clocks->SlewSlaveClocks();
  slavesClocksSlewedSinceLogging_ = true;
}

// ---- the main loop and its tasks ---------------------------------------------

std::optional<base::Duration> Controller::MainLoopTick() {
  std::optional<base::Duration> period;
  if (intervalChanged_.exchange(false)) period = ServoPeriod();
  // The send does not wait: when the queue is full this tick is dropped with a warning, and the
  // main loop keeps its pace.
  if (!notices_.TrySend(ServoNotice{kNoticeTicker})) {
    logger_.Warn(fmt::format("Unable to submit WakeUp notice type: {}", NoticeName(kNoticeTicker)));
  }
  return period;
}

base::Duration Controller::WakeUpDelay() {
  if (adjustClockDelay_.empty()) return base::Duration{0};
  const auto parsed = core::ParseTimeString(adjustClockDelay_);
  if (!parsed.ok()) {
    // An unreadable delay does not stop the servo; it starts without waiting.
    logger_.Warn(fmt::format("unable to parse delay adjust clock: {}", adjustClockDelay_));
    return base::Duration{0};
  }
  logger_.Info(fmt::format("delay adjust clock set to {}", base::FormatDuration(*parsed)));
  return *parsed;
}

// Blocks the calling task until done stops it, so a temporary function can be passed by reference.
void Controller::RunEvery(base::Duration period, std::stop_token done, const std::function<void()>& step) {
  base::Ticker ticker(*deps_.time, period);
  while (ticker.Next(done)) step();
}

void Controller::RunWakeUp(std::stop_token done) {
  if (const base::Duration delay = WakeUpDelay(); delay > base::Duration{0}) {
    if (!deps_.time->SleepFor(delay, done)) return;
  }
  // Slave passes begin only after the start delay. Ticks posted during the delay wait in notices_
  // until the loop below takes them.
  slaveTask_ = std::jthread([this, done] { RunEvery(base::kSecond, done, [this] { SlaveClockPass(); }); });
  while (auto notice = notices_.Receive(done)) HandleNotice(*notice);
}

void Controller::RunTasks(std::stop_token done) {
  // The tasks ignore the token of their own jthread and obey done, so destroying a thread waits
  // for done and does not stop the task by itself.
  tasks_.emplace_back([this, done](std::stop_token) { offsets_.RunProcessObservationsLoop(done); });
  if (stepAndExitEnabled_) EnableStepAndExitDieTimeout();
  tasks_.emplace_back([this, done](std::stop_token) {
    if (!rtcEnabled_) {
      logger_.Info("RTC synchronisation disabled");
      return;
    }
    // Nothing can write the hardware clock on this platform: it only ticks.
    RunEvery(rtcInterval_, done, [] {});
  });
  tasks_.emplace_back([this, done](std::stop_token) { RunEvery(base::kSecond, done, [this] { LogClocks(); }); });
  tasks_.emplace_back(
      [this, done](std::stop_token) { RunEvery(base::kSecond, done, [this] { CheckIfWeShouldStep(); }); });
  tasks_.emplace_back([this, done](std::stop_token) { RunWakeUp(done); });
  if (httpEnabled_) {
    tasks_.emplace_back([this, done](std::stop_token) { offsets_.RunSetLogEntriesLoop(*deps_.time, done); });
  }
}

void Controller::Run(std::stop_token done) {
  RunTasks(done);
  // One second matches the initial interval of 0; from then on MainLoopTick supplies a period
  // whenever a run has changed the interval.
  base::Ticker ticker(*deps_.time, base::kSecond);
  while (ticker.Next(done)) {
    if (auto period = MainLoopTick()) ticker.Reset(*period);
  }
  logger_.Info("Servo exiting");
  // done has already fired here, so a fresh token is passed to let the wait last its full time.
  deps_.time->SleepFor(kExitGrace, std::stop_token{});
}

}  // namespace velkarin::discipline::servo
