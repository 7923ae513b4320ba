#pragma once
// The parameters of an outlier filter, one set per filter type.
#include <cstddef>
#include <optional>

namespace velkarin::discipline {

enum FilterType : int {
  kFilterStrict = 1,
  kFilterHostClock = 2,
  kFilterModerate = 4,
  kFilterRelaxed = 5,
};

struct FilterConfig {
  int filterType = 0;
  std::size_t filterSize = 0;     // window length
  double rangeCoefficient = 0;    // widening factor of the band
  std::size_t higherLimit = 0;    // place of the upper order statistic
  std::size_t lowerLimit = 0;     // place of the lower order statistic
  bool enabled = false;           // when false everything is accepted
};

// None for a type other than 1, 2, 4 and 5.
std::optional<FilterConfig> NewFilterConfig(int type, bool enabled);

}  // namespace velkarin::discipline
