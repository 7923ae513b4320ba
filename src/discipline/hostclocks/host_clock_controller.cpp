#include "discipline/hostclocks/host_clock_controller.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/go_duration.h"
#include "base/go_time.h"
#include "base/tab_writer.h"
#include "core/config/holders.h"
#include "core/config/time_string.h"
#include "core/events/annotation_log_entry.h"
#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline::hostclocks {

namespace {
constexpr base::Duration kDefaultStepBoundary = std::chrono::milliseconds(500);
constexpr base::Duration kNoStepLimit{std::numeric_limits<std::int64_t>::max()};
constexpr base::Duration kStaticTAIDelay = std::chrono::seconds(5);
constexpr std::int64_t kSlaveStepThreshold = 500'000'000;  // ns

bool IsSystemClock(const HostClock* clock) { return clock != nullptr && clock->GetClockName() == kSystemClockName; }
}  // namespace

HostClockController::HostClockController(Collaborators collaborators)
    : c_(std::move(collaborators)), timers_(std::make_unique<base::TimerService>(c_.time)) {
  syncNicSlaves_ = c_.config.clock_sync.advanced.linux_specific.sync_nic_slaves;
  parseConfiguredStepLimits();
  const auto& linux_specific = c_.config.clock_sync.advanced.linux_specific;
  if (auto offset = parseTAIStrategy(taiConfig_, linux_specific.tai_offset, logger_)) StartStaticTAISubmission(*offset);
  parseConfiguredPHCOffsets(linux_specific.phc_offsets, phcExplicitOffsets_, taiConfig_.ifacesSetToTAI, logger_);
  createSystemClock();
  ElectMasterClock(allHostClocks_.front().get());
  if (linux_specific.hardware_timestamping) createPHCClocksForHWTS();
  RegisterCliCommands();
}

HostClockController::~HostClockController() {
  // The timers' callbacks reach into the clocks: stop them first.
  timers_.reset();
}

base::Duration HostClockController::AssignStepLimitOrDie(const std::string& text) {
  auto value = core::ParseTimeString(text);
  if (!value) core::profiles::EndThroughCritical(c_.critical, logger_, value.error());
  return *value;
}

void HostClockController::parseConfiguredStepLimits() {
  const auto& config = c_.config.clock_sync;
  const auto& limits = config.advanced.extended_step_limits;
  const auto boundary = [&](const std::string& text) {
    return text.empty() ? kDefaultStepBoundary : AssignStepLimitOrDie(text);
  };
  const auto limit = [&](const std::string& text) {
    if (!text.empty()) return AssignStepLimitOrDie(text);
    if (!config.step_limit.empty()) return AssignStepLimitOrDie(config.step_limit);
    return kNoStepLimit;
  };
  stepLimits_.forwardStepBoundary = boundary(limits.forward.boundary);
  stepLimits_.forwardStepLimit = limit(limits.forward.limit);
  stepLimits_.backwardStepBoundary = boundary(limits.backward.boundary);
  stepLimits_.backwardStepLimit = limit(limits.backward.limit);
  logger_.Info("Forward step limit: " + base::FormatDuration(stepLimits_.forwardStepLimit));
  logger_.Info("Forward step boundary: " + base::FormatDuration(stepLimits_.forwardStepBoundary));
  logger_.Info("Backward step boundary: " + base::FormatDuration(stepLimits_.backwardStepBoundary));
  logger_.Info("Backward step limit: " + base::FormatDuration(stepLimits_.backwardStepLimit));
}

void HostClockController::StartStaticTAISubmission(base::Duration offset) {
  timers_->Schedule(kStaticTAIDelay, [this, offset] {
    NotifyTAIOffset(offset, kTAIStrategyStatic, "config-file");
    logger_.Info(fmt::format("TAI offset config: static ({})", base::FormatDuration(offset)));
  });
}

void HostClockController::createSystemClock() {
  const auto& disabled = c_.config.clock_sync.advanced.linux_specific.disable_adjustment;
  const bool shouldSync = std::find(disabled.begin(), disabled.end(), kSystemClockName) == disabled.end();
  AddSlaveHostClock(std::make_unique<HostClock>(phc::NewSystemClockDevice(), shouldSync, c_, *timers_, this));
}

void HostClockController::rebuildRelevantSlaveClocksLocked() {
  relevantSlaveClocks_.clear();
  for (const auto& clock : allHostClocks_) {
    if (clock.get() == hostMasterClock_) continue;
    if (IsSystemClock(clock.get()) || syncNicSlaves_) relevantSlaveClocks_.push_back(clock.get());
  }
}

void HostClockController::AddSlaveHostClock(std::unique_ptr<HostClock> clock) {
  HostClock* added = clock.get();
  bool have_master = false;
  {
    std::lock_guard guard(lock_);
    allHostClocks_.push_back(std::move(clock));
    rebuildRelevantSlaveClocksLocked();
    have_master = hostMasterClock_ != nullptr;
    if (have_master) added->AddCurrentPHCOffset();
  }
  if (have_master) {
    DetermineSlaveClockOffsets();
  } else {
    logger_.Info("No master clock elected");
  }
}

void HostClockController::ElectMasterClock(HostClock* candidate) {
  std::int8_t interval = 0;
  {
    std::lock_guard guard(lock_);
    if (hostMasterClock_ == nullptr) {
      promoteToMaster(candidate);
    } else if (hostMasterClock_ != candidate) {
      demoteCurrentMaster(candidate);
      promoteToMaster(candidate);
    }
    rebuildRelevantSlaveClocksLocked();
    updateAlgoCoefficients();
    interval = interval_;
  }
  UpdatePPS(interval);
}

void HostClockController::demoteCurrentMaster(HostClock* newMaster) {
  HostClock* old = hostMasterClock_;
  logger_.Info("Demoting " + old->GetClockName() + " clock to slave");
  old->SetSyncedFrom(IsSystemClock(old) ? newMaster : allHostClocks_.front().get());
  old->SetMaster(false);
}

void HostClockController::promoteToMaster(HostClock* clock) {
  clock->SetSyncedFrom(nullptr);
  clock->SetMaster(true);
  logger_.Info(fmt::format("Electing {} clock as new master", clock->GetClockName()));
  hostMasterClock_ = clock;
  if (!IsSystemClock(clock)) allHostClocks_.front()->SetSyncedFrom(clock);
  LogMasterClockChange();
}

void HostClockController::LogMasterClockChange() {
  core::AnnotationLogEntry{"New master clock: " + hostMasterClock_->GetClockName(), "clockchange", {}}.Log(c_.events);
}

void HostClockController::updateAlgoCoefficients() {
  const std::string& algo = c_.config.clock_sync.advanced.steering.algo;
  const bool master_is_system = IsSystemClock(hostMasterClock_);
  if (algo == "gamma" || algo == "rho") {
    hostMasterClock_->SteeringAlgo().SetTSType(0);
    if (!master_is_system) {
      for (HostClock* slave : relevantSlaveClocks_) slave->SteeringAlgo().SetTSType(0);
    }
    return;
  }
  if (master_is_system) {
    hostMasterClock_->SteeringAlgo().SetTSType(0);
    return;
  }
  hostMasterClock_->SteeringAlgo().SetTSType(1);
  for (HostClock* slave : relevantSlaveClocks_) slave->SteeringAlgo().SetTSType(1);
}

HostClock* HostClockController::GetMasterHostClock() {
  std::lock_guard guard(lock_);
  return hostMasterClock_;
}

void HostClockController::WithMasterClock(const std::function<void(HostClock&)>& f) {
  std::lock_guard guard(lock_);
  f(*hostMasterClock_);
}

void HostClockController::SlewMasterClock() {
  HostClock* master = GetMasterHostClock();
  std::lock_guard guard(lock_);
  master->SlewClock();
  masterClockLastAdjusted_ = c_.adjust.GetPreciseTime();
}

void HostClockController::SlewSlaveClocks() {
  std::lock_guard guard(lock_);
  for (HostClock* slave : relevantSlaveClocks_) slave->SlewClock();
}

void HostClockController::StepSlaveClocksIfNecessary(base::Duration limit) {
  HostClock* master = GetMasterHostClock();
  std::unique_lock guard(lock_);
  if (!IsSystemClock(master)) {
    HostClock* system = allHostClocks_.front().get();
    if (SaturatingAbs(system->GetRawData().Accuracy) > kSlaveStepThreshold && system->StepClock(limit)) {
      guard.unlock();
      DetermineSlaveClockOffsets();
      guard.lock();
    }
  }
  for (HostClock* slave : relevantSlaveClocks_) {
    if (IsSystemClock(slave)) continue;
    if (SaturatingAbs(slave->GetRawData().Accuracy) > kSlaveStepThreshold) slave->StepClock(kNoLimit);
  }
}

void HostClockController::DetermineSlaveClockOffsets() {
  std::lock_guard guard(lock_);
  for (HostClock* slave : relevantSlaveClocks_) slave->AddCurrentPHCOffset();
}

void HostClockController::LogForSlaveClocks() {
  std::lock_guard guard(lock_);
  for (HostClock* slave : relevantSlaveClocks_) slave->LogRawAndEMAData(0, slave->GetInternals().lastOffsetFiltered);
}

void HostClockController::EnableHoldover() {
  HostClock* master = GetMasterHostClock();
  std::lock_guard guard(lock_);
  inHoldover_ = true;
  master->SetHoldoverFrequency();
}

void HostClockController::DisableHoldover() {
  std::lock_guard guard(lock_);
  inHoldover_ = false;
}

bool HostClockController::InHoldover() {
  std::lock_guard guard(lock_);
  return inHoldover_;
}

void HostClockController::LogRawAndEMACompliance() {
  std::lock_guard guard(lock_);
  const std::int64_t master = hostMasterClock_->GetRawData().Accuracy;
  if (IsSystemClock(hostMasterClock_)) {
    hostCompliance_.AddSystemAccuracy(master);
  } else {
    hostCompliance_.AddNICAccuracy(master);
    hostCompliance_.AddSystemAccuracy(allHostClocks_.front()->GetRawData().Accuracy);
  }
  hostCompliance_.LogClientComplianceRecord(c_.events);
}

void HostClockController::UpdatePPS(std::int8_t n) {
  std::lock_guard guard(lock_);
  interval_ = n;
  for (const auto& clock : allHostClocks_) clock->UpdatePPS(clock.get() == hostMasterClock_ ? n : 0);
}

std::int8_t HostClockController::Interval() {
  std::lock_guard guard(lock_);
  return interval_;
}

void HostClockController::ResetServos() {
  std::lock_guard guard(lock_);
  for (const auto& clock : allHostClocks_) clock->SteeringAlgo().ResetServo();
}

base::WallTime HostClockController::GetTimeOfLastMasterClockAdjustment() {
  std::lock_guard guard(lock_);
  return masterClockLastAdjusted_;
}

HostClock* HostClockController::GetClockWithURI(std::string_view /*name*/) {
  std::lock_guard guard(lock_);
  return allHostClocks_.empty() ? nullptr : allHostClocks_.front().get();
}

void HostClockController::NotifyTAIOffset(base::Duration offset, int strategy, const std::string& source) {
  std::lock_guard guard(lock_);
  if (!AcceptTAISubmission(taiConfig_, offset, strategy, source, logger_)) return;
  for (const auto& clock : allHostClocks_) {
    if (clock->GetPHCOffsetStrategy() == kPHCOffsetTAI) clock->SetPHCStaticOffset(offset);
  }
  if (!taiConfig_.taiNotificationChannel.TrySend(offset)) {
    logger_.Error("unable to notify of new tai offset: " + base::FormatDuration(offset));
  }
}

std::pair<base::Duration, int> HostClockController::getPHCOffsetAndStrategy(const phc::PHCDevice& device) {
  std::lock_guard guard(lock_);
  return hostclocks::getPHCOffsetAndStrategy(device, phcExplicitOffsets_, taiConfig_);
}

void HostClockController::RegisterCliCommands() {
  c_.commands.RegisterCommand(
      {{"show", "clocks", "offset"}, [this](const std::vector<std::string>&, core::Broadcast*) { return GetAllClockOffsets(); }});
}

std::string HostClockController::GetAllClockOffsets() {
  base::TabWriter writer(1, 0, 1, ' ', 0);
  writer.Write("Clock\tRole\tClock Offset\tPHC Offset\tTime\t\n");
  std::lock_guard guard(lock_);
  const auto row = [&](HostClock* clock, std::string_view role) {
    writer.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t\n", clock->GetClockName(), role,
                             base::FormatDuration(base::Duration(clock->GetRawData().Accuracy)),
                             base::FormatDuration(clock->GetStaticPHCOffset()),
                             base::FormatLongTime(c_.adjust.GetPreciseTime())));
  };
  row(hostMasterClock_, "master");
  for (HostClock* slave : relevantSlaveClocks_) row(slave, "slave");
  writer.Flush();
  return writer.Output();
}

HostClockController& GetController() {
  static HostClockController* controller = new HostClockController(
      {adjusttime::Unit(), base::RealTimeBase(), core::ProcessEventSink(), core::AppConfig(), core::GetCommandRegistry()});
  return *controller;
}

}  // namespace velkarin::discipline::hostclocks
