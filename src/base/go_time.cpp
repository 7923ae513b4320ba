/*
 * Prints wall times as calendar text without strftime. Each formatter has ToCivil shift the
 * instant by the zone's offset and split it into date, time of day and nanoseconds, then appends
 * the pieces to a string. The formatters differ in separator, fraction and zone suffix, and only
 * the long form adds the monotonic reading. Division rounds down throughout the split, so times
 * before 1970 come out right.
 */
#include "base/go_time.h"

#include <ctime>

namespace velkarin::base {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// The zero time, 0001-01-01 00:00:00 UTC, in seconds since the epoch.
constexpr std::int64_t kZeroTimeSeconds = -62'135'596'800;

struct Civil {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
};

// Rounds toward negative infinity where plain division rounds toward zero: one second before the
// epoch is day -1, not day 0. The remainder left over is then never negative for a positive
// divisor.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a % b < 0) != (b < 0)); }

// Proleptic Gregorian date of a day count from 1970-01-01.
void SetDate(Civil& c, std::int64_t days) {
  // Counts days from 0000-03-01 instead. With years starting in March the leap day comes last and
  // does not shift the months before it. Day 0 gives z 719468, era 4 (400 years, 146097 days each)
  // and day 135080 of that era.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = FloorDiv(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days so that dividing by 365 gives the year of the era, 0 to 399. For day
  // 135080 this is (135080 - 92 + 3 - 0) / 365 = 369, and the day of that year is 306.
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five from March has 153 days. Day 306 gives
  // month 10, which is January the 1st; January and February belong to the next calendar year,
  // hence 369 + 1600 + 1 = 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
}

std::int64_t UnixSeconds(WallTime t) {
  // The zero time lies about 6.2e19 nanoseconds before the epoch, more than 64 bits can count, so
  // its seconds come from the constant.
  return t.IsZero() ? kZeroTimeSeconds : FloorDiv(t.UnixNanos(), kNanosPerSecond);
}

Civil ToCivil(WallTime t, int offset_seconds) {
  Civil c;
  const std::int64_t local = UnixSeconds(t) + offset_seconds;
  if (!t.IsZero()) {
    c.nanos = t.UnixNanos() % kNanosPerSecond;
    // Matches the rounding down in UnixSeconds: one nanosecond before the epoch is second -1 with
    // 999999999 nanoseconds.
    if (c.nanos < 0) c.nanos += kNanosPerSecond;
  }
  SetDate(c, FloorDiv(local, kSecondsPerDay));
  const std::int64_t in_day = local - FloorDiv(local, kSecondsPerDay) * kSecondsPerDay;
  c.hour = static_cast<int>(in_day / 3'600);
  c.minute = static_cast<int>(in_day / 60 % 60);
  c.second = static_cast<int>(in_day % 60);
  return c;
}

// Decimal with a sign when negative, zero-padded to width digits.
void AppendPadded(std::string& out, std::int64_t value, std::size_t width) {
  // Negating as unsigned keeps the most negative value from overflowing. The sign is not counted
  // in the width, so year -5 becomes -0005.
  const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  if (value < 0) out.push_back('-');
  const std::string digits = std::to_string(magnitude);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

void AppendDateTime(std::string& out, const Civil& c, char separator) {
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back(separator);
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
}

// ".5" for half a second, nothing for a whole second.
void AppendTrimmedFraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  std::string digits = std::to_string(nanos);
  // Restores the leading zeros before the trailing ones go: 50000000 becomes 050000000 and then
  // .05. Needs nanos below one second, as ToCivil leaves it.
  digits.insert(0, 9 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  out.push_back('.');
  out += digits;
}

// The offset in whole minutes (truncated) as +hhmm or +hh:mm.
void AppendOffset(std::string& out, int offset_seconds, bool colon) {
  int minutes = offset_seconds / 60;
  // The sign is written before the split into hours and minutes, because -30 minutes has 0 whole
  // hours and would lose it; it prints as -0030.
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendPadded(out, minutes / 60, 2);
  if (colon) out.push_back(':');
  AppendPadded(out, minutes % 60, 2);
}

void AppendMonotonic(std::string& out, std::int64_t reading) {
  const std::uint64_t magnitude =
      reading < 0 ? 0 - static_cast<std::uint64_t>(reading) : static_cast<std::uint64_t>(reading);
  out += " m=";
  out.push_back(reading < 0 ? '-' : '+');
  out += std::to_string(magnitude / kNanosPerSecond);
  out.push_back('.');
  AppendPadded(out, static_cast<std::int64_t>(magnitude % kNanosPerSecond), 9);
}

}  // namespace

Zone UtcZone() { return Zone{0, "UTC"}; }

Zone LocalZoneAt(std::int64_t unix_seconds) {
  // The zone is loaded once, as a process's local zone is; a later change
  // of TZ takes effect at the next tzset(). With TZ unset, every tzset()
  // would stat the zone file again, once for every line a log prints.
  static const bool loaded = (tzset(), true);
  (void)loaded;
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  // localtime_r fails when the year does not fit its int field; UTC then stands in.
  if (localtime_r(&when, &parts) == nullptr) return UtcZone();
  return Zone{static_cast<int>(parts.tm_gmtoff), parts.tm_zone != nullptr ? parts.tm_zone : ""};
}

std::string FormatLongTime(WallTime t, const Zone& zone) {
  // The zero time is shown in UTC whatever zone was passed. The conditional makes a temporary
  // Zone, and binding it to this reference keeps it alive until the function returns.
  const Zone& shown = t.IsZero() ? UtcZone() : zone;
  std::string out;
  out.reserve(64);
  const Civil c = ToCivil(t, shown.offset_seconds);
  AppendDateTime(out, c, ' ');
  AppendTrimmedFraction(out, c.nanos);
  out.push_back(' ');
  AppendOffset(out, shown.offset_seconds, false);
  out.push_back(' ');
  // Without an abbreviation the offset is repeated in its place, as in "+0530 +0530".
  if (shown.abbreviation.empty()) {
    AppendOffset(out, shown.offset_seconds, false);
  } else {
    out += shown.abbreviation;
  }
  if (const auto reading = t.Monotonic()) AppendMonotonic(out, *reading);
  return out;
}

std::string FormatLongTime(WallTime t) {
  // The zone is looked up for the instant being printed, not for now, so daylight saving time
  // follows the date shown.
  return FormatLongTime(t, t.IsZero() ? UtcZone() : LocalZoneAt(UnixSeconds(t)));
}

std::string FormatRFC3339Nano(WallTime t) { return FormatRFC3339Nano(t, UtcZone()); }

std::string FormatRFC3339Nano(WallTime t, const Zone& zone) {
  std::string out;
  const Civil c = ToCivil(t, zone.offset_seconds);
  AppendDateTime(out, c, 'T');
  AppendTrimmedFraction(out, c.nanos);
  if (zone.offset_seconds == 0) {
    out.push_back('Z');
  } else {
    AppendOffset(out, zone.offset_seconds, true);
  }
  return out;
}

std::string FormatRFC3339NanoUTC(WallTime t) {
  std::string out;
  const Civil c = ToCivil(t, 0);
  AppendDateTime(out, c, 'T');
  out.push_back('.');
  // The fraction keeps its nine digits, so half a second reads .500000000 here but .5 in
  // FormatRFC3339Nano.
  AppendPadded(out, c.nanos, 9);
  out.push_back('Z');
  return out;
}

}  // namespace velkarin::base
