#include "framework/loader.h"

#include <charconv>

#include "framework/alias_count.h"
#include "framework/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace velkarin::framework {

using base::MakeError;
using base::Result;
using base::Status;

namespace {

// Every dot separates two parts, so "", "a." and ".a" hold an empty part.
std::vector<std::string> SplitDots(const std::string& key) {
  std::vector<std::string> parts(1);
  for (char c : key) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

std::string Join(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

Status MergeInto(YAML::Node& target, const std::vector<std::string>& path, std::size_t index,
                 const YAML::Node& value, const std::string& full_key, bool replace);

// The override's step into an existing element of a list.
Status MergeIntoElement(YAML::Node& list, const std::vector<std::string>& path, std::size_t index,
                        const YAML::Node& value, const std::string& full_key) {
  const std::string& part = path[index];
  std::size_t element = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), element);
  if (ec != std::errc() || end != part.data() + part.size() || element >= list.size()) {
    return MakeError(fmt::format("invalid key \"{}\": \"{}\" is not an index of a list of {}", full_key, part,
                                 list.size()));
  }
  if (index + 1 == path.size()) {
    list[element] = value;
    return {};
  }
  YAML::Node item = list[element];
  if (!item.IsMap() && !item.IsSequence()) {
    list[element] = YAML::Node(YAML::NodeType::Map);
    item.reset(list[element]);
  }
  return MergeInto(item, path, index + 1, value, full_key, true);
}

// Puts value at target[path[index..]], creating maps on the way. With
// replace false a key that already holds a value is an error, except that
// two maps merge.
Status MergeInto(YAML::Node& target, const std::vector<std::string>& path, std::size_t index,
                 const YAML::Node& value, const std::string& full_key, bool replace) {
  const std::string& key = path[index];
  if (key.empty()) return MakeError(fmt::format("invalid key \"{}\"", full_key));
  const bool last = index + 1 == path.size();
  // An override may name one element of a list by its index.
  if (replace && target.IsSequence()) return MergeIntoElement(target, path, index, value, full_key);
  YAML::Node existing = Child(target, key);
  if (last) {
    if (!existing.IsDefined()) {
      target[key] = value;
      return {};
    }
    if (replace) {
      target[key] = value;
      return {};
    }
    if (existing.IsMap() && value.IsMap()) {
      for (const auto& kv : value) {
        YAML::Node sub = existing;
        auto st = MergeInto(sub, {kv.first.Scalar()}, 0, kv.second, full_key + "." + kv.first.Scalar(),
                            false);
        if (!st) return st;
      }
      return {};
    }
    return MakeError(fmt::format("key \"{}\" is given twice", full_key));
  }
  if (!existing.IsDefined() || (replace && !existing.IsMap() && !existing.IsSequence())) {
    target[key] = YAML::Node(YAML::NodeType::Map);
    existing.reset(Child(target, key));
  } else if (!existing.IsMap() && !(replace && existing.IsSequence())) {
    return MakeError(fmt::format("key \"{}\" is given twice", full_key));
  }
  return MergeInto(existing, path, index + 1, value, full_key, replace);
}

// Aliases can repeat a subtree many times over, or contain themselves;
// expanding them copies, so the copy is bounded in size and depth. A text is
// counted before it is loaded (CheckAliasExpansion), so a tree from a text
// never comes near the bound on nodes here.
constexpr std::size_t kMaxNodes = 1'000'000;
constexpr int kMaxDepth = 100;

struct Budget {
  std::size_t nodes = kMaxNodes;
  int depth = 0;
};

Result<YAML::Node> Expand(const YAML::Node& node, const std::string& prefix, Budget& budget);

Result<YAML::Node> ExpandChild(const YAML::Node& node, const std::string& prefix, Budget& budget) {
  if (budget.depth >= kMaxDepth) return MakeError(fmt::format("key \"{}\" is nested too deeply", prefix));
  ++budget.depth;
  auto result = Expand(node, prefix, budget);
  --budget.depth;
  return result;
}

Result<YAML::Node> Expand(const YAML::Node& node, const std::string& prefix, Budget& budget) {
  if (budget.nodes == 0) return MakeError("the configuration is too large (aliases expand too far)");
  --budget.nodes;
  if (node.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    std::size_t i = 0;
    for (const auto& element : node) {
      auto expanded = ExpandChild(element, fmt::format("{}.{}", prefix, i++), budget);
      if (!expanded) return expanded;
      out.push_back(expanded.value());
    }
    return out;
  }
  if (!node.IsMap()) return YAML::Clone(node);
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return MakeError(fmt::format("key under \"{}\" is not a text", prefix));
    const std::string key = kv.first.Scalar();
    auto value = ExpandChild(kv.second, Join(prefix, key), budget);
    if (!value) return value;
    auto st = MergeInto(out, SplitDots(key), 0, value.value(), Join(prefix, key), false);
    if (!st) return MakeError(st.error());
  }
  return out;
}

// Replaces ${NAME} and ${NAME:default} in one text.
Result<std::string> Substitute(const std::string& text, const VariableLookup& keystore,
                               const VariableLookup& environment, bool& from_keystore) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find("${", pos);
    if (start == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, start - pos);
    std::size_t end = text.find('}', start + 2);
    if (end == std::string::npos) {
      return MakeError(fmt::format("unterminated variable reference in \"{}\"", text));
    }
    std::string inner = text.substr(start + 2, end - start - 2);
    std::optional<std::string> fallback;
    if (auto colon = inner.find(':'); colon != std::string::npos) {
      fallback = inner.substr(colon + 1);
      inner.resize(colon);
    }
    if (inner.empty()) return MakeError(fmt::format("empty variable reference in \"{}\"", text));
    std::optional<std::string> value;
    if (keystore) value = keystore(inner);
    if (value) {
      from_keystore = true;
    } else if (environment) {
      value = environment(inner);
    }
    if (!value) value = fallback;
    if (!value) return MakeError(fmt::format("missing field accessing variable \"{}\"", inner));
    out += *value;
    pos = end + 1;
  }
  return out;
}

Status ResolveNode(YAML::Node node, const std::string& key, const VariableLookup& keystore,
                   const VariableLookup& environment, std::set<std::string>& secret_keys) {
  if (node.IsScalar()) {
    const std::string text = node.Scalar();
    if (text.find("${") == std::string::npos) return {};
    bool from_keystore = false;
    auto value = Substitute(text, keystore, environment, from_keystore);
    if (!value) return MakeError(fmt::format("{}: {}", key, value.error()));
    node = value.value();
    if (from_keystore) secret_keys.insert(key);
    return {};
  }
  if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      auto st = ResolveNode(node[i], fmt::format("{}.{}", key, i), keystore, environment, secret_keys);
      if (!st) return st;
    }
  } else if (node.IsMap()) {
    for (auto kv : node) {
      auto st = ResolveNode(kv.second, Join(key, kv.first.Scalar()), keystore, environment, secret_keys);
      if (!st) return st;
    }
  }
  return {};
}

}  // namespace

namespace {

// Who besides the owner a file of the agent's may be open to, and how the
// refusal names the file and the fix.
struct FileRule {
  std::string_view what;  // "config file"
  mode_t forbidden;       // bits of group and others that are refused
  std::string_view only;  // what only the owner may do: "writable"
  std::string_view fix;   // the chmod that mends it: "go-w"
};

constexpr FileRule kConfigRule{"config file", S_IWGRP | S_IWOTH, "writable", "go-w"};
// The keystore holds the secrets themselves: others may not even read it.
constexpr FileRule kKeystoreRule{"keystore", S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, "readable and writable",
                                 "go-rw"};

Status CheckOwnerAndMode(const std::string& path, const FileRule& rule) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return MakeError(fmt::format("error loading {}: stat {}: no such file or directory", rule.what, path));
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return MakeError(fmt::format("{} (\"{}\") must be owned by the user identifier (uid={}) or root", rule.what,
                                 path, geteuid()));
  }
  if ((st.st_mode & rule.forbidden) != 0) {
    return MakeError(fmt::format(
        "{} (\"{}\") can only be {} by the owner but the permissions are \"{:04o}\" "
        "(to fix the permissions use: 'chmod {} {}')",
        rule.what, path, rule.only, st.st_mode & 07777, rule.fix, path));
  }
  return {};
}

// Refused under --strict.perms; otherwise let through with a warning.
Status CheckStrictly(const std::string& path, const FileRule& rule, bool strict,
                     std::vector<std::string>& warnings) {
  auto st = CheckOwnerAndMode(path, rule);
  if (st || strict) return st;
  warnings.push_back(st.error());
  return {};
}

}  // namespace

Status CheckFilePermissions(const std::string& path) { return CheckOwnerAndMode(path, kConfigRule); }

Status CheckKeystorePermissions(const std::string& path) { return CheckOwnerAndMode(path, kKeystoreRule); }

Result<YAML::Node> ParseYaml(const std::string& text) {
  try {
    if (auto st = CheckAliasExpansion(text, kMaxNodes); !st) return MakeError(st.error());
    YAML::Node node = YAML::Load(text);
    if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Map);
    if (!node.IsMap()) return MakeError("the configuration must be a map of keys");
    return node;
  } catch (const YAML::Exception& e) {
    return MakeError(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

Result<YAML::Node> ExpandDottedKeys(const YAML::Node& node) {
  Budget budget;
  return Expand(node, "", budget);
}

Status ApplyOverride(YAML::Node& root, const std::string& assignment) {
  auto eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) {
    return MakeError(fmt::format("invalid -E setting \"{}\": expected key=value", assignment));
  }
  const std::string key = assignment.substr(0, eq);
  auto value = [&]() -> Result<YAML::Node> {
    try {
      const std::string text = assignment.substr(eq + 1);
      if (auto st = CheckAliasExpansion(text, kMaxNodes); !st) return MakeError(st.error());
      return YAML::Load(text);
    } catch (const YAML::Exception& e) {
      return MakeError(fmt::format("invalid -E setting \"{}\": {}", key, e.msg));
    }
  }();
  if (!value) return MakeError(value.error());
  auto expanded = ExpandDottedKeys(value.value());
  if (!expanded) return MakeError(expanded.error());
  return MergeInto(root, SplitDots(key), 0, expanded.value(), key, true);
}

Status ResolveVariables(YAML::Node& root, const VariableLookup& keystore,
                        const VariableLookup& environment, std::set<std::string>& secret_keys) {
  return ResolveNode(root, "", keystore, environment, secret_keys);
}

// yaml-cpp's Node assignment writes through to the referenced node; walking
// the tree must rebind with reset() instead.
YAML::Node Lookup(const YAML::Node& root, const std::string& dotted_key) {
  YAML::Node node;
  node.reset(root);
  for (const auto& part : SplitDots(dotted_key)) {
    if (node.IsSequence()) {
      char* end = nullptr;
      unsigned long index = std::strtoul(part.c_str(), &end, 10);
      if (part.empty() || *end != '\0' || index >= node.size()) return YAML::Node(YAML::NodeType::Undefined);
      node.reset(node[index]);
      continue;
    }
    node.reset(Child(node, part));
    if (!node.IsDefined()) return node;
  }
  return node;
}

std::optional<std::string> EnvironmentLookup(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<LoadedConfig> LoadConfig(const LoadOptions& options) {
  std::vector<std::string> warnings;
  if (options.strict_perms) {
    auto st = CheckFilePermissions(options.path);
    if (!st) return MakeError(st.error());
  }
  if (!options.keystore_path.empty() && std::filesystem::exists(options.keystore_path)) {
    auto st = CheckStrictly(options.keystore_path, kKeystoreRule, options.strict_perms, warnings);
    if (!st) return MakeError(st.error());
  }
  std::ifstream in(options.path);
  if (!in) return MakeError(fmt::format("error loading config file: open {}: cannot read the file", options.path));
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = ParseYaml(text.str());
  if (!parsed) return MakeError(fmt::format("error loading config file {}: {}", options.path, parsed.error()));
  auto expanded = ExpandDottedKeys(parsed.value());
  if (!expanded) return MakeError(fmt::format("error loading config file {}: {}", options.path, expanded.error()));
  LoadedConfig loaded{expanded.value(), {}, std::move(warnings)};
  for (const auto& assignment : options.overrides) {
    auto st = ApplyOverride(loaded.tree, assignment);
    if (!st) return MakeError(st.error());
  }
  auto st = ResolveVariables(loaded.tree, options.keystore, options.environment, loaded.secret_keys);
  if (!st) return MakeError(st.error());
  return loaded;
}

}  // namespace velkarin::framework
