#pragma once
// The log lines a test sees: every line of the loggers it watches, kept
// while the capture lives. Mirrored events are kept out of the process's
// event queue meanwhile, so a test's lines do not turn into events.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging/logger.h"
#include "core/logging/warning_limiter.h"

namespace velkarin::core::testing {

struct LogLine {
  std::string logger;
  LogLevel level;
  std::string msg;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << l.logger << ", " << LevelWord(l.level) << ", \"" << l.msg << "\"}";
}

class LogCapture {
 public:
  // Which loggers' lines are kept, by name; every logger's without one.
  using Watch = std::function<bool(std::string_view logger)>;

  explicit LogCapture(Watch watch = {}) : watch_(std::move(watch)) {
    // A capture starts with no text held back as a repeat of an earlier
    // test's.
    SharedWarningLimiter().Clear();
    old_mirror_ = SetLogMirror(nullptr);
    old_observer_ = SetLogObserver([this](std::string_view name, LogLevel level, std::string_view msg) {
      if (watch_ && !watch_(name)) return;
      {
        std::lock_guard lock(mu_);
        lines_.push_back({std::string(name), level, std::string(msg)});
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    SetLogObserver(std::move(old_observer_));
    SetLogMirror(std::move(old_mirror_));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines logged since the last call, forgotten here.
  std::vector<LogLine> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // The messages alone of what Take would give.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& l : Take()) out.push_back(std::move(l.msg));
    return out;
  }
  // Every line as "<level> <logger>: <message>", in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(std::string(LevelWord(l.level)) + " " + l.logger + ": " + l.msg);
    return out;
  }
  // The messages of one logger at one level, in order.
  std::vector<std::string> Of(std::string_view logger, LogLevel level) const {
    return MessagesWhere([&](const LogLine& l) { return l.logger == logger && l.level == level; });
  }
  // The messages at one level, in order.
  std::vector<std::string> At(LogLevel level) const {
    return MessagesWhere([&](const LogLine& l) { return l.level == level; });
  }
  std::size_t Count(std::string_view msg) const {
    return MessagesWhere([&](const LogLine& l) { return l.msg == msg; }).size();
  }
  bool Has(std::string_view msg) const { return Count(msg) > 0; }
  // Waits until the message has been logged; false when the time ran out.
  bool WaitFor(std::string_view msg, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.msg == msg) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::vector<std::string> MessagesWhere(const std::function<bool(const LogLine&)>& keep) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (keep(l)) out.push_back(l.msg);
    }
    return out;
  }

  Watch watch_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
  LogObserver old_observer_;
  LogMirror old_mirror_;
};

}  // namespace velkarin::core::testing
