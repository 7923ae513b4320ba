#pragma once
// The framework's own log: named spdlog loggers that share one set of sinks
// (stderr with -e or logging.to_stderr, else rotating files under
// path.logs). It never writes to standard output.
#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

namespace velkarin::framework {

struct LogSettings {
  std::string level = "info";         // debug, info, warning, error
  bool to_stderr = false;             // -e or logging.to_stderr
  bool to_files = true;               // logging.to_files
  std::string dir;                    // path.logs
  std::string name = "velkarin";      // file base name
  std::size_t rotate_bytes = 10 * 1024 * 1024;
  std::size_t keep_files = 7;
  std::vector<std::string> selectors; // -d; "*" enables debug for all
};

// Sets up the sinks; loggers made before or after use them.
void ConfigureLog(const LogSettings& settings);

// The framework logger of a component name, made once per name.
std::shared_ptr<spdlog::logger> NamedLogger(const std::string& name);

// Flushes every sink (used by the exit hook).
void FlushLog();

// The lock held while a whole line is written to stderr: the framework log
// and the console output on stderr share it, so their lines never split
// each other.
std::mutex& StderrMutex();

// Writes all of the text to the descriptor (one write unless the system
// takes less); false with errno set on failure.
bool WriteAll(int fd, std::string_view text);

}  // namespace velkarin::framework
