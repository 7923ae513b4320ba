// The warning limiter on a flood's hot path: the cost of an occurrence it
// holds back (one task, and eight offering at once), the heap allocations
// of such an occurrence, and the texts it keeps after a flood of distinct
// values and one of distinct loggers.
//
//   cmake --preset release && cmake --build build/release --target bench_warning_limiter
//   build/release/bench/bench_warning_limiter
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "core/logging/warning_limiter.h"
#include "framework/log.h"

namespace {

using velkarin::core::LogLevel;
using velkarin::core::Logger;
using velkarin::core::WarningLimiter;
using Clock = std::chrono::steady_clock;

constexpr int kOffers = 2'000'000;

// Nanoseconds per held-back occurrence with `tasks` offering at once.
double HeldBackNanos(WarningLimiter& limiter, const Logger& logger, int tasks) {
  const auto start = Clock::now();
  std::vector<std::jthread> running;
  for (int t = 0; t < tasks; ++t) {
    running.emplace_back([&] {
      for (int i = 0; i < kOffers / tasks; ++i) {
        limiter.Log(logger, LogLevel::kWarn, "Unable to decode incoming ntp message: {}", "unexpected EOF");
      }
    });
  }
  running.clear();
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return static_cast<double>(took) / kOffers;
}

}  // namespace

int main() {
  // The lines logged are not the figure: no events, no log output.
  velkarin::core::SetLogMirror(nullptr);
  velkarin::framework::LogSettings quiet;
  quiet.level = "error";
  quiet.to_files = false;
  velkarin::framework::ConfigureLog(quiet);
  velkarin::base::VirtualTimeBase time;   // the minute never ends while it runs
  velkarin::base::TimerService timers(time);
  WarningLimiter limiter(timers);
  const Logger logger("Bench/Limiter");

  limiter.Log(logger, LogLevel::kWarn, "Unable to decode incoming ntp message: {}", "unexpected EOF");
  const long before = velkarin::bench::Allocations();
  const double one = HeldBackNanos(limiter, logger, 1);
  const long allocations = velkarin::bench::Allocations() - before;
  const double eight = HeldBackNanos(limiter, logger, 8);
  fmt::print("held-back occurrence: {:.0f} ns with 1 task; 8 tasks at once: {:.0f} ns of wall time per occurrence\n",
             one, eight);
  fmt::print("allocations per held-back occurrence: {:.6f} ({} in {} offers, the task's own included)\n",
             static_cast<double>(allocations) / kOffers, allocations, kOffers);

  for (int i = 0; i < 100'000; ++i) {
    limiter.Log(logger, LogLevel::kWarn, "TLV type in signalling message is not supported: {}", i);
  }
  fmt::print("texts kept after 100000 distinct values of one text: {}\n", limiter.Followed());
  std::vector<Logger> loggers;
  for (int i = 0; i < 10'000; ++i) loggers.emplace_back("Bench/Port/" + std::to_string(i));
  for (const auto& l : loggers) limiter.Log(l, LogLevel::kWarn, "In sendDelayResponse - read failed");
  fmt::print("texts kept after 10000 distinct loggers: {} (capacity {})\n", limiter.Followed(),
             WarningLimiter::kDefaultCapacity);
  return 0;
}
