#pragma once
// The HTTP status server reads its arguments from the raw request target
// (path and query exactly as received, not decoded), cut at every "/".
#include <optional>
#include <string>
#include <string_view>

namespace velkarin::operators::http {

// The group name of "/group/offset/<name>": the fourth "/"-separated part of
// the target; absent when the target has three parts or fewer.
std::optional<std::string> GroupFromTarget(std::string_view target);

// The show line of "/cli/show/<words...>": the parts from the third on
// joined by single blanks ("/cli/show/ptp/peers" gives "show ptp peers").
std::string ShowLineFromTarget(std::string_view target);

}  // namespace velkarin::operators::http
