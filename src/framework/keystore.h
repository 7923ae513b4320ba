#pragma once
// A file of named secret values under path.data, mode 0600. Values are
// resolved into the configuration by ${NAME} and never printed or logged.
// There is no built-in encryption key: the file's protection is its mode.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace velkarin::framework {

class Keystore {
 public:
  explicit Keystore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  bool Exists() const;

  // Writes an empty keystore; refuses to replace one unless forced.
  base::Status Create(bool force);
  // Adds or (with force) replaces a key.
  base::Status Add(const std::string& key, const std::string& value, bool force);
  base::Status Remove(const std::string& key);
  // Key names in order; the values are never listed.
  base::Result<std::vector<std::string>> List() const;
  // The value of a key; empty when the key or the keystore does not exist.
  std::optional<std::string> Get(const std::string& key) const;

 private:
  base::Result<std::map<std::string, std::string>> Read() const;
  base::Status Write(const std::map<std::string, std::string>& entries) const;
  std::string path_;
};

}  // namespace velkarin::framework
