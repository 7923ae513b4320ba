#include "framework/log.h"

#include "framework/private_dir.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <chrono>
#include <mutex>
#include <thread>

namespace velkarin::framework {

namespace {

// Each formatted line goes to stderr in one write, under the lock the
// console output takes too.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::lock_guard lock(StderrMutex());
    (void)WriteAll(STDERR_FILENO, std::string_view(line.data(), line.size()));
  }
  void flush_() override {}
};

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
    s->sinks.push_back(std::make_shared<StderrLineSink>());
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
  // Every line from info up reaches the file as it is written, so tail -f
  // follows the agent and a kill loses nothing of it; debug lines, which can
  // come by the thousand, are flushed once a second below.
  logger.flush_on(spdlog::level::info);
}

// Flushes every sink once a second until the process ends.
void StartPeriodicFlush() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        FlushLog();
      }
    }).detach();
  });
}
}  // namespace

void ConfigureLog(const LogSettings& settings) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  s.sinks.clear();
  if (settings.to_stderr || !settings.to_files) {
    if (settings.to_stderr) s.sinks.push_back(std::make_shared<StderrLineSink>());
  } else {
    // A folder that cannot be made fails the sink's opening below, as before.
    (void)CreatePrivateDirectories(settings.dir);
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
  // Only debug lines in a file wait for a flush: stderr is written line by
  // line and every line from info up is flushed as it is written.
  const bool to_file = !settings.to_stderr && settings.to_files;
  if (to_file && (s.level <= spdlog::level::debug || !s.selectors.empty())) StartPeriodicFlush();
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

std::mutex& StderrMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void FlushLog() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  for (auto& [name, logger] : s.loggers) logger->flush();
}

}  // namespace velkarin::framework
