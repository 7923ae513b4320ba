#include "operator/ssh/client_text.h"

#include <fmt/format.h>

namespace velkarin::operators::ssh {

namespace {

bool C0OrDelete(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The lead byte of U+0080..U+009F in UTF-8, followed by its second byte.
bool C1At(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

void AppendEscaped(std::string& out, char c) { out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c)); }

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (C1At(text, i)) {
      AppendEscaped(out, text[i]);
      AppendEscaped(out, text[++i]);
    } else if (C0OrDelete(static_cast<unsigned char>(text[i]))) {
      AppendEscaped(out, text[i]);
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace velkarin::operators::ssh
