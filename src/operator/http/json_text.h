#pragma once
// JSON answers written as the standard encoder of the original program
// writes records: members in the record's own order, HTML characters
// escaped, then laid out with an indentation text per level.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkarin::operators::http {

base::Result<std::string> EncodeIndented(const nlohmann::ordered_json& value, std::string_view indent);

}  // namespace velkarin::operators::http
