#pragma once
// The clock services the adjusttime unit is written against: the procedures
// of the target platform's clock, presented as they behave there. Times are
// FILETIME counts (100 ns intervals since 1601-01-01 00:00 UTC), the system
// time adjustment comes in a precise (64-bit) and an ordinary (32-bit) form,
// procedures live in libraries that may lack them, and setting the clock
// needs a privilege enabled on the process token.
//
// Two backends implement it: the system one drives this host's clock, the
// simulated one keeps a clock of its own (see system_clock_services.h and
// simulated_clock_services.h). One of them is the process's backend,
// selected once at start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace velkarin::platform {

// 100 ns intervals since 1601-01-01 00:00 UTC.
using FileTime = std::uint64_t;
// The FILETIME of 1970-01-01 00:00 UTC.
inline constexpr FileTime kUnixEpochFileTime = 116'444'736'000'000'000ULL;
// FILETIME values from here on are invalid (the top bit is reserved).
inline constexpr FileTime kFileTimeLimit = 0x8000'0000'0000'0000ULL;

// A calendar time in UTC, as SYSTEMTIME has it, plus the 100 ns intervals
// below the millisecond so that a step keeps the full FILETIME resolution.
struct SystemTime {
  std::uint16_t year = 0;          // 1601..30827
  std::uint16_t month = 0;         // 1..12
  std::uint16_t day_of_week = 0;   // 0 = Sunday; ignored when setting
  std::uint16_t day = 0;           // 1..31
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
  std::uint16_t hundred_nanoseconds = 0;  // 0..9999
  bool operator==(const SystemTime&) const = default;
};

// The calendar form of a FILETIME; empty for values at or past the limit.
std::optional<SystemTime> FileTimeToCalendar(FileTime time);
// The FILETIME of a calendar time; empty when a field is out of range.
std::optional<FileTime> CalendarToFileTime(const SystemTime& time);
// FILETIME <-> nanoseconds since the Unix epoch. Nanoseconds truncate toward
// zero; the reverse saturates at the range of WallTime.
FileTime UnixNanosToFileTime(std::int64_t unix_ns);
std::int64_t FileTimeToUnixNanos(FileTime time);

// What a procedure gives back: its boolean result and the error code the
// system left with it (errno numbering; 0 = none). A call can report an
// error code and still return true, so callers look at both.
struct CallResult {
  bool result = false;
  std::uint32_t error = 0;
};
// A time read: the value and the error code left with it.
struct FileTimeRead {
  FileTime time = 0;
  std::uint32_t error = 0;
};

enum class Library { kKernelBase, kKernel32 };
enum class Procedure {
  kGetSystemTimeAdjustmentPrecise,
  kGetSystemTimeAdjustment,
  kSetSystemTimeAdjustmentPrecise,
  kSetSystemTimeAdjustment,
  kFileTimeToSystemTime,
  kSetSystemTime,
  kGetSystemTimePreciseAsFileTime,
  kGetSystemTimeAsFileTime,
};
// "KernelBase.dll", "kernel32.dll".
std::string_view LibraryName(Library library);
// The procedure's exported name, e.g. "SetSystemTimeAdjustmentPrecise".
std::string_view ProcedureName(Procedure procedure);
// Where the procedures live on a standard installation: all of them in
// KernelBase.dll; in kernel32.dll the ordinary adjustment pair and
// SetSystemTime.
bool StandardLayoutHas(Library library, Procedure procedure);

// The privilege steps.
struct Luid {
  std::uint32_t low_part = 0;
  std::int32_t high_part = 0;
  bool operator==(const Luid&) const = default;
};
using Handle = std::uintptr_t;
inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x20;
inline constexpr std::uint32_t kTokenQuery = 0x08;
inline constexpr std::uint32_t kSePrivilegeEnabled = 0x02;
inline constexpr std::string_view kSystemtimePrivilege = "SeSystemtimePrivilege";
// One entry of a token's privileges.
struct TokenPrivilege {
  Luid luid;
  std::uint32_t attributes = 0;
};

// What both backends do alike for the procedures that need no clock: the
// conversion, and a token model with one privilege (the system time), the
// current process's pseudo-handle and token handles that carry the access
// they were opened with.
CallResult ConvertFileTime(FileTime time, SystemTime* out);
CallResult LookupLocalPrivilege(std::string_view system_name, std::string_view name, Luid* luid);
CallResult CurrentProcessHandle(Handle* process);
CallResult OpenTokenOf(Handle process, std::uint32_t desired_access, Handle* token);
// Whether the token may adjust privileges and the entry names the
// system-time privilege.
CallResult CheckTokenEntry(Handle token, const TokenPrivilege& entry);

class ClockServices {
 public:
  virtual ~ClockServices() = default;

  // Loads a library; the error carries the load failure.
  virtual base::Status LoadLibrary(Library library) = 0;
  // Whether the library exports the procedure.
  virtual bool HasProcedure(Library library, Procedure procedure) const = 0;

  // The system time: the precise read and the fallback read.
  virtual FileTimeRead GetSystemTimePreciseAsFileTime() = 0;
  virtual FileTimeRead GetSystemTimeAsFileTime() = 0;

  // The system time adjustment: the clock advances by `adjustment` at each
  // clock period of `increment` (same units), so it runs at the rate
  // adjustment / increment. `disabled` true means the adjustment is ignored
  // and the clock runs at its own rate.
  virtual CallResult GetSystemTimeAdjustmentPrecise(std::uint64_t* adjustment, std::uint64_t* increment,
                                                    bool* disabled) = 0;
  virtual CallResult GetSystemTimeAdjustment(std::uint32_t* adjustment, std::uint32_t* increment,
                                             bool* disabled) = 0;
  virtual CallResult SetSystemTimeAdjustmentPrecise(std::uint64_t adjustment, bool disabled) = 0;
  virtual CallResult SetSystemTimeAdjustment(std::uint32_t adjustment, bool disabled) = 0;

  // Steps.
  virtual CallResult FileTimeToSystemTime(FileTime time, SystemTime* out) = 0;
  virtual CallResult SetSystemTime(const SystemTime& time) = 0;

  // The privilege steps: look the privilege up (an empty system name is the
  // local system), take the process handle, open its token with the access
  // mask, and enable the privilege on it.
  virtual CallResult LookupPrivilegeValue(std::string_view system_name, std::string_view name, Luid* luid) = 0;
  virtual CallResult GetCurrentProcess(Handle* process) = 0;
  virtual CallResult OpenProcessToken(Handle process, std::uint32_t desired_access, Handle* token) = 0;
  virtual CallResult AdjustTokenPrivileges(Handle token, bool disable_all, const TokenPrivilege& new_state) = 0;

  // Anything about the clock's inherited state worth a warning when the
  // agent starts (the system backend reports a kernel discipline left on).
  virtual std::optional<std::string> StartupWarning() { return std::nullopt; }
};

// The process-wide choice of backend.
struct ClockOptions {
  std::string backend = "system";   // "system" or "simulated"
  base::Duration offset{0};         // simulated: initial clock error
  double drift_ppm = 0;             // simulated: natural frequency error (positive runs fast)
  double wander_ppb = 0;            // simulated: random-walk frequency noise per second
  std::uint64_t seed = 1;           // simulated: seed of the wander
  std::string trace_path;           // simulated: file the true state is appended to each second
};

// Selects the process's backend. Call once at start, before anything uses
// GetClockServices; "simulated" runs on real monotonic time. Fails for an
// unknown backend, unusable parameters, or when a backend is already in use.
base::Status ConfigureClockServices(const ClockOptions& options);
// The process's backend (the system one unless configured otherwise); made
// once, never destroyed.
ClockServices& GetClockServices();

}  // namespace velkarin::platform
