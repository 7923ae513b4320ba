#pragma once
#include <string_view>

namespace velkarin::framework {

// The field-definition asset of the common field groups (@timestamp, ecs,
// host, agent): Base64 of zlib-compressed YAML, as registered at start.
std::string_view CommonFieldsAsset();

}  // namespace velkarin::framework
