/*
 * Turns the content of the identities file into a map and back. Reading goes in stages: bad bytes
 * are repaired, the nesting is measured, the text is parsed into a JSON tree, and the tree is
 * walked identity by identity and member by member, with the first failure ending the walk.
 * Writing builds one compact text by hand and lays it out with tabs as the last step. Nothing here
 * keeps state between calls or touches the disk.
 */
#include "core/identities/identities_file.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "core/identities/go_json.h"

namespace velkarin::core {

namespace {

using Json = nlohmann::json;

// The decoder of the original program refuses deeper nesting; so do we,
// which also bounds the recursion of every later copy and encode.
constexpr int kMaxDepth = 10000;

// The default covers signed, unsigned and floating values, which the library keeps as separate
// kinds: 1, -1 and 1.5 all give "number".
std::string KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

base::Error TypeError(const Json& value, const std::string& target) {
  return base::MakeError("json: cannot unmarshal " + KindName(value) + " into Go value of type " + target);
}

// An "id" of 5 reads "json: cannot unmarshal number into Go struct field Identity.id of type
// string".
base::Error FieldError(const Json& value, const std::string& field, const std::string& type) {
  return base::MakeError("json: cannot unmarshal " + KindName(value) + " into Go struct field Identity." + field +
                         " of type " + type);
}

// Every byte that does not start a valid UTF-8 sequence becomes U+FFFD.
// Outside texts such a byte is a syntax error either way.
std::string ReplaceInvalidUtf8(std::string_view in) {
  std::string out;
  // Only a starting size: a bad byte grows from one byte to three.
  out.reserve(in.size());
  while (!in.empty()) {
    const base::DecodedRune r = base::DecodeRune(in);
    // The width tells a bad byte from a U+FFFD that really stands in the text, which is three
    // bytes long and is copied unchanged.
    if (r.rune == base::kRuneError && r.width == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(in.substr(0, r.width));
    }
    in.remove_prefix(r.width);
  }
  return out;
}

// Runs before the parser, so the text may be malformed: a surplus closing bracket merely takes the
// depth below zero, and the parser reports it afterwards.
bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  JsonTextCursor cursor;
  for (const char c : text) {
    const bool in_string = cursor.InString();
    cursor.Feed(c);
    if (in_string) continue;
    if (c == '{' || c == '[') {
      // Level 10000 passes and level 10001 is refused. Siblings do not add up: "[[],[]]" reaches
      // only 2.
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Key names match without regard to case; U+017F folds to 's' as well.
std::string FoldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // At the last byte the comparison sees a single character and cannot match. On a match the
    // extra step skips the second byte of the pair.
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('s');
      ++i;
      continue;
    }
    // The cast matters: std::tolower is undefined for the negative values a plain char can hold.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(key[i]))));
  }
  return out;
}

// A null leaves the target as it was, which for a fresh identity is the empty text.
base::Status ReadText(const Json& value, const std::string& field, std::string& into) {
  if (value.is_null()) return {};
  if (!value.is_string()) return FieldError(value, field, "string");
  into = value.get<std::string>();
  return {};
}

// Clearing first makes the value replace the list instead of adding to it, and lets null mean an
// empty one.
base::Status ReadTexts(const Json& value, std::vector<std::string>& into) {
  into.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return FieldError(value, "associations", "[]string");
  for (const auto& element : value) {
    // A fresh text for each element, so a null inside the list becomes an empty entry: ["a",null]
    // gives "a" and "".
    std::string text;
    if (auto st = ReadText(element, "associations", text); !st) return st;
    into.push_back(std::move(text));
  }
  return {};
}

// Elements may be of any kind and keep it, nulls included: [1,null] gives two values.
base::Status ReadValues(const Json& value, std::vector<Json>& into) {
  into.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) return FieldError(value, "json_associations", "[]interface {}");
  into.assign(value.begin(), value.end());
  return {};
}

// Expects a name already passed through FoldKey. "json_data" accepts any kind of value, so it has
// no type error.
base::Status ReadMember(const std::string& folded, const Json& value, Identity& into) {
  if (folded == "id") return ReadText(value, "id", into.ID);
  if (folded == "data") return ReadText(value, "data", into.Data);
  if (folded == "associations") return ReadTexts(value, into.Associations);
  if (folded == "json_data") {
    into.DataJSON = value;
    return {};
  }
  if (folded == "json_associations") return ReadValues(value, into.AssociationsJSON);
  return {};  // unknown keys are ignored
}

base::Result<Identity> ReadIdentity(const Json& value) {
  Identity identity;
  if (value.is_null()) return identity;
  if (!value.is_object()) return TypeError(value, "config.Identity");
  // Members come in byte order of their keys, not in file order: if both "ID" and "id" are
  // present, "id" is read last and its text stays.
  for (const auto& [key, member] : value.items()) {
    if (auto st = ReadMember(FoldKey(key), member, identity); !st) return base::MakeError(st.error());
  }
  return identity;
}

// The parser's message without its bracketed exception tag.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  // A view into the exception's own text, so the result is copied out before the exception goes
  // away.
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Written piece by piece because a plain Json object would sort its keys and put "associations"
// first. After an error the text is left incomplete, and the caller must drop it.
base::Status AppendIdentity(std::string& out, const Identity& identity) {
  out += "{\"id\":";
  AppendGoJsonString(out, identity.ID);
  out += ",\"data\":";
  AppendGoJsonString(out, identity.Data);
  out += ",\"associations\":[";
  for (std::size_t i = 0; i < identity.Associations.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendGoJsonString(out, identity.Associations[i]);
  }
  out += "],\"json_data\":";
  if (auto st = AppendGoJson(out, identity.DataJSON); !st) return st;
  out += ",\"json_associations\":[";
  for (std::size_t i = 0; i < identity.AssociationsJSON.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto st = AppendGoJson(out, identity.AssociationsJSON[i]); !st) return st;
  }
  out += "]}";
  return {};
}

}  // namespace

base::Result<Json> DecodeJsonValue(std::string_view content) {
  const std::string text = ReplaceInvalidUtf8(content);
  if (NestsTooDeep(text)) return base::MakeError("exceeded max depth");
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::MakeError(ParseErrorText(e));
  }
}

base::Result<IdentityMap> DecodePeerIdentities(std::string_view content) {
  auto decoded = DecodeJsonValue(content);
  if (!decoded) return base::MakeError(decoded.error());
  const Json& doc = *decoded;
  IdentityMap identities;
  if (doc.is_null()) return identities;
  if (!doc.is_object()) return TypeError(doc, "map[string]config.Identity");
  for (const auto& [id, value] : doc.items()) {
    auto identity = ReadIdentity(value);
    if (!identity) return base::MakeError(identity.error());
    // The key of the outer object decides where an identity is filed. Its own "id" is neither
    // compared with the key nor filled from it: {"a":{}} files an identity with an empty ID under
    // "a".
    identities.emplace(id, std::move(*identity));
  }
  return identities;
}

// The map's own ordering supplies the byte order of the ids. An empty map gives "{}", and an error
// discards everything built so far.
base::Result<std::string> EncodePeerIdentities(const IdentityMap& identities) {
  std::string compact = "{";
  bool first = true;
  for (const auto& [id, identity] : identities) {
    if (!first) compact.push_back(',');
    first = false;
    AppendGoJsonString(compact, id);
    compact.push_back(':');
    if (auto st = AppendIdentity(compact, identity); !st) return base::MakeError(st.error());
  }
  compact.push_back('}');
  return IndentGoJson(compact, "", "\t");
}

}  // namespace velkarin::core
