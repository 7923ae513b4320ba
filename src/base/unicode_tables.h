#pragma once
// The Unicode 13.0 sets behind QuoteGo and TitleCase, generated into
// unicode_tables.cpp by scripts/gen-unicode-tables. They are fixed here
// rather than taken from the C library so that the texts operators read do
// not change with the host's Unicode version.
#include <cstddef>
#include <cstdint>
#include <limits>

namespace velkarin::base::unicode13 {

// Closed ranges of code points, sorted and disjoint.
struct RuneRange {
  char32_t first;
  char32_t last;
};

// Code points first..last whose title form is the code point plus delta;
// with kAlternatingPairs an even offset from first is its own title form
// and an odd offset maps to the code point before it.
struct TitleRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
};
inline constexpr std::int32_t kAlternatingPairs = std::numeric_limits<std::int32_t>::min();

// Letters, marks, numbers, punctuation and symbols, and U+0020.
extern const RuneRange kPrintable[];
extern const std::size_t kPrintableCount;

// Every code point whose simple title-case mapping is not itself.
extern const TitleRange kTitle[];
extern const std::size_t kTitleCount;

}  // namespace velkarin::base::unicode13
