#pragma once
// Named loggers of the agent's components. Each line goes to the framework's
// log under the logger's name and is mirrored as a clock_sync.host.log event.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <spdlog/logger.h>

namespace velkarin::core {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kCritical };

// The level word used in the mirrored event: "debug", "info", "warning",
// "error", "critical".
std::string_view LevelWord(LogLevel level);

class Logger {
 public:
  explicit Logger(std::string name);

  void Debug(std::string_view msg) const;
  void Info(std::string_view msg) const;
  void Warn(std::string_view msg) const;
  void Error(std::string_view msg) const;
  // Logs at error level, prints "Panic: Exiting on: \"<msg>\"" on standard
  // output, waits 5 s and ends the process with status -1.
  [[noreturn]] void Critical(std::string_view msg) const;

  const std::string& GetLogSource() const { return name_; }

 private:
  void Write(LogLevel level, std::string_view msg) const;
  std::string name_;
  std::shared_ptr<spdlog::logger> framework_logger_;
};

Logger NewLogger(std::string name);

// Package-level functions: they log through a logger with an empty name.
void Info(std::string_view msg);
void Warn(std::string_view msg);
void Error(std::string_view msg);
[[noreturn]] void Panic(std::string_view msg);

// A line that each datagram of a flood could repeat: logged as Warn or
// Error logs it, but bounded by the process's warning limiter
// (warning_limiter.h) to the first occurrence and one line a minute with
// the count. The format names the text; the values put into it do not.
void LimitedLog(const Logger& logger, LogLevel level, std::string_view format, fmt::format_args args);

template <typename... Args>
void LimitedWarn(const Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view text = format;
  LimitedLog(logger, LogLevel::kWarn, std::string_view(text.data(), text.size()), fmt::make_format_args(args...));
}

template <typename... Args>
void LimitedError(const Logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view text = format;
  LimitedLog(logger, LogLevel::kError, std::string_view(text.data(), text.size()), fmt::make_format_args(args...));
}

// Sees every line (name, level, message) as it is logged. Tests use it to
// assert exact log lines; production leaves it empty. Returns the previous
// observer.
using LogObserver = std::function<void(std::string_view name, LogLevel level, std::string_view msg)>;
LogObserver SetLogObserver(LogObserver observer);

// Where mirrored log lines go: by default the clock_sync.host.log event
// into the event queue. Tests may redirect it.
using LogMirror = std::function<void(LogLevel level, const std::string& text)>;
LogMirror SetLogMirror(LogMirror mirror);

}  // namespace velkarin::core
