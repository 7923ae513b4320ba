/*
 * Checks that DecodeHex accepts both letter cases and the empty text, and pins its error messages.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace velkarin::base {
namespace {

TEST(DecodeHex, EitherCaseAndGoErrorTexts) {
  EXPECT_EQ(*DecodeHex("00aBcDeF"), (std::vector<std::uint8_t>{0x00, 0xAB, 0xCD, 0xEF}));
  EXPECT_TRUE(DecodeHex("")->empty());
  struct Case {
    const char* text;
    const char* error;
  };
  // A byte above ASCII is reported as the rune of the same number, so 0xE9 appears as U+00E9
  // followed by its UTF-8 form. An unprintable one such as the newline gets no quoted character.
  for (const auto& c : {
           Case{"abc", "encoding/hex: odd length hex string"},
           Case{"zz", "encoding/hex: invalid byte: U+007A 'z'"},
           Case{"0g", "encoding/hex: invalid byte: U+0067 'g'"},
           Case{"00z", "encoding/hex: invalid byte: U+007A 'z'"},  // checked before the length
           Case{"0\n", "encoding/hex: invalid byte: U+000A"},
           Case{"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
       }) {
    EXPECT_EQ(DecodeHex(c.text).error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velkarin::base
