#pragma once
// Text forms of wall-clock instants: the long time form used by log lines
// and RFC 3339 with nanoseconds.
#include <cstdint>
#include <string>

#include "base/time.h"

namespace velkarin::base {

// A time zone as seen at one instant: its offset east of UTC and its
// abbreviation. An empty abbreviation prints as the offset (+0530).
struct Zone {
  int offset_seconds = 0;
  std::string abbreviation;
};

// UTC, abbreviated "UTC".
Zone UtcZone();

// The process's local zone in force at the given second since the epoch.
Zone LocalZoneAt(std::int64_t unix_seconds);

// "2024-05-01 12:00:00.5 +0200 CEST": the fraction only when not zero, with
// trailing zeros removed; then " m=+12.000345678" (the signed monotonic
// reading in seconds with nine decimals) when the time carries one. The
// zero time is always "0001-01-01 00:00:00 +0000 UTC". Without a zone the
// local zone at that instant is used.
std::string FormatLongTime(WallTime t, const Zone& zone);
std::string FormatLongTime(WallTime t);

// RFC 3339 with the fraction's trailing zeros removed (none when zero):
// "2024-05-01T10:00:00.5Z" in UTC, or with the zone's offset as +02:00
// ("Z" for a zero offset).
std::string FormatRFC3339Nano(WallTime t);
std::string FormatRFC3339Nano(WallTime t, const Zone& zone);

// RFC 3339 in UTC with exactly nine fraction digits, for event timestamps:
// "2024-05-01T10:00:00.500000000Z". Fixed width keeps lines sortable as text.
std::string FormatRFC3339NanoUTC(WallTime t);

}  // namespace velkarin::base
