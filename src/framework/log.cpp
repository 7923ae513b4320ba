#include "framework/log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

namespace velkarin::framework {

namespace {
struct LogState {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
  std::vector<std::string> selectors;
};
LogState& State() {
  static LogState* state = [] {
    auto* s = new LogState();
    s->sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    return s;
  }();
  return *state;
}
spdlog::level::level_enum ParseLevel(const std::string& text) {
  if (text == "debug") return spdlog::level::debug;
  if (text == "warning" || text == "warn") return spdlog::level::warn;
  if (text == "error") return spdlog::level::err;
  if (text == "critical") return spdlog::level::critical;
  return spdlog::level::info;
}
spdlog::level::level_enum LevelFor(const LogState& s, const std::string& name) {
  for (const auto& sel : s.selectors) {
    if (sel == "*" || sel == name) return spdlog::level::debug;
  }
  return s.level;
}
void SetFormat(spdlog::logger& logger) {
  logger.set_pattern("%Y-%m-%dT%H:%M:%S.%fZ\t%l\t%n\t%v", spdlog::pattern_time_type::utc);
  logger.flush_on(spdlog::level::warn);
}
}  // namespace

void ConfigureLog(const LogSettings& settings) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.sinks.clear();
  if (settings.to_stderr || !settings.to_files) {
    if (settings.to_stderr) s.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    std::filesystem::create_directories(settings.dir);
    auto path = (std::filesystem::path(settings.dir) / settings.name).string();
    // Files are created 0600: the log may name hosts and users.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t& filename, std::FILE*) {
      std::filesystem::permissions(filename, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
    };
    s.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path, settings.rotate_bytes, std::max<std::size_t>(settings.keep_files, 1) - 1, false,
        handlers));
  }
  s.level = ParseLevel(settings.level);
  s.selectors = settings.selectors;
  if (!s.selectors.empty()) s.level = std::min(s.level, spdlog::level::info);
  // Called at start-up, before components log from other tasks.
  for (auto& [name, logger] : s.loggers) {
    logger->sinks() = s.sinks;
    SetFormat(*logger);
    logger->set_level(LevelFor(s, name));
  }
}

std::shared_ptr<spdlog::logger> NamedLogger(const std::string& name) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
  logger->set_level(LevelFor(s, name));
  SetFormat(*logger);
  s.loggers.emplace(name, logger);
  return logger;
}

void FlushLog() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  for (auto& [name, logger] : s.loggers) logger->flush();
}

}  // namespace velkarin::framework
