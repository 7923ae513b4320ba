#pragma once
// The standard duration text: 1h2m3.5s, 250ms, 1.5µs, -250ns, 0s.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace velkarin::base {

// A minus sign when negative; from one second up the whole hours with "h"
// (when there is at least one), the remaining minutes with "m" (when there
// is at least one minute in all) and the seconds with up to nine fraction
// digits, trailing zeros removed, and "s"; below one second the largest of
// ms, µs (U+00B5) and ns that keeps a whole part; zero is "0s".
std::string FormatDuration(Duration d);

// Reads the same syntax: an optional sign and one or more decimal numbers,
// each with an optional fraction and a unit (ns, us, µs with U+00B5 or
// U+03BC, ms, s, m, h), as in "1h30m" or "-1.5s"; a bare "0" is zero. Values
// beyond the signed 64-bit nanosecond range are refused (the negative limit
// itself is accepted). Errors read as:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "d" in duration "1d"
// with non-ASCII and control bytes of the quoted texts shown as \xHH.
Result<Duration> ParseDuration(std::string_view text);

// count times unit, or nothing when the product does not fit the range, for
// readers that add units of their own (whole days, for instance).
std::optional<Duration> MultiplyDuration(std::int64_t count, Duration unit);

}  // namespace velkarin::base
