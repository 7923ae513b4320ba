#include "ntp/controller.h"

#include <fmt/format.h>

#include "core/clocksync/startup_checks.h"
#include "core/config/time_string.h"

namespace velkarin::ntp {

namespace {

base::Result<base::Duration> PollInterval(const std::string& text) {
  auto period = core::ParseTimeString(text);
  if (!period) return period;
  // A ticker needs a positive period; "-1s" and "-0d" parse.
  if (*period <= base::Duration(0)) return base::MakeError("poll interval must be positive");
  return period;
}

std::once_flag g_once;
Controller* g_instance = nullptr;

}  // namespace

Controller::Controller(std::stop_token outer_done, ControllerEnvironment env)
    : on_done_(std::move(outer_done), std::function<void()>([this] { stop_.request_stop(); })),
      done(stop_.get_token()),
      env_(std::move(env)) {}

Controller::~Controller() { stop_.request_stop(); }

void Controller::Start() { loadConfig(); }

void Controller::loadConfig() {
  if (!env_.sources) return;
  for (const auto& source : env_.sources()) ConfigureTimeSource(std::to_string(source.Index), source);
}

bool Controller::ConfigureTimeSource(const std::string& /*key*/, const core::sources::TimeSourceConfiguration& config) {
  const auto& entry = config.ExternalClockConfig;
  if (entry.protocol != "ntp") return true;
  if (!entry.server_only) StartClient(config);
  if (entry.serve_unicast) StartServer(config);
  return true;
}

void Controller::StartClient(const core::sources::TimeSourceConfiguration& config) {
  const std::string text = config.ExternalClockConfig.pollinterval.empty() ? "1s" : config.ExternalClockConfig.pollinterval;
  auto period = PollInterval(text);
  if (!period) {
    logger.Error(fmt::format("Poll interval {} is invalid: {}", text, period.error()));
    return;
  }
  std::lock_guard lock(mu_);
  auto& task = client_tasks_.emplace_back();
  auto client = std::make_unique<NTPClient>(*period, done, config, env_.sink, *env_.time, env_.clock);
  NTPClient* raw = client.get();
  clients_.push_back(std::move(client));
  task = std::jthread([raw] { raw->RunNTPClient(); });
}

namespace {
std::string UnableToConfigure(const std::string& error) { return "unable to configure: " + error; }
}  // namespace

void Controller::StartServer(const core::sources::TimeSourceConfiguration& config) {
  auto server = NewServer(done, config, env_.server);
  if (!server) {
    logger.Error(UnableToConfigure(server.error()));
    return;
  }
  (*server)->RunServer();
  std::lock_guard lock(mu_);
  servers_.push_back(std::move(*server));
}

std::size_t Controller::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::size_t Controller::ServerCount() const {
  std::lock_guard lock(mu_);
  return servers_.size();
}

std::string CheckServers(const core::Config& config, const platform::NetInterfaces& interfaces) {
  for (const auto& source : core::clocksync::ConfiguredSources(config)) {
    const auto& entry = source.entry;
    if (entry.protocol != "ntp" || !entry.serve_unicast) continue;
    if (auto iface = FindServerInterface(interfaces, entry.interface); !iface) return UnableToConfigure(iface.error());
  }
  return {};
}

std::vector<std::string> SourceWarnings(const core::Config& config) {
  std::vector<std::string> warnings;
  for (const auto& [key, entry] : core::clocksync::ConfiguredSources(config)) {
    if (entry.protocol != "ntp" || entry.server_only) continue;
    if (entry.ip.empty()) {
      warnings.push_back(fmt::format("{}: an NTP source without ip has no server to poll", key));
    } else if (auto server = ResolveServer(entry.ip, kNtpPort); !server) {
      warnings.push_back(fmt::format("{}.ip: {} does not resolve ({}); the client tries again at every poll", key,
                                     entry.ip, server.error()));
    }
  }
  return warnings;
}

void NewController(std::stop_token done, ControllerEnvironment env) {
  std::call_once(g_once, [&] { g_instance = new Controller(std::move(done), std::move(env)); });
}

Controller* ControllerInstance() { return g_instance; }

}  // namespace velkarin::ntp
