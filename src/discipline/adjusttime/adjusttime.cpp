#include "discipline/adjusttime/adjusttime.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>

#include "base/exit_hook.h"
#include "base/int128.h"
#include "core/logging/logger.h"

namespace velkarin::discipline::adjusttime {

namespace {

using platform::CallResult;
using platform::Library;
using platform::Procedure;

enum class Level { kInfo, kWarn, kError };

void Log(Level level, std::string_view msg) {
  switch (level) {
    case Level::kInfo: core::Info(msg); break;
    case Level::kWarn: core::Warn(msg); break;
    case Level::kError: core::Error(msg); break;
  }
}

std::string LookupError(Procedure procedure) {
  return fmt::format("GetProcAddress call for {} returned error", platform::ProcedureName(procedure));
}

// One place to look a procedure up, and how loudly a miss there is logged.
struct Place {
  Library library;
  Level on_miss;
};

// Looks the procedure up in each place in turn, logging every miss.
bool Find(const platform::ClockServices& services, Procedure procedure, std::initializer_list<Place> places) {
  for (const Place& place : places) {
    if (services.HasProcedure(place.library, procedure)) return true;
    Log(place.on_miss, LookupError(procedure));
  }
  return false;
}

constexpr std::initializer_list<Place> kKernelBaseThenKernel32 = {{Library::kKernelBase, Level::kWarn},
                                                                  {Library::kKernel32, Level::kError}};

bool Failed(const CallResult& r) { return !r.result || r.error != 0; }

std::int64_t Saturate(base::Int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

template <class T>
T ClampTo(base::Int128 v) {
  if (v < 0) return 0;
  if (v > static_cast<base::Int128>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

AdjustTime::AdjustTime(platform::ClockServices& services, base::TimeBase& /*time_base*/) : services_(services) {}

AdjustTime::~AdjustTime() = default;

bool AdjustTime::Start(bool disable_relax) {
  if (started_) return precise_;
  started_ = true;
  if (disable_relax) StartRelaxationGuard();
  LoadLibraries();
  LookUpAdjustment();
  LookUpStep();
  LookUpTimeRead();
  EnablePrivilege();
  if (auto warning = services_.StartupWarning()) core::Warn(*warning);
  SettleScaleAndPeriod();
  return precise_;
}

void AdjustTime::StartRelaxationGuard() {
  // On the target the guard is a task that wakes every 10 ms for the life
  // of the process, so that the system keeps its finer timer resolution.
  // Linux timers do not relax: here the guard has nothing to keep, and a
  // task waking a hundred times a second would be the agent's largest idle
  // cost. It is only recorded as asked for.
  relaxation_guard_ = true;
}

void AdjustTime::LoadLibraries() {
  for (Library library : {Library::kKernelBase, Library::kKernel32}) {
    const base::Status loaded = services_.LoadLibrary(library);
    if (loaded.ok()) continue;
    core::Warn(fmt::format("LoadLibrary call for {} returned error", platform::LibraryName(library)));
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    base::Exit(-1);
  }
}

void AdjustTime::LookUpAdjustment() {
  if (Find(services_, Procedure::kGetSystemTimeAdjustmentPrecise, {{Library::kKernelBase, Level::kInfo}})) {
    read_ = Form::kPrecise;
  } else if (Find(services_, Procedure::kGetSystemTimeAdjustment, kKernelBaseThenKernel32)) {
    read_ = Form::kOrdinary;
  }
  if (Find(services_, Procedure::kSetSystemTimeAdjustmentPrecise, {{Library::kKernelBase, Level::kInfo}})) {
    set_ = Form::kPrecise;
  } else {
    precise_ = false;
    if (Find(services_, Procedure::kSetSystemTimeAdjustment, kKernelBaseThenKernel32)) set_ = Form::kOrdinary;
  }
  // The scale and period read at start must belong to the procedure that
  // sets: the two forms count in different units and signs.
  if (set_ == Form::kOrdinary && read_ == Form::kPrecise) {
    if (Find(services_, Procedure::kGetSystemTimeAdjustment, kKernelBaseThenKernel32)) read_ = Form::kOrdinary;
  } else if (set_ == Form::kPrecise && read_ == Form::kOrdinary) {
    if (Find(services_, Procedure::kSetSystemTimeAdjustment, kKernelBaseThenKernel32)) {
      set_ = Form::kOrdinary;
      precise_ = false;
    }
  }
}

void AdjustTime::LookUpStep() {
  can_convert_ = Find(services_, Procedure::kFileTimeToSystemTime, {{Library::kKernelBase, Level::kWarn}});
  can_set_time_ = Find(services_, Procedure::kSetSystemTime,
                       {{Library::kKernelBase, Level::kInfo}, {Library::kKernel32, Level::kError}});
}

void AdjustTime::LookUpTimeRead() {
  if (Find(services_, Procedure::kGetSystemTimePreciseAsFileTime, {{Library::kKernelBase, Level::kInfo}})) {
    time_read_.store(TimeRead::kPrecise, std::memory_order_release);
    core::Info("Selected GetSystemPreciseTimeAsFileTime");
    return;
  }
  if (!services_.HasProcedure(Library::kKernelBase, Procedure::kGetSystemTimeAsFileTime)) {
    core::Panic(LookupError(Procedure::kGetSystemTimeAsFileTime));
  }
  time_read_.store(TimeRead::kFallback, std::memory_order_release);
  core::Info("Selected GetSystemTimeAsFileTime");
}

void AdjustTime::EnablePrivilege() {
  platform::Luid luid;
  if (Failed(services_.LookupPrivilegeValue("", platform::kSystemtimePrivilege, &luid))) {
    core::Warn("Could not lookup privilege value");
    return;
  }
  platform::Handle process = 0;
  if (Failed(services_.GetCurrentProcess(&process))) {
    core::Warn("Could not get current process handle");
    return;
  }
  platform::Handle token = 0;
  if (Failed(services_.OpenProcessToken(process, platform::kTokenAdjustPrivileges | platform::kTokenQuery, &token))) {
    core::Warn("Could not open process token value");
    return;
  }
  if (Failed(services_.AdjustTokenPrivileges(token, false, {luid, platform::kSePrivilegeEnabled}))) {
    core::Warn("Could not adjust token privileges");
    return;
  }
  core::Info("Application privileges successfully adjusted");
}

void AdjustTime::SettleScaleAndPeriod() {
  const auto first = ReadAdjustment();
  if (first && first->clockperiod != 0) frequency_scale_ = static_cast<std::int64_t>(1'000'000'000 / first->clockperiod);
  const auto second = ReadAdjustment();
  if (second) clock_period_ = second->clockperiod;

  const char* reason = nullptr;
  if (set_ == Form::kNone) {
    reason = "no procedure to set the system time adjustment";
  } else if (read_ == Form::kNone) {
    reason = "no procedure to read the system time adjustment";
  } else if (read_ != set_) {
    reason = "no procedure to read the system time adjustment in the form that sets it";
  } else if (!first || !second) {
    reason = "the clock period could not be read";
  } else if (clock_period_ == 0 || frequency_scale_ == 0) {
    reason = "the clock period read is unusable";
  }
  can_adjust_ = reason == nullptr;
  if (!can_adjust_) core::Error(fmt::format("The system clock cannot be adjusted: {}", reason));
}

std::optional<SystemTimeAdjustmentParameters> AdjustTime::ReadAdjustment() {
  SystemTimeAdjustmentParameters p;
  CallResult r;
  bool disabled = false;
  if (read_ == Form::kPrecise) {
    r = services_.GetSystemTimeAdjustmentPrecise(&p.adjclockperiod, &p.clockperiod, &disabled);
  } else if (read_ == Form::kOrdinary) {
    std::uint32_t adjustment = 0;
    std::uint32_t increment = 0;
    r = services_.GetSystemTimeAdjustment(&adjustment, &increment, &disabled);
    p.adjclockperiod = adjustment;
    p.clockperiod = increment;
  } else {
    return std::nullopt;
  }
  if (r.error != 0) core::Error("syscall.Syscall was unsuccessful for GetSystemTimeAdjustment");
  if (!r.result) {
    core::Error("GetSystemTimeAdjustment call returned false");
    return std::nullopt;
  }
  p.noslew = disabled ? 1 : 0;
  return p;
}

SystemTimeAdjustmentParameters AdjustTime::GetSystemTimeAdjustmentParameters(ClockId) {
  const auto read = ReadAdjustment();
  std::lock_guard lock(last_good_mu_);
  // A failed read keeps the last good one: zeros would read as a frequency
  // far off any real one.
  if (read) last_good_ = *read;
  return last_good_;
}

std::int64_t AdjustTime::GetClockFrequency(ClockId clock_id) {
  const SystemTimeAdjustmentParameters p = GetSystemTimeAdjustmentParameters(clock_id);
  const base::Int128 units = static_cast<base::Int128>(p.adjclockperiod) - static_cast<base::Int128>(p.clockperiod);
  return Saturate(units * frequency_scale_);
}

void AdjustTime::SetFrequency(ClockId, std::int64_t ppb) {
  if (!can_adjust_) return;
  const base::Int128 e = precise_ ? static_cast<base::Int128>(ppb) : -static_cast<base::Int128>(ppb);
  const base::Int128 adjustment = static_cast<base::Int128>(clock_period_) - e / frequency_scale_;
  const CallResult r = set_ == Form::kPrecise
                           ? services_.SetSystemTimeAdjustmentPrecise(ClampTo<std::uint64_t>(adjustment), false)
                           : services_.SetSystemTimeAdjustment(ClampTo<std::uint32_t>(adjustment), false);
  if (r.error != 0) core::Error("syscall.Syscall was unsuccessful for GetSystemTimeAdjustmentCommon");
  if (!r.result) core::Error("GetSystemTimeAdjustmentCommon call returned false");
}

base::WallTime AdjustTime::GetPreciseTime() const {
  platform::FileTimeRead read;
  switch (time_read_.load(std::memory_order_acquire)) {
    case TimeRead::kRuntime: return base::Now().StripMonotonic();
    case TimeRead::kPrecise: read = services_.GetSystemTimePreciseAsFileTime(); break;
    case TimeRead::kFallback: read = services_.GetSystemTimeAsFileTime(); break;
  }
  if (read.error != 0) core::Error("syscall.Syscall was unsuccessful for GetSystemTime(Precise)AsFileTime");
  return base::WallTime::FromUnixNanos(platform::FileTimeToUnixNanos(read.time));
}

void AdjustTime::SetOffset(ClockId, base::Duration offset) {
  const base::WallTime now = GetPreciseTime();
  setPlatformTime(base::WallTime::FromUnixNanos(Saturate(static_cast<base::Int128>(now.UnixNanos()) + offset.count())));
}

void AdjustTime::setPlatformTime(base::WallTime t) {
  if (!can_convert_ || !can_set_time_) {
    core::Error(fmt::format("The system clock cannot be stepped: {} is not available",
                            platform::ProcedureName(can_convert_ ? Procedure::kSetSystemTime
                                                                 : Procedure::kFileTimeToSystemTime)));
    return;
  }
  platform::SystemTime system_time;
  const CallResult converted = services_.FileTimeToSystemTime(platform::UnixNanosToFileTime(t.UnixNanos()),
                                                              &system_time);
  if (converted.error != 0) core::Error("syscall.Syscall was unsuccessful for FileTimeToSystemTime");
  // Without a converted time there is nothing sound to set the clock to.
  if (!converted.result) return;
  const CallResult set = services_.SetSystemTime(system_time);
  if (set.error != 0) core::Error("syscall.Syscall was unsuccessful for SetSystemTime");
}

base::Duration AdjustTime::GetClockGranularity(ClockId) const {
  const base::WallTime first = GetPreciseTime();
  const base::WallTime second = GetPreciseTime();
  return base::Duration(second.UnixNanos() - first.UnixNanos());
}

ComputeModule DetectComputeModule(std::string_view cpuinfo) {
  ComputeModule found;
  if (cpuinfo.find("Compute Module 4") != std::string_view::npos) found = {true, 4};
  if (cpuinfo.find("Compute Module 5") != std::string_view::npos) found = {true, 5};
  return found;
}

namespace {

const ComputeModule& HostComputeModule() {
  static const ComputeModule module = [] {
    std::ifstream in("/proc/cpuinfo");
    if (!in) return ComputeModule{};
    std::ostringstream text;
    text << in.rdbuf();
    return DetectComputeModule(text.str());
  }();
  return module;
}

}  // namespace

AdjustTime& Unit() {
  static AdjustTime* unit = new AdjustTime(platform::GetClockServices(), base::RealTimeBase());
  return *unit;
}

bool Start(bool disable_relax) { return Unit().Start(disable_relax); }
base::WallTime GetPreciseTime() { return Unit().GetPreciseTime(); }
SystemTimeAdjustmentParameters GetSystemTimeAdjustmentParameters(ClockId clock_id) {
  return Unit().GetSystemTimeAdjustmentParameters(clock_id);
}
std::int64_t GetClockFrequency(ClockId clock_id) { return Unit().GetClockFrequency(clock_id); }
void SetFrequency(ClockId clock_id, std::int64_t ppb) { Unit().SetFrequency(clock_id, ppb); }
void SetOffset(ClockId clock_id, base::Duration offset) { Unit().SetOffset(clock_id, offset); }
void setPlatformTime(base::WallTime t) { Unit().setPlatformTime(t); }
base::Duration GetClockGranularity(ClockId clock_id) { return Unit().GetClockGranularity(clock_id); }
bool IsRPIComputeModule() { return HostComputeModule().present; }
int RPIComputeModuleModel() { return HostComputeModule().model; }

}  // namespace velkarin::discipline::adjusttime
