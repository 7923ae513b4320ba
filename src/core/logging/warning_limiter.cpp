#include "core/logging/warning_limiter.h"

#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkarin::core {

namespace {

// FNV-1a over the parts that name a text.
std::uint64_t LimitedTextHash(std::string_view name, LogLevel level, std::string_view format) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view part) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xFF;  // ends the part, so "ab"+"c" differs from "a"+"bc"
    h *= 1099511628211ull;
  };
  mix(name);
  h ^= static_cast<std::uint64_t>(level);
  mix(format);
  return h;
}

void EmitLimited(const Logger& logger, LogLevel level, std::string_view line) {
  switch (level) {
    case LogLevel::kDebug: logger.Debug(line); break;
    case LogLevel::kInfo: logger.Info(line); break;
    case LogLevel::kWarn: logger.Warn(line); break;
    case LogLevel::kError:
    case LogLevel::kCritical: logger.Error(line); break;
  }
}

std::string RepeatedLine(std::string_view text, std::uint64_t times) {
  return fmt::format("{} (repeated {} times in the last minute)", text, times);
}

// A line to log once the lock is released.
struct LimitedLine {
  Logger logger;
  LogLevel level;
  std::string line;
};

}  // namespace

struct WarningLimiter::State : std::enable_shared_from_this<WarningLimiter::State> {
  struct Entry {
    std::uint64_t id = 0;  // 0: the slot is free
    std::uint64_t hash = 0;
    std::optional<Logger> logger;
    LogLevel level = LogLevel::kWarn;
    std::string format;
    std::uint64_t counted = 0;  // occurrences since the last line
    std::string last;           // the last occurrence's text
  };

  State(base::TimerService& t, std::size_t capacity) : timers(t), entries(capacity == 0 ? 1 : capacity) {}

  base::TimerService& timers;
  mutable std::mutex mu;
  std::vector<Entry> entries;
  std::uint64_t next_id = 1;

  Entry* FindLocked(std::uint64_t hash, std::string_view name, LogLevel level, std::string_view format) {
    for (auto& e : entries) {
      if (e.id != 0 && e.hash == hash && e.level == level && e.format == format && e.logger->GetLogSource() == name) {
        return &e;
      }
    }
    return nullptr;
  }

  // A free slot, else the one followed longest, whose count (if any) is
  // handed back to be logged.
  Entry& ClaimLocked(std::optional<LimitedLine>& evicted) {
    Entry* oldest = nullptr;
    for (auto& e : entries) {
      if (e.id == 0) return e;
      if (oldest == nullptr || e.id < oldest->id) oldest = &e;
    }
    if (oldest->counted > 0) evicted = LimitedLine{*oldest->logger, oldest->level, RepeatedLine(oldest->last, oldest->counted)};
    return *oldest;
  }

  // The end of the entry's minute. The expiry holds the state weakly: a
  // limiter that is gone leaves its expiries nothing to do.
  void ScheduleLocked(std::size_t slot, std::uint64_t id) {
    timers.Schedule(kPeriod, [weak = weak_from_this(), slot, id] {
      if (auto self = weak.lock()) self->EndOfMinute(slot, id);
    });
  }

  void EndOfMinute(std::size_t slot, std::uint64_t id) {
    std::optional<LimitedLine> line;
    {
      std::lock_guard lock(mu);
      Entry& e = entries[slot];
      if (e.id != id) return;  // forgotten, or the slot went to another text
      if (e.counted == 0) {
        e.id = 0;  // a quiet minute: the run is over
        return;
      }
      line = LimitedLine{*e.logger, e.level, RepeatedLine(e.last, e.counted)};
      e.counted = 0;
      ScheduleLocked(slot, id);
    }
    EmitLimited(line->logger, line->level, line->line);
  }
};

WarningLimiter::WarningLimiter(base::TimerService& timers, std::size_t capacity)
    : state_(std::make_shared<State>(timers, capacity)) {}

WarningLimiter::~WarningLimiter() = default;

void WarningLimiter::Offer(const Logger& logger, LogLevel level, std::string_view format, fmt::format_args args) {
  const std::string_view name = logger.GetLogSource();
  const std::uint64_t hash = LimitedTextHash(name, level, format);
  State& s = *state_;
  std::optional<LimitedLine> evicted;
  std::string first;
  {
    std::lock_guard lock(s.mu);
    if (State::Entry* e = s.FindLocked(hash, name, level, format)) {
      ++e->counted;
      e->last.clear();  // keeps its storage
      fmt::vformat_to(std::back_inserter(e->last), format, args);
      return;
    }
    State::Entry& e = s.ClaimLocked(evicted);
    e.id = s.next_id++;
    e.hash = hash;
    e.logger = logger;
    e.level = level;
    e.format.assign(format);
    e.counted = 0;
    e.last.clear();
    fmt::vformat_to(std::back_inserter(e.last), format, args);
    first = e.last;
    s.ScheduleLocked(static_cast<std::size_t>(&e - s.entries.data()), e.id);
  }
  if (evicted) EmitLimited(evicted->logger, evicted->level, evicted->line);
  EmitLimited(logger, level, first);
}

std::size_t WarningLimiter::Followed() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& e : state_->entries) n += e.id != 0 ? 1 : 0;
  return n;
}

void WarningLimiter::Clear() {
  std::lock_guard lock(state_->mu);
  for (auto& e : state_->entries) e.id = 0;
}

WarningLimiter& SharedWarningLimiter() {
  static WarningLimiter* limiter = new WarningLimiter(base::SharedTimerService());  // never destroyed
  return *limiter;
}

void LimitedLog(const Logger& logger, LogLevel level, std::string_view format, fmt::format_args args) {
  SharedWarningLimiter().Offer(logger, level, format, args);
}

}  // namespace velkarin::core
