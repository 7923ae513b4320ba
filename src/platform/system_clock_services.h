#pragma once
// The clock services on this host's Linux clock.
//
// Reads are clock_gettime(CLOCK_REALTIME), the fallback read
// CLOCK_REALTIME_COARSE. The adjustment model (the clock runs at
// adjustment / increment) is mapped onto the kernel's tick length and
// frequency offset, which add up to the length of a second:
//   rate - 1 = (tick * USER_HZ - 1e6) / 1e6 + freq / 65536 / 1e6
// The precise form reports an increment of 10,000,000 and the ordinary form
// 156,250; both describe the same kernel state. The tick takes whole steps
// of 1e6/USER_HZ ppm (100 ppm at USER_HZ 100) and the frequency the
// remainder, so every rate within the kernel's ±10 % tick range (and its
// ±500 ppm of frequency beyond) can be set and reads back as the adjustment
// that was set. Steps are clock_settime;
// the privilege is CAP_SYS_TIME. A kernel PLL/FLL left on by another
// program is reported at start and switched off, STA_UNSYNC left alone,
// with the first adjustment the agent makes.
#include <sys/timex.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock_services.h"

namespace velkarin::platform {

// The system calls the backend makes, so tests can stand in for the kernel.
// Each returns what the call returns on success and -errno on failure.
class SystemCalls {
 public:
  virtual ~SystemCalls() = default;
  virtual int ClockGetTime(clockid_t clock, timespec* ts) = 0;
  // Returns the clock state (TIME_OK ... TIME_ERROR) on success.
  virtual int ClockAdjTime(clockid_t clock, timex* tx) = 0;
  virtual int ClockSetTime(clockid_t clock, const timespec* ts) = 0;
  // The effective capability set of the process (capget).
  virtual int EffectiveCapabilities(std::uint64_t* effective) = 0;
  // USER_HZ: the kernel's tick is in microseconds per 1/USER_HZ second.
  virtual long TicksPerSecond() = 0;
};

// The real system calls.
SystemCalls& RealSystemCalls();
// The real system calls with every change refused (-EPERM): reads and
// clock_adjtime without modes go through, setting the clock does not.
// For smoke tests and benchmarks that must never touch the host's clock.
SystemCalls& ReadOnlySystemCalls();

// The kernel's tick and frequency offset (scaled ppm).
struct KernelRate {
  long tick = 0;
  long freq = 0;
};
// The kernel settings for a rate of adjustment / increment; empty when
// the rate is beyond the kernel's range.
std::optional<KernelRate> RateToKernel(std::uint64_t adjustment, std::uint64_t increment, long ticks_per_second);
// The adjustment, per `increment`, that the kernel settings give, rounded
// to the nearest unit.
std::uint64_t KernelToAdjustment(const KernelRate& rate, std::uint64_t increment, long ticks_per_second);

class SystemClockServices final : public ClockServices {
 public:
  static constexpr std::uint64_t kPreciseIncrement = 10'000'000;
  static constexpr std::uint32_t kOrdinaryIncrement = 156'250;

  explicit SystemClockServices(SystemCalls& calls);

  base::Status LoadLibrary(Library library) override;
  bool HasProcedure(Library library, Procedure procedure) const override;
  FileTimeRead GetSystemTimePreciseAsFileTime() override;
  FileTimeRead GetSystemTimeAsFileTime() override;
  CallResult GetSystemTimeAdjustmentPrecise(std::uint64_t* adjustment, std::uint64_t* increment,
                                            bool* disabled) override;
  CallResult GetSystemTimeAdjustment(std::uint32_t* adjustment, std::uint32_t* increment, bool* disabled) override;
  CallResult SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) override;
  CallResult SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) override;
  CallResult FileTimeToSystemTime(FileTime time, SystemTime* out) override;
  CallResult SetSystemTime(const SystemTime& time) override;
  CallResult LookupPrivilegeValue(std::string_view system_name, std::string_view name, Luid* luid) override;
  CallResult GetCurrentProcess(Handle* process) override;
  CallResult OpenProcessToken(Handle process, std::uint32_t desired_access, Handle* token) override;
  CallResult AdjustTokenPrivileges(Handle token, bool disable_all, const TokenPrivilege& new_state) override;
  std::optional<std::string> StartupWarning() override;

 private:
  FileTimeRead Read(clockid_t clock);
  CallResult ReadAdjustment(std::uint64_t increment, std::uint64_t* adjustment, bool* disabled);
  CallResult SetAdjustment(std::uint64_t adjustment, std::uint64_t increment, bool disabled);

  SystemCalls& calls_;
};

}  // namespace velkarin::platform
