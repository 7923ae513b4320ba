/*
 * JSON objects are read into plain variables through chained calls that collect errors instead of
 * throwing. Each reader looks its key up with Find, leaves the output alone when the key is
 * absent, and reports a wrong type through Fail. Keep holds on to the first error only, so a chain
 * runs to its end and the caller tests status() once.
 */
#include "devices/json/json_fields.h"

#include <fmt/format.h>

#include <limits>

namespace velkarin::devices {
namespace {

// Only ASCII letters are folded; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<nlohmann::json> ParseJsonBody(std::string_view body) {
  // The parser throws on bad input; the exception is turned into an error result here so that
  // callers need no try block.
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto close = what.find("] "); what.starts_with("[") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return base::MakeError(fmt::format("invalid JSON: {}", what));
  }
}

std::string_view JsonKind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    // Signed, unsigned and floating values all count as "number".
    default: return "number";
  }
}

JsonFields::JsonFields(const nlohmann::json& value, std::string record)
    : value_(value), record_(std::move(record)) {
  // Null passes as a record without fields. For other non-objects the error is set here, and Find
  // then returns null for each key, so no output is touched.
  if (!value_.is_object() && !value_.is_null()) {
    status_ = base::MakeError(
        fmt::format("json: cannot unmarshal {} into value of type {}", JsonKind(value_), record_));
  }
}

const nlohmann::json* JsonFields::Find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  // An exact match wins over one that differs in case: with both "ID" and "id" present, key "id"
  // gets the second. The slower scan runs only when the exact lookup fails.
  if (const auto it = value_.find(key); it != value_.end()) return &*it;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Numbers are shown with their value: 1.5 for an integer field gives "json: cannot unmarshal
// number 1.5 into field PtpClockSummary.stepsRemoved of type int64".
bool JsonFields::Fail(std::string_view key, const nlohmann::json& value, std::string_view type) {
  std::string kind(JsonKind(value));
  if (value.is_number()) kind += " " + value.dump();
  Keep(base::MakeError(
      fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", kind, record_, key, type)));
  return false;
}

void JsonFields::Keep(const base::Status& st) {
  if (status_.ok() && !st.ok()) status_ = st;
}

JsonFields& JsonFields::Text(std::string_view key, std::string& out) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    Fail(key, *v, "string");
  } else {
    out = v->get<std::string>();
  }
  return *this;
}

JsonFields& JsonFields::Int(std::string_view key, std::int64_t& out) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // This test must come before is_number_integer, which is also true for unsigned values.
  // 9223372036854775807 still fits; one more is refused instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Fail(key, *v, "int64");
    } else {
      out = static_cast<std::int64_t>(u);
    }
  } else if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
  } else {
    Fail(key, *v, "int64");
  }
  return *this;
}

JsonFields& JsonFields::Real(std::string_view key, double& out) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Whole numbers are accepted too: 3 is read as 3.0.
  if (!v->is_number()) {
    Fail(key, *v, "float64");
  } else {
    out = v->get<double>();
  }
  return *this;
}

JsonFields& JsonFields::Bool(std::string_view key, bool& out) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    Fail(key, *v, "bool");
  } else {
    out = v->get<bool>();
  }
  return *this;
}

JsonFields& JsonFields::Any(std::string_view key, nlohmann::json& out) {
  // Unlike the typed readers, this one copies a null over the old value.
  if (const auto* v = Find(key)) out = *v;
  return *this;
}

JsonFields& JsonFields::Object(std::string_view key, const Decoder& decode) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    Fail(key, *v, "object");
  } else {
    Keep(decode(*v));
  }
  return *this;
}

JsonFields& JsonFields::Members(
    std::string_view key, const std::function<base::Status(const std::string&, const nlohmann::json&)>& decode) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    Fail(key, *v, "map");
    return *this;
  }
  // A failing member does not stop the loop: later members are still decoded, and the first error
  // is the one kept.
  for (auto it = v->begin(); it != v->end(); ++it) Keep(decode(it.key(), it.value()));
  return *this;
}

JsonFields& JsonFields::List(std::string_view key, const Decoder& decode) {
  const auto* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    Fail(key, *v, "array");
    return *this;
  }
  // Null elements are passed on as well, so the decoder has to decide what they mean.
  for (const auto& element : *v) Keep(decode(element));
  return *this;
}

}  // namespace velkarin::devices
