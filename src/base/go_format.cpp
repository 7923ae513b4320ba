/*
 * Turns floats, booleans, runes and bytes into text. For the default float form, ShortestDigits
 * splits the magnitude into bare digits and a decimal exponent, and FormatFloatV then adds the
 * sign and picks one of two layouts by that exponent. QuoteGo walks its input one decoded rune at
 * a time, asking IsPrintable whether to copy the rune or escape it. The functions build their
 * result in a local string and share only constant tables.
 */
#include "base/go_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode_tables.h"

namespace velkarin::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Shortest round-trip digits of a finite value: the digits without sign or
// point, and the decimal exponent of the first digit.
struct Digits {
  std::string digits;
  int exponent = 0;
};

// F decides how many digits are needed: 0.1 held as a float gives the single digit 1, while the
// same value widened to double would need many more. Expects a finite value without sign, because
// a minus would end up among the digits.
template <class F>
Digits ShortestDigits(F magnitude) {
  std::array<char, 64> buffer{};
  // Scientific form has one digit before the point, so its exponent is that of the first digit.
  // The shortest form of a double takes fewer than 30 characters, so the buffer is large enough.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                    std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e = text.find('e');
  Digits d;
  for (const char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // The exponent text carries its sign, so "-05" reads as -5. The copy into a string gives atoi
  // the terminating null that the view lacks.
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return d;
}

void AppendExponentForm(std::string& out, const Digits& d) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  const int magnitude = std::abs(d.exponent);
  if (magnitude < 10) out.push_back('0');
  out += std::to_string(magnitude);
}

// Places the point by the exponent. Digits 12 with exponent -4 give point -3 and so 0.00012;
// digits 15 with exponent 5 give point 6 and four filling zeros, 150000; digits 12345 with
// exponent 2 are split after three, 123.45.
void AppendPlainForm(std::string& out, const Digits& d) {
  const int point = d.exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(d.digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
    return;
  }
  out.append(d.digits, 0, static_cast<std::size_t>(std::min(point, count)));
  if (point >= count) {
    out.append(static_cast<std::size_t>(point - count), '0');
    return;
  }
  out.push_back('.');
  out.append(d.digits, static_cast<std::size_t>(point));
}

template <class F>
std::string FormatFloatV(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // becomes "-0".
  std::string out = std::signbit(value) ? "-" : "";
  const Digits d = ShortestDigits(std::fabs(value));
  // The exponent form takes over outside -4..5, as for the shortest %g.
  if (d.exponent < -4 || d.exponent >= 6) {
    AppendExponentForm(out, d);
  } else {
    AppendPlainForm(out, d);
  }
  return out;
}

void AppendHexByte(std::string& out, std::uint8_t b) {
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

void AppendHexDigits(std::string& out, char32_t rune, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(rune >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t rune) {
  switch (rune) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (rune < ' ' || rune == 0x7F) {
    out += "\\x";
    AppendHexDigits(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, rune, 4);
  } else {
    out += "\\U";
    AppendHexDigits(out, rune, 8);
  }
}

}  // namespace

std::string FormatFloat64V(double value) { return FormatFloatV(value); }
std::string FormatFloat32V(float value) { return FormatFloatV(value); }

std::string FormatFloatFixed(double value, int precision) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", value, precision);
}

std::string FormatBool(bool value) { return value ? "true" : "false"; }

bool IsPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  const unicode13::RuneRange* begin = unicode13::kPrintable;
  const unicode13::RuneRange* end = begin + unicode13::kPrintableCount;
  // Finds the first range that starts after the rune; only the range before it can contain the
  // rune. This relies on the table being sorted by first and free of overlaps. When the result is
  // begin, the rune lies below every range.
  const auto* it = std::upper_bound(begin, end, rune,
                                    [](char32_t r, const unicode13::RuneRange& range) { return r < range.first; });
  return it != begin && rune <= std::prev(it)->last;
}

std::string QuoteGo(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    // The width tells a broken byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8 and goes on to the printable check. The raw byte is written, since the decoded rune no
    // longer holds its value.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      AppendHexByte(out, static_cast<std::uint8_t>(text[0]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (IsPrintable(d.rune)) {
      out.append(text.substr(0, d.width));
    } else {
      AppendEscapedRune(out, d.rune);
    }
    text.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) AppendHexByte(out, b);
  return out;
}

std::string HexBytes(std::string_view bytes) {
  return HexBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace velkarin::base
