/*
 * Runs tables of inputs through the text helpers for capitalising words, splitting, parsing
 * decimals and decoding UTF-8. The parsers are tested from two sides, accepted values and exact
 * error messages, and a Result is checked with ok() before its value or error is compared.
 * Malformed UTF-8 costs one byte at a time and yields kRuneError, so a scan over broken text keeps
 * moving.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace velkarin::base {
namespace {

// Only the first letter of a word changes; the rest keeps its case, so ALREADY stays as it is.
// Space, hyphen and dot end a word, while digits and underscores belong to one: web.page gives
// Web.Page, but snake_case gives Snake_case and 9lives is unchanged. An invalid byte does not end
// a word either, so the b after \xff stays small.
TEST(TitleCase, UpperCasesTheFirstLetterOfEveryWord) {
  const struct {
    std::string text;
    const char* titled;
  } cases[] = {
      {"", ""},
      {"system", "System"},
      {"ptp://10.0.0.1", "Ptp://10.0.0.1"},
      {"hello world-wide web.page", "Hello World-Wide Web.Page"},
      {"snake_case 9lives x9y", "Snake_case 9lives X9y"},
      {"ALREADY Up", "ALREADY Up"},
      {"\u00e9t\u00e9 \u00e0 \u03b1\u03b2", "\u00c9t\u00e9 \u00c0 \u0391\u03b2"},
      {"a\u00a0b", "A\u00a0B"},         // a non-ASCII space separates words
      {"a\u00e9b \u20acx", "A\u00e9b \u20acx"},  // non-ASCII symbols do not
      {"\u01c6ungla", "\u01c5ungla"},   // digraphs take their title form
      {"a\xff" "b", "A\ufffd" "b"},     // invalid bytes come out as U+FFFD
      // The simple title-case mapping of Unicode 13.0, one rune for one.
      {"\u00b5s \u017fo", "\u039cs So"},          // micro sign and long s
      {"\u00df \u1f80", "\u00df \u1f88"},        // no simple mapping; Greek with ypogegrammeni
      {"\u10d0\u10d1 a", "\u10d0\u10d1 A"},      // Georgian Mkhedruli is its own title form
      {"\uab70 \u0561", "\u13a0 \u0531"},        // Cherokee and Armenian small letters
      {"\ua7c8 \ua7f6", "\ua7c7 \ua7f5"},        // letters of 13.0
      {"\u2c5f \ua7c1", "\u2c5f \ua7c1"},        // letters of 14.0 are left alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleCase(c.text), c.titled) << c.text;
  }
}

// There is one piece more than there are separators: a single space gives two empty pieces, and
// empty text gives one empty piece, not an empty list.
TEST(Split, CutsAtEverySeparatorKeepingEmptyPieces) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"", {""}},
      {"show", {"show"}},
      {"show clock sync", {"show", "clock", "sync"}},
      {"a  b", {"a", "", "b"}},
      {" lead", {"", "lead"}},
      {"trail ", {"trail", ""}},
      {" ", {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text, ' '), c.pieces) << '"' << c.text << '"';
  }
}

// The 64-bit minimum is a case of its own because its magnitude is one more than the maximum, so
// it cannot be reached by negating a positive int64.
TEST(ParseInt64, ReadsSignedDecimalsWithinTheWidth) {
  const struct {
    const char* text;
    // Sets the accepted range: 8 allows -128 to 127. Zero is a valid width too, while -1 and 65
    // are refused in the next test.
    int bits;
    std::int64_t value;
  } cases[] = {
      {"0", 64, 0},
      {"42", 64, 42},
      {"+42", 64, 42},
      {"-42", 64, -42},
      {"007", 64, 7},
      {"9223372036854775807", 64, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", 64, std::numeric_limits<std::int64_t>::min()},
      {"127", 8, 127},
      {"-128", 8, -128},
      {"32767", 16, 32767},
      {"-2147483648", 32, -2147483648LL},
      {"5", 0, 5},
  };
  for (const auto& c : cases) {
    const Result<std::int64_t> parsed = ParseInt64(c.text, c.bits);
    // ASSERT leaves the test when a parse fails, so value() is reached only after a success.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.value) << c.text;
  }
}

// The whole message is compared, so the function name, the quoted input and the reason are all
// fixed. When several things are wrong, the order of the checks picks the reason: x with 65 bits
// reports the bit size, not the bad character.
TEST(ParseInt64, RefusesWithGoWording) {
  const struct {
    const char* text;
    int bits;
    // In these raw literals \n is a backslash and an n, so a newline in the input has to appear
    // escaped in the message.
    const char* error;
  } cases[] = {
      {"", 64, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 64, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"-", 64, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"x", 64, R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"1.5", 64, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {" 1", 64, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1_000", 64, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 64, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"--1", 64, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"9223372036854775808", 64, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999", 64, R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"128", 8, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 8, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"2147483648", 32, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      // The overflow is met before the bad character.
      {"300x", 8, R"(strconv.ParseInt: parsing "300x": value out of range)"},
      {"1\n", 64, R"(strconv.ParseInt: parsing "1\n": invalid syntax)"},
      // A bad bit size is reported for any text but an empty one or a lone
      // sign, which are syntax errors first.
      {"5", 65, R"(strconv.ParseInt: parsing "5": invalid bit size 65)"},
      {"-5", -1, R"(strconv.ParseInt: parsing "-5": invalid bit size -1)"},
      {"x", 65, R"(strconv.ParseInt: parsing "x": invalid bit size 65)"},
      {"", 65, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 65, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"-", -1, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const Result<std::int64_t> parsed = ParseInt64(c.text, c.bits);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(ParseUint64, ReadsUnsignedDecimalsWithinTheWidth) {
  const struct {
    const char* text;
    int bits;
    std::uint64_t value;
  } cases[] = {
      {"0", 64, 0},
      {"007", 64, 7},
      {"5", 0, 5},
      {"18446744073709551615", 64, std::numeric_limits<std::uint64_t>::max()},
      {"255", 8, 255},
      {"65535", 16, 65535},
      {"4294967295", 32, 4294967295u},
  };
  for (const auto& c : cases) {
    const Result<std::uint64_t> parsed = ParseUint64(c.text, c.bits);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.value) << c.text;
  }
  // A sign is just another bad character here, so it does not get the early syntax error that a
  // lone sign gets in the signed parser. The bit size is checked after the test for empty text but
  // before the characters, which is why +5 with -1 reports the bit size.
  const struct {
    const char* text;
    int bits;
    const char* error;
  } refused[] = {
      {"-1", 64, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"-0", 64, R"(strconv.ParseUint: parsing "-0": invalid syntax)"},
      // No sign, '+' included (the signed form takes one).
      {"+7", 64, R"(strconv.ParseUint: parsing "+7": invalid syntax)"},
      {"+0", 8, R"(strconv.ParseUint: parsing "+0": invalid syntax)"},
      {"+", 64, R"(strconv.ParseUint: parsing "+": invalid syntax)"},
      {"", 65, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"5", 65, R"(strconv.ParseUint: parsing "5": invalid bit size 65)"},
      {"+5", -1, R"(strconv.ParseUint: parsing "+5": invalid bit size -1)"},
      {"x", 65, R"(strconv.ParseUint: parsing "x": invalid bit size 65)"},
      {"18446744073709551616", 64, R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"256", 8, R"(strconv.ParseUint: parsing "256": value out of range)"},
      {"65536", 16, R"(strconv.ParseUint: parsing "65536": value out of range)"},
  };
  for (const auto& c : refused) {
    const Result<std::uint64_t> parsed = ParseUint64(c.text, c.bits);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(DecodeRune, AlwaysAdvancesAndRejectsMalformedSequences) {
  // Checking the bit layout alone would let several malformed rows through: c1 bf would give 7F,
  // which fits in one byte; e0 9f bf would give 7FF, which fits in two; ed bf bf would give the
  // surrogate DFFF; and f4 90 80 80 would give 110000, one past the last code point.
  const struct {
    std::string text;
    char32_t rune;
    // Bytes consumed. It is 1 on failure even when more bytes looked right, as in e2 82, so
    // decoding resumes at the very next byte and cannot skip a valid character.
    std::size_t width;
  } cases[] = {
      {"a", U'a', 1},
      {"\u00b5", 0xB5, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0010ffff", 0x10FFFF, 4},
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // cut short
      {"\xe2\x28\xa1", kRuneError, 1},      // bad continuation
      {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.text);
    EXPECT_EQ(d.rune, c.rune) << c.text;
    EXPECT_EQ(d.width, c.width) << c.text;
  }
  // Seven bytes, in steps of 1, 2, 1 and 3; the invalid \xff counts as a rune of its own.
  EXPECT_EQ(RuneCount("a\u00b5\xff\u20ac"), 4u);
}

}  // namespace
}  // namespace velkarin::base
