#include "base/time.h"

#include <ctime>

namespace velkarin::base {

namespace {
std::int64_t ToNanos(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
// Monotonic readings count from the first call, as the running clock's "m="
// value does.
std::int64_t MonotonicSinceStart() {
  static const std::int64_t start = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ToNanos(ts);
  }();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ToNanos(ts) - start;
}
}  // namespace

WallTime Now() {
  const std::int64_t mono = MonotonicSinceStart();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime::FromUnixNanos(ToNanos(ts), mono);
}

}  // namespace velkarin::base
