#include "discipline/statistics/welch_ttest.h"

#include <cmath>
#include <limits>

#include "base/numeric.h"

namespace velkarin::discipline {

namespace {

constexpr int kMaxIterations = 200;
constexpr double kEpsilon = 3e-14;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the continued fraction away from a division by zero: a value whose
// magnitude is below the smallest positive double becomes that double.
double Raise(double v) {
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  return std::fabs(v) < kTiny ? kTiny : v;
}

// ln|Γ(x)|; lgamma_r leaves the process-wide sign variable alone, so
// concurrent callers do not race on it.
double LogGamma(double x) {
  int sign = 0;
  return ::lgamma_r(x, &sign);
}

}  // namespace

base::Result<double> betacf(double x, double a, double b) {
  double c = 1;
  double d = 1 / Raise(1 - (a + b) * x / (a + 1));
  double h = d;
  for (int m = 1; m <= kMaxIterations; ++m) {
    const double m2 = 2.0 * m;
    double e = m * (b - m) * x / ((a - 1 + m2) * (a + m2));
    d = 1 / Raise(1 + e * d);
    c = Raise(1 + e / c);
    h *= d * c;
    e = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1 + m2));
    d = 1 / Raise(1 + e * d);
    c = Raise(1 + e / c);
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < kEpsilon) return h;
  }
  return base::MakeError("betainc: a or b too big; failed to converge");
}

base::Result<double> mathBetaInc(double x, double a, double b) {
  if (x < 0 || x > 1) return kNaN;
  double bt = 0;
  if (x != 0 && x != 1) {
    bt = std::exp(LogGamma(a + b) - LogGamma(a) - LogGamma(b) + a * std::log(x) + b * std::log(1 - x));
  }
  if (x < (a + 1) / (a + b + 2)) {
    auto cf = betacf(x, a, b);
    if (!cf.ok()) return cf;
    return bt * *cf / a;
  }
  auto cf = betacf(1 - x, b, a);
  if (!cf.ok()) return cf;
  return 1 - bt * *cf / b;
}

base::Result<double> TDist::CheckedCDF(double x) const {
  if (std::isnan(x)) return kNaN;
  if (x == 0) return 0.5;
  if (x < 0) {
    auto upper = CheckedCDF(-x);
    if (!upper.ok()) return upper;
    return 1 - *upper;
  }
  auto inc = mathBetaInc(V / (V + x * x), V / 2, 0.5);
  if (!inc.ok()) return inc;
  return 1 - 0.5 * *inc;
}

double TDist::CDF(double x) const {
  auto p = CheckedCDF(x);
  return p.ok() ? *p : kNaN;
}

namespace {

base::Result<double> PValue(const TDist& dist, double t, LocationHypothesis alternative) {
  const bool two_sided = alternative == LocationHypothesis::kDifferent;
  if (!two_sided && alternative != LocationHypothesis::kLess && alternative != LocationHypothesis::kGreater) {
    return 0.0;
  }
  auto f = dist.CheckedCDF(two_sided ? std::fabs(t) : t);
  if (!f.ok()) return f;
  if (two_sided) return 2 * (1 - *f);
  return alternative == LocationHypothesis::kLess ? *f : 1 - *f;
}

}  // namespace

base::Result<TTestResult> TwoSampleWelchTTest(const TTestSample& xa, const TTestSample& xb,
                                              LocationHypothesis alternative) {
  const double na = xa.Weight();
  const double nb = xb.Weight();
  if (!(na > 1) || !(nb > 1)) return base::MakeError("sample is too small");
  const double va = xa.Variance();
  const double vb = xb.Variance();
  if (va == 0 && vb == 0) return base::MakeError("sample has zero variance");

  const double sa = va / na;
  const double sb = vb / nb;
  const double t = (xa.Mean() - xb.Mean()) / std::sqrt(sa + sb);
  const double dof = (sa + sb) * (sa + sb) / (sa * sa / (na - 1) + sb * sb / (nb - 1));

  auto p = PValue(TDist{dof}, t, alternative);
  if (!p.ok()) return base::MakeError(p.error());
  return TTestResult{base::SaturatingCast<std::int64_t>(na), base::SaturatingCast<std::int64_t>(nb), t, dof, alternative,
                     *p};
}

}  // namespace velkarin::discipline
