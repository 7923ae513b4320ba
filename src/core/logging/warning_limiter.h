#pragma once
// Bounds the lines that a stream of bad datagrams would otherwise log once
// a datagram. The first occurrence of a text is logged (and published as an
// event) like any other line; further occurrences are only counted, and a
// minute after the last line the count is logged as one line: the text
// followed by " (repeated N times in the last minute)". A minute with no
// occurrence ends the text's run, and its next occurrence is a first one
// again. So a text gives at most one line a minute, plus its first.
//
// A text is named by its logger, its level and its format, not by the
// values put into it (an address, a length, a TLV type): those come from
// the datagram, and naming texts by them would let a flood of distinct
// datagrams log a line each and grow the limiter without end. The repeated
// line shows the values of the last occurrence it counts.
//
// At most `capacity` texts are followed at once. A new text past that takes
// the place of the one followed longest, whose count is logged first.
//
// Counting an occurrence of a followed text takes one lock and formats the
// text into storage its entry already holds: nothing is allocated unless
// the text has outgrown that storage. Safe from any task.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/time.h"
#include "base/timer_service.h"
#include "core/logging/logger.h"

namespace velkarin::core {

class WarningLimiter {
 public:
  static constexpr base::Duration kPeriod = base::kMinute;
  static constexpr std::size_t kDefaultCapacity = 128;

  // The minutes run on the timer service's time base. The service must
  // outlive every use of the limiter; its pending expiries may outlive the
  // limiter and then do nothing.
  explicit WarningLimiter(base::TimerService& timers, std::size_t capacity = kDefaultCapacity);
  ~WarningLimiter();
  WarningLimiter(const WarningLimiter&) = delete;
  WarningLimiter& operator=(const WarningLimiter&) = delete;

  // Logs the formatted text at the level through the logger, or counts it
  // (see above). A Critical text is logged as an Error: a line that may be
  // held back cannot be the one that ends the process.
  template <typename... Args>
  void Log(const Logger& logger, LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    const fmt::string_view text = format;
    Offer(logger, level, std::string_view(text.data(), text.size()), fmt::make_format_args(args...));
  }
  // As Log, with the values already packed.
  void Offer(const Logger& logger, LogLevel level, std::string_view format, fmt::format_args args);

  // The texts followed now.
  std::size_t Followed() const;
  // Forgets every text: the next occurrence of each is a first one.
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's limiter on the shared timer service, made on first use and
// never destroyed. LimitedWarn and LimitedError (logger.h) log through it.
WarningLimiter& SharedWarningLimiter();

}  // namespace velkarin::core
