#pragma once
// The Welch two-sample t-test (unequal variances) with its p-value from the
// Student t distribution. Every function here is pure and safe to call from
// any task.
#include <cstdint>

#include "base/result.h"
#include "discipline/statistics/ttest_sample.h"

namespace velkarin::discipline {

// The alternative hypothesis: the first sample's mean is less than the
// second's, differs from it, or is greater. Any other value is accepted and
// gives a p-value of 0.
enum class LocationHypothesis : int { kLess = -1, kDifferent = 0, kGreater = 1 };

struct TTestResult {
  std::int64_t N1 = 0;  // the two weights, truncated
  std::int64_t N2 = 0;
  double T = 0;    // the t statistic
  double DoF = 0;  // Welch-Satterthwaite degrees of freedom
  LocationHypothesis AltHypothesis = LocationHypothesis::kDifferent;
  double P = 0;
};

// The Student t distribution with V degrees of freedom.
struct TDist {
  double V = 0;

  // The cumulative distribution at x; not a number when x is not one or
  // the incomplete beta function does not converge.
  double CDF(double x) const;
  // As CDF, with the incomplete beta function's failure as an error.
  base::Result<double> CheckedCDF(double x) const;
};

// The continued fraction of the regularised incomplete beta function
// (modified Lentz); fails after 200 iterations without convergence.
base::Result<double> betacf(double x, double a, double b);
// The regularised incomplete beta function I(x; a, b); not a number for x
// outside [0, 1].
base::Result<double> mathBetaInc(double x, double a, double b);

// Errors: "sample is too small" (a weight not above 1), "sample has zero
// variance" (both variances 0), or the incomplete beta function's
// "betainc: a or b too big; failed to converge".
base::Result<TTestResult> TwoSampleWelchTTest(const TTestSample& xa, const TTestSample& xb,
                                              LocationHypothesis alternative);

}  // namespace velkarin::discipline
