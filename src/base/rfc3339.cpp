/*
 * Converts between RFC 3339 text and instants using integer calendar arithmetic in UTC. Parsing
 * walks a cursor over the text, checks the field ranges, then turns the date into a day count and
 * removes the zone offset. The reverse direction splits an instant into days and a remainder and
 * rebuilds the date from the day count. Both count years from March, so a leap day falls at the
 * end of its year.
 */
#include "base/rfc3339.h"

#include <cstdint>
#include <string>

#include "base/int128.h"

namespace velkarin::base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanos = 1'000'000'000;
// Seconds from 0001-01-01 to 1970-01-01, where the zero time lies.
constexpr std::int64_t kZeroTimeSeconds = -62'135'596'800;

std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  // Rounds down for negative years: January of year 0 counts as year -1 here and belongs to era
  // -1, with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself y is 1969, era 4, yoe 369, doy 306 and doe 135,080, which gives day 0.
  return era * 146'097 + doe - 719'468;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool Digits(std::size_t n, int& out) {
    // On failure the position stays where it was, though out may already hold a partial number.
    if (pos_ + n > s_.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  bool Char(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool AtDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  bool Done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

Error Bad(std::string_view text, std::string_view reason) {
  return Error{"parsing time \"" + std::string(text) + "\" as RFC 3339: " + std::string(reason)};
}

}  // namespace

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  Cursor c(text);
  int year, month, day, hour, minute, second;
  if (!c.Digits(4, year) || !c.Char('-') || !c.Digits(2, month) || !c.Char('-') || !c.Digits(2, day) ||
      !c.Char('T') || !c.Digits(2, hour) || !c.Char(':') || !c.Digits(2, minute) || !c.Char(':') ||
      !c.Digits(2, second)) {
    return Bad(text, "bad layout");
  }
  std::int64_t nanos = 0;
  if (c.Char('.')) {
    int digits = 0;
    while (c.AtDigit()) {
      int d;
      (void)c.Digits(1, d);
      // Digits past the ninth are consumed but not added, so nanos cannot overflow before the
      // count is rejected below.
      if (++digits <= 9) nanos = nanos * 10 + d;
    }
    if (digits == 0 || digits > 9) return Bad(text, "bad fraction");
    // Scales the fraction to nanoseconds: ".5" reads as 5 and takes eight more factors of ten to
    // reach 500,000,000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  ZonedTime out;
  if (!c.Char('Z')) {
    // The sign has to be noted before Char consumes it.
    const bool minus = c.Peek('-');
    if (!c.Char('+') && !c.Char('-')) return Bad(text, "bad zone");
    int oh, om;
    if (!c.Digits(2, oh) || !c.Char(':') || !c.Digits(2, om) || oh > 23 || om > 59) return Bad(text, "bad zone");
    offset = (oh * 3600 + om * 60) * (minus ? -1 : 1);
    out.zone = Zone{offset, ""};
  }
  if (!c.Done()) return Bad(text, "extra text");
  // The month is tested first because DaysIn uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return Bad(text, "day out of range");
  if (hour > 23 || minute > 59 || second > 59) return Bad(text, "time out of range");
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  const std::int64_t seconds =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  // Years 0000-9999 lie within about 2.9e11 s of 1970; times before 1678 or
  // after 2262 do not fit nanoseconds and saturate.
  const Int128 ns = Int128(seconds) * kNanos + nanos;
  constexpr Int128 kMax = INT64_MAX, kMin = INT64_MIN;
  out.time = WallTime::FromUnixNanos(static_cast<std::int64_t>(ns > kMax ? kMax : ns < kMin ? kMin : ns));
  return out;
}

CivilTime ToCivilUTC(WallTime t) {
  CivilTime c;
  std::int64_t secs = t.IsZero() ? kZeroTimeSeconds : t.UnixNanos() / kNanos;
  std::int64_t nanos = t.IsZero() ? 0 : t.UnixNanos() % kNanos;
  // Division truncates toward zero, so instants before 1970 borrow from the next larger unit, here
  // and for days below. One nanosecond before the epoch becomes second -1 with 999,999,999 ns,
  // then day -1 with second 86,399.
  if (nanos < 0) {
    nanos += kNanos;
    --secs;
  }
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t rem = secs % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days counted so far before dividing by 365, so the last day of a leap year
  // does not spill into the next year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the following calendar
  // year.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nanos;
  return c;
}

}  // namespace velkarin::base
