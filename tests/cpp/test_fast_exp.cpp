#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "simd/fast_exp.h"

using namespace tamsel;

namespace {

// The line values rely on this bound: a few units in the last place over the range in which
// the callers trust the factors (they reject anything outside 1e-150 .. 1e150).
TEST(ExpApprox, WithinFourUlpsOverTheTrustedRange) {
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> wide(-350.0, 350.0), narrow(-1.0, 1.0);
  std::vector<double> x;
  for (int i = 0; i < 200000; ++i) x.push_back(i % 2 ? wide(rng) : narrow(rng));
  // Reduction boundaries and exact points.
  for (double v : {0.0, -0.0, 1.0, -1.0, 0.5 * std::log(2.0), -0.5 * std::log(2.0), 345.0, -345.0,
                   1e-300, -1e-300, std::log(2.0) / 128.0, 700.0, -700.0}) {
    x.push_back(v);
  }
  std::vector<double> out(x.size()), ones(x.size(), 1.0);
  tamsel::exp_approx_dot(x.data(), 1.0, ones.data(), out.data(), x.size());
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
  std::vector<double> out(x.size()), ones(x.size(), 1.0);
  tamsel::exp_approx_dot(x.data(), 1.0, ones.data(), out.data(), x.size());
  EXPECT_TRUE(std::isnan(out[0]));
  // Beyond the range the value saturates at exp(+-700): far outside what callers trust.
  EXPECT_GT(out[1], 1e300);
  EXPECT_LT(out[2], 1e-300);
  EXPECT_GT(out[3], 1e300);
  EXPECT_LT(out[4], 1e-300);
  EXPECT_GT(out[4], 0.0);
}

// The accurate exponential against one in long double, whose own error (about 2^-64
// relative) is far below a double's half unit: within 0.52 units of the last place over the
// whole range it computes itself, reduction boundaries included.
TEST(ExpAccurate, WithinHalfAUnitInTheLastPlace) {
  std::mt19937_64 rng(20261218);
  std::uniform_real_distribution<double> wide(-700.0, 700.0), narrow(-1.0, 1.0), tiny(-1e-3, 1e-3);
  std::vector<double> x;
  for (int i = 0; i < 300000; ++i) {
    x.push_back(i % 3 == 0 ? wide(rng) : i % 3 == 1 ? narrow(rng) : tiny(rng));
  }
  const double step = std::log(2.0) / 64.0;
  for (int k = -200; k <= 200; ++k) {
    for (double off : {-1e-12, 0.0, 1e-12}) x.push_back((k + 0.5) * step + off);
  }
  for (double v : {0.0, -0.0, 1.0, -1.0, 1e-300, -1e-300, 700.0, -700.0}) x.push_back(v);
  std::vector<double> out(x.size());
  tamsel::exp_accurate(x.data(), out.data(), x.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const long double exact = std::exp(static_cast<long double>(x[i]));
    const double ulp =
        std::nextafter(static_cast<double>(exact), HUGE_VAL) - static_cast<double>(exact);
    worst = std::max(worst, static_cast<double>(std::fabs(out[i] - exact) / ulp));
  }
  EXPECT_LT(worst, 0.52);
}

// Outside [-700, 700] and for infinities and NaN the values are std::exp's, in either lane and
// in an odd last cell alike.
TEST(ExpAccurate, OutsideTheRangeAsTheLibrary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> x = {nan, 0.5, inf, -inf, 710.0, -745.0, -720.0, 1.0, 800.0};
  std::vector<double> out(x.size());
  tamsel::exp_accurate(x.data(), out.data(), x.size());
  EXPECT_TRUE(std::isnan(out[0]));
  for (std::size_t i = 2; i < x.size(); ++i) {
    if (std::fabs(x[i]) > 700.0) {
      EXPECT_EQ(out[i], std::exp(x[i])) << x[i];
    }
  }
  EXPECT_NEAR(out[1], std::exp(0.5), 1e-16 * std::exp(0.5));
  EXPECT_NEAR(out[7], std::exp(1.0), 1e-16 * std::exp(1.0));
}

// The weighted sums, against powers of two whose sums are exact; odd counts exercise the
// scalar tail.
TEST(ExpApprox, WeightedSumsOfExponentialsAndSquareRoots) {
  for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(7)}) {
    std::vector<double> x, weight, out(count);
    double exp_sum = 0.0, root_sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      x.push_back(static_cast<double>(i));  // exp(-2 x ln 2) = 4^-i
      weight.push_back(static_cast<double>(i + 1));
      exp_sum += (i + 1) * std::ldexp(1.0, -2 * static_cast<int>(i));
      root_sum += (i + 1) * std::ldexp(1.0, -static_cast<int>(i));
    }
    const double scale = -2.0 * std::log(2.0);
    EXPECT_NEAR(tamsel::exp_approx_dot(x.data(), scale, weight.data(), out.data(), count), exp_sum,
                1e-14)
        << count;
    // The square roots of 4^-i are 2^-i.
    EXPECT_NEAR(tamsel::sqrt_dot_in_place(out.data(), weight.data(), count), root_sum, 1e-14)
        << count;
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_NEAR(out[i], std::ldexp(1.0, -static_cast<int>(i)), 1e-15) << i;
    }
  }
}

}  // namespace
