#pragma once
// Hexadecimal text to bytes, either case, with the error texts of Go's
// encoding/hex that callers wrap into their own messages.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkarin::base {

// Two digits a byte. Errors: "encoding/hex: invalid byte: U+0067 'g'" for
// the first character that is no digit (checked before the length), and
// "encoding/hex: odd length hex string".
Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text);

}  // namespace velkarin::base
