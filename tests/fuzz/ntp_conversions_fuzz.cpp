// A time survives the trip through an NTP timestamp within 1 ns (read back
// in the era nearest itself), and a magnitude below 65,536 s through the
// short format within half a unit.
// Input: a time (8 bytes, Unix ns) and a magnitude (8 bytes, ns).
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "ntp/packet.h"

using velkarin::fuzz::Read64;

VELKARIN_FUZZ_TARGET(ntp_conversions) {
  using namespace velkarin;
  if (size < 16) return 0;
  const auto ns = static_cast<std::int64_t>(Read64(data));
  const base::WallTime t = base::WallTime::FromUnixNanos(ns);
  const base::WallTime back = ntp::TimeToNtpTime(t).TimeNear(t);
  const std::int64_t diff = back.UnixNanos() > ns ? back.UnixNanos() - ns : ns - back.UnixNanos();
  // Within 1 ns of the limits of the type the read-back may clamp.
  if (diff > 1 && ns > INT64_MIN + 1 && ns < INT64_MAX - 1) std::abort();

  const std::uint64_t m = Read64(data + 8);
  const std::uint32_t s = ntp::DurationToNtpShort(m);
  if (m < 65'536'000'000'000ULL) {
    const std::int64_t again = ntp::ntpTimeShort{s}.Duration().count();
    const std::int64_t d = again > static_cast<std::int64_t>(m) ? again - static_cast<std::int64_t>(m)
                                                                : static_cast<std::int64_t>(m) - again;
    if (s != 0xFFFF'FFFF && d > 7'630) std::abort();
  } else if (s != 0xFFFF'FFFF) {
    std::abort();
  }
  return 0;
}
