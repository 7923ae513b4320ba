#pragma once
// Mean and sample variance (divisor n - 1) of a list of values: the one
// place these are computed for the clock discipline.
#include <span>

namespace velkarin::discipline {

// The arithmetic mean; not a number for an empty list.
double Mean(std::span<const double> values);

// The sample variance with divisor n - 1; one value gives 0 / 0, not a
// number, as does an empty list.
double SampleVariance(std::span<const double> values);

}  // namespace velkarin::discipline
