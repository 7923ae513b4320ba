#pragma once
// The event of one log line: clock_sync.host.log = {level, msg}; never pruned.
#include <string>

namespace velkarin::core {

struct ExternalLogEntry {
  std::string level;  // "debug", "info", "warning", "error", "critical"
  std::string msg;    // "[<logger name>]: <message>"

  void Log() const;
};

}  // namespace velkarin::core
