#pragma once
// Default text forms of values in Go's conventions (%v of floats, %t, %q,
// %x of bytes), which log lines and command answers rely on.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkarin::base {

// The shortest decimal digits that read back as the same value of the
// type's width, laid out as 123456.7 or 0.0001 when the decimal exponent is
// from -4 to 5 and as 1.234567e+06 or 1e-05 (exponent signed, at least two
// digits) otherwise, with the infinities as "+Inf" and "-Inf", "NaN", and
// negative zero as "-0".
std::string FormatFloat64V(double value);
std::string FormatFloat32V(float value);

// Fixed-point with `precision` digits after the point, as %.Nf prints it,
// except that the values without digits read as Go spells them ("NaN",
// "+Inf", "-Inf") rather than as the C library does ("nan", "inf"): peers
// send the floats that command answers and log lines show this way.
std::string FormatFloatFixed(double value, int precision);

// "true" or "false".
std::string FormatBool(bool value);

// The text between double quotes: \a \b \f \n \r \t \v, \\ and \" escaped,
// printable runes kept as they are, other runes as \xHH (below U+0020 and
// U+007F), \uHHHH or \UHHHHHHHH, and bytes that are not UTF-8 as \xHH.
std::string QuoteGo(std::string_view text);

// Whether a rune counts as printable for QuoteGo: a letter, mark, number,
// punctuation or symbol of Unicode 13.0, or the ASCII space. Runes assigned
// later are escaped, as by a program built on 13.0 tables.
bool IsPrintable(char32_t rune);

// Lower-case hexadecimal, two digits a byte, no separators.
std::string HexBytes(std::span<const std::uint8_t> bytes);
std::string HexBytes(std::string_view bytes);

}  // namespace velkarin::base
