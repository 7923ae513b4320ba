#pragma once
// Reading the framework's own settings (outputs, queue, log) out of the
// configuration tree. Scalars are
// text and converted here, strictly: yaml-cpp's own conversions accept "on"
// and octal, which the configuration language does not. Only const nodes are
// indexed, since indexing a non-const node inserts the key.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkarin::framework {

// The one flag grammar of every setting and of --strict.perms: true/false,
// yes/no, on/off, in any letter case. Empty for anything else.
std::optional<bool> ParseFlag(std::string_view text);
// The error for a text that is not a flag.
base::Error NotAFlag(std::string_view key, std::string_view text);

// The child of a map node, or an undefined node when the key is absent or the
// node is not a map.
YAML::Node Child(const YAML::Node& node, std::string_view key);

// `where` is the dotted name of the section, used in error texts.
base::Result<std::string> ReadText(const YAML::Node& section, std::string_view key,
                                   std::string fallback, std::string_view where);
base::Result<bool> ReadBool(const YAML::Node& section, std::string_view key, bool fallback,
                            std::string_view where);
// A whole number in [min, max].
base::Result<std::uint64_t> ReadCount(const YAML::Node& section, std::string_view key,
                                      std::uint64_t fallback, std::uint64_t min,
                                      std::uint64_t max, std::string_view where);

// Whether the framework reads a dotted key of the configuration (list
// elements by index): its own settings, a section on the way to them, or
// anything inside the free-form ones (fields, processors).
bool FrameworkKnowsKey(std::string_view dotted);

// Every leaf of the tree as a dotted key, list elements by index ("a.0.b");
// an empty map or list and a null count as leaves.
std::vector<std::string> LeafKeys(const YAML::Node& tree);

// The dotted name of a key inside a section ("output.file" + "path").
std::string KeyName(std::string_view where, std::string_view key);

}  // namespace velkarin::framework
