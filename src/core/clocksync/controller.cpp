#include "core/clocksync/controller.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/clocksync/startup_checks.h"
#include "core/config/holders.h"
#include "core/logging/syslog.h"

namespace velkarin::core::clocksync {

namespace {

// Protocol numbers and device variants of the time-source store.
enum Protocol { kPtp = 1, kNtp = 2, kPps = 3, kNmea = 4, kPhc = 6, kOscillator = 7 };

struct Announcement {
  bool protocol;  // a protocol number, else a device variant
  int number;
  const char* line;
};

constexpr Announcement kAnnouncements[] = {
    {true, kPps, "Started PPS Controller"},
    {true, kNmea, "Started NMEA Controller"},
    {true, kPhc, "Started PHC Controller"},
    {false, 2, "Started OCP Timecard Controller"},
    {false, 3, "Started Velkarin Rowan Controller"},
    {false, 4, "Started Velkarin Alder Controller"},
    {false, 5, "Started Velkarin Cedar Controller"},
    {false, 6, "Started Velkarin Damson Controller"},
    {true, kOscillator, "Started Oscillator Controller"},
};

// Tasks that run until the process ends.
void Detach(std::function<void(std::stop_token)> task, std::stop_token done) {
  std::thread([task = std::move(task), done] { task(done); }).detach();
}

void WaitForDone(std::stop_token done) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, done, [] { return false; });
}

struct ProcessController {
  std::mutex mu;
  Controller* controller = nullptr;  // never destroyed: tasks use it until exit
};
ProcessController& TheController() {
  static ProcessController* process = new ProcessController();
  return *process;
}

Controller* MakeLocked(ControllerHooks hooks) {
  return new Controller(std::move(hooks), AppConfig(), platform::HostNetInterfaces());
}

}  // namespace

Controller::Controller(ControllerHooks hooks, const Config& config, const platform::NetInterfaces& interfaces)
    : hooks_(std::move(hooks)), config_(config), interfaces_(interfaces) {}

base::Status Controller::CheckStartup(const Config& config) const {
  if (auto st = CheckSourceGeneration(config, interfaces_); !st) return st;
  if (auto st = CheckSettings(config); !st) return st;
  for (const auto& check : hooks_.refusals) {
    if (std::string error = check(config); !error.empty()) return base::MakeError(error);
  }
  return {};
}

std::vector<std::string> Controller::StartupWarnings(const Config& config) const {
  std::vector<std::string> warnings = UnknownChoices(config);
  for (const auto& warn : hooks_.startup_warnings) {
    for (auto& text : warn(config)) warnings.push_back(std::move(text));
  }
  return warnings;
}

void Controller::WarnAboutSettings(const Config& config) const {
  for (const auto& text : StartupWarnings(config)) logger_.Warn(text);
}

base::Status Controller::CheckSettings(const Config& config) const {
  if (auto st = CheckPollIntervals(config); !st) return st;
  if (auto st = CheckStepLimits(config); !st) return st;
  for (const auto& check : hooks_.startup_checks) {
    if (std::string error = check(config); !error.empty()) return base::MakeError(error);
  }
  return {};
}

void Controller::Announce(const std::string& line) const {
  if (debug_) logger_.Info(line);
}

void Controller::StartSources(std::stop_token done) {
  const auto& cfg = config_;
  auto protocol = [this](int p) { return hooks_.protocol_enabled && hooks_.protocol_enabled(p); };
  auto variant = [this](int v) { return hooks_.variant_enabled && hooks_.variant_enabled(v); };
  if (hooks_.start_ptp && (protocol(kPtp) || cfg.clock_sync.advanced.ptp_tuning.auto_discover_enabled ||
                           cfg.clock_sync.tessarin.enable || cfg.clock_sync.taas.enable)) {
    hooks_.start_ptp(done);
    Announce("Started PTP Controller");
  }
  if (hooks_.start_ntp && protocol(kNtp)) {
    hooks_.start_ntp(done);
    Announce("Started NTP Controller");
  }
  for (const auto& a : kAnnouncements) {
    if (a.protocol ? protocol(a.number) : variant(a.number)) Announce(a.line);
  }
  if (hooks_.start_external_devices && !cfg.clock_sync.external_devices.empty()) {
    hooks_.start_external_devices(done);
    Announce("Started External Devices Controller");
  }
  if (cfg.clock_sync.taas.enable) Announce("Started Time-as-a-Service Controller");
  if (hooks_.start_tessarin && cfg.clock_sync.tessarin.enable) {
    if (hooks_.start_tessarin(done)) {
      Announce("Started Tessarin Controller");
    } else {
      logger_.Error("Unable to start Tessarin");
    }
  }
}

void Controller::StartOsnma(std::stop_token done) {
  if (!hooks_.create_osnma) return;
  if (std::string error = hooks_.create_osnma(); !error.empty()) {
    logger_.Error("Failed to create OSNMA controller: " + error);
    return;
  }
  if (!hooks_.start_osnma) return;
  if (std::string error = hooks_.start_osnma(done); !error.empty()) {
    logger_.Error("Failed to start OSNMA controller: " + error);
    return;
  }
  Announce("Started OSNMA Trust Bridge Controller");
}

void Controller::StartServices(std::stop_token done) {
  const auto& cfg = config_;
  StartOsnma(done);
  if (hooks_.run_ssh && cfg.clock_sync.advanced.cli.enable) {
    Detach(hooks_.run_ssh, done);
    Announce("Started SSH CLI Daemon");
  }
  if (hooks_.run_http && cfg.clock_sync.advanced.http.enable) {
    Detach(hooks_.run_http, done);
    Announce("Started HTTP Server");
  }
  if (cfg.clock_sync.advanced.logging.syslog.enable) Detach([](std::stop_token) { StartSyslogClient(); }, done);
}

void Controller::Run(std::stop_token done) {
  done_ = done;
  if (hooks_.generate_time_sources) {
    hooks_.generate_time_sources();
    Announce("Generated Time Sources");
  }
  // The store and the servo's host clocks end the process themselves for
  // what they refuse; the rest of what would fail later ends it here,
  // before any source's client starts.
  if (hooks_.make_servo) hooks_.make_servo();
  if (auto st = CheckSettings(config_); !st) logger_.Critical(st.error());
  WarnAboutSettings(config_);
  StartSources(done);
  StartServices(done);
  if (hooks_.run_servo) {
    hooks_.run_servo(done);
  } else {
    WaitForDone(done);
  }
}

void SetControllerHooks(ControllerHooks hooks) {
  auto& process = TheController();
  std::lock_guard lock(process.mu);
  if (process.controller != nullptr) {
    std::fputs("SetControllerHooks: the controller is already made; these hooks would be ignored\n", stderr);
    std::abort();
  }
  process.controller = MakeLocked(std::move(hooks));
}

Controller& GetController() {
  auto& process = TheController();
  std::lock_guard lock(process.mu);
  if (process.controller == nullptr) process.controller = MakeLocked({});
  return *process.controller;
}

}  // namespace velkarin::core::clocksync
