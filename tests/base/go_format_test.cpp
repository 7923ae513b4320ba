/*
 * Pins the exact text given to floating-point numbers, booleans, quoted strings and raw bytes.
 * Each function is checked on its own, mostly through a table of inputs and literal results. The
 * float tables cover the switch to exponent form, rounding, signed zero, infinities and NaN; the
 * quoting table separates printable runes, unprintable runes and bytes that are not UTF-8.
 */
#include "base/go_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velkarin::base {
namespace {

// The exponent form starts below 0.0001 and at 1e6: 999999 stays plain while 1e6 becomes 1e+06.
// Exponents have at least two digits. Zero keeps its minus sign, but NaN drops it.
TEST(FormatFloat64V, UsesShortestDigitsAndTheExponentFormOutsideItsRange) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {100000.0, "100000"},
      {123456.7, "123456.7"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {-1234567.0, "-1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat64V(c.value), c.text);
  }
}

// The digits need only tell one float from its neighbours. Widened to double first, 0.1f would
// print as 0.10000000149011612 instead of 0.1.
TEST(FormatFloat32V, UsesTheShortestDigitsOfSinglePrecision) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.1f, "1.1"},
      {-0.0f, "-0"},
      {123456.79f, "123456.79"},
      {16777216.0f, "1.6777216e+07"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat32V(c.value), c.text);
  }
}

// Exact ties go to the even digit: -1.25 at one digit gives -1.2, and 2.5 at none gives 2. Large
// values stay out of the exponent form, and infinity has its sign written even when positive.
TEST(FormatFloatFixed, PrintsDigitsAfterThePointAndSpellsWhatHasNoneAsGoDoes) {
  const struct {
    double value;
    int precision;
    const char* text;
  } cases[] = {
      {0.5, 6, "0.500000"},
      {-1.25, 1, "-1.2"},
      {2.5, 0, "2"},
      {1e9 + 0.25, 0, "1000000000"},
      {-0.0, 0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), 6, "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), 0, "NaN"},
      {std::numeric_limits<double>::infinity(), 6, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 0, "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatFixed(c.value, c.precision), c.text) << c.value << " at " << c.precision;
  }
}

TEST(FormatBool, SpellsTheValue) {
  EXPECT_EQ(FormatBool(true), "true");
  EXPECT_EQ(FormatBool(false), "false");
}

TEST(QuoteGo, EscapesWhatIsNotPrintable) {
  const struct {
    // A std::string and not a pointer, because one row starts with a NUL byte and needs its
    // explicit length of 3.
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u4e16\u754c \U0001f600 \u03a9", "\"h\u00e9llo \u4e16\u754c \U0001f600 \u03a9\""},
      {"\ufffd", "\"\ufffd\""},                           // a real replacement character is printable
      {"\u00a0\u00ad\u200b\u2028\ufeff", R"("\u00a0\u00ad\u200b\u2028\ufeff")"},  // spaces and formats
      {"\ue000\u0378", R"("\ue000\u0378")"},              // private use, unassigned
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
      // Printability is that of Unicode 13.0: runes it assigned are kept,
      // runes assigned later (Arabic end of text mark, melting face: 14.0;
      // wireless symbol: 15.0) are escaped whatever the host knows.
      {"\u08be\u0b55\U0001fad6", "\"\u08be\u0b55\U0001fad6\""},
      {"\u061d\U0001fae0\U0001f6dc", R"("\u061d\U0001fae0\U0001f6dc")"},
      // Bytes that are not UTF-8: stray, cut short, overlong, surrogate.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteGo(c.text), c.quoted);
  }
}

// Leading zeros stay, so 0x00 gives "00" and the text is twice as long as the input. Both byte
// vectors and string views are accepted.
TEST(HexBytes, WritesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(HexBytes(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(HexBytes(std::vector<std::uint8_t>{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(HexBytes(std::string_view("\x01\x23\xfe", 3)), "0123fe");
}

}  // namespace
}  // namespace velkarin::base
