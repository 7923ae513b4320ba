#include "platform/system_clock_services.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/int128.h"

namespace velkarin::platform {

namespace {

// The kernel's frequency offset is in ppm with 16 fraction bits, limited to
// ±500 ppm; its tick may differ from nominal by at most 10 %.
constexpr base::Int128 kScaledPpm = 65'536;
constexpr base::Int128 kScaledPerUnit = kScaledPpm * 1'000'000;  // scaled ppm of a rate of 1
constexpr long kMaxFreq = 500 * 65'536;
constexpr int kKernelDiscipline = STA_PLL | STA_FLL;

// num / den rounded to the nearest integer, halves away from zero; den > 0.
base::Int128 RoundDiv(base::Int128 num, base::Int128 den) {
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

std::uint32_t ErrorOf(int result) { return static_cast<std::uint32_t>(-result); }

class RealCalls : public SystemCalls {
 public:
  int ClockGetTime(clockid_t clock, timespec* ts) override { return Check(::clock_gettime(clock, ts)); }
  int ClockAdjTime(clockid_t clock, timex* tx) override { return Check(::clock_adjtime(clock, tx)); }
  int ClockSetTime(clockid_t clock, const timespec* ts) override { return Check(::clock_settime(clock, ts)); }
  int EffectiveCapabilities(std::uint64_t* effective) override {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) < 0) return -errno;
    *effective = data[0].effective | (static_cast<std::uint64_t>(data[1].effective) << 32);
    return 0;
  }
  long TicksPerSecond() override { return ::sysconf(_SC_CLK_TCK); }

 private:
  static int Check(int result) { return result < 0 ? -errno : result; }
};

class ReadOnlyCalls final : public RealCalls {
 public:
  int ClockAdjTime(clockid_t clock, timex* tx) override {
    if (tx->modes != 0 && tx->modes != ADJ_OFFSET_SS_READ) return -EPERM;
    return RealCalls::ClockAdjTime(clock, tx);
  }
  int ClockSetTime(clockid_t, const timespec*) override { return -EPERM; }
};

}  // namespace

SystemCalls& RealSystemCalls() {
  static RealCalls* calls = new RealCalls();
  return *calls;
}

SystemCalls& ReadOnlySystemCalls() {
  static ReadOnlyCalls* calls = new ReadOnlyCalls();
  return *calls;
}

std::optional<KernelRate> RateToKernel(std::uint64_t adjustment, std::uint64_t increment, long ticks_per_second) {
  if (increment == 0 || ticks_per_second <= 0) return std::nullopt;
  const base::Int128 hz = ticks_per_second;
  const base::Int128 delta = static_cast<base::Int128>(adjustment) - increment;
  if (delta > static_cast<base::Int128>(increment) || -delta > static_cast<base::Int128>(increment)) return std::nullopt;
  const base::Int128 scaled = RoundDiv(delta * kScaledPerUnit, increment);
  // The nearest tick, within the kernel's range; the frequency takes the rest.
  const base::Int128 tick =
      std::clamp<base::Int128>(RoundDiv(kScaledPerUnit + scaled, hz * kScaledPpm), 900'000 / hz, 1'100'000 / hz);
  const base::Int128 freq = scaled - (tick * hz - 1'000'000) * kScaledPpm;
  if (freq > kMaxFreq || freq < -kMaxFreq) return std::nullopt;
  return KernelRate{static_cast<long>(tick), static_cast<long>(freq)};
}

std::uint64_t KernelToAdjustment(const KernelRate& rate, std::uint64_t increment, long ticks_per_second) {
  const base::Int128 scaled = (static_cast<base::Int128>(rate.tick) * ticks_per_second - 1'000'000) * kScaledPpm + rate.freq;
  const base::Int128 adjustment = increment + RoundDiv(scaled * increment, kScaledPerUnit);
  return adjustment < 0 ? 0 : static_cast<std::uint64_t>(adjustment);
}

SystemClockServices::SystemClockServices(SystemCalls& calls) : calls_(calls) {}

base::Status SystemClockServices::LoadLibrary(Library) { return {}; }

bool SystemClockServices::HasProcedure(Library library, Procedure procedure) const {
  return StandardLayoutHas(library, procedure);
}

FileTimeRead SystemClockServices::Read(clockid_t clock) {
  timespec ts{};
  const int result = calls_.ClockGetTime(clock, &ts);
  if (result < 0) return {0, ErrorOf(result)};
  const std::int64_t intervals = static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
  return {static_cast<FileTime>(intervals + static_cast<std::int64_t>(kUnixEpochFileTime)), 0};
}

FileTimeRead SystemClockServices::GetSystemTimePreciseAsFileTime() { return Read(CLOCK_REALTIME); }
FileTimeRead SystemClockServices::GetSystemTimeAsFileTime() { return Read(CLOCK_REALTIME_COARSE); }

CallResult SystemClockServices::ReadAdjustment(std::uint64_t increment, std::uint64_t* adjustment, bool* disabled) {
  timex tx{};
  const int result = calls_.ClockAdjTime(CLOCK_REALTIME, &tx);
  if (result < 0) return {false, ErrorOf(result)};
  *adjustment = KernelToAdjustment({tx.tick, tx.freq}, increment, calls_.TicksPerSecond());
  // The kernel's own discipline is the system adjusting the clock itself.
  *disabled = (tx.status & kKernelDiscipline) != 0;
  return {true, 0};
}

CallResult SystemClockServices::GetSystemTimeAdjustmentPrecise(std::uint64_t* adjustment, std::uint64_t* increment,
                                                               bool* disabled) {
  std::uint64_t value = 0;
  const CallResult result = ReadAdjustment(kPreciseIncrement, &value, disabled);
  if (!result.result) return result;
  *adjustment = value;
  *increment = kPreciseIncrement;
  return result;
}

CallResult SystemClockServices::GetSystemTimeAdjustment(std::uint32_t* adjustment, std::uint32_t* increment,
                                                        bool* disabled) {
  std::uint64_t value = 0;
  const CallResult result = ReadAdjustment(kOrdinaryIncrement, &value, disabled);
  if (!result.result) return result;
  if (value > UINT32_MAX) return {false, ERANGE};
  *adjustment = static_cast<std::uint32_t>(value);
  *increment = kOrdinaryIncrement;
  return result;
}

CallResult SystemClockServices::SetAdjustment(std::uint64_t adjustment, std::uint64_t increment, bool disabled) {
  const long hz = calls_.TicksPerSecond();
  std::optional<KernelRate> rate = disabled ? KernelRate{1'000'000 / hz, 0} : RateToKernel(adjustment, increment, hz);
  if (!rate) return {false, EINVAL};
  timex current{};
  const int state = calls_.ClockAdjTime(CLOCK_REALTIME, &current);
  if (state < 0) return {false, ErrorOf(state)};
  timex tx{};
  tx.modes = ADJ_TICK | ADJ_FREQUENCY;
  tx.tick = rate->tick;
  tx.freq = rate->freq;
  if ((current.status & kKernelDiscipline) != 0) {
    // Another program's discipline would fight ours: switch it off, and
    // leave the rest of the status (STA_UNSYNC above all) as it is.
    tx.modes |= ADJ_STATUS;
    tx.status = current.status & ~kKernelDiscipline;
  }
  const int result = calls_.ClockAdjTime(CLOCK_REALTIME, &tx);
  if (result < 0) return {false, ErrorOf(result)};
  return {true, 0};
}

CallResult SystemClockServices::SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) {
  return SetAdjustment(adjustment, kPreciseIncrement, disabled);
}

CallResult SystemClockServices::SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) {
  return SetAdjustment(adjustment, kOrdinaryIncrement, disabled);
}

CallResult SystemClockServices::FileTimeToSystemTime(FileTime time, SystemTime* out) {
  return ConvertFileTime(time, out);
}

CallResult SystemClockServices::SetSystemTime(const SystemTime& time) {
  const auto file_time = CalendarToFileTime(time);
  if (!file_time) return {false, EINVAL};
  const std::int64_t ns = FileTimeToUnixNanos(*file_time);
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  const timespec ts{static_cast<time_t>(sec), static_cast<long>(nsec)};
  const int result = calls_.ClockSetTime(CLOCK_REALTIME, &ts);
  if (result < 0) return {false, ErrorOf(result)};
  return {true, 0};
}

CallResult SystemClockServices::LookupPrivilegeValue(std::string_view system_name, std::string_view name,
                                                     Luid* luid) {
  return LookupLocalPrivilege(system_name, name, luid);
}

CallResult SystemClockServices::GetCurrentProcess(Handle* process) { return CurrentProcessHandle(process); }

CallResult SystemClockServices::OpenProcessToken(Handle process, std::uint32_t desired_access, Handle* token) {
  return OpenTokenOf(process, desired_access, token);
}

CallResult SystemClockServices::AdjustTokenPrivileges(Handle token, bool disable_all,
                                                      const TokenPrivilege& new_state) {
  if (const CallResult valid = CheckTokenEntry(token, new_state); !valid.result) return valid;
  if (disable_all || (new_state.attributes & kSePrivilegeEnabled) == 0) return {true, 0};
  std::uint64_t effective = 0;
  const int result = calls_.EffectiveCapabilities(&effective);
  if (result < 0) return {false, ErrorOf(result)};
  if ((effective & (std::uint64_t{1} << CAP_SYS_TIME)) == 0) return {false, EPERM};
  return {true, 0};
}

std::optional<std::string> SystemClockServices::StartupWarning() {
  timex tx{};
  const int result = calls_.ClockAdjTime(CLOCK_REALTIME, &tx);
  if (result < 0) return fmt::format("Unable to read the kernel clock state: {}", std::strerror(-result));
  if ((tx.status & kKernelDiscipline) == 0) return std::nullopt;
  return fmt::format("Kernel PLL/FLL mode is on (status 0x{:04x}); it is switched off when the clock is first adjusted",
                     tx.status);
}

}  // namespace velkarin::platform
