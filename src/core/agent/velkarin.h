#pragma once
// The agent type the framework drives: New, Run and Stop.
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/result.h"
#include "core/clocksync/controller.h"
#include "core/logging/logger.h"
#include "framework/plugin.h"

namespace velkarin::core {

class Velkarin : public framework::Agent {
 public:
  // Unpacks the configuration over the defaults and stores it process-wide.
  // Run hands the calling task to the controller (the process's one unless
  // given).
  static base::Result<std::unique_ptr<Velkarin>> New(const framework::AgentRecord& record,
                                                     const framework::ConfigTree& tree);
  static base::Result<std::unique_ptr<Velkarin>> New(const framework::AgentRecord& record,
                                                     const framework::ConfigTree& tree,
                                                     clocksync::Controller& controller);

  base::Status Run(framework::Pipeline& pipeline) override;
  // Closes the publishing client, then the done channel; once only, and
  // also before Run has connected a client.
  void Stop() override;

  std::stop_token Done() const { return done_.get_token(); }

 private:
  explicit Velkarin(clocksync::Controller& controller) : controller_(controller) {}
  void LogStartOfApplication() const;

  clocksync::Controller& controller_;
  std::stop_source done_;
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<framework::Client> client_;
  Logger logger_{"Velkarin"};
  std::jthread event_logging_;
  std::jthread associations_logging_;
};

// The configuration unpacked over the defaults, or "Error reading config
// file: ..." as New reports it.
base::Result<Config> ReadConfig(const framework::ConfigTree& tree);

// The settings the framework's root command is built with: the name
// "velkarin", the framework's own version, the agent's constructor, its
// start-up checks and its export. The host always adds ecs.version,
// host.name and the agent metadata.
framework::Plugin VelkarinSettings();

}  // namespace velkarin::core
