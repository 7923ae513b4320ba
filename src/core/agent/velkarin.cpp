#include "core/agent/velkarin.h"

#include <fmt/format.h>

#include "core/clocksync/controller.h"
#include "core/config/holders.h"
#include "core/config/config_keys.h"
#include "core/logging/associations.h"
#include "core/logging/event_logger.h"
#include "core/logging/uri_register.h"
#include "framework/agent_meta.h"

namespace velkarin::core {

base::Result<Config> ReadConfig(const framework::ConfigTree& tree) {
  Config config = DefaultConfig();
  auto st = UnpackConfig(tree, config);
  if (!st) return base::MakeError(fmt::format("Error reading config file: {}", st.error()));
  return config;
}

base::Result<std::unique_ptr<Velkarin>> Velkarin::New(const framework::AgentRecord& record,
                                                      const framework::ConfigTree& tree) {
  return New(record, tree, clocksync::GetController());
}

base::Result<std::unique_ptr<Velkarin>> Velkarin::New(const framework::AgentRecord& record,
                                                      const framework::ConfigTree& tree,
                                                      clocksync::Controller& controller) {
  auto config = ReadConfig(tree);
  if (!config) return base::MakeError(config.error());
  SetAppConfig(config.value());
  SetAgentRecord(record);
  return std::unique_ptr<Velkarin>(new Velkarin(controller));
}

void Velkarin::LogStartOfApplication() const {
  logger_.Info(fmt::format("Velkarin version {} started!", framework::kVersion));
  logger_.Info(fmt::format("Operating System: {}", framework::OperatingSystemName()));
  logger_.Info(fmt::format("System architecture is: {}", framework::ArchitectureName()));
}

base::Status Velkarin::Run(framework::Pipeline& pipeline) {
  auto client = pipeline.Connect({framework::PublishMode::kDropIfFull});
  if (!client) return base::MakeError(client.error());
  {
    std::lock_guard lock(mu_);
    client_ = client.value();
    // A stop that came first has nothing to close yet: close it now.
    if (stopped_) client_->Close();
  }
  SetPublisherClient(client.value());
  NewUriRegister();
  const std::stop_token done = Done();
  event_logging_ = std::jthread([done] { RunEventLogging(done); });
  associations_logging_ = std::jthread([done] { RunAssociationsLogging(done); });
  LogStartOfApplication();
  controller_.Run(done);
  event_logging_.join();
  associations_logging_.join();
  return {};
}

void Velkarin::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (client_) client_->Close();
  done_.request_stop();
}

framework::Plugin VelkarinSettings() {
  framework::Plugin plugin;
  plugin.name = "velkarin";
  plugin.make = [](const framework::AgentRecord& record,
                   const framework::ConfigTree& tree) -> base::Result<std::unique_ptr<framework::Agent>> {
    auto agent = Velkarin::New(record, tree);
    if (!agent) return base::MakeError(agent.error());
    return std::unique_ptr<framework::Agent>(std::move(agent.value()));
  };
  plugin.check = [](const framework::ConfigTree& tree) -> base::Status {
    auto config = ReadConfig(tree);
    if (!config) return base::MakeError(config.error());
    const auto& controller = clocksync::GetController();
    if (auto st = controller.CheckStartup(config.value()); !st) return st;
    controller.WarnAboutSettings(config.value());
    return {};
  };
  plugin.knows_key = [](const std::string& key) { return KnowsConfigKey(key); };
  plugin.export_config = [](const framework::ConfigTree& tree) -> base::Result<YAML::Node> {
    auto config = ReadConfig(tree);
    if (!config) return base::MakeError(config.error());
    return ConfigToYaml(config.value());
  };
  return plugin;
}

}  // namespace velkarin::core
