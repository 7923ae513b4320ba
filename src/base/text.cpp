/*
 * Decodes and encodes UTF-8, splits and title-cases text, and parses decimal integers. RuneCount
 * and TitleCase peel runes off the front with DecodeRune, moving on by the width it reports, and
 * TitleCase writes each one back through AppendRune. Both integer parsers settle empty text and
 * the bit size first, then share ReadDecimal, whose status becomes an error that names the parser
 * and quotes its whole input. No state is kept between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/go_format.h"
#include "base/unicode_tables.h"

namespace velkarin::base {

namespace {

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The accepted range of the second byte of a multi-byte sequence, which
// rules out overlong forms, surrogates and values past U+10FFFF.
bool SecondByteFits(unsigned char lead, unsigned char c) {
  if (lead == 0xE0) return c >= 0xA0 && c <= 0xBF;
  if (lead == 0xED) return c >= 0x80 && c <= 0x9F;
  if (lead == 0xF0) return c >= 0x90 && c <= 0xBF;
  if (lead == 0xF4) return c >= 0x80 && c <= 0x8F;
  return IsContinuation(c);
}

// Zero marks a byte that cannot start a multi-byte sequence: a continuation byte, 0xC0 and 0xC1
// (overlong forms only), or 0xF5 and up (past U+10FFFF).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool IsNonAsciiSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsWordSeparator(char32_t r) {
  if (r < 0x80) {
    const bool word = (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_';
    return !word;
  }
  // Every non-ASCII rune that is not white space belongs to a word.
  return IsNonAsciiSpace(r);
}

// The simple title-case form of one rune, from the Unicode 13.0 table.
char32_t ToTitle(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  const unicode13::TitleRange* begin = unicode13::kTitle;
  const unicode13::TitleRange* end = begin + unicode13::kTitleCount;
  const auto* it = std::upper_bound(begin, end, r,
                                    [](char32_t rune, const unicode13::TitleRange& range) { return rune < range.first; });
  // upper_bound finds the first range starting after r, so only the one before it can hold r; a
  // rune in a gap between ranges maps to itself.
  if (it == begin || r > std::prev(it)->last) return r;
  const unicode13::TitleRange& range = *std::prev(it);
  // Clearing the low bit of the offset sends both members of a pair to the first: offsets 2 and 3
  // both give range.first + 2.
  if (range.delta == unicode13::kAlternatingPairs) return range.first + ((r - range.first) & ~char32_t{1});
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + range.delta);
}

enum class DigitsStatus { kOk, kSyntax, kRange };

// Reads unsigned decimal digits the way Go's strconv does: it stops
// at the first character that is not a digit or at the first overflow,
// whichever comes first.
DigitsStatus ReadDecimal(std::string_view digits, std::uint64_t max, std::uint64_t& value) {
  // The smallest value whose product with ten no longer fits in 64 bits, so the multiplication
  // below cannot wrap.
  constexpr std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / 10 + 1;
  value = 0;
  if (digits.empty()) return DigitsStatus::kSyntax;
  for (const char c : digits) {
    if (c < '0' || c > '9') return DigitsStatus::kSyntax;
    if (value >= cutoff) return DigitsStatus::kRange;
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The first test catches a wrap when the digit is added, the second the caller's limit. With
    // max 255, "300x" stops at 300 as out of range before the 'x' is seen, while "30x" is a syntax
    // error.
    if (next < value * 10 || next > max) return DigitsStatus::kRange;
    value = next;
  }
  return DigitsStatus::kOk;
}

Error NumError(std::string_view function, std::string_view text, std::string_view what) {
  return MakeError("strconv." + std::string(function) + ": parsing " + QuoteGo(text) + ": " +
                   std::string(what));
}

Error DigitsError(DigitsStatus status, std::string_view function, std::string_view text) {
  return NumError(function, text, status == DigitsStatus::kRange ? "value out of range" : "invalid syntax");
}

std::uint64_t MaxForBits(int bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart; 8 bits give
  // 255.
  return bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
}

// Must hold before MaxForBits or a shift by bits - 1, which need a count in this range.
bool BitsValid(int bits) { return bits >= 1 && bits <= 64; }

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = SequenceLength(lead);
  // The size test comes before text[1] is read, so a lead byte at the end of the text is refused
  // without reading past it.
  if (length == 0 || text.size() < length || !SecondByteFits(lead, static_cast<unsigned char>(text[1]))) {
    return {kRuneError, 1};
  }
  // Keeps the lead byte's payload bits: five, four or three for lengths 2, 3 and 4. E2 82 AC
  // starts as 0x2, grows to 0x82 and ends as 0x20AC.
  char32_t rune = lead & (0xFF >> (length + 1));
  rune = (rune << 6) | (static_cast<unsigned char>(text[1]) & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(c)) return {kRuneError, 1};
    rune = (rune << 6) | (c & 0x3F);
  }
  return {rune, length};
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    // The width is at least 1 for a non-empty text, even on invalid bytes, so the loop ends.
    text.remove_prefix(DecodeRune(text).width);
    ++count;
  }
  return count;
}

std::string TitleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t previous = U' ';
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    AppendRune(out, IsWordSeparator(previous) ? ToTitle(d.rune) : d.rune);
    // Remembers the rune as read, not its title form. An invalid byte counts as U+FFFD, which is
    // no separator, so a letter right after it keeps its case.
    previous = d.rune;
    text.remove_prefix(d.width);
  }
  return out;
}

Result<std::uint64_t> ParseUint64(std::string_view text, int bits) {
  constexpr std::string_view kFunction = "ParseUint";
  if (text.empty()) return NumError(kFunction, text, "invalid syntax");
  if (bits == 0) bits = 64;
  if (!BitsValid(bits)) return NumError(kFunction, text, "invalid bit size " + std::to_string(bits));
  // No sign at all: "+1" is refused as "-1" is.
  std::uint64_t value = 0;
  const DigitsStatus status = ReadDecimal(text, MaxForBits(bits), value);
  if (status != DigitsStatus::kOk) return DigitsError(status, kFunction, text);
  return value;
}

Result<std::int64_t> ParseInt64(std::string_view text, int bits) {
  constexpr std::string_view kFunction = "ParseInt";
  if (text.empty()) return NumError(kFunction, text, "invalid syntax");
  const bool negative = text[0] == '-';
  const std::string_view digits = (negative || text[0] == '+') ? text.substr(1) : text;
  // strconv hands the digits after the sign to its unsigned parse, which
  // refuses an empty text before it looks at the bit size: a lone sign is a
  // syntax error whatever the size.
  if (digits.empty()) return NumError(kFunction, text, "invalid syntax");
  if (bits == 0) bits = 64;
  if (!BitsValid(bits)) return NumError(kFunction, text, "invalid bit size " + std::to_string(bits));
  std::uint64_t magnitude = 0;
  // The limit here is the unsigned one, so for 8 bits 200 passes and is refused only by the signed
  // check below.
  const DigitsStatus status = ReadDecimal(digits, MaxForBits(bits), magnitude);
  if (status == DigitsStatus::kSyntax) return DigitsError(status, kFunction, text);
  // An overflow of the unsigned reading is out of range either way.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  // The negative side reaches one further: with 8 bits the cutoff is 128, so "-128" is accepted
  // and "128" is out of range.
  if (status == DigitsStatus::kRange || (!negative && magnitude >= cutoff) || (negative && magnitude > cutoff)) {
    return DigitsError(DigitsStatus::kRange, kFunction, text);
  }
  // Negating while still unsigned avoids signed overflow for the lowest value, whose magnitude of
  // 2^63 has no positive int64 form.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace velkarin::base
