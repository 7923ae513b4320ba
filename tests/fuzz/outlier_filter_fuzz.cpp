// Compares the outlier filter, which keeps its sorted window up to date
// incrementally, with a reference that sorts the whole window for every
// value, on arbitrary streams of values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/int128.h"
#include "base/numeric.h"
#include "discipline/filters/none_gaussian_filter.h"
#include "fuzz_input.h"

namespace {

using velkarin::base::Int128;
using velkarin::discipline::FilterConfig;

class ReferenceFilter {
 public:
  explicit ReferenceFilter(const FilterConfig& c) : c_(c), window_(c.filterSize, 0) {}

  bool IsFiltered(std::int64_t v) {
    if (!c_.enabled) return false;
    window_[seen_ % window_.size()] = v;
    ++seen_;
    if (seen_ <= window_.size()) return false;
    TakeBand();
    if (seen_ == window_.size() + 1) return false;
    const bool outlier = Outside(v) && rejected_ < 5;
    rejected_ = outlier ? rejected_ + 1 : 0;
    return outlier;
  }

  bool IsFilteredCache(std::int64_t v) const {
    return c_.enabled && seen_ > window_.size() && Outside(v) && rejected_ < 5;
  }

 private:
  void TakeBand() {
    std::vector<std::int64_t> sorted = window_;
    std::sort(sorted.begin(), sorted.end());
    higher_ = sorted[c_.higherLimit];
    lower_ = sorted[c_.lowerLimit];
  }
  bool Outside(std::int64_t v) const {
    const long double spread = static_cast<long double>(static_cast<Int128>(higher_) - lower_);
    const Int128 band = velkarin::base::SaturatingCast<std::int64_t>(spread * c_.rangeCoefficient);
    const bool out = v > higher_ + band || v < lower_ - band;
    return out && (v > 10 || v < -10);
  }

  FilterConfig c_;
  std::vector<std::int64_t> window_;
  std::size_t seen_ = 0;
  std::int64_t higher_ = 0, lower_ = 0;
  int rejected_ = 0;
};

// One value from the input: a selector byte chooses a small, a spread or a
// raw 64-bit value, so that streams exercise both the band and the limits.
std::int64_t NextValue(const std::uint8_t*& data, std::size_t& size, std::uint8_t selector) {
  std::uint64_t raw = 0;
  const std::size_t take = std::min<std::size_t>(size, selector % 3 == 2 ? 8 : 2);
  std::memcpy(&raw, data, take);
  data += take;
  size -= take;
  switch (selector % 3) {
    case 0: return static_cast<std::int8_t>(raw);
    case 1: return static_cast<std::int16_t>(raw) * 37;
    default: return static_cast<std::int64_t>(raw);
  }
}

}  // namespace

VELKARIN_FUZZ_TARGET(outlier_filter) {
  if (size < 1) return 0;
  static constexpr int kTypes[] = {1, 2, 4, 5};
  const int type = kTypes[data[0] & 3];
  const bool enabled = (data[0] & 4) == 0;
  ++data;
  --size;
  auto filter = velkarin::discipline::NewNoneGausianFilter(type, enabled, "Fuzz");
  ReferenceFilter reference(*velkarin::discipline::NewFilterConfig(type, enabled));
  while (size > 0) {
    const std::uint8_t selector = *data++;
    --size;
    const std::int64_t v = NextValue(data, size, selector);
    if (selector & 0x80) {
      if (filter->IsFilteredCache(v) != reference.IsFilteredCache(v)) std::abort();
    } else {
      if (filter->IsFiltered(v) != reference.IsFiltered(v)) std::abort();
    }
  }
  return 0;
}
