#pragma once
// The clock-sync controller: starts every component in a fixed order, then
// hands the calling task to the servo's main loop until shutdown. The
// subsystems above the agent core fill in their steps through the hooks, so
// the core does not depend on them; a step whose hook is empty is absent.
#include <functional>
#include <stop_token>
#include <string>

#include "core/logging/logger.h"

namespace velkarin::core::clocksync {

struct ControllerHooks {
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
  explicit Controller(ControllerHooks hooks);
  // Runs the start-up steps, then the servo loop, on the calling task.
  void Run(std::stop_token done);

 private:
  void Announce(const std::string& line) const;
  void StartSources(std::stop_token done);
  void StartOsnma(std::stop_token done);
  void StartServices(std::stop_token done);

  ControllerHooks hooks_;
  Logger logger_{"ClockSync/Controller"};
  bool debug_ = true;
  std::stop_token done_;
};

// Installs the hooks of the subsystems; call before GetController.
void SetControllerHooks(ControllerHooks hooks);
// The process's controller, made once with the installed hooks.
Controller& GetController();

}  // namespace velkarin::core::clocksync
