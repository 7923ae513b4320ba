#pragma once
// One clock read between two readings of another, so that the pair can be
// taken as simultaneous: the inner reading belongs to the middle of the
// bracket. A preemption between the readings widens the bracket, so the
// pair is taken again, up to `attempts` times, until the bracket is at most
// `clean_ns` wide; the narrowest one is kept. A bracket that runs backwards
// (the outer clock stepped) is used only when nothing better came.
#include <cstdint>

#include "base/int128.h"

namespace velkarin::base {

template <class Inner>
struct BracketedReading {
  Inner inner{};
  std::int64_t middle_ns = 0;  // on the outer clock
};

template <class ReadInner, class ReadOuterNs>
auto ReadBracketed(ReadInner read_inner, ReadOuterNs read_outer_ns, int attempts, std::int64_t clean_ns)
    -> BracketedReading<decltype(read_inner())> {
  BracketedReading<decltype(read_inner())> best;
  Int128 best_gap = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::int64_t before = read_outer_ns();
    const auto inner = read_inner();
    const std::int64_t after = read_outer_ns();
    // Readings of outside clocks: subtract in 128 bits.
    const Int128 gap = static_cast<Int128>(after) - before;
    if (attempt == 0 || (gap >= 0 && (best_gap < 0 || gap < best_gap))) {
      best = {inner, static_cast<std::int64_t>(before + gap / 2)};
      best_gap = gap;
    }
    if (gap >= 0 && gap <= clean_ns) break;
  }
  return best;
}

}  // namespace velkarin::base
