#pragma once
// The OSNMA controller: derives the bridge's settings from the application
// configuration, attaches the bridge to the registered receiver, starts and
// stops it, and serves the receiver command line's enable and disable.
// Unlike the other controllers it is made by the clock-sync controller and
// torn down by its Stop.
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/result.h"
#include "core/config/config.h"
#include "core/logging/logger.h"
#include "gnss/osnma/config.h"
#include "gnss/osnma/trust_bridge.h"

namespace velkarin::gnss::osnma {

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller(Config config, core::Logger logger, std::shared_ptr<TrustBridge> bridge);
  ~Controller();

  base::Status Start();
  // Cancels every bridge operation, clears the command-line handlers, stops
  // the bridge and stops being the current controller.
  base::Status Stop();
  // Switches OSNMA on the receiver; on success records the flag in the
  // application configuration.
  base::Status SetEnabled(bool enable);

  bool Enabled() const;
  const std::shared_ptr<TrustBridge>& Bridge() const { return trustBridge_; }

 private:
  Context ctx() const { return Context{cancel_.get_token()}; }

  mutable std::mutex mu_;
  Config config_;
  core::Logger logger_;
  std::shared_ptr<TrustBridge> trustBridge_;
  std::stop_source cancel_;
};

// Builds the settings, the bridge and the controller, and registers the
// command-line handlers. Errors: "failed to create trust bridge: ...".
base::Result<std::shared_ptr<Controller>> NewController(const core::Config& app, core::Logger logger,
                                                        BridgeEnvironment env = DefaultBridgeEnvironment());

// The stop task: a task of its own that calls Stop once done fires.
void StopWhenDone(std::shared_ptr<Controller> controller, std::stop_token done);

void SetCurrentController(std::shared_ptr<Controller> controller);
// Empties the slot only when it holds this controller.
void ClearCurrentController(const Controller* controller);
std::shared_ptr<Controller> CurrentController();

}  // namespace velkarin::gnss::osnma
