// The engine's side of mesh feeds: the error-of-source text the mesh and
// the listings share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ptp/controller/tessarin_hooks.h"

namespace velkarin::ptp {
namespace {

TEST(PtpMeshHooks, ErrorOfSourceIsRoundedHalfToEvenAndPaddedToEleven) {
  struct Case {
    float value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0f, "0          "},
      {12.6f, "13         "},
      {0.5f, "0          "},
      {1.5f, "2          "},
      {2.5f, "2          "},
      {-0.4f, "-0         "},
      {-12.5f, "-12        "},
      {1e10f, "10000000000"},
      {1e11f, "99999997952"},
      {1e12f, "999999995904"},  // longer than 11: no blanks
      {std::nanf(""), "NaN        "},
      {std::numeric_limits<float>::infinity(), "+Inf       "},
      {-std::numeric_limits<float>::infinity(), "-Inf       "},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatErrorOfSource(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace velkarin::ptp
