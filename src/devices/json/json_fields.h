#pragma once
// Decoding of the devices' JSON answers into records, member by member, the
// way their management interfaces are read everywhere else: a member is
// found by its exact name, else by a name equal regardless of ASCII letter
// case; absent and null members leave the record's value as it is; unknown
// members are ignored. A member of the wrong JSON type, an integer that is
// not a whole number within 64 bits, is a decoding error: decoding goes on
// with the other members and the first error is the result.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkarin::devices {

// Parses a whole answer body as one JSON value.
base::Result<nlohmann::json> ParseJsonBody(std::string_view body);

class JsonFields {
 public:
  // `record` names the record in error texts. A value that is neither an
  // object nor null is an error at once.
  JsonFields(const nlohmann::json& value, std::string record);

  // The member, or null when absent.
  const nlohmann::json* Find(std::string_view key) const;

  JsonFields& Text(std::string_view key, std::string& out);
  JsonFields& Int(std::string_view key, std::int64_t& out);
  JsonFields& Real(std::string_view key, double& out);
  JsonFields& Bool(std::string_view key, bool& out);
  // Any JSON value, kept as it is.
  JsonFields& Any(std::string_view key, nlohmann::json& out);
  // A nested object: `decode` fills the record from it.
  using Decoder = std::function<base::Status(const nlohmann::json&)>;
  JsonFields& Object(std::string_view key, const Decoder& decode);
  // An object whose every member is decoded by `decode` with its name.
  JsonFields& Members(std::string_view key,
                      const std::function<base::Status(const std::string&, const nlohmann::json&)>& decode);
  // A list whose every element is decoded by `decode`.
  JsonFields& List(std::string_view key, const Decoder& decode);

  const base::Status& status() const { return status_; }

 private:
  bool Fail(std::string_view key, const nlohmann::json& value, std::string_view type);
  void Keep(const base::Status& st);

  const nlohmann::json& value_;
  std::string record_;
  base::Status status_;
};

// The JSON type word of a value, as decoding errors name it.
std::string_view JsonKind(const nlohmann::json& value);

}  // namespace velkarin::devices
