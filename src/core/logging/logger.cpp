/*
 * Sends each message to the framework's logger, then to an optional observer, then to a mirror
 * that by default logs it as an event. Both hooks live in one process-wide place and can be
 * swapped while loggers run. The Logger methods and the free functions all end in Write; Critical
 * then also ends the process.
 */
#include "core/logging/logger.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "base/exit_hook.h"
#include "base/stdout.h"
#include "core/events/external_log_entry.h"
#include "framework/log.h"

namespace velkarin::core {

namespace {
void MirrorAsEvent(LogLevel level, const std::string& text) {
  ExternalLogEntry{std::string(LevelWord(level)), text}.Log();
}

// The mirror is set from the start and the observer is empty, so messages become events without
// any setup.
struct Hooks {
  std::mutex mu;
  LogObserver observer;
  LogMirror mirror = MirrorAsEvent;
};
Hooks& GetHooks() {
  static Hooks* hooks = new Hooks();  // never destroyed: loggers run until exit
  return *hooks;
}
// Puts a hook in place under the lock and hands back the one it replaces.
template <typename Hook>
Hook ReplaceHook(Hook Hooks::*slot, Hook hook) {
  auto& hooks = GetHooks();
  std::lock_guard lock(hooks.mu);
  // The old hook leaves with the return value, so it is not destroyed while the lock is held.
  // Putting in an empty hook turns that destination off.
  return std::exchange(hooks.*slot, std::move(hook));
}
spdlog::level::level_enum FrameworkLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarn: return spdlog::level::warn;
    // Errors and critical messages look alike in the framework's log; LevelWord keeps them apart
    // for the mirror.
    case LogLevel::kError:
    case LogLevel::kCritical: return spdlog::level::err;
  }
  return spdlog::level::info;
}
}  // namespace

std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warning";
    case LogLevel::kError: return "error";
    case LogLevel::kCritical: return "critical";
  }
  return "info";
}

Logger::Logger(std::string name)
    : name_(std::move(name)), framework_logger_(framework::NamedLogger(name_)) {}

Logger NewLogger(std::string name) { return Logger(std::move(name)); }

void Logger::Write(LogLevel level, std::string_view msg) const {
  // The message is passed as an argument, so braces in it are not read as format fields.
  if (framework_logger_) framework_logger_->log(FrameworkLevel(level), "{}", msg);
  // Local copies let a hook log or replace hooks without deadlock, and keep it alive if another
  // thread swaps it during the call.
  LogObserver observer;
  LogMirror mirror;
  {
    auto& hooks = GetHooks();
    std::lock_guard lock(hooks.mu);
    observer = hooks.observer;
    mirror = hooks.mirror;
  }
  if (observer) observer(name_, level, msg);
  if (mirror) mirror(level, fmt::format("[{}]: {}", name_, msg));
}

void Logger::Debug(std::string_view msg) const { Write(LogLevel::kDebug, msg); }
void Logger::Info(std::string_view msg) const { Write(LogLevel::kInfo, msg); }
void Logger::Warn(std::string_view msg) const { Write(LogLevel::kWarn, msg); }
void Logger::Error(std::string_view msg) const { Write(LogLevel::kError, msg); }

void Logger::Critical(std::string_view msg) const {
  // Logged first, so that other threads have the five seconds below to pass the message on. The
  // calling thread is blocked meanwhile.
  Write(LogLevel::kCritical, msg);
  base::PrintLine(fmt::format("Panic: Exiting on: \"{}\"", msg));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  base::Exit(-1);
}

namespace {
const Logger& PackageLogger() {
  // The empty name shows in mirrored text: "x" becomes "[]: x".
  static const Logger* logger = new Logger("");
  return *logger;
}
}  // namespace

void Info(std::string_view msg) { PackageLogger().Info(msg); }
void Warn(std::string_view msg) { PackageLogger().Warn(msg); }
void Error(std::string_view msg) { PackageLogger().Error(msg); }
void Panic(std::string_view msg) { PackageLogger().Critical(msg); }

LogObserver SetLogObserver(LogObserver observer) { return ReplaceHook(&Hooks::observer, std::move(observer)); }

LogMirror SetLogMirror(LogMirror mirror) { return ReplaceHook(&Hooks::mirror, std::move(mirror)); }

}  // namespace velkarin::core
