#pragma once
// JSON text exactly as the standard encoder of the original program writes
// it, for files that operators and other tools compare byte for byte: HTML
// characters and U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, floats in
// the shortest form that reads back, object members in byte order.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkarin::core {

// Appends the quoted, escaped form of a text.
void AppendGoJsonString(std::string& out, std::string_view text);

// Appends the compact form of a value. NaN and the infinities cannot be
// written: the result is then an error naming the value and `out` holds a
// partial text.
base::Status AppendGoJson(std::string& out, const nlohmann::json& value);

// Follows a JSON text byte by byte and tells whether the bytes fed so far
// leave it inside a quoted text (so brackets and commas there are data).
class JsonTextCursor {
 public:
  bool InString() const { return in_string_; }
  void Feed(char c) {
    if (!in_string_) {
      in_string_ = c == '"';
    } else if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Re-lays a compact JSON text with a line end, `prefix` and one `indent` per
// level before every element; empty objects and arrays stay "{}" and "[]",
// and a member's name is followed by ": ". No line end at the end.
std::string IndentGoJson(std::string_view compact, std::string_view prefix, std::string_view indent);

}  // namespace velkarin::core
