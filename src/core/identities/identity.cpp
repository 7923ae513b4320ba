/*
 * Builds the JSON object of an identity; the ordered type keeps keys as inserted, so the order of
 * the assignments is the output order.
 */
#include "core/identities/identity.h"

namespace velkarin::core {

nlohmann::ordered_json Identity::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = ID;
  out["data"] = Data;
  out["associations"] = Associations;
  out["json_data"] = DataJSON;
  out["json_associations"] = nlohmann::ordered_json::array();
  for (const auto& value : AssociationsJSON) out["json_associations"].push_back(nlohmann::ordered_json(value));
  return out;
}

}  // namespace velkarin::core
