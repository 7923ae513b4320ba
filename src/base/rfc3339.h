#pragma once
// Reading RFC 3339 times ("2025-01-01T00:00:00Z", "...T12:00:00.5+02:00")
// and the UTC calendar fields of an instant.
#include <cstdint>
#include <string_view>

#include "base/go_time.h"
#include "base/result.h"
#include "base/time.h"

namespace velkarin::base {

// An instant with the zone it was written in: "Z" reads as UTC, any other
// offset as a zone without a name (printed as its offset).
struct ZonedTime {
  WallTime time;
  Zone zone = UtcZone();
};

// Upper-case 'T' and 'Z', seconds 0 to 59, an optional fraction of one to
// nine digits. Errors: parsing time "<text>" as RFC 3339: <reason>.
Result<ZonedTime> ParseRFC3339(std::string_view text);

struct CivilTime {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanosecond = 0;
};
// The UTC calendar fields of an instant (the zero time gives year 1).
CivilTime ToCivilUTC(WallTime t);

}  // namespace velkarin::base
