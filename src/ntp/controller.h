#pragma once
// The NTP controller: for each configured "ntp" source, a client unless
// the source only serves, and a server when it serves unicast. The
// package's one controller is made by NewController and reached through
// ControllerInstance.
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/time_base.h"
#include "core/config/config.h"
#include "core/logging/logger.h"
#include "core/sources/time_source_configuration.h"
#include "ntp/client.h"
#include "ntp/server.h"

namespace velkarin::ntp {

// What the controller builds on: the store's sources, where client
// observations go, and what servers and clients read the time from.
struct ControllerEnvironment {
  std::function<std::vector<core::sources::TimeSourceConfiguration>()> sources;
  ObservationSink sink;
  ServerEnvironment server = DefaultServerEnvironment();
  PreciseClock clock = DefaultPreciseClock();
  base::TimeBase* time = &base::RealTimeBase();
};

class Controller {
 public:
  Controller(std::stop_token done, ControllerEnvironment env);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Walks the store's sources (loadConfig).
  void Start();
  // Starts a client and/or a server for an "ntp" source; passes over any
  // other. Always true: the walk goes on.
  bool ConfigureTimeSource(const std::string& key, const core::sources::TimeSourceConfiguration& config);

  std::size_t ClientCount() const;
  std::size_t ServerCount() const;

 private:
  void loadConfig();
  void StartClient(const core::sources::TimeSourceConfiguration& config);
  void StartServer(const core::sources::TimeSourceConfiguration& config);

  // Fires with done, or when the controller ends (in tests).
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> on_done_;
  std::stop_token done;
  core::Logger logger{"NTP/Controller"};
  ControllerEnvironment env_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<NTPServer>> servers_;
  std::vector<std::unique_ptr<NTPClient>> clients_;
  std::vector<std::jthread> client_tasks_;  // last: joined before the clients go
};

// What `test config` reports of the NTP sources before anything starts.
// The first server source whose interface cannot be found, as the
// controller's Error names it ("unable to configure: ..."); empty when
// every server can be made.
std::string CheckServers(const core::Config& config, const platform::NetInterfaces& interfaces);
// A warning for each client source with no `ip`, or whose host does not
// resolve (the client keeps trying at every poll).
std::vector<std::string> SourceWarnings(const core::Config& config);

// Makes the package's controller the first time; later calls do nothing.
void NewController(std::stop_token done, ControllerEnvironment env);
// The package's controller; null before NewController.
Controller* ControllerInstance();

}  // namespace velkarin::ntp
