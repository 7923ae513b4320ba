#pragma once
// Hex text and the ptp4l captures shared by the PTP tests.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/exit_hook.h"
#include "core/logging/logger.h"
#include "core/logging/warning_limiter.h"

namespace velkarin::ptp::testing {

// Every log line while it lives, as "<logger> <level> <message>"; levels
// are I, W, E, D.
class LogCapture {
 public:
  LogCapture() {
    // A capture starts with no text held back as a repeat of an earlier
    // test's.
    core::SharedWarningLimiter().Clear();
    previous_ = core::SetLogObserver([this](std::string_view name, core::LogLevel level, std::string_view msg) {
      static const char* kLevels = "DIWEC";
      std::lock_guard lock(mu_);
      lines_.push_back(std::string(name) + " " + kLevels[static_cast<int>(level)] + " " + std::string(msg));
    });
  }
  ~LogCapture() { core::SetLogObserver(previous_); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines of one logger, without its name.
  std::vector<std::string> Of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.rfind(name + " ", 0) == 0) out.push_back(l.substr(name.size() + 1));
    }
    return out;
  }
  std::size_t Count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : Lines()) n += l == line;
    return n;
  }
  // Waits (real time, up to 5 s) until the line has been logged.
  bool WaitFor(const std::string& line, std::size_t times = 1) const {
    for (int i = 0; i < 500; ++i) {
      if (Count(line) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  core::LogObserver previous_;
};

// Waits in real time (up to 5 s) for a condition that other tasks make
// true.
template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Turns process exits into an exception for the test's lifetime.
struct ExitCalled {
  int status;
};
class ExitTrap {
 public:
  ExitTrap() {
    previous_ = base::SetExitHook([](int status) { throw ExitCalled{status}; });
  }
  ~ExitTrap() { base::SetExitHook(previous_); }

 private:
  base::ExitHook previous_;
};

inline std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct Capture {
  std::string mode;
  int port = 0;
  std::vector<std::uint8_t> bytes;
};

// tests/ptp/ptp4l_captures.txt: one datagram a line, "<mode> <port> <hex>".
inline std::vector<Capture> LoadCaptures() {
  std::ifstream in(std::string(VELKARIN_SOURCE_DIR) + "/tests/ptp/ptp4l_captures.txt");
  std::vector<Capture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Capture c;
    std::string hex;
    fields >> c.mode >> c.port >> hex;
    c.bytes = FromHex(hex);
    out.push_back(std::move(c));
  }
  return out;
}

// The first capture of that mode and message type (and size, when given).
inline Capture FindCapture(const std::string& mode, std::uint8_t type, std::size_t size = 0) {
  for (auto& c : LoadCaptures()) {
    if (c.mode == mode && (c.bytes[0] & 0x0F) == type && (size == 0 || c.bytes.size() == size)) return c;
  }
  return {};
}

}  // namespace velkarin::ptp::testing
