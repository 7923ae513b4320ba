#pragma once
// Small text tools that behave as Go's standard library does: UTF-8 runes,
// title case and decimal integer parsing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkarin::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// One rune decoded from the front of a text. Invalid UTF-8 (a stray byte,
// an overlong form, a surrogate, a value past U+10FFFF, a cut sequence)
// decodes as U+FFFD with width 1, so a caller always advances.
struct DecodedRune {
  char32_t rune = kRuneError;
  std::size_t width = 0;  // 0 only for an empty text
};
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 form of a rune; surrogates and values past U+10FFFF are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t rune);

// Number of runes, counting every invalid byte as one.
std::size_t RuneCount(std::string_view text);

// The first letter of every word in its title form (the simple title-case
// mapping of Unicode 13.0). A word starts after a separator: any ASCII
// character other than a letter, a digit or '_', or a non-ASCII white space;
// the text's start counts as following one. Invalid UTF-8 comes out as
// U+FFFD.
std::string TitleCase(std::string_view text);

// The pieces of a text between every separator, as Go's strings.Split
// cuts them: n separators give n + 1 pieces, empty ones included, so an
// empty text is one empty piece. The pieces view the text.
std::vector<std::string_view> Split(std::string_view text, char separator);

// Decimal integers, range-checked for a width of 1 to 64 bits (0 means 64).
// The signed form takes a leading '+' or '-', the unsigned form no sign.
// An empty text (or a lone sign) is a syntax error before a bad width is
// reported; any other text with a bad width is refused for the width.
// Errors read like: strconv.ParseInt: parsing "x": invalid syntax
//                   strconv.ParseInt: parsing "300": value out of range
//                   strconv.ParseUint: parsing "5": invalid bit size 65
Result<std::int64_t> ParseInt64(std::string_view text, int bits = 64);
Result<std::uint64_t> ParseUint64(std::string_view text, int bits = 64);

}  // namespace velkarin::base
