#include "framework/keystore.h"

#include "base/atomic_file.h"
#include "framework/private_dir.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velkarin::framework {

using base::MakeError;
using base::Result;
using base::Status;

bool Keystore::Exists() const { return std::filesystem::exists(path_); }

Result<std::map<std::string, std::string>> Keystore::Read() const {
  std::ifstream in(path_);
  if (!in) return MakeError(fmt::format("the keystore {} does not exist; use 'keystore create' first", path_));
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("keys") || !doc["keys"].is_object()) {
    return MakeError(fmt::format("the keystore {} is damaged", path_));
  }
  std::map<std::string, std::string> entries;
  for (const auto& [key, value] : doc["keys"].items()) {
    if (!value.is_string()) return MakeError(fmt::format("the keystore {} is damaged", path_));
    entries[key] = value.get<std::string>();
  }
  return entries;
}

Status Keystore::Write(const std::map<std::string, std::string>& entries) const {
  nlohmann::json doc = {{"version", 1}, {"keys", nlohmann::json::object()}};
  for (const auto& [key, value] : entries) doc["keys"][key] = value;
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty()) {
    if (auto st = CreatePrivateDirectories(folder.string()); !st) return st;
  }
  return base::WriteFileAtomically(path_, doc.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n",
                             0600);
}

Status Keystore::Create(bool force) {
  if (Exists() && !force) {
    return MakeError(fmt::format("the keystore {} already exists; use --force to replace it", path_));
  }
  return Write({});
}

Status Keystore::Add(const std::string& key, const std::string& value, bool force) {
  if (key.empty()) return MakeError("a key name is required");
  auto entries = Read();
  if (!entries) return MakeError(entries.error());
  if (entries->count(key) != 0 && !force) {
    return MakeError(fmt::format("the key {} already exists; use --force to replace it", key));
  }
  (*entries)[key] = value;
  return Write(entries.value());
}

Status Keystore::Remove(const std::string& key) {
  auto entries = Read();
  if (!entries) return MakeError(entries.error());
  if (entries->erase(key) == 0) return MakeError(fmt::format("the key {} does not exist in the keystore", key));
  return Write(entries.value());
}

Result<std::vector<std::string>> Keystore::List() const {
  auto entries = Read();
  if (!entries) return MakeError(entries.error());
  std::vector<std::string> keys;
  for (const auto& [key, value] : entries.value()) keys.push_back(key);
  return keys;
}

std::optional<std::string> Keystore::Get(const std::string& key) const {
  if (!Exists()) return std::nullopt;
  auto entries = Read();
  if (!entries) return std::nullopt;
  auto it = entries->find(key);
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

}  // namespace velkarin::framework
