#include "framework/processors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "framework/settings.h"

namespace velkarin::framework {

using nlohmann::json;

namespace {

// --- normalisation ---

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence starting at s[i], else 0.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;  // the range of the second byte
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The length of the valid UTF-8 text at the start.
std::size_t ValidPrefix(std::string_view text) {
  std::size_t i = 0;
  for (std::size_t len; i < text.size() && (len = SequenceLength(text, i)) != 0;) i += len;
  return i;
}

void RepairUtf8(std::string& text) {
  std::size_t i = ValidPrefix(text);
  if (i == text.size()) return;  // the common case: nothing to copy
  std::string fixed = text.substr(0, i);
  while (i < text.size()) {
    const std::size_t len = SequenceLength(text, i);
    if (len == 0) {
      fixed += kReplacement;
      ++i;
    } else {
      fixed.append(text, i, len);
      i += len;
    }
  }
  text = std::move(fixed);
}

// The segments of a dotted key; a key with an empty segment ("a..b", ".a")
// is kept whole.
std::vector<std::string> SplitPath(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string_view part = key.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return {std::string(key)};
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The map under `key`, made one when something else is there.
json& ChildMap(json& parent, const std::string& key) {
  json& child = parent[key];
  if (!child.is_object()) child = json::object();
  return child;
}

// Merges `from` into `into`; where both hold a map the maps merge, otherwise
// the value of `from` wins.
void MergeInto(json& into, json from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    json& slot = into[it.key()];
    if (slot.is_object() && it.value().is_object()) {
      MergeInto(slot, std::move(it.value()));
    } else {
      slot = std::move(it.value());
    }
  }
}

void InsertPath(json& map, const std::string& key, json value) {
  const auto parts = SplitPath(key);
  json* at = &map;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) at = &ChildMap(*at, parts[i]);
  json& slot = (*at)[parts.back()];
  if (slot.is_object() && value.is_object()) {
    MergeInto(slot, std::move(value));
  } else {
    slot = std::move(value);
  }
}

bool KeyNeedsWork(const std::string& key) {
  return key.find('.') != std::string::npos || ValidPrefix(key) != key.size();
}

void NormalizeValue(json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      // Most maps have plain keys: fix their values in place.
      bool plain = true;
      for (auto it = value.begin(); plain && it != value.end(); ++it) plain = !KeyNeedsWork(it.key());
      if (plain) {
        for (auto& element : value) NormalizeValue(element);
        break;
      }
      json nested = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::string key = it.key();
        RepairUtf8(key);
        NormalizeValue(it.value());
        InsertPath(nested, key, std::move(it.value()));
      }
      value = std::move(nested);
      break;
    }
    case json::value_t::array:
      for (auto& element : value) NormalizeValue(element);
      break;
    case json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) value = nullptr;
      break;
    case json::value_t::string:
      RepairUtf8(value.get_ref<std::string&>());
      break;
    default:
      break;
  }
}

// --- configuration ---

using Step = std::function<void(json&)>;

// The configuration's scalars are text; so are the fields it adds.
json ToJson(const YAML::Node& node) {
  if (node.IsMap()) {
    json map = json::object();
    for (const auto& entry : node) map[entry.first.Scalar()] = ToJson(entry.second);
    return map;
  }
  if (node.IsSequence()) {
    json list = json::array();
    for (const auto& element : node) list.push_back(ToJson(element));
    return list;
  }
  if (node.IsScalar()) return node.Scalar();
  return nullptr;
}

base::Result<json> ReadFieldMap(const YAML::Node& node, std::string_view where) {
  if (!node.IsMap()) return base::MakeError(fmt::format("{}: expected a map of fields", where));
  json fields = ToJson(node);
  Normalize(fields);
  return fields;
}

base::Result<std::vector<std::string>> ReadNames(const YAML::Node& node, std::string_view where) {
  std::vector<std::string> names;
  bool ok = node.IsSequence();
  if (ok) {
    for (const auto& element : node) {
      ok = ok && element.IsScalar();
      if (ok) names.push_back(element.Scalar());
    }
  }
  if (!ok) return base::MakeError(fmt::format("{}: expected a list of names", where));
  return names;
}

// The map at a dotted path below the root; the empty path is the root.
json& MapAt(json& root, const std::string& path) {
  json* at = &root;
  if (path.empty()) return *at;
  for (const auto& part : SplitPath(path)) at = &ChildMap(*at, part);
  return *at;
}

void ErasePath(json& root, const std::string& path) {
  const auto parts = SplitPath(path);
  json* at = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = at->find(parts[i]);
    if (it == at->end() || !it->is_object()) return;
    at = &*it;
  }
  at->erase(parts.back());
}

base::Result<Step> AddFields(const YAML::Node& settings, const std::string& where) {
  auto target = ReadText(settings, "target", "fields", where);
  if (!target) return base::MakeError(target.error());
  auto fields = ReadFieldMap(Child(settings, "fields"), KeyName(where, "fields"));
  if (!fields) return base::MakeError(fields.error());
  return Step([target = target.value(), add = std::move(fields.value())](json& event) {
    MergeInto(MapAt(event, target), add);
  });
}

base::Result<Step> DropFields(const YAML::Node& settings, const std::string& where) {
  auto names = ReadNames(Child(settings, "fields"), KeyName(where, "fields"));
  if (!names) return base::MakeError(names.error());
  return Step([names = std::move(names.value())](json& event) {
    for (const auto& name : names) ErasePath(event, name);
  });
}

constexpr std::string_view kKnownProcessors = "add_fields and drop_fields";

// The type of a processors entry ({type: settings}), or an error.
base::Result<std::string> ProcessorType(const YAML::Node& entry, std::size_t index) {
  if (!entry.IsMap() || entry.size() != 1) {
    return base::MakeError(
        fmt::format("processors[{}]: expected a map with one processor type", index));
  }
  return entry.begin()->first.Scalar();
}

base::Status CheckProcessorTypes(const YAML::Node& list) {
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto type = ProcessorType(list[i], i);
    if (!type) return base::MakeError(type.error());
    if (type.value() != "add_fields" && type.value() != "drop_fields") {
      unknown.push_back(fmt::format("\"{}\"", type.value()));
    }
  }
  if (unknown.empty()) return {};
  return base::MakeError(fmt::format("processors: unknown processor type {} (the processors are {})",
                                     fmt::join(unknown, ", "), kKnownProcessors));
}

base::Status AddProcessorSteps(const YAML::Node& list, std::vector<Step>& steps) {
  if (!list.IsSequence()) return base::MakeError("processors: expected a list of processors");
  if (auto st = CheckProcessorTypes(list); !st) return st;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const YAML::Node entry = list[i];
    const std::string type = entry.begin()->first.Scalar();
    const YAML::Node settings = entry.begin()->second;
    const std::string where = fmt::format("processors[{}].{}", i, type);
    auto step = type == "add_fields" ? AddFields(settings, where) : DropFields(settings, where);
    if (!step) return base::MakeError(step.error());
    steps.push_back(std::move(step.value()));
  }
  return {};
}

Step AgentFields(const AgentRecord& agent) {
  return [agent](json& event) {
    json& a = ChildMap(event, "agent");
    a["name"] = agent.name;
    a["type"] = agent.type;
    a["version"] = agent.version;
    a["id"] = agent.id;
    a["ephemeral_id"] = agent.ephemeral_id;
  };
}

Step AddToFields(json add) {
  return [add = std::move(add)](json& event) { MergeInto(ChildMap(event, "fields"), add); };
}

Step AppendTags(std::vector<std::string> tags) {
  return [tags = std::move(tags)](json& event) {
    json& list = event["tags"];
    if (!list.is_array()) list = json::array();
    for (const auto& tag : tags) {
      if (std::find(list.begin(), list.end(), tag) == list.end()) list.push_back(tag);
    }
  };
}

bool IsSet(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

base::Status AddConfiguredSteps(const YAML::Node& root, std::vector<Step>& steps) {
  if (const YAML::Node fields = Child(root, "fields"); IsSet(fields)) {
    auto add = ReadFieldMap(fields, "fields");
    if (!add) return base::MakeError(add.error());
    if (!add.value().empty()) steps.push_back(AddToFields(std::move(add.value())));
  }
  if (const YAML::Node tags = Child(root, "tags"); IsSet(tags)) {
    auto names = ReadNames(tags, "tags");
    if (!names) return base::MakeError(names.error());
    if (!names.value().empty()) steps.push_back(AppendTags(std::move(names.value())));
  }
  if (const YAML::Node list = Child(root, "processors"); IsSet(list)) {
    return AddProcessorSteps(list, steps);
  }
  return {};
}

}  // namespace

void Normalize(json& fields) {
  if (!fields.is_object()) fields = json::object();
  NormalizeValue(fields);
}

base::Result<Processors> Processors::FromConfig(const YAML::Node& root, const AgentRecord& agent) {
  Processors p;
  p.steps_.push_back(Normalize);
  p.steps_.push_back([](json& event) { ChildMap(event, "ecs")["version"] = "1.12.0"; });
  p.steps_.push_back(
      [host = agent.hostname](json& event) { ChildMap(event, "host")["name"] = host; });
  p.steps_.push_back(AgentFields(agent));
  try {
    if (auto st = AddConfiguredSteps(root, p.steps_); !st) return base::MakeError(st.error());
  } catch (const YAML::Exception& e) {
    return base::MakeError(fmt::format("processing settings: {}", e.what()));
  }
  return p;
}

void Processors::Apply(json& fields) const {
  for (const auto& step : steps_) step(fields);
}

}  // namespace velkarin::framework
