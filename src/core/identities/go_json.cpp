#include "core/identities/go_json.h"

#include <charconv>
#include <cmath>

#include "base/go_format.h"
#include "base/text.h"

namespace velkarin::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// ASCII that needs no escape: printable, and not a quote, a backslash or a
// character with a meaning in HTML.
bool IsSafeAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: AppendUnicodeEscape(out, c);
  }
}

// Shortest digits that read back as the same double: fixed notation from
// 1e-6 up to 1e21, exponent notation outside, with a negative exponent's
// leading zero dropped (1e-07 becomes 1e-7).
base::Status AppendGoFloat(std::string& out, double value) {
  if (!std::isfinite(value)) return base::MakeError("json: unsupported value: " + base::FormatFloat64V(value));
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
  } else {
    out.append(text);
  }
  return {};
}

base::Status AppendArray(std::string& out, const nlohmann::json& value) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : value) {
    if (!first) out.push_back(',');
    first = false;
    if (auto st = AppendGoJson(out, element); !st) return st;
  }
  out.push_back(']');
  return {};
}

base::Status AppendObject(std::string& out, const nlohmann::json& value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first) out.push_back(',');
    first = false;
    AppendGoJsonString(out, key);
    out.push_back(':');
    if (auto st = AppendGoJson(out, member); !st) return st;
  }
  out.push_back('}');
  return {};
}

void AppendNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

}  // namespace

void AppendGoJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      if (IsSafeAscii(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        AppendAsciiEscape(out, c);
      }
      text.remove_prefix(1);
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(text);
    if (r.rune == base::kRuneError && r.width == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      AppendUnicodeEscape(out, r.rune);
    } else {
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  out.push_back('"');
}

base::Status AppendGoJson(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return {};
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case T::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
    case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return {};
    case T::number_float: return AppendGoFloat(out, value.get<double>());
    case T::string: AppendGoJsonString(out, value.get_ref<const std::string&>()); return {};
    case T::array: return AppendArray(out, value);
    case T::object: return AppendObject(out, value);
    case T::binary:
    case T::discarded: break;
  }
  return base::MakeError("json: unsupported value");
}

std::string IndentGoJson(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  JsonTextCursor cursor;
  bool need_indent = false;  // just opened an object or array
  int depth = 0;
  for (const char c : compact) {
    const bool in_string = cursor.InString();
    cursor.Feed(c);
    if (in_string) {
      out.push_back(c);
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      AppendNewline(out, prefix, indent, ++depth);
    }
    switch (c) {
      case '{':
      case '[': need_indent = true; out.push_back(c); break;
      case ',': out.push_back(c); AppendNewline(out, prefix, indent, depth); break;
      case ':': out += ": "; break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // an empty one stays on its line
        } else {
          AppendNewline(out, prefix, indent, --depth);
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace velkarin::core
