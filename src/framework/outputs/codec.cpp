#include "framework/outputs/codec.h"

#include "base/go_time.h"

namespace velkarin::framework::outputs {

namespace {

std::string Dump(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void AppendDocument(base::WallTime timestamp, nlohmann::json& fields, bool pretty,
                    std::string& out) {
  if (!fields.is_object()) fields = nlohmann::json::object();
  fields.erase("@timestamp");
  // The map's own order is by key; "@timestamp" goes in front of it.
  const std::string stamp = Dump(base::FormatRFC3339NanoUTC(timestamp), -1);
  const std::string body = Dump(fields, pretty ? 2 : -1);
  const bool empty = fields.empty();
  if (pretty) {
    out += "{\n  \"@timestamp\": ";
    out += stamp;
    out += empty ? std::string_view("\n}") : std::string_view(",\n");
    if (!empty) out.append(body, 2);
  } else {
    out += "{\"@timestamp\":";
    out += stamp;
    out += empty ? std::string_view("}") : std::string_view(",");
    if (!empty) out.append(body, 1);
  }
  out += '\n';
}

}  // namespace velkarin::framework::outputs
