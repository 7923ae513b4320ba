#include "operator/http/json_text.h"

#include "core/identities/go_json.h"

namespace velkarin::operators::http {
namespace {

base::Status AppendCompact(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      core::AppendGoJsonString(out, key);
      out.push_back(':');
      if (auto st = AppendCompact(out, member); !st) return st;
    }
    out.push_back('}');
    return {};
  }
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      if (auto st = AppendCompact(out, element); !st) return st;
    }
    out.push_back(']');
    return {};
  }
  // Scalars have no member order; the shared encoder writes them.
  return core::AppendGoJson(out, nlohmann::json(value));
}

}  // namespace

base::Result<std::string> EncodeIndented(const nlohmann::ordered_json& value, std::string_view indent) {
  std::string compact;
  if (auto st = AppendCompact(compact, value); !st) return base::MakeError(st.error());
  return core::IndentGoJson(compact, "", indent);
}

}  // namespace velkarin::operators::http
