#pragma once
// Thins out repetitive events: with a pruning factor N, only every Nth event
// of each key is published.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velkarin::core {

struct Uri {
  std::string uri;
  std::uint64_t counter = 0;
  std::mutex mu;
};

class UriRegister {
 public:
  UriRegister(std::uint64_t factor, bool monitor_only);
  // Counts one event of the key; true for the factor-th, 2*factor-th, ...
  bool ShouldLog(std::string_view key);
  bool LogMonitorOnly() const { return log_monitor_only_; }

 private:
  std::uint64_t log_factor_;
  bool log_monitor_only_;
  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Uri>, std::less<>> uris_;
};

// A register for the pruning settings, or none (pruning off) for a factor
// below 2.
std::unique_ptr<UriRegister> MakeUriRegister(std::uint64_t factor, bool monitor_only);
// Makes the process's register once from the configuration.
void NewUriRegister();
// The process's register, or null when pruning is off.
UriRegister* GetUriRegister();
// Without a register: always true.
bool ShouldLog(std::string_view key);

}  // namespace velkarin::core
