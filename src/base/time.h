#pragma once
// Time types shared by every component: durations and wall-clock instants in
// signed 64-bit nanoseconds.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace velkarin::base {

// A signed span of time in nanoseconds (the range of a Go duration).
using Duration = std::chrono::nanoseconds;

constexpr Duration kNanosecond{1};
constexpr Duration kMicrosecond{1'000};
constexpr Duration kMillisecond{1'000'000};
constexpr Duration kSecond{1'000'000'000};
constexpr Duration kMinute{60'000'000'000};
constexpr Duration kHour{3'600'000'000'000};

// An instant on the wall clock: nanoseconds since 1970-01-01 UTC. The
// default-constructed value is the zero time, which is distinct from the
// epoch. A reading of the running clock may also carry a monotonic reading
// (nanoseconds on the process's monotonic clock), which the long time form
// shows as " m=+S.nnnnnnnnn".
class WallTime {
 public:
  constexpr WallTime() = default;
  static constexpr WallTime FromUnixNanos(std::int64_t ns) { return WallTime(ns); }
  static constexpr WallTime FromUnixNanos(std::int64_t ns, std::int64_t monotonic_ns) {
    WallTime t(ns);
    t.monotonic_ = monotonic_ns;
    return t;
  }

  constexpr bool IsZero() const { return !set_; }
  constexpr std::int64_t UnixNanos() const { return ns_; }
  constexpr std::optional<std::int64_t> Monotonic() const { return monotonic_; }
  // The same instant without its monotonic reading.
  constexpr WallTime StripMonotonic() const { return set_ ? WallTime(ns_) : WallTime(); }

  constexpr bool operator==(const WallTime& o) const { return set_ == o.set_ && ns_ == o.ns_; }
  constexpr auto operator<=>(const WallTime& o) const {
    if (set_ != o.set_) return set_ <=> o.set_;
    return ns_ <=> o.ns_;
  }

 private:
  constexpr explicit WallTime(std::int64_t ns) : ns_(ns), set_(true) {}
  std::int64_t ns_ = 0;
  bool set_ = false;
  std::optional<std::int64_t> monotonic_;
};

// The current time of the host's real-time clock, with a monotonic reading.
WallTime Now();

}  // namespace velkarin::base
