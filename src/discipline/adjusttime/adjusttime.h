#pragma once
// The one place the agent touches the operating system's clock: the precise
// clock read, the system time adjustment (slewing), and steps.
//
// `Start` runs once, before any other clock task: it loads the libraries,
// chooses a procedure for each service, enables the system-time privilege
// and fixes the frequency scale (ppb per unit of adjustment) and the clock
// period (the neutral adjustment). Afterwards the state does not change and
// is read without a lock.
//
// Frequencies are signed parts per billion. The two set procedures use
// opposite conventions: with the precise one, `SetFrequency(p)` sets the
// adjustment to period - p/scale (a positive p slows the clock), with the
// ordinary one to period + p/scale. `GetClockFrequency` reads back
// (adjustment - period) * scale with no sign convention of its own.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/time.h"
#include "base/time_base.h"
#include "platform/clock_services.h"

namespace velkarin::discipline::adjusttime {

// The operating system's clock adjustment as read back.
struct SystemTimeAdjustmentParameters {
  std::uint64_t adjclockperiod = 0;  // added to the time of day at each clock period
  std::uint64_t clockperiod = 0;     // the clock period, in the same units
  std::uint64_t noslew = 0;          // non-zero when the system's own adjustment governs
  bool operator==(const SystemTimeAdjustmentParameters&) const = default;
};

// Identifies a host clock; there is one system clock, so it is ignored.
using ClockId = int;

class AdjustTime {
 public:
  // The time base is the target's for the relaxation guard's sleeps; the
  // guard has nothing to do here (see StartRelaxationGuard).
  AdjustTime(platform::ClockServices& services, base::TimeBase& time_base);
  AdjustTime(const AdjustTime&) = delete;
  AdjustTime& operator=(const AdjustTime&) = delete;
  ~AdjustTime();

  // Returns the precise flag: true when the precise set procedure is the
  // one in use.
  bool Start(bool disable_relax);

  // One read of the precise clock; before Start, the runtime's clock.
  base::WallTime GetPreciseTime() const;
  // A fresh read; when the read fails, the last good reading.
  SystemTimeAdjustmentParameters GetSystemTimeAdjustmentParameters(ClockId clock_id);
  std::int64_t GetClockFrequency(ClockId clock_id);
  void SetFrequency(ClockId clock_id, std::int64_t ppb);
  // Steps the clock by `offset` from the precise time read now.
  void SetOffset(ClockId clock_id, base::Duration offset);
  void setPlatformTime(base::WallTime t);
  // The difference of two consecutive precise reads.
  base::Duration GetClockGranularity(ClockId clock_id) const;

  // What Start settled.
  bool Precise() const { return precise_; }
  std::int64_t FrequencyScale() const { return frequency_scale_; }
  std::uint64_t ClockPeriod() const { return clock_period_; }
  bool CanAdjust() const { return can_adjust_; }
  bool RelaxationGuarded() const { return relaxation_guard_; }

 private:
  enum class Form { kNone, kPrecise, kOrdinary };
  enum class TimeRead { kRuntime, kPrecise, kFallback };

  void StartRelaxationGuard();
  void LoadLibraries();
  void LookUpAdjustment();
  void LookUpStep();
  void LookUpTimeRead();
  void EnablePrivilege();
  void SettleScaleAndPeriod();
  std::optional<SystemTimeAdjustmentParameters> ReadAdjustment();

  platform::ClockServices& services_;

  bool started_ = false;
  bool precise_ = true;
  Form read_ = Form::kNone;
  Form set_ = Form::kNone;
  bool can_convert_ = false;
  bool can_set_time_ = false;
  bool can_adjust_ = false;
  std::int64_t frequency_scale_ = 0;
  std::uint64_t clock_period_ = 0;
  std::atomic<TimeRead> time_read_{TimeRead::kRuntime};

  std::mutex last_good_mu_;
  SystemTimeAdjustmentParameters last_good_;

  bool relaxation_guard_ = false;
};

// Whether the host is a compute module of the single-board computer, and
// which model (4 or 5), from the text of /proc/cpuinfo.
struct ComputeModule {
  bool present = false;
  int model = 0;
};
ComputeModule DetectComputeModule(std::string_view cpuinfo);

// The process's unit, on the process's clock services and the real time
// base; made once, never destroyed.
AdjustTime& Unit();

bool Start(bool disable_relax);
base::WallTime GetPreciseTime();
SystemTimeAdjustmentParameters GetSystemTimeAdjustmentParameters(ClockId clock_id);
std::int64_t GetClockFrequency(ClockId clock_id);
void SetFrequency(ClockId clock_id, std::int64_t ppb);
void SetOffset(ClockId clock_id, base::Duration offset);
void setPlatformTime(base::WallTime t);
base::Duration GetClockGranularity(ClockId clock_id);
// Settled once, from /proc/cpuinfo when it exists.
bool IsRPIComputeModule();
int RPIComputeModuleModel();

}  // namespace velkarin::discipline::adjusttime
