#pragma once
// What the framework host knows of the agent it runs: a factory that makes
// the agent from its record and configuration tree, and the agent's Run and
// Stop. The host knows nothing about clocks.
#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "framework/event.h"

namespace velkarin::framework {

// The framework's record of the running agent.
struct AgentRecord {
  std::string name;          // the `name` setting, else the host name
  std::string type;          // the plug-in's name
  std::string version;       // the framework's version constant
  std::string hostname;
  std::string id;            // persistent UUID kept in path.data/meta.json
  std::string ephemeral_id;  // new at every start
};

// How a client hands events to the pipeline.
enum class PublishMode {
  kDefault = 0,
  kGuaranteed = 1,
  kDropIfFull = 2,  // an event the pipeline cannot take at once is dropped
};

struct ClientSettings {
  PublishMode mode = PublishMode::kDefault;
};

// A connected publishing client. Publish never blocks; Close is idempotent.
class Client {
 public:
  virtual ~Client() = default;
  virtual void Publish(Event event) = 0;
  virtual void Close() = 0;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual base::Result<std::shared_ptr<Client>> Connect(const ClientSettings& settings) = 0;
};

class Agent {
 public:
  virtual ~Agent() = default;
  // Blocks until the agent has shut down.
  virtual base::Status Run(Pipeline& pipeline) = 0;
  // Called once from another task (a signal).
  virtual void Stop() = 0;
};

// The configuration tree handed to the plug-in: the loaded YAML with
// variables resolved, -E overrides applied and dotted keys expanded into
// nested maps. Scalars are read as text.
using ConfigTree = YAML::Node;

struct Plugin {
  std::string name;  // also the default configuration file's base name
  // New(agent record, configuration tree) -> agent or error.
  std::function<base::Result<std::unique_ptr<Agent>>(const AgentRecord&, const ConfigTree&)> make;
  // The agent's start-up checks of a configuration: what `run` would refuse
  // once the agent starts, reported by `test config` without starting
  // anything. Empty: New is the only check.
  std::function<base::Status(const ConfigTree&)> check;
  // Whether the agent reads a dotted key of the configuration (list
  // elements by index). Keys neither it nor the framework reads are warned
  // about; empty: the agent reads everything.
  std::function<bool(const std::string& dotted_key)> knows_key;
  // The effective configuration (defaults merged with the file), secrets
  // masked, for `export config`. Empty: the host exports the tree as loaded.
  std::function<base::Result<YAML::Node>(const ConfigTree&)> export_config;
};

}  // namespace velkarin::framework
