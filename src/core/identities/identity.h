#pragma once
// Descriptive data an operator attaches to a PTP peer.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/result.h"

namespace velkarin::core {

struct Identity {
  std::string ID;                                // "id"
  std::string Data;                              // "data"
  std::vector<std::string> Associations;         // "associations"
  nlohmann::json DataJSON;                       // "json_data" (null when none)
  std::vector<nlohmann::json> AssociationsJSON;  // "json_associations"

  // A copy that shares nothing with this identity. The members are values,
  // so a plain copy already is one; the name is what callers use.
  Identity DeepCopy() const { return *this; }

  // The identity as a JSON object with the five keys above in this order,
  // as events and the status answer carry it. Texts are kept as they are:
  // whoever writes the JSON out replaces invalid UTF-8.
  nlohmann::ordered_json ToJSON() const;

  // Stores a copy in the process's peer identities under ID, replacing the
  // identity of that id, and rewrites the identities file when one is
  // configured; the result is the file write's.
  base::Status SaveIdentity() const;

  bool operator==(const Identity&) const = default;
};

}  // namespace velkarin::core
