// Arbitrary bytes as a configuration file: parsing, dotted-key expansion,
// an override and variable resolution never crash, and a tree that loads
// has only maps with unique keys.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "framework/loader.h"
#include "fuzz_input.h"

namespace {

std::optional<std::string> Variable(const std::string& name) {
  if (name == "A") return std::string("alpha");
  if (name == "EMPTY") return std::string();
  return std::nullopt;
}

void CheckUniqueKeys(const YAML::Node& node) {
  if (node.IsMap()) {
    std::set<std::string> keys;
    for (const auto& kv : node) {
      if (!keys.insert(kv.first.Scalar()).second) __builtin_trap();
      CheckUniqueKeys(kv.second);
    }
  } else if (node.IsSequence()) {
    for (const auto& element : node) CheckUniqueKeys(element);
  }
}

}  // namespace

VELKARIN_FUZZ_TARGET(config_load) {
  using namespace velkarin::framework;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseYaml(text);
  if (!parsed) return 0;
  auto tree = ExpandDottedKeys(parsed.value());
  if (!tree) return 0;
  CheckUniqueKeys(tree.value());
  (void)ApplyOverride(tree.value(), "a.b.c=[1, {d: 2}]");
  std::set<std::string> secrets;
  (void)ResolveVariables(tree.value(), Variable, Variable, secrets);
  (void)Lookup(tree.value(), "a.b.c.1.d");
  return 0;
}
