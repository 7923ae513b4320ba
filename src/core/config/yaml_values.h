#pragma once
// Reading single values of the configuration tree. Scalars are read as text
// and converted here, never by yaml-cpp's own conversions (which take "on"
// for a flag and a leading 0 for octal). Every error names the key.
#include <yaml-cpp/yaml.h>

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace velkarin::core {

// "a map", "a list" or "a value": how a node is named in errors.
std::string_view DescribeNode(const YAML::Node& node);

// "<key>: expected <what>, found <node>".
base::Error WrongShape(std::string_view key, std::string_view what, const YAML::Node& found);

// true/false, yes/no, on/off, in any letter case (the framework's grammar).
base::Result<bool> ReadFlag(const YAML::Node& value, std::string_view key);

// Any scalar, as written.
base::Result<std::string> ReadText(const YAML::Node& value, std::string_view key);

// Turns a failed reading of base's integer parser into the key's error.
base::Error IntegerError(std::string_view key, std::string_view text, std::string_view type,
                         const std::string& parse_error);

// A decimal integer with an optional sign ('-' only for a signed T),
// range-checked for T; `type` names the range in errors ("uint16").
template <std::integral T>
base::Result<T> ReadInteger(const YAML::Node& value, std::string_view key, std::string_view type) {
  auto text = ReadText(value, key);
  if (!text) return base::MakeError(text.error());
  constexpr int kBits = static_cast<int>(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>) {
    auto read = base::ParseInt64(text.value(), kBits);
    if (!read) return IntegerError(key, text.value(), type, read.error());
    return static_cast<T>(read.value());
  } else {
    // YAML takes "+2222" for an unsigned key; base's unsigned parse, as
    // strconv's, takes no sign, so the '+' is dropped here.
    std::string_view digits = text.value();
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto read = base::ParseUint64(digits, kBits);
    if (!read) return IntegerError(key, text.value(), type, read.error());
    return static_cast<T>(read.value());
  }
}

// A finite decimal float (sign, fraction and exponent allowed) whose
// magnitude is at most max_magnitude.
base::Result<double> ReadFloat(const YAML::Node& value, std::string_view key, std::string_view type,
                               double max_magnitude);

}  // namespace velkarin::core
