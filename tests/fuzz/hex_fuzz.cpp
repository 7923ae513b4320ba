// Any text as hexadecimal: either an error, or bytes that print back as the
// same text in lower case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/go_format.h"
#include "base/hex.h"
#include "fuzz_input.h"

VELKARIN_FUZZ_TARGET(hex) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = velkarin::base::DecodeHex(text);
  if (!bytes.ok()) {
    if (bytes.error().rfind("encoding/hex: ", 0) != 0) std::abort();
    return 0;
  }
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (velkarin::base::HexBytes(*bytes) != lower) std::abort();
  return 0;
}
