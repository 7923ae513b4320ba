#pragma once
// Field-definition assets: YAML documents registered at start as Base64 of
// zlib-compressed text, decoded when registered so a bad asset is found
// before anything runs.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkarin::framework {

struct Asset {
  std::string name;
  int priority = 0;
  std::string file;  // e.g. "fields.yml"
  std::string yaml;  // the decoded text
};

base::Result<std::string> DecodeAsset(std::string_view base64_zlib);
base::Status RegisterAsset(std::string name, int priority, std::string file, std::string_view base64_zlib);
// Registers an asset whose YAML text is already at hand.
void RegisterAssetText(std::string name, int priority, std::string file, std::string yaml);
// Registered assets, highest priority first.
std::vector<Asset> RegisteredAssets();

}  // namespace velkarin::framework
