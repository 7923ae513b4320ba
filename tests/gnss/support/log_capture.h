#pragma once
// Records the lines logged while it lives, for exact assertions.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logger.h"

namespace velkarin::gnss::testing {

struct LoggedLine {
  std::string name;
  core::LogLevel level;
  std::string msg;
};

class LogCapture {
 public:
  LogCapture() {
    previous_ = core::SetLogObserver([this](std::string_view name, core::LogLevel level, std::string_view msg) {
      {
        std::lock_guard guard(mu_);
        lines_.push_back({std::string(name), level, std::string(msg)});
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { core::SetLogObserver(previous_); }

  std::vector<LoggedLine> Lines() const {
    std::lock_guard guard(mu_);
    return lines_;
  }
  // The messages at one level, in order.
  std::vector<std::string> At(core::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.level == level) out.push_back(l.msg);
    }
    return out;
  }
  int Count(std::string_view msg) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.msg == msg;
    return n;
  }
  bool Has(std::string_view msg) const { return Count(msg) > 0; }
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
    std::lock_guard guard(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LoggedLine> lines_;
  core::LogObserver previous_;
};

}  // namespace velkarin::gnss::testing
