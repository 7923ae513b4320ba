#pragma once
// A store built from a test's own configuration and interfaces, with its
// log lines captured and Critical turned into an exception.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "core/support/log_capture.h"
#include "core/sources/store.h"
#include "platform/net_interfaces.h"

namespace velkarin::core::sources::testing {

// Thrown where the process would end through Critical.
struct Fatal {
  std::string logger;
  std::string msg;
};

using core::testing::LogLine;

inline LogLine StoreWarn(std::string msg) { return {"Sources/Store", LogLevel::kWarn, std::move(msg)}; }
inline LogLine StoreInfo(std::string msg) { return {"Sources/Store", LogLevel::kInfo, std::move(msg)}; }
inline LogLine StoreError(std::string msg) { return {"Sources/Store", LogLevel::kError, std::move(msg)}; }
inline LogLine Created(std::string description) {
  return {"Sources", LogLevel::kInfo, "Time source created: " + description};
}

inline profiles::CriticalHook ThrowingCritical() {
  return [](const Logger& logger, std::string_view msg) { throw Fatal{logger.GetLogSource(), std::string(msg)}; };
}

inline ClockConfig Entry(std::string protocol) {
  ClockConfig c;
  c.protocol = std::move(protocol);
  return c;
}

inline ClockConfig Ntp(std::string ip) {
  ClockConfig c = Entry("ntp");
  c.ip = std::move(ip);
  return c;
}

inline ClockConfig Ptp(std::uint8_t domain, std::vector<std::string> masters = {}, std::string profile = {}) {
  ClockConfig c = Entry("ptp");
  c.domain = domain;
  c.unicast_master_table = std::move(masters);
  c.profile = std::move(profile);
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace([](std::string_view name) { return name == "Sources" || name == "Sources/Store"; });
    interfaces_.Add({.name = "eth0", .index = 2, .hardware_address = {2, 0, 0, 0, 0, 1}, .up = true});
  }
  void TearDown() override {
    store_.reset();
    log_.reset();
  }

  TimeSourceStore& Store() {
    if (!store_) store_.emplace(config_, interfaces_, ThrowingCritical());
    return *store_;
  }
  TimeSourceStore& Generated() {
    Store().GenerateTimeSourcesFromConfig();
    return *store_;
  }
  // The lines logged since the last call.
  std::vector<LogLine> Lines() { return log_->Take(); }
  std::vector<ClockConfig>& primaries() { return config_.clock_sync.primary_clocks; }
  std::vector<ClockConfig>& secondaries() { return config_.clock_sync.secondary_clocks; }

  Config config_;
  platform::FakeNetInterfaces interfaces_;
  std::optional<TimeSourceStore> store_;

 private:
  std::optional<core::testing::LogCapture> log_;
};

}  // namespace velkarin::core::sources::testing
