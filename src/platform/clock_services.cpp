/*
 * Converts time between FILETIME counts, calendar fields and Unix nanoseconds, answers the
 * privilege calls that need no clock, and holds the process's one clock backend. The calendar
 * conversions go through a day number counted from 1970 and shifted to 1601.
 * ConfigureClockServices and GetClockServices share one mutex-guarded record: configuring may
 * replace the backend until the first GetClockServices call, which marks it in use, and from then
 * on configuring fails. That mark is what keeps the returned reference valid for the rest of the
 * process.
 */
#include "platform/clock_services.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "base/int128.h"
#include "base/time_base.h"
#include "platform/simulated_clock_services.h"
#include "platform/system_clock_services.h"

namespace velkarin::platform {

namespace {

constexpr std::int64_t kIntervalsPerSecond = 10'000'000;
constexpr std::int64_t kIntervalsPerDay = kIntervalsPerSecond * 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kDaysBefore1970 = 134'774;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day falls at the end of a year and month
  // lengths follow one formula. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and the result is 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor; yoe then
  // stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// The inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days.
Civil CivilFromDays(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // The corrections take out the leap days passed so far, so that dividing by 365 gives the right
  // year even on the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. For doy 306 this gives 1532 / 153 = 10, which is January, and the
  // day comes out as 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// The month must be 1..12, since it indexes the table; CalendarToFileTime checks it before
// calling.
unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<SystemTime> FileTimeToCalendar(FileTime time) {
  // This check comes first because only values below the limit fit the signed arithmetic that
  // follows.
  if (time >= kFileTimeLimit) return std::nullopt;
  const auto ft = static_cast<std::int64_t>(time);
  const std::int64_t days = ft / kIntervalsPerDay;
  std::int64_t rest = ft % kIntervalsPerDay;
  const Civil civil = CivilFromDays(days - kDaysBefore1970);
  SystemTime out;
  out.year = static_cast<std::uint16_t>(civil.year);
  out.month = static_cast<std::uint16_t>(civil.month);
  out.day = static_cast<std::uint16_t>(civil.day);
  out.day_of_week = static_cast<std::uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  out.hour = static_cast<std::uint16_t>(rest / (kIntervalsPerSecond * 3600));
  rest %= kIntervalsPerSecond * 3600;
  out.minute = static_cast<std::uint16_t>(rest / (kIntervalsPerSecond * 60));
  rest %= kIntervalsPerSecond * 60;
  out.second = static_cast<std::uint16_t>(rest / kIntervalsPerSecond);
  rest %= kIntervalsPerSecond;
  // What is left is below one second, in 100 ns units: 1,234,567 splits into 123 ms and 4567
  // intervals.
  out.milliseconds = static_cast<std::uint16_t>(rest / 10'000);
  out.hundred_nanoseconds = static_cast<std::uint16_t>(rest % 10'000);
  return out;
}

std::optional<FileTime> CalendarToFileTime(const SystemTime& t) {
  if (t.year < 1601 || t.year > 30828 || t.month < 1 || t.month > 12) return std::nullopt;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return std::nullopt;
  // Second 60 is refused, so a leap second has no FILETIME here. The day of the week is not looked
  // at.
  if (t.hour > 23 || t.minute > 59 || t.second > 59 || t.milliseconds > 999 || t.hundred_nanoseconds > 9999) {
    return std::nullopt;
  }
  const std::int64_t days = DaysFromCivil(t.year, t.month, t.day) + kDaysBefore1970;
  const std::int64_t seconds = ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
  const std::int64_t ft = seconds * kIntervalsPerSecond + t.milliseconds * 10'000 + t.hundred_nanoseconds;
  if (static_cast<FileTime>(ft) >= kFileTimeLimit) return std::nullopt;
  return static_cast<FileTime>(ft);
}

FileTime UnixNanosToFileTime(std::int64_t unix_ns) {
  // Every int64 nanosecond count lands after 1601, so this cannot wrap.
  return static_cast<FileTime>(unix_ns / 100 + static_cast<std::int64_t>(kUnixEpochFileTime));
}

std::int64_t FileTimeToUnixNanos(FileTime time) {
  // The product needs 128 bits. FILETIME 0 lies about 1.16e19 ns before 1970, beyond the int64
  // range, and so gives the minimum.
  const base::Int128 ns = (static_cast<base::Int128>(time) - kUnixEpochFileTime) * 100;
  if (ns > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ns);
}

std::string_view LibraryName(Library library) {
  return library == Library::kKernelBase ? "KernelBase.dll" : "kernel32.dll";
}

std::string_view ProcedureName(Procedure procedure) {
  switch (procedure) {
    case Procedure::kGetSystemTimeAdjustmentPrecise: return "GetSystemTimeAdjustmentPrecise";
    case Procedure::kGetSystemTimeAdjustment: return "GetSystemTimeAdjustment";
    case Procedure::kSetSystemTimeAdjustmentPrecise: return "SetSystemTimeAdjustmentPrecise";
    case Procedure::kSetSystemTimeAdjustment: return "SetSystemTimeAdjustment";
    case Procedure::kFileTimeToSystemTime: return "FileTimeToSystemTime";
    case Procedure::kSetSystemTime: return "SetSystemTime";
    case Procedure::kGetSystemTimePreciseAsFileTime: return "GetSystemTimePreciseAsFileTime";
    case Procedure::kGetSystemTimeAsFileTime: return "GetSystemTimeAsFileTime";
  }
  return "";
}

bool StandardLayoutHas(Library library, Procedure procedure) {
  if (library == Library::kKernelBase) return true;
  return procedure == Procedure::kGetSystemTimeAdjustment || procedure == Procedure::kSetSystemTimeAdjustment ||
         procedure == Procedure::kSetSystemTime;
}

namespace {
constexpr Luid kSystemtimeLuid{12, 0};
constexpr Handle kCurrentProcess = ~Handle{0};
// Token handles carry this tag with the requested access in the low 16 bits: access 0x28 gives
// 0x70000028. CheckTokenEntry masks those 16 bits off to recognise the tag, so access bits above
// them make the handle fail there.
constexpr Handle kTokenTag = 0x7000'0000;
}  // namespace

// On failure the output is left untouched.
CallResult ConvertFileTime(FileTime time, SystemTime* out) {
  const auto calendar = FileTimeToCalendar(time);
  if (!calendar) return {false, EINVAL};
  *out = *calendar;
  return {true, 0};
}

CallResult LookupLocalPrivilege(std::string_view system_name, std::string_view name, Luid* luid) {
  if (!system_name.empty() || name != kSystemtimePrivilege) return {false, ENOENT};
  *luid = kSystemtimeLuid;
  return {true, 0};
}

CallResult CurrentProcessHandle(Handle* process) {
  *process = kCurrentProcess;
  return {true, 0};
}

CallResult OpenTokenOf(Handle process, std::uint32_t desired_access, Handle* token) {
  if (process != kCurrentProcess) return {false, EBADF};
  *token = kTokenTag | desired_access;
  return {true, 0};
}

// The error tells which step failed: EBADF for a handle without the tag, EACCES for a token opened
// without adjust access, ENOENT for another privilege. The entry's attributes are not examined.
CallResult CheckTokenEntry(Handle token, const TokenPrivilege& entry) {
  if ((token & ~Handle{0xFFFF}) != kTokenTag) return {false, EBADF};
  if ((token & kTokenAdjustPrivileges) == 0) return {false, EACCES};
  if (!(entry.luid == kSystemtimeLuid)) return {false, ENOENT};
  return {true, 0};
}

namespace {

struct ProcessBackend {
  std::mutex mu;
  std::unique_ptr<ClockServices> services;
  std::unique_ptr<SimulatedClockTrace> trace;
  // Set by GetClockServices and not cleared again, because callers may keep the reference.
  bool in_use = false;
};
ProcessBackend& Backend() {
  static ProcessBackend* backend = new ProcessBackend();  // never destroyed: used until exit
  return *backend;
}

struct MadeBackend {
  std::unique_ptr<ClockServices> services;
  // Declared after the services so that it is destroyed before the clock it reads.
  std::unique_ptr<SimulatedClockTrace> trace;
};

// Builds a backend without touching the current one, so a failed configuration changes nothing.
base::Result<MadeBackend> MakeBackend(const ClockOptions& options) {
  if (options.backend == "system") {
    if (!options.trace_path.empty()) return base::MakeError("a clock trace needs the simulated backend");
    return MadeBackend{std::make_unique<SystemClockServices>(RealSystemCalls()), nullptr};
  }
  if (options.backend != "simulated") {
    return base::MakeError(fmt::format("unknown clock backend \"{}\" (want system or simulated)", options.backend));
  }
  // The finiteness test is needed because NaN compares false and would pass the range test. At
  // -1e6 ppm the clock would stand still, hence the exclusive bound.
  if (!std::isfinite(options.drift_ppm) || std::abs(options.drift_ppm) >= 1e6) {
    return base::MakeError(fmt::format("clock drift {} ppm is out of range", options.drift_ppm));
  }
  if (!std::isfinite(options.wander_ppb) || options.wander_ppb < 0) {
    return base::MakeError(fmt::format("clock wander {} ppb is out of range", options.wander_ppb));
  }
  SimulatedClockConfig config;
  config.offset = options.offset;
  config.drift_ppb = options.drift_ppm * 1000;
  config.wander_ppb = options.wander_ppb;
  config.seed = options.seed;
  auto clock = std::make_unique<SimulatedClockServices>(base::RealTimeBase(), config);
  MadeBackend made;
  if (!options.trace_path.empty()) {
    // The trace keeps working after the clock pointer is moved below, since the move leaves the
    // clock object at its address.
    auto trace = SimulatedClockTrace::Start(*clock, base::RealTimeBase(), options.trace_path);
    if (!trace) return base::MakeError(fmt::format("clock trace: {}", trace.error()));
    made.trace = std::move(trace.value());
  }
  made.services = std::move(clock);
  return made;
}

}  // namespace

base::Status ConfigureClockServices(const ClockOptions& options) {
  auto& backend = Backend();
  std::lock_guard lock(backend.mu);
  if (backend.in_use) return base::MakeError("clock services are already in use");
  // Built with the lock held, so no caller can obtain the old backend meanwhile. Nothing called
  // from here may call GetClockServices, as the mutex is not recursive.
  auto made = MakeBackend(options);
  if (!made.ok()) return base::MakeError(made.error());
  // The old trace reads the old clock: it goes first.
  backend.trace.reset();
  backend.services = std::move(made->services);
  backend.trace = std::move(made->trace);
  return {};
}

ClockServices& GetClockServices() {
  auto& backend = Backend();
  std::lock_guard lock(backend.mu);
  // Without an earlier configuration the first caller gets the system backend.
  if (!backend.services) backend.services = std::make_unique<SystemClockServices>(RealSystemCalls());
  backend.in_use = true;
  return *backend.services;
}

}  // namespace velkarin::platform
