// The warning limiter offered texts from many tasks while its minutes end:
// every occurrence is in exactly one line, as the first occurrence or in a
// minute's count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/logging/warning_limiter.h"
#include "support/log_capture.h"

namespace velkarin::core {
namespace {

using namespace std::chrono_literals;

// The occurrences a line stands for: 1 for a first one, N for
// "... (repeated N times in the last minute)". Keyed by logger and the
// text before the count.
std::map<std::string, std::uint64_t> Accounted(const std::vector<testing::LogLine>& lines) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& l : lines) {
    const auto at = l.msg.find(" (repeated ");
    if (at == std::string::npos) {
      out[l.logger + "|" + l.msg] += 1;
    } else {
      out[l.logger + "|" + l.msg.substr(0, at)] += std::stoull(l.msg.substr(at + 11));
    }
  }
  return out;
}

TEST(WarningLimiterConcurrency, EveryOccurrenceIsAccountedForOnce) {
  testing::LogCapture capture;
  base::VirtualTimeBase time;
  base::TimerService timers(time);
  // Fewer places than texts, so texts also give way to each other.
  WarningLimiter limiter(timers, 6);
  constexpr int kTasks = 8;
  constexpr int kPerTask = 20000;
  std::vector<Logger> loggers;
  for (int i = 0; i < 4; ++i) loggers.emplace_back("Test/Concurrency/" + std::to_string(i));

  std::atomic<int> running{kTasks};
  std::vector<std::jthread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kPerTask; ++i) {
        const Logger& logger = loggers[static_cast<std::size_t>((t + i) % 4)];
        if (i % 2 == 0) {
          limiter.Log(logger, LogLevel::kWarn, "Unable to decode incoming ntp message: {}", "unexpected EOF");
        } else {
          limiter.Log(logger, LogLevel::kError, "UDPSocket error: {}", "message too long");
        }
      }
      --running;
    });
  }
  // Minutes end while the tasks offer.
  while (running.load() > 0) {
    time.Advance(WarningLimiter::kPeriod);
    std::this_thread::sleep_for(1ms);
  }
  tasks.clear();
  // Every run ends: its last count is logged, then a quiet minute.
  for (int i = 0; i < 5000 && limiter.Followed() > 0; ++i) {
    time.Advance(WarningLimiter::kPeriod);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(limiter.Followed(), 0u);

  std::uint64_t total = 0;
  const auto accounted = Accounted(capture.Lines());
  for (const auto& [text, n] : accounted) total += n;
  EXPECT_EQ(total, std::uint64_t{kTasks} * kPerTask);
  EXPECT_EQ(accounted.size(), 8u);  // 4 loggers x 2 texts
  for (const auto& [text, n] : accounted) EXPECT_EQ(n, std::uint64_t{kTasks} * kPerTask / 8) << text;
}

}  // namespace
}  // namespace velkarin::core
