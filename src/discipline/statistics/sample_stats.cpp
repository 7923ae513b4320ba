#include "discipline/statistics/sample_stats.h"

#include <limits>

namespace velkarin::discipline {

double Mean(std::span<const double> values) {
  long double sum = 0;
  for (double v : values) sum += v;
  return static_cast<double>(sum / static_cast<long double>(values.size()));
}

double SampleVariance(std::span<const double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  // Two passes: the squares of the deviations, not of the raw values, so
  // large means do not swallow small spreads.
  const long double mean = Mean(values);
  long double squares = 0;
  for (double v : values) {
    const long double d = v - mean;
    squares += d * d;
  }
  return static_cast<double>(squares / static_cast<long double>(values.size() - 1));
}

}  // namespace velkarin::discipline
