#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "fast_exp.h"

namespace {

// The line values rely on this bound: a few units in the last place over the range in which
// the callers trust the factors (they reject anything outside 1e-150 .. 1e150).
TEST(ExpApprox, WithinFourUlpsOverTheTrustedRange) {
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> wide(-350.0, 350.0), narrow(-1.0, 1.0);
  std::vector<double> x;
  for (int i = 0; i < 200000; ++i) x.push_back(i % 2 ? wide(rng) : narrow(rng));
  // Reduction boundaries and exact points.
  for (double v : {0.0, -0.0, 1.0, -1.0, 0.5 * std::log(2.0), -0.5 * std::log(2.0), 345.0,
                   -345.0, 1e-300, -1e-300}) {
    x.push_back(v);
  }
  std::vector<double> out(x.size());
  tamsel::exp_approx(x.data(), 1.0, out.data(), x.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double exact = std::exp(x[i]);
    worst = std::max(worst, std::fabs(out[i] - exact) / exact);
  }
  EXPECT_LT(worst, 4.0 * DBL_EPSILON);
}

TEST(ExpApprox, OddCountsAndSpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> x = {nan, inf, -inf, 1000.0, -1000.0};
  std::vector<double> out(x.size());
  tamsel::exp_approx(x.data(), 1.0, out.data(), x.size());
  EXPECT_TRUE(std::isnan(out[0]));
  // Beyond the range the value saturates at exp(+-700): far outside what callers trust.
  EXPECT_GT(out[1], 1e300);
  EXPECT_LT(out[2], 1e-300);
  EXPECT_GT(out[3], 1e300);
  EXPECT_LT(out[4], 1e-300);
  EXPECT_GT(out[4], 0.0);
}

}  // namespace
