#pragma once
// The one declarative table of the configuration's keys. Each entry names a
// dotted key, its type, its default (as the YAML text a file would hold) and
// whether it is secret, and knows how to read the key into its member and
// write the member back out. The same table unpacks the file, builds
// DefaultConfig(), exports the effective configuration and lists it.
#include <yaml-cpp/yaml.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"

namespace velkarin::core {

// What a secret's value is replaced with wherever the configuration is
// shown. An empty secret stays empty: that it is unset is no secret.
inline constexpr std::string_view kSecretMask = "xxxxxx";

template <class R>
struct KeySpec {
  std::string key;                // dotted, relative to the record R
  std::string_view type;          // "flag", "uint16", "text", "list of texts", ...
  std::string_view default_text;  // the default as YAML text; empty: zero, empty or false
  bool secret = false;
  // Reads a defined, non-null value into the record; full_key names the key
  // in the error.
  std::function<base::Status(const YAML::Node& value, const std::string& full_key, R& into)> unpack;
  // The member's value as YAML; secrets inside list elements are masked when
  // mask_secrets is set (the entry's own secret flag is the caller's to apply).
  std::function<YAML::Node(const R& from, bool mask_secrets)> render;
};

template <class R>
using KeyTable = std::vector<KeySpec<R>>;

// The keys of a record, in record order. Config's keys are the full dotted
// keys of the file; the element records' keys are relative to one element.
template <class R>
const KeyTable<R>& KeysOf();
template <>
const KeyTable<Config>& KeysOf<Config>();
template <>
const KeyTable<ClockConfig>& KeysOf<ClockConfig>();
template <>
const KeyTable<PPSPin>& KeysOf<PPSPin>();
template <>
const KeyTable<ExternalDevice>& KeysOf<ExternalDevice>();
template <>
const KeyTable<AlgoCoefficients>& KeysOf<AlgoCoefficients>();
template <>
const KeyTable<TaasCustomerConfig>& KeysOf<TaasCustomerConfig>();
template <>
const KeyTable<TaasTemplateConfig>& KeysOf<TaasTemplateConfig>();

inline const KeyTable<Config>& ConfigKeys() { return KeysOf<Config>(); }

// Reads the configuration tree (variables resolved, overrides applied,
// dotted keys expanded) over `into`. Absent and null keys keep the value in
// `into`; unknown keys are ignored; a list replaces the whole list. The
// error names the key, as in
// "clock_sync.advanced.cli.bind_port: value 70000 out of range for uint16".
// On error `into` may be partly written.
base::Status UnpackConfig(const YAML::Node& root, Config& into);

// Whether a dotted key of the file (list elements by index, as
// "clock_sync.primary_clocks.0.ip") is one the table reads: a key itself, a
// section on the way to keys, an element of a list, or anything inside a
// free-form section.
bool KnowsConfigKey(std::string_view dotted);

// The whole configuration as a YAML tree of nested maps, every key present,
// secrets masked. Keys listed in extra_secrets (full dotted keys, list
// elements by index, as "clock_sync.primary_clocks.0.ip") are masked too.
YAML::Node ConfigToYaml(const Config& config, const std::set<std::string>& extra_secrets = {});

}  // namespace velkarin::core
