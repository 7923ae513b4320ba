#pragma once
// Host clocks on a simulated clock in virtual time: the clock services,
// adjusttime started on them, a recording event sink, a configuration and a
// command registry of the test's own, the log lines of the clock
// discipline captured and Critical turned into an exception.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "core/logging/logger.h"
#include "core/support/log_capture.h"
#include "discipline/adjusttime/adjusttime.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "platform/simulated_clock_services.h"

namespace velkarin::discipline::hostclocks::testing {

// Thrown where the process would end through Critical.
struct Fatal {
  std::string logger;
  std::string msg;
};

using core::testing::LogLine;

// The ordinary convention: the precise adjustment procedures are missing.
inline std::vector<platform::ProcedureLocation> OrdinaryOnly() {
  using platform::Library;
  using platform::Procedure;
  return {{Library::kKernelBase, Procedure::kGetSystemTimeAdjustmentPrecise},
          {Library::kKernelBase, Procedure::kSetSystemTimeAdjustmentPrecise}};
}

// Captures the lines of the loggers the host clocks use.
class LogCapture : public core::testing::LogCapture {
 public:
  LogCapture() : core::testing::LogCapture(Watched) {}

 private:
  static bool Watched(std::string_view name) {
    return name.starts_with("Host/Clock/") || name.starts_with("Client/Clock/") ||
           name.starts_with("Interference/Monitor/");
  }
};

struct ClockSetup {
  base::Duration offset{0};
  double drift_ppb = 0;
  double wander_ppb = 0;
  bool ordinary = false;
  std::uint64_t seed = 1;
};

inline platform::SimulatedClockConfig SimulatedConfig(const ClockSetup& setup) {
  platform::SimulatedClockConfig config;
  config.offset = setup.offset;
  config.drift_ppb = setup.drift_ppb;
  config.wander_ppb = setup.wander_ppb;
  config.seed = setup.seed;
  if (setup.ordinary) config.missing = OrdinaryOnly();
  return config;
}

// One simulated clock; controllers (and their adjusttime units) are made on
// it and can be replaced to model a restart.
class HostClockHarness {
 public:
  explicit HostClockHarness(const ClockSetup& setup = {})
      : sim(time, SimulatedConfig(setup)), config(core::DefaultConfig()) {
    config.clock_sync.adjust_clock = true;
  }
  ~HostClockHarness() { controller.reset(); }

  // A fresh adjusttime unit and controller (the old ones go first).
  HostClockController& Make() {
    controller.reset();
    adjust.reset();
    adjust = std::make_unique<adjusttime::AdjustTime>(sim, time);
    adjust->Start(false);
    controller = std::make_unique<HostClockController>(Collaborators{*adjust, time, events, config, commands, Throwing()});
    return *controller;
  }

  HostClock& Master() { return *controller->GetMasterHostClock(); }

  // The servo's part of a run: the offset and its time stamp into the
  // master's raw data, then the slew.
  void Slew(std::int64_t offset_ns, base::WallTime local) {
    controller->WithMasterClock([&](HostClock& clock) {
      clock.GetRawData().Accuracy = offset_ns;
      clock.GetRawData().LocalTS = local;
    });
    controller->SlewMasterClock();
  }

  // The clock's reading now minus true time.
  std::int64_t TrueOffsetNs() { return sim.TrueOffset().count(); }

  static core::profiles::CriticalHook Throwing() {
    return [](const core::Logger& logger, std::string_view msg) {
      throw Fatal{logger.GetLogSource(), std::string(msg)};
    };
  }

  // Events and stdout lines before this call are no longer seen.
  void ForgetEvents() {
    events_seen_ = events.Events().size();
    lines_seen_ = events.Lines().size();
  }
  std::vector<framework::Event> NewEvents() const {
    auto all = events.Events();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(events_seen_, all.size())), all.end()};
  }
  std::vector<std::string> NewLines() const {
    auto all = events.Lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(lines_seen_, all.size())), all.end()};
  }

  std::vector<nlohmann::json> Annotations() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : NewEvents()) {
      const auto& f = e.fields;
      if (f.contains("clock_sync") && f["clock_sync"].contains("host") && f["clock_sync"]["host"].contains("annotation"))
        out.push_back(f["clock_sync"]["host"]["annotation"]);
    }
    return out;
  }
  // The clock_sync.host bodies (host-clock and steering records).
  std::vector<nlohmann::json> HostBodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : NewEvents()) {
      const auto& f = e.fields;
      if (f.contains("clock_sync") && f["clock_sync"].contains("host") && !f["clock_sync"]["host"].contains("annotation"))
        out.push_back(f["clock_sync"]["host"]);
    }
    return out;
  }

  LogCapture logs;
  base::VirtualTimeBase time;
  platform::SimulatedClockServices sim;
  core::RecordingEventSink events;
  core::Config config;
  core::CommandRegistry commands;
  std::unique_ptr<adjusttime::AdjustTime> adjust;
  std::unique_ptr<HostClockController> controller;

 private:
  std::size_t events_seen_ = 0;
  std::size_t lines_seen_ = 0;
};

}  // namespace velkarin::discipline::hostclocks::testing
