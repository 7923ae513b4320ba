// Arbitrary YAML unpacked over the defaults: never crashes, never throws,
// and every refusal names the key it is about.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/config.h"
#include "core/config/config_keys.h"
#include "fuzz_input.h"

namespace {

bool NamesAKey(const std::string& error) {
  if (error.rfind("the configuration must be a map of keys", 0) == 0) return true;
  const std::string_view key = std::string_view(error).substr(0, error.find(": "));
  for (std::string_view root : {"config", "clock_sync", "modules", "max_start_delay", "autodiscover"}) {
    if (key.substr(0, key.find('.')) == root) return true;
  }
  return false;
}

}  // namespace

VELKARIN_FUZZ_TARGET(config_unpack) {
  using namespace velkarin::core;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const YAML::Exception&) {
    return 0;
  }
  Config config = DefaultConfig();
  auto st = UnpackConfig(root, config);
  if (!st) {
    if (!NamesAKey(st.error())) {
      std::fprintf(stderr, "error names no key: %s\n", st.error().c_str());
      std::abort();
    }
    return 0;
  }
  YAML::Emitter out;
  out << ConfigToYaml(config);
  return 0;
}
