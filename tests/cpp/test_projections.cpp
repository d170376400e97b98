// The ball projections that keep every person and item vector feasible.
#include <cmath>
#include <string>
#include <vector>

#include "linalg/projections.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using arma::Col;
using tamsel_test::ErrorKind;
using tamsel_test::FailsWith;
using tamsel_test::kInf;
using tamsel_test::kNaN;
using tamsel_test::MatNear;

// One table row for both projection suites: x is the input, C the radius, expected the result, NaN
// included where the arithmetic yields it. The name becomes the test's suffix, so it must be
// unique within its suite and hold only characters googletest accepts there.
struct ProjectionCase {
  std::string name;
  Col<double> x;
  double C;
  Col<double> expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProjectionCase; a failing case then prints its name instead of raw bytes.
void PrintTo(const ProjectionCase& c, std::ostream* os) {
  *os << c.name;
}

// Only a few rounding units for results near 1 (2.2e-16 each), so irrational expected values are
// written as square roots, not as rounded decimals.
const double kTol = 1e-15;

// ---- plain projection (item vectors) -----------------------------------------------------

class PlainProjection : public ::testing::TestWithParam<ProjectionCase> {};

// The copy taken before the call shows that the projection leaves its argument untouched.
TEST_P(PlainProjection, MatchesWorkedValue) {
  const ProjectionCase& c = GetParam();
  const Col<double> x_before = c.x;
  EXPECT_TRUE(MatNear(prox_func_A_cpp(c.x, c.C), c.expected, kTol));
  EXPECT_TRUE(tamsel_test::Identical(c.x, x_before));
}

// With s the squared norm, a vector with s <= C * C is returned as it is; otherwise it is scaled
// by sqrt(C * C / s). For (3, 4) and C = 2.5 that is sqrt(6.25 / 25) = 0.5, giving (1.5, 2). A NaN
// fails the comparison and so spreads through the factor. When s overflows to Inf the factor is 0:
// finite elements become 0, and Inf * 0 gives NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainProjection,
    ::testing::Values(
        ProjectionCase{"OnSphereCountsAsInside", {3, 4}, 5, {3, 4}},
        ProjectionCase{"InsideUnchanged", {0.5, -0.25, 1}, 2, {0.5, -0.25, 1}},
        ProjectionCase{"OutsideScaledOntoSphere", {3, 4}, 2.5, {1.5, 2}},
        ProjectionCase{"NegativeRadiusActsLikePositive", {3, 4}, -2.5, {1.5, 2}},
        ProjectionCase{"ZeroVectorWithZeroRadius", {0, 0, 0}, 0, {0, 0, 0}},
        ProjectionCase{"ZeroVectorWithInfiniteRadius", {0, 0}, kInf, {0, 0}},
        ProjectionCase{"ZeroRadiusMapsToZero", {3, -4}, 0, {0, 0}},
        ProjectionCase{"EmptyVector", Col<double>(), 1, Col<double>()},
        ProjectionCase{"EmptyVectorWithNaNRadius", Col<double>(), kNaN, Col<double>()},
        ProjectionCase{"NaNElementSpoilsAll", {1, kNaN}, 2, {kNaN, kNaN}},
        ProjectionCase{"NaNRadiusSpoilsAll", {0.1, 0.2}, kNaN, {kNaN, kNaN}},
        ProjectionCase{"InfiniteElementZeroesFiniteOnes", {kInf, 1}, 2, {kNaN, 0}},
        ProjectionCase{"OverflowingNormZeroesAll", {1e200, 1e200}, 2, {0, 0}},
        ProjectionCase{"InfiniteRadiusKeepsHugeVector", {1e200, 3}, kInf, {1e200, 3}},
        ProjectionCase{"InfiniteRadiusStillSpreadsNaN", {kNaN, 1}, kInf, {kNaN, kNaN}}),
    [](const ::testing::TestParamInfo<ProjectionCase>& info) { return info.param.name; });

// ---- anchored projection (person vectors), under both of its names -------------------------

class AnchoredProjection : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(AnchoredProjection, MatchesWorkedValueUnderBothNames) {
  const ProjectionCase& c = GetParam();
  EXPECT_TRUE(MatNear(prox_func_theta_cpp(c.x, c.C), c.expected, kTol)) << "prox_func_theta_cpp";
  EXPECT_TRUE(MatNear(prox_func_cpp2(c.x, c.C), c.expected, kTol)) << "prox_func_cpp2";
}

// The tail's factor sqrt((C * C - 1) / (s - 1)) with s = 1 + 9 + 16 = 26: (9 - 1) / (26 - 1) = 8 /
// 25.
const double kF3 = std::sqrt(8.0 / 25.0);  // x = (1, 3, 4), C = 3

// Outside the ball the first element ends as 1 whatever the factor is, so NaN shows only in the
// tail. With |C| < 1 the numerator C * C - 1 is negative: s > 1 gives the root of a negative
// number, NaN, while (0.5, 0.5) with C = 0 has s = 0.5 and factor sqrt(-1 / -0.5) = sqrt(2), which
// lengthens the tail.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnchoredProjection,
    ::testing::Values(
        ProjectionCase{"OnSphereCountsAsInside", {3, 4}, 5, {3, 4}},
        ProjectionCase{"InsideKeepsFirstElement", {0.25, 0.5}, 1, {0.25, 0.5}},
        ProjectionCase{"RescalesAroundIntercept", {1, 3, 4}, 3, {1, 3 * kF3, 4 * kF3}},
        // s - 1 is taken as the norm of the tail even when x(0) is not 1.
        ProjectionCase{"FirstElementBecomesOne", {3, 4}, 2, {1, std::sqrt(2.0)}},
        ProjectionCase{"NegativeRadiusActsLikePositive", {3, 4}, -2, {1, std::sqrt(2.0)}},
        ProjectionCase{"SingleElementOutside", {5}, 2, {1}},
        ProjectionCase{"ZeroVectorWithZeroRadius", {0, 0, 0}, 0, {0, 0, 0}},
        ProjectionCase{"ZeroVectorWithInfiniteRadius", {0, 0}, kInf, {0, 0}},
        ProjectionCase{"EmptyVector", Col<double>(), 2, Col<double>()},
        ProjectionCase{"ZeroRadiusSmallNormEnlargesTail", {0.5, 0.5}, 0, {1, 0.5 * std::sqrt(2.0)}},
        ProjectionCase{"ZeroRadiusNormAboveOne", {1, 3}, 0, {1, kNaN}},
        ProjectionCase{"ZeroRadiusNormExactlyOne", {0, 1}, 0, {1, kNaN}},
        ProjectionCase{"RadiusBelowOne", {1, 2, -1}, 0.5, {1, kNaN, kNaN}},
        ProjectionCase{"UnitRadiusCollapsesTail", {1, 3, 4}, 1, {1, 0, 0}},
        ProjectionCase{"NaNElement", {1, kNaN, 2}, 2, {1, kNaN, kNaN}},
        ProjectionCase{"InfiniteElement", {1, kInf, 2}, 2, {1, kNaN, 0}},
        ProjectionCase{"OverflowingNorm", {1, 1e200, -1e200}, 2, {1, 0, 0}},
        ProjectionCase{"InfiniteRadiusKeepsHugeVector", {7, 1e200}, kInf, {7, 1e200}}),
    [](const ::testing::TestParamInfo<ProjectionCase>& info) { return info.param.name; });

TEST(AnchoredProjectionEdges, RescaledVectorLiesOnSphere) {
  const Col<double> y = prox_func_theta_cpp(Col<double>{1, 3, 4}, 3);
  EXPECT_NEAR(arma::dot(y, y), 9.0, 1e-14);
  // With x(0) != 1 the squared norm is not C * C: here 3 instead of 4.
  const Col<double> w = prox_func_cpp2(Col<double>{3, 4}, 2);
  // s = 25 gives a squared factor of 3 / 24 = 1 / 8, so the tail adds 16 / 8 = 2 to the anchor's
  // 1.
  EXPECT_NEAR(arma::dot(w, w), 3.0, 1e-14);
}

// An empty vector has s = 0, which counts as inside for any ordinary radius. Against NaN the
// comparison is false, so the rescaling branch runs and reaches for a first element that does not
// exist. The plain projection has no such element to set and returns the empty vector.
TEST(AnchoredProjectionEdges, EmptyVectorWithNaNRadiusFailsOnIntercept) {
  for (auto project : {&prox_func_theta_cpp, &prox_func_cpp2}) {
    EXPECT_TRUE(FailsWith([&] { project(Col<double>(), kNaN); }, ErrorKind::kIndex,
                          "Mat::operator(): index out of bounds"));
  }
}

}  // namespace
