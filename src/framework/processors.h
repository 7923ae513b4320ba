#pragma once
// The processing every published event goes through before an output writes
// it, in this order: normalisation; the fixed field ecs.version; host.name;
// agent.{name,type,version,id,ephemeral_id}; then, when configured, the
// top-level `fields` (under the key "fields"), `tags` (appended to "tags")
// and the `processors` list (add_fields and drop_fields only).
#include <yaml-cpp/yaml.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/result.h"
#include "framework/plugin.h"

namespace velkarin::framework {

// Makes a field map fit for writing: keys with dots become nested maps
// ("a.b": 1 -> "a": {"b": 1}, merged with an "a" map that is already there;
// a dotted key wins over a plain value in its way), NaN and infinities become
// null, and text that is not valid UTF-8 has each bad byte replaced by
// U+FFFD, in keys and values, at every depth. A value that is not a map
// becomes an empty map.
void Normalize(nlohmann::json& fields);

class Processors {
 public:
  // Reads `fields`, `tags` and `processors` from the configuration's root.
  // An unknown processor type is an error naming every unknown one.
  static base::Result<Processors> FromConfig(const YAML::Node& root, const AgentRecord& agent);

  void Apply(nlohmann::json& fields) const;

 private:
  using Step = std::function<void(nlohmann::json&)>;
  std::vector<Step> steps_;
};

}  // namespace velkarin::framework
