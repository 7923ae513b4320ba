// Compares the moving median and the moving minimum with references that
// sort or scan a plain list of the values held, on arbitrary streams of
// values and resets.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "base/int128.h"
#include "discipline/statistics/moving_median.h"
#include "discipline/statistics/moving_minimum.h"
#include "fuzz_input.h"

namespace {

std::int64_t ReferenceMedian(const std::deque<std::int64_t>& held) {
  std::vector<std::int64_t> sorted(held.begin(), held.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t m = sorted.size() / 2;
  if (sorted.size() % 2) return sorted[m];
  return static_cast<std::int64_t>((static_cast<velkarin::base::Int128>(sorted[m - 1]) + sorted[m]) / 2);
}

}  // namespace

VELKARIN_FUZZ_TARGET(smoothers) {
  if (size < 1) return 0;
  const int window = data[0] % 200 + 1;
  ++data;
  --size;
  auto median = velkarin::discipline::NewMovingMedian(window);
  auto minimum = velkarin::discipline::NewMovingMinimum(window);
  std::deque<std::int64_t> held;
  while (size > 0) {
    const std::uint8_t op = *data++;
    --size;
    if (op == 0xff) {
      median->Reset();
      minimum->Reset();
      held.clear();
      continue;
    }
    // Narrow values repeat often (ties); wide ones reach the limits.
    std::uint64_t raw = 0;
    const std::size_t take = std::min<std::size_t>(size, op & 1 ? 8 : 1);
    std::memcpy(&raw, data, take);
    data += take;
    size -= take;
    const auto v = op & 1 ? static_cast<std::int64_t>(raw) : static_cast<std::int8_t>(raw);
    held.push_back(v);
    if (held.size() > static_cast<std::size_t>(window)) held.pop_front();
    if (median->Sample(v) != ReferenceMedian(held)) std::abort();
    if (minimum->Sample(v) != *std::min_element(held.begin(), held.end())) std::abort();
  }
  return 0;
}
