#pragma once
// The clock-sync controller: starts every component in a fixed order, then
// hands the calling task to the servo's main loop until shutdown. The
// subsystems above the agent core fill in their steps through the hooks, so
// the core does not depend on them; a step whose hook is empty is absent.
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"
#include "core/logging/logger.h"
#include "platform/net_interfaces.h"

namespace velkarin::core::clocksync {

struct ControllerHooks {
  // Checks of the settings a subsystem refuses at start (intervals, limits,
  // names); each returns the error text, empty when the configuration suits
  // it. `run` ends through Critical on the first failure, before any
  // service starts; `test config` reports it. A subsystem adds its own here.
  std::vector<std::function<std::string(const Config& config)>> startup_checks;
  // Checks of what a component refuses as it starts and then runs without
  // (an NTP server without its interface); each returns the error text the
  // component logs then, empty when it would start. `run` goes on without
  // the component; `test config` fails with the text, since the file asks
  // for something run will not do.
  std::vector<std::function<std::string(const Config& config)>> refusals;
  // Settings a component takes but that cannot do what the file seems to
  // ask (an NTP source with no server, or one whose host does not resolve);
  // each returns its warnings. `run` logs them before the sources start and
  // `test config` with its answer; neither fails on them.
  std::vector<std::function<std::vector<std::string>(const Config& config)>> startup_warnings;
  // 1: builds the time sources of the store.
  std::function<void()> generate_time_sources;
  // Whether a protocol or device variant number is among the store's
  // enabled sets.
  std::function<bool(int protocol)> protocol_enabled;
  std::function<bool(int variant)> variant_enabled;
  // 2: makes the servo controller (and the host clocks, offset store, clock
  // quality and their commands).
  std::function<void()> make_servo;
  // 3, 4, 6: make and start the PTP, NTP and external-devices controllers.
  std::function<void(std::stop_token done)> start_ptp;
  std::function<void(std::stop_token done)> start_ntp;
  std::function<void(std::stop_token done)> start_external_devices;
  // 8: makes the mesh controller; returns false when it could not be made,
  // otherwise starts it.
  std::function<bool(std::stop_token done)> start_tessarin;
  // 9: creates the trust bridge, then starts it and arranges for it to stop
  // when done fires; each returns an error text, empty on success.
  std::function<std::string()> create_osnma;
  std::function<std::string(std::stop_token done)> start_osnma;
  // 10, 11: run the operator servers on tasks of their own.
  std::function<void(std::stop_token done)> run_ssh;
  std::function<void(std::stop_token done)> run_http;
  // 13: the servo's main loop; returns after done has fired.
  std::function<void(std::stop_token done)> run_servo;
};

class Controller {
 public:
  // The configuration and the interfaces must outlive the controller; the
  // process's are AppConfig, which New fills before Run, and the host's.
  Controller(ControllerHooks hooks, const Config& config, const platform::NetInterfaces& interfaces);
  // Runs the start-up steps, then the servo loop, on the calling task.
  void Run(std::stop_token done);
  // Every start-up check of a configuration, in start-up order: the source
  // generation, CheckSettings, then the components' refusals. The error is
  // the text run ends with, or logs as it goes on without the component.
  base::Status CheckStartup(const Config& config) const;
  // The warnings run logs at start: settings of a fixed choice with an
  // unknown value, then the components' warnings.
  std::vector<std::string> StartupWarnings(const Config& config) const;
  // Logs each of them as a Warning.
  void WarnAboutSettings(const Config& config) const;
  // What start-up refuses once the sources are made: the poll intervals,
  // the step limits, then the subsystems' checks.
  base::Status CheckSettings(const Config& config) const;

 private:
  void Announce(const std::string& line) const;
  void StartSources(std::stop_token done);
  void StartOsnma(std::stop_token done);
  void StartServices(std::stop_token done);

  ControllerHooks hooks_;
  const Config& config_;
  const platform::NetInterfaces& interfaces_;
  Logger logger_{"ClockSync/Controller"};
  bool debug_ = true;
  std::stop_token done_;
};

// Makes the process's controller with the subsystems' hooks, AppConfig and
// the host's interfaces. Call once, at start, before GetController: a second
// call, or one after GetController has made a controller without hooks, is a
// programming error and aborts, since the hooks could no longer take effect.
void SetControllerHooks(ControllerHooks hooks);
// The process's controller (made without hooks when none were set).
Controller& GetController();

}  // namespace velkarin::core::clocksync
