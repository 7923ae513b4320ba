#include "discipline/hostclocks/host_clock.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/go_time.h"
#include "core/config/time_string.h"
#include "core/events/annotation_log_entry.h"
#include "core/events/host_clock_log_entry.h"
#include "discipline/algos/algo_pid.h"
#include "discipline/algos/linreg.h"
#include "discipline/algos/pi.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline::hostclocks {

namespace {
constexpr int kHostClockFilterType = 2;
constexpr base::Duration kPPSHoldDelay = std::chrono::milliseconds(850);
constexpr base::Duration kPPSHoldTime = std::chrono::milliseconds(300);

base::WallTime Plus(base::WallTime t, std::int64_t ns) { return base::WallTime::FromUnixNanos(SaturatingAdd(t.UnixNanos(), ns)); }
}  // namespace

HostClock::HostClock(const phc::PHCDevice& device, bool shouldSync, const Collaborators& collaborators,
                     base::TimerService& timers, HostClockController* controller)
    : c_(collaborators),
      timers_(timers),
      controller_(controller),
      device_(device),
      name_(device.GetDeviceName()),
      logger_("Client/Clock/" + name_),
      offsetFilter_(NewNoneGausianFilter(kHostClockFilterType, true, logger_.GetLogSource())),
      kalmanFilter_(NewKalmanFilter(name_)),
      phcFunctionsLock_(adjusttime::IsRPIComputeModule() && name_ == "eth0") {
  internals_.shouldSync = shouldSync;
  internals_.phcNgFilterEnabled = c_.config.clock_sync.advanced.linux_specific.phc_ng_filter_enabled;
  CreateSteeringAlgo();
  CreateInterferenceMonitor();
}

void HostClock::CreateSteeringAlgo() {
  const std::string& algo = c_.config.clock_sync.advanced.steering.algo;
  const bool logging = c_.config.clock_sync.advanced.steering.algo_logging;
  const auto f0 = static_cast<double>(ReadFrequency());
  std::string shown = "sigma";
  if (algo == "rho") {
    steeringAlgo_ = NewAlgoPIDWithTuner(name_, 0, f0, 0, false, logging);
    shown = algo;
  } else if (algo == "beta") {
    steeringAlgo_ = std::make_unique<LinReg>(0, f0);
    shown = algo;
  } else if (algo == "alpha" || algo == "gamma") {
    // The PI restarts beyond its jump threshold; below the larger step
    // boundary the clock is never stepped, so the threshold goes there.
    double threshold = Pi::kStepThreshold;
    if (controller_ != nullptr) {
      const StepLimits& limits = controller_->GetStepLimits();
      threshold = static_cast<double>(std::max(limits.forwardStepBoundary, limits.backwardStepBoundary).count());
    }
    const bool hardware = algo == "alpha" && name_ != kSystemClockName;
    steeringAlgo_ = std::make_unique<Pi>(0, f0, hardware, threshold);
    shown = algo;
  } else {
    steeringAlgo_ = NewAlgoPIDWithTuner(name_, 0, f0, name_ == kSystemClockName ? 0 : 1, false, logging);
  }
  logger_.Info(fmt::format("{} using {} steering algo", name_, shown));
}

void HostClock::CreateInterferenceMonitor() {
  auto backoff = core::ParseTimeString(c_.config.clock_sync.advanced.interference_monitor.backoff_timer);
  if (!backoff) Fatal(backoff.error());
  interferenceMonitor_ =
      std::make_unique<InterferenceMonitor>(c_.config.clock_sync.adjust_clock, *backoff, name_, timers_, c_.events);
}

void HostClock::Fatal(const std::string& msg) const { core::profiles::EndThroughCritical(c_.critical, logger_, msg); }

void HostClock::ApplyFrequency(std::int64_t ppb) {
  // The precise interface counts a positive value as slowing the clock.
  c_.adjust.SetFrequency(GetClockID(), c_.adjust.Precise() ? SaturatingNeg(ppb) : ppb);
}

std::int64_t HostClock::ReadFrequency() { return c_.adjust.GetClockFrequency(GetClockID()); }

void HostClock::SlewClock() { SlewClockPossiblyAsync(); }

void HostClock::PublishManualOverride() {
  if (!c_.config.clock_sync.advanced.steering.algo_logging) return;
  core::AlgoLogEntry entry;
  entry.URI = name_;
  entry.Frequency = ReadFrequency();
  entry.SteeringType = "MANUAL_OVERRIDE";
  entry.LoggingEnabled = true;
  entry.Log(c_.events);
}

void HostClock::SlewClockPossiblyAsync() {
  if (!internals_.shouldSync) {
    AddCurrentPHCOffset();
    return;
  }
  const std::int8_t state = interferenceMonitor_->getState();
  if (state == IN_MANUAL) PublishManualOverride();
  if (state != IN_ACTIVE) return;

  base::WallTime now;
  {
    std::lock_guard guard(phcFunctionsLock_);
    const std::int64_t f = ReadFrequency();
    if (!interferenceMonitor_->isFrequencyUnchanged(f)) interferenceMonitor_->triggerInterference();
    now = c_.adjust.GetPreciseTime();
  }
  base::WallTime timestamp = now;
  if (internals_.isMaster) {
    timestamp = rawData_.LocalTS;
    rawData_.LocalTS = base::WallTime::FromUnixNanos(0);
  } else {
    AddCurrentPHCOffset();
  }
  if (internals_.lastOffsetFiltered) return;

  const AlgoAnswer answer = steeringAlgo_->CalculateFrequency(static_cast<double>(rawData_.Accuracy), timestamp);
  Actuate(answer, timestamp);

  std::int64_t p = 0;
  {
    std::lock_guard guard(phcFunctionsLock_);
    p = ReadFrequency();
  }
  steeringAlgo_->UpdateClockFreq(static_cast<double>(p));
  internals_.lastAlgologgingEntry = answer.entry;
  internals_.lastAlgologgingEntry.URI = name_;
  internals_.lastAlgologgingEntry.Frequency = p;
  internals_.lastAlgologgingEntry.SteeringType = "NORMAL";
  interferenceMonitor_->commitFrequency(p);
}

void HostClock::Actuate(const AlgoAnswer& answer, base::WallTime timestamp) {
  std::lock_guard guard(phcFunctionsLock_);
  const std::int64_t frequency = answer.entry.Frequency;
  if (answer.state == kAlgoLocked) {
    ApplyFrequency(frequency);
    lastFrequencyWritten_ = frequency;
    runsWithinLockBound_ = SaturatingAbs(rawData_.Accuracy) <= kHoldoverLockBound ? runsWithinLockBound_ + 1 : 0;
    if (runsWithinLockBound_ >= kHoldoverLockRuns) {
      holdoverOffsets_.AddValue({timestamp.UnixNanos(), frequency});
      ++holdoverWrites_;
    }
  } else if (answer.state == kAlgoJump) {
    const std::int64_t accuracy = rawData_.Accuracy;
    StepLimits limits;
    if (controller_ != nullptr) limits = controller_->GetStepLimits();
    const bool forward = accuracy > 0;
    const auto boundary = static_cast<double>((forward ? limits.forwardStepBoundary : limits.backwardStepBoundary).count());
    const auto limit = static_cast<double>((forward ? limits.forwardStepLimit : limits.backwardStepLimit).count());
    const auto magnitude = static_cast<double>(SaturatingAbs(accuracy));
    if (magnitude > boundary && limit > magnitude) c_.adjust.SetOffset(GetClockID(), base::Duration(accuracy));
    // The jump answer is a drift estimate with the sign of a locked one.
    ApplyFrequency(frequency);
    lastFrequencyWritten_ = frequency;
    runsWithinLockBound_ = 0;
  }
}

bool HostClock::StepClock(base::Duration limit) {
  if (!internals_.shouldSync) return false;
  logger_.Warn("Considering step of " + name_ + " clock....");
  const std::int64_t accuracy = rawData_.Accuracy;
  const base::WallTime target = Plus(c_.adjust.GetPreciseTime(), accuracy);
  const bool beyond = limit != kNoLimit && limit.count() < SaturatingAbs(accuracy);

  if (interferenceMonitor_->getState() != IN_ACTIVE) {
    if (beyond) {
      logger_.Warn(fmt::format(
          "Time adjustments disabled and proposed time step is (in any event) outside of the step limit set to {} "
          "seconds",
          limit.count() / 1'000'000'000));
    } else {
      logger_.Info("Time adjustments disabled, but would have stepped to: " + base::FormatLongTime(target));
    }
    return false;
  }
  if (beyond) {
    const std::int64_t seconds = limit.count() / 1'000'000'000;
    logger_.Warn(seconds >= 1
                     ? fmt::format("Proposed time step is outside of the step limit set to {} seconds", seconds)
                     : fmt::format("Proposed time step is outside of the step limit set to {} nanoseconds",
                                   limit.count()));
    LogWouldHaveSteppedMessage(limit);
    return false;
  }

  logger_.Warn("Stepping to: " + base::FormatLongTime(target));
  {
    std::lock_guard guard(phcFunctionsLock_);
    ApplyFrequency(internals_.reasonableFrequency.lastAttempted);
    interferenceMonitor_->commitFrequency(ReadFrequency());
    c_.adjust.setPlatformTime(target);
  }
  logger_.Info("Stepping successful");
  LogSteppedMessage();
  kalmanFilter_ = NewKalmanFilter(name_);
  // A drift estimate that spans the step would be wrong by the step.
  steeringAlgo_->ResetServo();
  return true;
}

void HostClock::LogSteppedMessage() { core::SteppedMessage{name_, base::Duration(rawData_.Accuracy)}.Send(c_.events); }

void HostClock::LogWouldHaveSteppedMessage(base::Duration limit) {
  if (internals_.pauseDidntStepMessages.load()) return;
  TriggerWouldHaveSteppedMessageTimer();
  core::WouldHaveSteppedMessage{name_, base::Duration(rawData_.Accuracy), limit}.Send(c_.events);
}

void HostClock::TriggerWouldHaveSteppedMessageTimer() {
  internals_.pauseDidntStepMessages.store(true);
  timers_.Schedule(kWouldHaveSteppedPause, [this] { internals_.pauseDidntStepMessages.store(false); });
}

void HostClock::SetHoldoverFrequency() {
  std::lock_guard guard(phcFunctionsLock_);
  logger_.Warn("Entering Holdover");
  if (!internals_.shouldSync || interferenceMonitor_->getState() != IN_ACTIVE) return;
  holdoverOffsets_.GetLeastSquaresGradientFiltered();
  if (const auto frequency = HoldoverFrequency()) ApplyFrequency(*frequency);
  const std::int64_t p = ReadFrequency();
  steeringAlgo_->UpdateClockFreq(static_cast<double>(p));
  interferenceMonitor_->commitFrequency(p);
}

std::optional<std::int64_t> HostClock::HoldoverFrequency() const {
  if (holdoverWrites_ < kHoldoverMinLocked) return lastFrequencyWritten_;
  const auto written = std::min<std::uint64_t>(holdoverWrites_, kHoldoverPoints);
  // Slots never written hold 0, so the sum over the ring is the sum of the
  // written ones.
  Int128 sum = 0;
  for (const DataPoint& point : holdoverOffsets_.TransposeXValues()) sum += point.YValue;
  return ClampToInt64(sum / static_cast<Int128>(written));
}

std::int64_t HostClock::SetManualOverride(std::int64_t ppb, bool on) {
  std::lock_guard guard(phcFunctionsLock_);
  if (!on) {
    interferenceMonitor_->setState(IN_ACTIVE);
    return 0;
  }
  interferenceMonitor_->setState(IN_MANUAL);
  ApplyFrequency(ppb);
  const std::int64_t p = ReadFrequency();
  interferenceMonitor_->commitFrequency(p);
  return p;
}

void HostClock::AddCurrentPHCOffset() {
  std::int64_t offset = internals_.staticOffsetFromSysClockInNs.count();
  if (name_ == kSystemClockName) {
    const HostClock* master = controller_ != nullptr ? controller_->MasterClockLocked() : nullptr;
    offset = master != nullptr ? SaturatingNeg(master->GetStaticPHCOffset().count()) : 0;
  }
  internals_.lastOffsetFiltered = internals_.phcNgFilterEnabled && offsetFilter_->IsFiltered(offset);
  rawData_.Accuracy = offset;
}

void HostClock::UpdatePPS(std::int8_t n) {
  steeringAlgo_->UpdatePPS(n);
  steeringAlgo_->ResetServo();
}

void HostClock::LogRawAndEMAData(std::int64_t traceability, bool filtered) {
  {
    std::lock_guard guard(phcFunctionsLock_);
    rawData_.Granularity = c_.adjust.GetClockGranularity(GetClockID()).count();
  }
  if (internals_.isMaster) {
    maintainExponentiallyWeightedMovingAveragesClientStore(traceability);
  } else {
    rawData_.Traceability = 0;
    maintainExponentiallyWeightedMovingAveragesClientStore(0);
  }
  LogClientData(internals_.syncedFrom != nullptr ? internals_.syncedFrom->GetClockName() : std::string(), filtered);
  if (c_.config.clock_sync.advanced.steering.algo_logging) {
    internals_.lastAlgologgingEntry.Frequency = internals_.lastAlgologgingEntry.WindowsFreqDelta;
    internals_.lastAlgologgingEntry.Log(c_.events);
  }
}

void HostClock::maintainExponentiallyWeightedMovingAveragesClientStore(std::int64_t traceability) {
  emaData_.Traceability = traceability;
  emaData_.Accuracy.AddValue(rawData_.Accuracy);
  emaData_.Granularity.AddValue(rawData_.Granularity);
}

void HostClock::LogClientData(const std::string& syncedFrom, bool filtered) {
  core::HostClockLogEntry entry;
  entry.URI = name_;
  entry.Role = GetRoleName();
  entry.SyncedFrom = syncedFrom;
  entry.Granularity = rawData_.Granularity;
  entry.Traceability = rawData_.Traceability;
  entry.Accuracy = rawData_.Accuracy;
  entry.PostFilterAccuracy = rawData_.PostFilterAccuracy;
  entry.AbsAccuracy = SaturatingAbs(rawData_.Accuracy);
  entry.SteeringStatus = std::string(interferenceMonitor_->getStateAsString());
  entry.Filtered = filtered;
  entry.Adjustment = internals_.lastAlgologgingEntry.Frequency;
  entry.EMAGranularity = emaData_.Granularity.GetValue();
  entry.EMATraceability = emaData_.Traceability;
  entry.EMAAccuracy = emaData_.Accuracy.GetValue();
  entry.EMAAbsAccuracy = SaturatingAbs(emaData_.Accuracy.GetValue());
  entry.Log(c_.events);
}

base::WallTime HostClock::GetTimeNow() {
  std::lock_guard guard(phcFunctionsLock_);
  return c_.adjust.GetPreciseTime();
}

bool HostClock::StepFromMasterClock(base::Duration /*offset*/) {
  if (name_ != kSystemClockName) {
    std::lock_guard guard(phcFunctionsLock_);
  }
  return false;
}

void HostClock::PPSRegistered() {
  if (!adjusttime::IsRPIComputeModule() || name_ != "eth0") return;
  // Both callbacks run on the timer service's one thread, so the lock is
  // taken and released by the same thread.
  timers_.Schedule(kPPSHoldDelay, [this] {
    phcFunctionsLock_.lock();
    timers_.Schedule(kPPSHoldTime, [this] { phcFunctionsLock_.unlock(); });
  });
}

}  // namespace velkarin::discipline::hostclocks
