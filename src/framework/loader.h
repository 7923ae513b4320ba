#pragma once
// Loads the configuration file into the tree handed to the plug-in:
// permission check, YAML parse, dotted keys expanded into nested maps at
// every level, -E overrides, then ${VAR} and ${VAR:default} resolved from
// the keystore and then the environment.
#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace velkarin::framework {

// Looks a variable up; empty when it is not defined.
using VariableLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct LoadOptions {
  std::string path;                    // the configuration file
  bool strict_perms = true;            // --strict.perms
  std::vector<std::string> overrides;  // -E key=value, in order
  VariableLookup keystore;             // may be empty
  VariableLookup environment;          // may be empty
  // The keystore's file, checked like the configuration file when it
  // exists; empty: not checked.
  std::string keystore_path;
};

struct LoadedConfig {
  YAML::Node tree;
  // Dotted keys whose value came (wholly or partly) from the keystore: they
  // are masked wherever the configuration is shown.
  std::set<std::string> secret_keys;
  // What was let through only because --strict.perms is off, for the
  // framework log.
  std::vector<std::string> warnings;
};

base::Result<LoadedConfig> LoadConfig(const LoadOptions& options);

// The steps of LoadConfig, exposed for tests and for the fuzz target.
base::Status CheckFilePermissions(const std::string& path);
// The keystore may be neither read nor written by group or others.
base::Status CheckKeystorePermissions(const std::string& path);
base::Result<YAML::Node> ParseYaml(const std::string& text);
// Expands dotted keys into nested maps, at every level and inside list
// elements. A key given twice (also "a.b" beside "a: {b: ...}") is an error.
base::Result<YAML::Node> ExpandDottedKeys(const YAML::Node& node);
// Sets the dotted key to the value (parsed as YAML), replacing what is there.
base::Status ApplyOverride(YAML::Node& root, const std::string& assignment);
// Resolves ${VAR} and ${VAR:default} in every scalar.
base::Status ResolveVariables(YAML::Node& root, const VariableLookup& keystore,
                              const VariableLookup& environment, std::set<std::string>& secret_keys);

// The value at a dotted key (an invalid node when absent). Reads only.
YAML::Node Lookup(const YAML::Node& root, const std::string& dotted_key);

// Looks up an environment variable.
std::optional<std::string> EnvironmentLookup(const std::string& name);

}  // namespace velkarin::framework
