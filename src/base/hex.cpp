/*
 * Decodes pairs of hex digits in one left-to-right pass and stops at the first character that is
 * no digit. The digit lookup answers -1 for such a character, and the decoder turns that into an
 * error naming the byte.
 */
#include "base/hex.h"

#include <fmt/format.h>

#include <string>

#include "base/go_format.h"
#include "base/text.h"

namespace velkarin::base {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as Go's %#U prints the rune of that value: U+0067 'g', or
// U+0000 alone when the rune is not printable.
Error InvalidByte(char c) {
  // Going through unsigned char keeps bytes from 0x80 up within U+0080 to U+00FF; a signed char
  // would sign-extend.
  const auto rune = static_cast<char32_t>(static_cast<unsigned char>(c));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<std::uint32_t>(rune));
  if (IsPrintable(rune)) {
    text += " '";
    AppendRune(text, rune);
    text += "'";
  }
  return Error{std::move(text)};
}

}  // namespace

Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = DigitValue(text[i]);
    if (hi < 0) return InvalidByte(text[i]);
    const int lo = DigitValue(text[i + 1]);
    if (lo < 0) return InvalidByte(text[i + 1]);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // A last character without a partner is checked as a digit first: "abg" reports the 'g', "abc"
  // the odd length.
  if (i < text.size()) {
    if (DigitValue(text[i]) < 0) return InvalidByte(text[i]);
    return Error{"encoding/hex: odd length hex string"};
  }
  return out;
}

}  // namespace velkarin::base
