#include "platform/simulated_clock_services.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bracketed_read.h"
#include "base/int128.h"

namespace velkarin::platform {

namespace {

constexpr base::Duration kAgeingStep = base::kSecond;

constexpr std::int64_t kNanosMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNanosMax = std::numeric_limits<std::int64_t>::max();
// The clock keeps whole nanoseconds since the Unix epoch in 64 bits. Like
// the host's clock, it refuses to be set where it would have less than 30
// years left to run before the end of that range (from 2232-04 on), and
// where it cannot hold the time at all (before 1677-09).
constexpr std::int64_t kSetLimitNs = (kNanosMax / 1'000'000'000 - 30LL * 365 * 86'400) * 1'000'000'000;

std::int64_t SaturateNanos(base::Int128 ns) {
  if (ns > kNanosMax) return kNanosMax;
  if (ns < kNanosMin) return kNanosMin;
  return static_cast<std::int64_t>(ns);
}

std::uint64_t RoundedRatio(std::uint64_t value, std::uint64_t to, std::uint64_t from) {
  const base::Uint128 scaled = static_cast<base::Uint128>(value) * to + from / 2;
  const base::Uint128 q = scaled / from;
  return q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
}

}  // namespace

SimulatedClockServices::StartReadings SimulatedClockServices::ReadStart(base::TimeBase& time_base) {
  const auto read = base::ReadBracketed([&] { return time_base.WallNow().UnixNanos(); },
                                        [&] { return static_cast<std::int64_t>(time_base.Monotonic().count()); },
                                        8, 10'000);
  return {read.inner, base::Duration(read.middle_ns)};
}

SimulatedClockServices::SimulatedClockServices(base::TimeBase& time_base, SimulatedClockConfig config)
    : SimulatedClockServices(time_base, std::move(config), ReadStart(time_base)) {}

SimulatedClockServices::SimulatedClockServices(base::TimeBase& time_base, SimulatedClockConfig config,
                                               StartReadings start)
    : time_base_(time_base),
      config_(std::move(config)),
      true_start_ns_(start.wall_ns),
      mono_start_(start.mono),
      mono_(mono_start_),
      clock_ns_(SaturateNanos(static_cast<base::Int128>(true_start_ns_) + config_.offset.count())),
      natural_ppb_(config_.drift_ppb),
      next_age_(mono_start_ + kAgeingStep),
      adjustment_{config_.precise_increment, config_.precise_increment, true},
      random_(config_.seed) {}

base::Status SimulatedClockServices::LoadLibrary(Library library) {
  const bool fails = library == Library::kKernelBase ? config_.kernelbase_fails_to_load
                                                     : config_.kernel32_fails_to_load;
  if (fails) return base::MakeError(fmt::format("The specified module could not be found: {}", LibraryName(library)));
  return {};
}

bool SimulatedClockServices::HasProcedure(Library library, Procedure procedure) const {
  if (!StandardLayoutHas(library, procedure)) return false;
  return std::none_of(config_.missing.begin(), config_.missing.end(), [&](const ProcedureLocation& m) {
    return m.library == library && m.procedure == procedure;
  });
}

bool SimulatedClockServices::Exists(Procedure procedure) const {
  return HasProcedure(Library::kKernelBase, procedure) || HasProcedure(Library::kKernel32, procedure);
}

// --- the clock -------------------------------------------------------------

double SimulatedClockServices::RateErrorLocked() const {
  const double natural = natural_ppb_ / 1e9;
  if (adjustment_.disabled || adjustment_.increment == 0) return natural;
  const double adjusted = static_cast<double>(static_cast<base::Int128>(adjustment_.value) - adjustment_.increment) /
                          static_cast<double>(adjustment_.increment);
  // The adjustment scales the rate of the clock's own oscillator.
  return natural + adjusted + natural * adjusted;
}

void SimulatedClockServices::RunLocked(base::Duration span) {
  // The adjustment's share is exact (whole nanoseconds and a remainder), so
  // a rate set in whole units gives whole nanoseconds; the natural error is
  // computed as span * ppb / 1e9, exact whenever the result is whole.
  const double natural_ns = static_cast<double>(span.count()) * natural_ppb_ / 1e9;
  base::Int128 whole_adjusted = 0;
  double extra = natural_ns + clock_fraction_;
  if (!adjustment_.disabled && adjustment_.increment != 0) {
    const auto increment = static_cast<base::Int128>(adjustment_.increment);
    const base::Int128 units = static_cast<base::Int128>(adjustment_.value) - increment;
    const base::Int128 product = static_cast<base::Int128>(span.count()) * units;
    whole_adjusted = product / increment;
    base::Int128 remainder = product % increment;
    if (remainder < 0) {
      remainder += increment;
      --whole_adjusted;
    }
    extra += static_cast<double>(remainder) / static_cast<double>(increment);
    extra += natural_ns * static_cast<double>(units) / static_cast<double>(increment);
  }
  // Far out of any rate the adjustment can set, the sum can pass 64 bits; a
  // clock that reaches the end of its range stays there.
  const double whole = std::clamp(std::floor(extra), -0x1p100, 0x1p100);
  const base::Int128 next =
      static_cast<base::Int128>(clock_ns_) + span.count() + whole_adjusted + static_cast<base::Int128>(whole);
  clock_ns_ = SaturateNanos(next);
  clock_fraction_ = clock_ns_ == next ? std::clamp(extra - whole, 0.0, 1.0 - 0x1p-53) : 0.0;
}

void SimulatedClockServices::AgeLocked() {
  natural_ppb_ += config_.ageing_ppb_per_day / 86'400.0;
  if (config_.wander_ppb > 0) natural_ppb_ += config_.wander_ppb * wander_(random_);
}

base::Duration SimulatedClockServices::AdvanceLocked() {
  const base::Duration now = time_base_.Monotonic();
  const bool ages = config_.wander_ppb > 0 || config_.ageing_ppb_per_day != 0;
  while (mono_ < now) {
    const base::Duration end = ages ? std::min(now, next_age_) : now;
    RunLocked(end - mono_);
    mono_ = end;
    if (ages && mono_ == next_age_) {
      AgeLocked();
      next_age_ += kAgeingStep;
    }
  }
  return now;
}

void SimulatedClockServices::RecordLocked(JournalEntry entry) {
  entry.monotonic = mono_;
  entry.true_time = TrueNowLocked();
  journal_.push_back(entry);
}

// --- reads -----------------------------------------------------------------

FileTimeRead SimulatedClockServices::ReadLocked() {
  AdvanceLocked();
  return {UnixNanosToFileTime(clock_ns_), 0};
}

FileTimeRead SimulatedClockServices::GetSystemTimePreciseAsFileTime() {
  std::lock_guard lock(mu_);
  if (!Exists(Procedure::kGetSystemTimePreciseAsFileTime)) return {0, ENOSYS};
  return ReadLocked();
}

FileTimeRead SimulatedClockServices::GetSystemTimeAsFileTime() {
  std::lock_guard lock(mu_);
  if (!Exists(Procedure::kGetSystemTimeAsFileTime)) return {0, ENOSYS};
  return ReadLocked();
}

// --- the adjustment --------------------------------------------------------

CallResult SimulatedClockServices::ReadAdjustmentLocked(std::uint64_t increment, std::uint64_t* adjustment,
                                                        bool* disabled) {
  if (fail_reads_) return {false, EIO};
  const bool neutral = adjustment_.disabled || adjustment_.increment == 0;
  *adjustment = neutral ? increment : RoundedRatio(adjustment_.value, increment, adjustment_.increment);
  *disabled = adjustment_.disabled;
  return {true, 0};
}

CallResult SimulatedClockServices::GetSystemTimeAdjustmentPrecise(std::uint64_t* adjustment,
                                                                  std::uint64_t* increment, bool* disabled) {
  std::lock_guard lock(mu_);
  if (!Exists(Procedure::kGetSystemTimeAdjustmentPrecise)) return {false, ENOSYS};
  std::uint64_t value = 0;
  const CallResult result = ReadAdjustmentLocked(config_.precise_increment, &value, disabled);
  if (!result.result) return result;
  *adjustment = value;
  *increment = config_.precise_increment;
  return result;
}

CallResult SimulatedClockServices::GetSystemTimeAdjustment(std::uint32_t* adjustment, std::uint32_t* increment,
                                                           bool* disabled) {
  std::lock_guard lock(mu_);
  if (!Exists(Procedure::kGetSystemTimeAdjustment)) return {false, ENOSYS};
  std::uint64_t value = 0;
  const CallResult result = ReadAdjustmentLocked(config_.ordinary_increment, &value, disabled);
  if (!result.result) return result;
  if (value > UINT32_MAX) return {false, ERANGE};
  *adjustment = static_cast<std::uint32_t>(value);
  *increment = config_.ordinary_increment;
  return result;
}

CallResult SimulatedClockServices::SetAdjustmentLocked(JournalEntry::Kind kind, std::uint64_t value,
                                                       std::uint64_t increment, bool disabled) {
  CallResult result{true, 0};
  if (!privilege_enabled_) {
    result = {false, EPERM};
  } else if (fail_sets_) {
    result = {false, EIO};
  } else if (increment == 0) {
    result = {false, EINVAL};
  }
  AdvanceLocked();
  if (result.result) adjustment_ = {value, increment, disabled};
  RecordLocked({.kind = kind, .adjustment = value, .disabled = disabled, .accepted = result.result});
  return result;
}

CallResult SimulatedClockServices::SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) {
  std::lock_guard lock(mu_);
  if (!Exists(Procedure::kSetSystemTimeAdjustmentPrecise)) return {false, ENOSYS};
  return SetAdjustmentLocked(JournalEntry::Kind::kSetAdjustmentPrecise, adjustment, config_.precise_increment,
                             disabled);
}

CallResult SimulatedClockServices::SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) {
  std::lock_guard lock(mu_);
  if (!Exists(Procedure::kSetSystemTimeAdjustment)) return {false, ENOSYS};
  return SetAdjustmentLocked(JournalEntry::Kind::kSetAdjustment, adjustment, config_.ordinary_increment, disabled);
}

// --- steps -----------------------------------------------------------------

CallResult SimulatedClockServices::FileTimeToSystemTime(FileTime time, SystemTime* out) {
  if (!Exists(Procedure::kFileTimeToSystemTime)) return {false, ENOSYS};
  return ConvertFileTime(time, out);
}

CallResult SimulatedClockServices::SetSystemTime(const SystemTime& time) {
  std::lock_guard lock(mu_);
  if (!Exists(Procedure::kSetSystemTime)) return {false, ENOSYS};
  const auto target = CalendarToFileTime(time);
  const auto target_ns = [&] { return (static_cast<base::Int128>(*target) - kUnixEpochFileTime) * 100; };
  CallResult result{true, 0};
  if (!privilege_enabled_) {
    result = {false, EPERM};
  } else if (!target || target_ns() < kNanosMin || target_ns() >= kSetLimitNs) {
    result = {false, EINVAL};
  }
  AdvanceLocked();
  if (result.result) {
    clock_ns_ = static_cast<std::int64_t>(target_ns());
    clock_fraction_ = 0;
  }
  RecordLocked({.kind = JournalEntry::Kind::kSetSystemTime, .time = target.value_or(0), .accepted = result.result});
  return result;
}

// --- the privilege ---------------------------------------------------------

CallResult SimulatedClockServices::LookupPrivilegeValue(std::string_view system_name, std::string_view name,
                                                        Luid* luid) {
  if (config_.privilege_failure == PrivilegeFailure::kLookup) return {false, ENOENT};
  return LookupLocalPrivilege(system_name, name, luid);
}

CallResult SimulatedClockServices::GetCurrentProcess(Handle* process) {
  if (config_.privilege_failure == PrivilegeFailure::kCurrentProcess) return {false, EACCES};
  return CurrentProcessHandle(process);
}

CallResult SimulatedClockServices::OpenProcessToken(Handle process, std::uint32_t desired_access, Handle* token) {
  if (config_.privilege_failure == PrivilegeFailure::kOpenToken) return {false, EACCES};
  return OpenTokenOf(process, desired_access, token);
}

CallResult SimulatedClockServices::AdjustTokenPrivileges(Handle token, bool disable_all,
                                                         const TokenPrivilege& new_state) {
  // A privilege the token does not hold is "not all assigned": the call
  // itself succeeds and leaves the error code set.
  if (config_.privilege_failure == PrivilegeFailure::kAdjust) return {true, EPERM};
  if (const CallResult valid = CheckTokenEntry(token, new_state); !valid.result) return valid;
  std::lock_guard lock(mu_);
  privilege_enabled_ = !disable_all && (new_state.attributes & kSePrivilegeEnabled) != 0;
  return {true, 0};
}

// --- controls and observations ---------------------------------------------

void SimulatedClockServices::StepNaturalFrequency(double ppb) {
  std::lock_guard lock(mu_);
  AdvanceLocked();
  natural_ppb_ += ppb;
}

void SimulatedClockServices::FailAdjustmentReads(bool fail) {
  std::lock_guard lock(mu_);
  fail_reads_ = fail;
}

void SimulatedClockServices::FailAdjustmentSets(bool fail) {
  std::lock_guard lock(mu_);
  fail_sets_ = fail;
}

base::WallTime SimulatedClockServices::TrueNowLocked() const {
  return base::WallTime::FromUnixNanos(SaturateNanos(static_cast<base::Int128>(true_start_ns_) + (mono_ - mono_start_).count()));
}

base::Duration SimulatedClockServices::TrueOffset() { return TrueStateNow().offset; }

SimulatedClockServices::TrueState SimulatedClockServices::TrueStateNow() {
  std::lock_guard lock(mu_);
  AdvanceLocked();
  const base::WallTime now = TrueNowLocked();
  return {now, base::Duration(SaturateNanos(static_cast<base::Int128>(clock_ns_) - now.UnixNanos())),
          RateErrorLocked() * 1e9};
}

double SimulatedClockServices::EffectiveFrequencyPpb() {
  std::lock_guard lock(mu_);
  AdvanceLocked();
  return RateErrorLocked() * 1e9;
}

base::WallTime SimulatedClockServices::TrueNow() { return TrueStateNow().true_time; }

std::vector<JournalEntry> SimulatedClockServices::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

// --- the trace -------------------------------------------------------------

base::Result<std::unique_ptr<SimulatedClockTrace>> SimulatedClockTrace::Start(SimulatedClockServices& clock,
                                                                              base::TimeBase& time_base,
                                                                              const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::MakeError(fmt::format("open {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<SimulatedClockTrace>(new SimulatedClockTrace(clock, time_base, fd));
}

SimulatedClockTrace::SimulatedClockTrace(SimulatedClockServices& clock, base::TimeBase& time_base, int fd)
    : clock_(clock), time_base_(time_base), fd_(fd), first_(time_base.Monotonic()) {
  // The first line is there when Start returns, however soon the process ends.
  WriteLine();
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

SimulatedClockTrace::~SimulatedClockTrace() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string SimulatedClockTrace::Line(const SimulatedClockServices::TrueState& state) {
  return fmt::format("{} {} {:.3f}", state.true_time.UnixNanos(), state.offset.count(), state.frequency_ppb);
}

bool SimulatedClockTrace::WriteLine() {
  const std::string line = Line(clock_.TrueStateNow()) + "\n";
  // A failed write means the disk is full; the trace is for tests, so it
  // just stops growing.
  return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void SimulatedClockTrace::Run(std::stop_token stop) {
  base::Duration next = first_ + base::kSecond;
  while (time_base_.SleepUntil(next, stop) && WriteLine()) next += base::kSecond;
}

}  // namespace velkarin::platform
