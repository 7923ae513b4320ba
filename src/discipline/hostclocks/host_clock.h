#pragma once
// One clock of the host that the agent disciplines; here there is exactly
// one, the system clock. It turns the offset the servo computed into
// actions on the operating system's clock adjustment: it asks its steering
// algorithm for a frequency correction and applies it, steps within the
// configured limits, records the corrections for holdover, keeps raw and
// averaged measures and publishes them.
//
// Every operation runs with the controller's lock held by the caller, so
// the clock's state needs no lock of its own. The "would have stepped"
// pause flag is the one field written from a task of its own (a timer).
//
// Frequencies are counted positive when they speed the clock up. Every
// actuation goes through one function that converts that into the sign the
// adjustment interface in force expects; what is read back
// (GetClockFrequency) already has this sign.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"
#include "base/timer_service.h"
#include "core/events/algo_log_entry.h"
#include "core/logging/logger.h"
#include "discipline/algos/algorithm.h"
#include "discipline/filters/kalman_filter.h"
#include "discipline/filters/none_gaussian_filter.h"
#include "discipline/hostclocks/collaborators.h"
#include "discipline/hostclocks/interference_monitor.h"
#include "discipline/phc/phc_device.h"
#include "discipline/servo/ema.h"
#include "discipline/statistics/best_fit_filtered.h"

namespace velkarin::discipline::hostclocks {

// The one host clock of this platform, and the step limit that means "no
// limit" to StepClock.
inline constexpr std::string_view kSystemClockName = "system";
inline constexpr base::Duration kNoLimit{-1};

class HostClockController;

// The latest measures of a clock.
struct ClockRawData {
  // ns: the clock's current offset. For the master the servo writes the
  // steering offset here before each slew; a step sets the clock to the
  // precise time plus this.
  std::int64_t Accuracy = 0;
  std::int64_t PostFilterAccuracy = 0;
  std::int64_t Traceability = 0;
  std::int64_t Granularity = 0;  // refreshed on every log
  double DInSegment = 0;
  base::WallTime LocalTS;  // local time stamp of the samples behind Accuracy; consumed by a master slew
  base::WallTime ArrivalInStoreTS;
};

struct ClockEMAData {
  EMA Accuracy;
  std::int64_t Traceability = 0;  // the last traceability value given
  EMA Granularity;
};

// Nothing records into it on this platform, so lastAttempted stays 0.
struct ReasonableFrequency {
  bool found = false;
  std::int64_t lastAttempted = 0;
  std::int64_t lastDelta = 0;
  std::int64_t lastAdjustment = 0;
  bool positiveSign = false;
};

class HostClock;

struct Internals {
  bool lastOffsetFiltered = false;                 // the last static offset was an outlier
  std::atomic<bool> pauseDidntStepMessages{false};  // "would have stepped" reports paused
  HostClock* syncedFrom = nullptr;                 // none for the master
  ReasonableFrequency reasonableFrequency;
  bool isMaster = false;
  core::AlgoLogEntry lastAlgologgingEntry;  // the steering record of the last actuation
  bool shouldSync = false;                  // the agent may adjust this clock
  bool phcNgFilterEnabled = false;
  int offsetStrategy = 0;  // 1: runs on TAI and follows TAI notices
  base::Duration staticOffsetFromSysClockInNs{0};
};

class HostClock {
 public:
  // Holdover keeps the frequencies of the last 100 locked actuations. An
  // actuation counts as locked when the algorithm answered locked and the
  // offsets it and the kHoldoverLockRuns - 1 before it steered lay within
  // kHoldoverLockBound: while the clock still pulls in (or crosses the bound
  // on its way), every frequency it is given carries the offset it is
  // removing, and their mean would run the clock off by that offset over
  // the pull-in's length. With fewer than kHoldoverMinLocked of them,
  // holdover keeps the last frequency written instead.
  static constexpr std::size_t kHoldoverPoints = 100;
  static constexpr std::int64_t kHoldoverLockBound = 100'000;  // ns
  static constexpr std::uint64_t kHoldoverMinLocked = 10;
  static constexpr std::uint64_t kHoldoverLockRuns = 10;
  static constexpr base::Duration kWouldHaveSteppedPause = base::Duration(900) * 1'000'000'000;

  // NewHostClock; the device carries at least one name. `controller` (may
  // be null) gives the step limits and the master's static offset; timers
  // run on `timers`, which must be stopped before the clock is destroyed.
  HostClock(const phc::PHCDevice& device, bool shouldSync, const Collaborators& collaborators,
            base::TimerService& timers, HostClockController* controller);
  HostClock(const HostClock&) = delete;
  HostClock& operator=(const HostClock&) = delete;

  // Actuation.
  void SlewClock();
  void SlewClockPossiblyAsync();
  // limit in ns, -1 meaning no limit; true when the clock was stepped.
  bool StepClock(base::Duration limit);
  void SetHoldoverFrequency();
  std::int64_t SetManualOverride(std::int64_t ppb, bool on);
  void AddCurrentPHCOffset();
  // The algorithm's interval, then a reset of the algorithm.
  void UpdatePPS(std::int8_t n);

  // Logging.
  void LogRawAndEMAData(std::int64_t traceability, bool filtered);
  void maintainExponentiallyWeightedMovingAveragesClientStore(std::int64_t traceability);
  void LogClientData(const std::string& syncedFrom, bool filtered);
  void LogSteppedMessage();
  void LogWouldHaveSteppedMessage(base::Duration limit);
  void TriggerWouldHaveSteppedMessageTimer();

  // Accessors.
  ClockRawData& GetRawData() { return rawData_; }
  const ClockEMAData& GetEMAData() const { return emaData_; }
  InterferenceMonitor& GetInterferenceMonitor() { return *interferenceMonitor_; }
  adjusttime::ClockId GetClockID() const { return static_cast<adjusttime::ClockId>(device_.GetDeviceClockID()); }
  std::string GetClockName() const { return device_.GetDeviceName(); }
  std::string GetRoleName() const { return internals_.isMaster ? "master" : "slave"; }
  bool IsMaster() const { return internals_.isMaster; }
  void SetMaster(bool master) { internals_.isMaster = master; }
  void SetSyncedFrom(HostClock* clock) { internals_.syncedFrom = clock; }
  HostClock* GetSyncedFrom() const { return internals_.syncedFrom; }
  const phc::PHCDevice& GetPhcDevice() const { return device_; }
  std::int64_t GetDynamicPHCOffset() const { return rawData_.Accuracy; }
  base::Duration GetStaticPHCOffset() const { return internals_.staticOffsetFromSysClockInNs; }
  void SetPHCStaticOffset(base::Duration offset) { internals_.staticOffsetFromSysClockInNs = offset; }
  int GetPHCOffsetStrategy() const { return internals_.offsetStrategy; }
  base::WallTime GetTimeNow();
  Algorithm& SteeringAlgo() { return *steeringAlgo_; }
  const Internals& GetInternals() const { return internals_; }
  Internals& MutableInternals() { return internals_; }

  // Fixed answers on this platform.
  bool IsUsingPPSOffsetStrategy() const { return false; }
  bool IsProvidingHWTSForSource() const { return false; }
  bool IsVelkarinHardware() const { return false; }
  bool StepFromMasterClock(base::Duration offset);

  // Only on a compute module and for the clock "eth0": after 850 ms holds
  // the PHC-functions lock for 300 ms.
  void PPSRegistered();

 private:
  // The PHC-functions lock: does something only on a compute module for the
  // clock "eth0"; elsewhere taking it never blocks.
  class PHCFunctionsLock {
   public:
    explicit PHCFunctionsLock(bool active) : active_(active) {}
    void lock() {
      if (active_) mu_.lock();
    }
    void unlock() {
      if (active_) mu_.unlock();
    }

   private:
    bool active_;
    std::mutex mu_;
  };

  void CreateSteeringAlgo();
  void CreateInterferenceMonitor();
  // Applies a correction (positive speeds the clock up) in the sign of the
  // adjustment interface in force.
  void ApplyFrequency(std::int64_t ppb);
  // What holdover applies; none when no frequency was ever written.
  std::optional<std::int64_t> HoldoverFrequency() const;
  std::int64_t ReadFrequency();
  void PublishManualOverride();
  void Actuate(const AlgoAnswer& answer, base::WallTime timestamp);
  [[noreturn]] void Fatal(const std::string& msg) const;

  const Collaborators& c_;
  base::TimerService& timers_;
  HostClockController* controller_;
  phc::PHCDevice device_;
  std::string name_;
  core::Logger logger_;
  ClockRawData rawData_;
  ClockEMAData emaData_;
  std::unique_ptr<InterferenceMonitor> interferenceMonitor_;
  std::unique_ptr<NoneGaussianFilter> offsetFilter_;
  std::unique_ptr<Algorithm> steeringAlgo_;
  BestFitFiltered holdoverOffsets_{kHoldoverPoints};
  std::uint64_t holdoverWrites_ = 0;  // locked actuations recorded
  std::optional<std::int64_t> lastFrequencyWritten_;
  std::uint64_t runsWithinLockBound_ = 0;  // consecutive locked runs within the bound
  KalmanFilter kalmanFilter_;
  Internals internals_;
  PHCFunctionsLock phcFunctionsLock_;
};

}  // namespace velkarin::discipline::hostclocks
