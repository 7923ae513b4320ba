#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "discipline/statistics/welch_ttest.h"
#include "support/t_cdf_table.h"

namespace velkarin::discipline {
namespace {

struct FixedSample final : TTestSample {
  FixedSample(double mean, double variance, double weight) : mean_(mean), variance_(variance), weight_(weight) {}
  double Mean() const override { return mean_; }
  double Variance() const override { return variance_; }
  double Weight() const override { return weight_; }

 private:
  double mean_;
  double variance_;
  double weight_;
};

struct WelchCase {
  FixedSample a;
  FixedSample b;
  LocationHypothesis alternative;
  double t;
  double dof;
  double p;
};

// Expected figures from scipy.stats.ttest_ind_from_stats(..., equal_var=False)
// of python3-scipy 1.10.1, with the standard deviations sqrt(variance).
TEST(WelchTTest, MatchesAnIndependentComputation) {
  using H = LocationHypothesis;
  const WelchCase cases[] = {
      {{0, 1, 10}, {1, 1, 10}, H::kDifferent, -2.2360679774997898, 18, 0.038249614516113854},
      {{0, 1, 10}, {1, 1, 10}, H::kLess, -2.2360679774997898, 18, 0.019124807258056927},
      {{0, 1, 10}, {1, 1, 10}, H::kGreater, -2.2360679774997898, 18, 0.98087519274194301},
      {{5, 0, 4}, {3, 4, 30}, H::kDifferent, 5.4772255750516612, 29, 6.7391453469415808e-06},
      {{1.5, 2.25, 12}, {0.2, 9, 25}, H::kDifferent, 1.7569171838386635, 34.871505056513982, 0.087710331516037271},
      {{1.5, 2.25, 12}, {0.2, 9, 25}, H::kGreater, 1.7569171838386635, 34.871505056513982, 0.043855165758018635},
      {{100, 50, 1000}, {99.5, 40, 2000}, H::kDifferent, 1.8898223650461359, 1813.0671842285672,
       0.058941114989516617},
      {{3, 1, 2}, {-1, 1, 2}, H::kDifferent, 4, 2, 0.05719095841793663},
  };
  for (const auto& c : cases) {
    const auto r = TwoSampleWelchTTest(c.a, c.b, c.alternative);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(r->T, c.t, 1e-12 * std::fabs(c.t)) << "t of case with p " << c.p;
    EXPECT_NEAR(r->DoF, c.dof, 1e-9 * c.dof) << "dof of case with p " << c.p;
    EXPECT_NEAR(r->P, c.p, 1e-9) << "p of case with t " << c.t << ", dof " << c.dof;
    EXPECT_EQ(r->AltHypothesis, c.alternative);
  }
}

TEST(WelchTTest, ResultCarriesTruncatedWeights) {
  const auto r = TwoSampleWelchTTest(FixedSample{0, 1, 10.9}, FixedSample{1, 2, 2.5}, LocationHypothesis::kDifferent);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->N1, 10);
  EXPECT_EQ(r->N2, 2);
}

TEST(WelchTTest, RefusesSamplesItCannotTest) {
  struct Refusal {
    FixedSample a;
    FixedSample b;
    std::string error;
  };
  const Refusal cases[] = {
      {{0, 1, 1}, {1, 1, 30}, "sample is too small"},
      {{0, 1, 30}, {1, 1, 1}, "sample is too small"},
      {{0, 1, 0}, {1, 1, 30}, "sample is too small"},
      {{0, 1, std::numeric_limits<double>::quiet_NaN()}, {1, 1, 30}, "sample is too small"},
      {{0, 0, 10}, {1, 0, 10}, "sample has zero variance"},
  };
  for (const auto& c : cases) {
    const auto r = TwoSampleWelchTTest(c.a, c.b, LocationHypothesis::kDifferent);
    ASSERT_FALSE(r.ok()) << "weights " << c.a.Weight() << " and " << c.b.Weight() << " gave p " << r->P;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WelchTTest, EqualMeansGiveTZeroAndTwoSidedPOne) {
  const auto r = TwoSampleWelchTTest(FixedSample{7, 3, 20}, FixedSample{7, 0.5, 5}, LocationHypothesis::kDifferent);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->T, 0);
  EXPECT_EQ(r->P, 1);
}

TEST(WelchTTest, UnknownAlternativeGivesPZero) {
  const auto r = TwoSampleWelchTTest(FixedSample{0, 1, 10}, FixedSample{1, 1, 10}, static_cast<LocationHypothesis>(7));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->P, 0);
  EXPECT_NEAR(r->T, -2.2360679774997898, 1e-12);
}

TEST(WelchTTest, CdfMatchesScipyOverAGrid) {
  for (const auto& point : testing::kTCdfTable) {
    EXPECT_NEAR(TDist{point.dof}.CDF(point.t), point.cdf, 1e-9) << "dof " << point.dof << ", t " << point.t;
  }
}

TEST(WelchTTest, CdfIsHalfAtZeroAndSymmetric) {
  for (double dof : {0.5, 1.0, 3.0, 18.0, 1e3, 1e6, 1e12}) {
    EXPECT_EQ(TDist{dof}.CDF(0), 0.5) << "dof " << dof;
    for (double x : {0.01, 0.7, 2.236, 40.0}) {
      EXPECT_DOUBLE_EQ(TDist{dof}.CDF(-x), 1 - TDist{dof}.CDF(x)) << "dof " << dof << ", x " << x;
    }
  }
  EXPECT_TRUE(std::isnan(TDist{5}.CDF(std::numeric_limits<double>::quiet_NaN())));
}

// With a very large number of degrees of freedom the distribution is the
// standard normal one; the result stays a probability close to it.
TEST(WelchTTest, HugeDegreesOfFreedomApproachTheNormalDistribution) {
  for (double dof : {1e6, 1e9, 1e12}) {
    for (double x : {0.5, 1.0, 2.0, 4.0}) {
      const double normal = 0.5 * std::erfc(-x / std::sqrt(2.0));
      const double cdf = TDist{dof}.CDF(x);
      EXPECT_NEAR(cdf, normal, 1e-3) << "dof " << dof << ", x " << x;
      EXPECT_LE(cdf, 1.0);
    }
  }
}

TEST(WelchTTest, IncompleteBetaBoundsAndConvergence) {
  EXPECT_TRUE(std::isnan(*mathBetaInc(-0.1, 2, 3)));
  EXPECT_TRUE(std::isnan(*mathBetaInc(1.1, 2, 3)));
  EXPECT_EQ(*mathBetaInc(0, 2, 3), 0);
  EXPECT_EQ(*mathBetaInc(1, 2, 3), 1);
  // I(0.5; a, a) = 0.5 by symmetry; scipy.special.betainc(2, 3, 0.4) = 0.5248.
  EXPECT_NEAR(*mathBetaInc(0.5, 1000, 1000), 0.5, 1e-11);
  EXPECT_NEAR(*mathBetaInc(0.4, 2, 3), 0.5248, 1e-12);

  const auto diverging = mathBetaInc(0.5, 1e5, 1e5);
  ASSERT_FALSE(diverging.ok()) << "gave " << *diverging;
  EXPECT_EQ(diverging.error(), "betainc: a or b too big; failed to converge");
}

}  // namespace
}  // namespace velkarin::discipline
