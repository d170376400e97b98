// The confirmatory Poisson model: objectives, gradients, their size checks and the two block
// updates.
#include <cmath>
#include <string>
#include <vector>

#include "poisson_model.h"
#include "test_reference.h"
#include "test_support.h"

namespace {

using arma::Col;
using arma::Mat;
using tamsel_test::dims;
using tamsel_test::ErrorCase;
using tamsel_test::ErrorKind;
using tamsel_test::FailsWith;
using tamsel_test::Identical;
using tamsel_test::kInf;
using tamsel_test::kNaN;
using tamsel_test::MatNear;
using tamsel_test::scalar;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

// Smallest step of both Poisson searches: 10 halved until it is no longer above 0.001.
const double kMinStep = 10.0 * std::ldexp(1.0, -14);

Mat<double> counts(arma::uword n_rows, arma::uword n_cols, double seed) {
  return arma::floor(2.5 * (wavy(n_rows, n_cols, seed) + 1.0));
}

Mat<double> indicator(arma::uword n_rows, arma::uword n_cols, double seed) {
  return arma::conv_to<Mat<double>>::from(wavy(n_rows, n_cols, seed) > -0.5);
}

// ---- objectives and gradients: worked values -----------------------------------------------

TEST(PoissonObjective, ZeroPredictorGivesOneForAnyData) {
  for (const Mat<double>& Y :
       {Mat<double>{{3, -2.5}, {0, 7}}, Mat<double>{{1, 2}, {0.5, 4}, {9, 11}}}) {
    const Mat<double> M(Y.n_rows, Y.n_cols, arma::fill::zeros);
    const Mat<double> Omega(Y.n_rows, Y.n_cols, arma::fill::ones);
    EXPECT_NEAR(neg_loglik_poisson(M, Y, Omega), 1.0, 1e-15);
  }
}

TEST(PoissonObjective, DivisorCountsUnmarkedEntries) {
  const Mat<double> Omega{{0, 0}, {1, 0}};
  EXPECT_NEAR(
      neg_loglik_poisson(Mat<double>(2, 2, arma::fill::zeros), Mat<double>{{1, 2}, {3, 4}}, Omega),
      0.25, 1e-15);
}

TEST(PoissonObjective, NothingMarkedGivesZeroes) {
  const Mat<double> theta = with_intercept(wavy(3, 1, 0.2));
  const Mat<double> A = wavy(4, 2, 0.9);
  const Mat<double> Y = counts(3, 4, 0.5), Omega(3, 4, arma::fill::zeros);
  EXPECT_EQ(neg_loglik_poisson(theta * A.t(), Y, Omega), 0.0);
  EXPECT_EQ(neg_loglik_poisson_i_cpp(Y.row(1).t(), Omega.row(1).t(), A, theta.row(1).t()), 0.0);
  EXPECT_EQ(neg_loglik_poisson_j_cpp(Y.col(2), Omega.col(2), A.row(2).t(), theta), 0.0);
  EXPECT_TRUE(Identical(
      grad_neg_loglik_poisson_thetai_cpp(Y.row(1).t(), Omega.row(1).t(), A, theta.row(1).t()),
      Col<double>(2, arma::fill::zeros)));
  EXPECT_TRUE(Identical(grad_neg_loglik_poisson_A_j_cpp(Y.col(2), Omega.col(2), A.row(2).t(),
                                                        Col<double>{1, 1}, theta),
                        Col<double>(2, arma::fill::zeros)));
}

TEST(PoissonObjective, PersonObjectiveAndGradientAtOptimum) {
  const Mat<double> A{{1, 0}, {0, 1}};
  const Col<double> theta_i{0, std::log(2.0)}, y{1, 2}, omega{1, 1};
  EXPECT_NEAR(neg_loglik_poisson_i_cpp(y, omega, A, theta_i), (3 - 2 * std::log(2.0)) / 2, 1e-15);
  EXPECT_TRUE(
      MatNear(grad_neg_loglik_poisson_thetai_cpp(y, omega, A, theta_i), Col<double>{0, 0}, 1e-15));
}

TEST(PoissonObjective, NonFiniteValuesFlowThrough) {
  const Mat<double> zero(2, 2, arma::fill::zeros);
  const Mat<double> one_unmarked{{1, 1}, {1, 0}};
  // NaN data in an unmarked entry still spoils the sum.
  EXPECT_TRUE(std::isnan(neg_loglik_poisson(zero, Mat<double>{{1, 2}, {3, kNaN}}, one_unmarked)));
  // exp overflows: +Inf when the entry counts, NaN when it is weighted by 0.
  const Mat<double> huge{{0, 0}, {0, 1000}};
  const Mat<double> Y{{1, 2}, {3, 4}};
  EXPECT_EQ(neg_loglik_poisson(huge, Y, Mat<double>(2, 2, arma::fill::ones)), kInf);
  EXPECT_TRUE(std::isnan(neg_loglik_poisson(huge, Y, one_unmarked)));
  // An empty person row or item column divides 0 by 0.
  const Col<double> none;
  EXPECT_TRUE(
      std::isnan(neg_loglik_poisson_i_cpp(none, none, Mat<double>(0, 2), Col<double>{1, 2})));
  EXPECT_TRUE(
      std::isnan(neg_loglik_poisson_j_cpp(none, none, Col<double>{1, 2}, Mat<double>(0, 2))));
  EXPECT_TRUE(
      MatNear(grad_neg_loglik_poisson_thetai_cpp(none, none, Mat<double>(0, 2), Col<double>{1, 2}),
              Col<double>{kNaN, kNaN}, 0));
  EXPECT_TRUE(MatNear(grad_neg_loglik_poisson_A_j_cpp(none, none, Col<double>{1, 2},
                                                      Col<double>{1, 1}, Mat<double>(0, 2)),
                      Col<double>{kNaN, kNaN}, 0));
}

TEST(PoissonObjective, FullObjectiveIsMeanOfRowAndColumnObjectives) {
  const Mat<double> theta = with_intercept(wavy(5, 2, 0.3, 0.6));
  const Mat<double> A = wavy(4, 3, 1.1, 0.6);
  const Mat<double> Y = counts(5, 4, 2.0), Omega = indicator(5, 4, 0.7);
  const double full = neg_loglik_poisson(theta * A.t(), Y, Omega);
  double persons = 0, items = 0;
  for (arma::uword i = 0; i < Y.n_rows; ++i)
    persons += neg_loglik_poisson_i_cpp(Y.row(i).t(), Omega.row(i).t(), A, theta.row(i).t());
  for (arma::uword j = 0; j < Y.n_cols; ++j)
    items += neg_loglik_poisson_j_cpp(Y.col(j), Omega.col(j), A.row(j).t(), theta);
  EXPECT_NEAR(full, persons / Y.n_rows, 1e-13);
  EXPECT_NEAR(full, items / Y.n_cols, 1e-13);
}

TEST(PoissonObjective, GradientsMatchFiniteDifferences) {
  const Mat<double> theta = with_intercept(wavy(6, 2, 0.3, 0.7));
  const Mat<double> A = wavy(4, 3, 1.1, 0.7);
  const Col<double> y_i = counts(4, 1, 2.0), w_i{1, 0, 1, 1};
  const Col<double> y_j = counts(6, 1, 0.5), w_j{1, 1, 0, 1, 1, 1};
  const Col<double> t_i = theta.row(2).t(), a_j = A.row(1).t();
  const double h = 1e-6;
  const Col<double> q{1, 0, -2};
  const Col<double> g_i = grad_neg_loglik_poisson_thetai_cpp(y_i, w_i, A, t_i);
  const Col<double> g_j1 =
      grad_neg_loglik_poisson_A_j_cpp(y_j, w_j, a_j, Col<double>{1, 1, 1}, theta);
  const Col<double> g_jq = grad_neg_loglik_poisson_A_j_cpp(y_j, w_j, a_j, q, theta);
  for (arma::uword k = 0; k < 3; ++k) {
    Col<double> e(3, arma::fill::zeros);
    e(k) = h;
    const double d_i = (neg_loglik_poisson_i_cpp(y_i, w_i, A, t_i + e) -
                        neg_loglik_poisson_i_cpp(y_i, w_i, A, t_i - e)) /
                       (2 * h);
    const double d_j = (neg_loglik_poisson_j_cpp(y_j, w_j, a_j + e, theta) -
                        neg_loglik_poisson_j_cpp(y_j, w_j, a_j - e, theta)) /
                       (2 * h);
    EXPECT_NEAR(g_i(k), d_i, 1e-7) << "person, element " << k;
    EXPECT_NEAR(g_j1(k), d_j, 1e-7) << "item, element " << k;
    EXPECT_NEAR(g_jq(k), q(k) * d_j, 1e-7) << "masked item, element " << k;
  }
  EXPECT_EQ(g_jq(1), 0.0);
}

// ---- size and index errors -----------------------------------------------------------------

const ErrorKind kSize = ErrorKind::kSize;
const ErrorKind kIndex = ErrorKind::kIndex;

// Per-row functions: A and theta are 3x2, so vectors of parameters have 2 elements and data
// vectors 3.
std::vector<ErrorCase> function_cases() {
  const Mat<double> X = wavy(3, 2, 0.1);
  const Col<double> v1(1, arma::fill::ones), v2(2, arma::fill::ones), v3(3, arma::fill::ones),
      v4(4, arma::fill::ones);
  const Mat<double> M42(4, 2, arma::fill::zeros), Y43(4, 3, arma::fill::ones),
      Y42(4, 2, arma::fill::ones), O32(3, 2, arma::fill::ones), O42(4, 2, arma::fill::ones);
  return {
      {"FullObjectiveYAgainstM", [=] { neg_loglik_poisson(M42, Y43, O42); }, kSize,
       dims("element-wise multiplication", "4x3", "4x2")},
      {"FullObjectiveOmegaAgainstM", [=] { neg_loglik_poisson(M42, Y42, O32); }, kSize,
       dims("element-wise multiplication", "3x2", "4x2")},
      {"FullObjectiveYBeforeOmega", [=] { neg_loglik_poisson(M42, Y43, O32); }, kSize,
       dims("element-wise multiplication", "4x3", "4x2")},

      {"PersonObjectiveThetaLength", [=] { neg_loglik_poisson_i_cpp(v3, v3, X, v3); }, kSize,
       dims("matrix multiplication", "3x2", "3x1")},
      {"PersonObjectiveYLength", [=] { neg_loglik_poisson_i_cpp(v4, v3, X, v2); }, kSize,
       dims("element-wise multiplication", "4x1", "3x1")},
      {"PersonObjectiveOmegaLength", [=] { neg_loglik_poisson_i_cpp(v3, v2, X, v2); }, kSize,
       dims("element-wise multiplication", "2x1", "3x1")},
      {"PersonObjectiveYBeforeOmega", [=] { neg_loglik_poisson_i_cpp(v4, v2, X, v2); }, kSize,
       dims("element-wise multiplication", "4x1", "3x1")},
      {"PersonObjectiveProductFirst", [=] { neg_loglik_poisson_i_cpp(v4, v2, X, v1); }, kSize,
       dims("matrix multiplication", "3x2", "1x1")},

      {"ItemObjectiveALength", [=] { neg_loglik_poisson_j_cpp(v3, v3, v1, X); }, kSize,
       dims("matrix multiplication", "3x2", "1x1")},
      {"ItemObjectiveYLength", [=] { neg_loglik_poisson_j_cpp(v4, v3, v2, X); }, kSize,
       dims("element-wise multiplication", "4x1", "3x1")},
      {"ItemObjectiveOmegaLength", [=] { neg_loglik_poisson_j_cpp(v3, v2, v2, X); }, kSize,
       dims("element-wise multiplication", "2x1", "3x1")},

      // In the gradients the predictor comes first in the subtraction.
      {"PersonGradientThetaLength", [=] { grad_neg_loglik_poisson_thetai_cpp(v3, v3, X, v3); },
       kSize, dims("matrix multiplication", "3x2", "3x1")},
      {"PersonGradientYLength", [=] { grad_neg_loglik_poisson_thetai_cpp(v4, v3, X, v2); }, kSize,
       dims("subtraction", "3x1", "4x1")},
      {"PersonGradientOmegaLength", [=] { grad_neg_loglik_poisson_thetai_cpp(v3, v2, X, v2); },
       kSize, dims("element-wise multiplication", "2x1", "3x1")},
      {"PersonGradientYBeforeOmega", [=] { grad_neg_loglik_poisson_thetai_cpp(v4, v2, X, v2); },
       kSize, dims("subtraction", "3x1", "4x1")},

      {"ItemGradientALength", [=] { grad_neg_loglik_poisson_A_j_cpp(v3, v3, v1, v2, X); }, kSize,
       dims("matrix multiplication", "3x2", "1x1")},
      {"ItemGradientYLength", [=] { grad_neg_loglik_poisson_A_j_cpp(v4, v3, v2, v2, X); }, kSize,
       dims("subtraction", "3x1", "4x1")},
      {"ItemGradientOmegaLength", [=] { grad_neg_loglik_poisson_A_j_cpp(v3, v2, v2, v2, X); },
       kSize, dims("element-wise multiplication", "2x1", "3x1")},
      {"ItemGradientPatternLength", [=] { grad_neg_loglik_poisson_A_j_cpp(v3, v3, v2, v1, X); },
       kSize, dims("element-wise multiplication", "2x1", "1x1")},
      {"ItemGradientOmegaBeforePattern",
       [=] { grad_neg_loglik_poisson_A_j_cpp(v3, v2, v2, v1, X); }, kSize,
       dims("element-wise multiplication", "2x1", "3x1")},
  };
}

// Person update: N = 3 persons, J = 2 items, K = 2.
std::vector<ErrorCase> person_update_cases() {
  const Mat<double> theta = with_intercept(wavy(3, 1, 0.4)), A = wavy(2, 2, 0.9);
  const Mat<double> Y = counts(3, 2, 1.3), Omega(3, 2, arma::fill::ones);
  auto update = [](Mat<double> th, Mat<double> y, Mat<double> om, Mat<double> a) {
    return [=] { Update_theta_poisson_cpp(th, y, om, a, 10.0); };
  };
  const Mat<double> wide_omega(3, 3, arma::fill::ones), wide_y = counts(3, 3, 1.3);
  return {
      {"PersonUpdateThetaShort", update(theta.rows(0, 1), Y, Omega, A), kIndex,
       "Mat::row(): index out of bounds"},
      {"PersonUpdateOmegaShort", update(theta, Y, Omega.rows(0, 1), A), kIndex,
       "Mat::row(): index out of bounds"},
      {"PersonUpdateFirstPersonFirst", update(theta.rows(0, 1), Y, wide_omega, A), kSize,
       dims("element-wise multiplication", "3x1", "2x1")},
      {"PersonUpdateColumnCounts", update(theta, Y, Omega, wavy(2, 3, 0.9)), kSize,
       dims("matrix multiplication", "2x3", "2x1")},
      {"PersonUpdateYAgainstA", update(theta, wide_y, wide_omega, A), kSize,
       dims("subtraction", "2x1", "3x1")},
      {"PersonUpdateOmegaAgainstA", update(theta, Y, wide_omega, A), kSize,
       dims("element-wise multiplication", "3x1", "2x1")},
      {"PersonUpdateNoColumns", update(Mat<double>(3, 0), Y, Omega, Mat<double>(2, 0)), kIndex,
       "Mat::operator(): index out of bounds"},
  };
}

// Item update: J = 3 items, N = 4 persons, K = 2.
std::vector<ErrorCase> item_update_cases() {
  const Mat<double> A = wavy(3, 2, 0.6), Q(3, 2, arma::fill::ones);
  const Mat<double> theta = with_intercept(wavy(4, 1, 0.4));
  const Mat<double> Y = counts(4, 3, 1.7), Omega(4, 3, arma::fill::ones);
  auto update = [](Mat<double> a, Mat<double> q, Mat<double> y, Mat<double> om, Mat<double> th) {
    return [=] { Update_A_poisson_cpp(a, q, y, om, th, 10.0); };
  };
  const Mat<double> short_q = Q.rows(0, 1);
  return {
      {"ItemUpdateQShort", update(A, short_q, Y, Omega, theta), kIndex,
       "Mat::row(): index out of bounds"},
      {"ItemUpdateOmegaNarrow", update(A, Q, Y, Omega.cols(0, 1), theta), kIndex,
       "Mat::col(): index out of bounds"},
      {"ItemUpdateYNarrow", update(A, Q, Y.cols(0, 1), Omega, theta), kIndex,
       "Mat::col(): index out of bounds"},
      {"ItemUpdateQBeforeOmega", update(A, short_q, Y, Omega.cols(0, 1), theta), kIndex,
       "Mat::row(): index out of bounds"},
      {"ItemUpdateEarlierItemFirst", update(A, short_q, Y.cols(0, 0), Omega, theta), kIndex,
       "Mat::col(): index out of bounds"},
      {"ItemUpdateColumnCounts", update(A, Q, Y, Omega, wavy(4, 3, 0.4)), kSize,
       dims("matrix multiplication", "4x3", "2x1")},
      {"ItemUpdateYAgainstTheta", update(A, Q, counts(5, 3, 1.7), Omega, theta), kSize,
       dims("subtraction", "4x1", "5x1")},
      {"ItemUpdateOmegaAgainstTheta", update(A, Q, Y, Mat<double>(5, 3, arma::fill::ones), theta),
       kSize, dims("element-wise multiplication", "5x1", "4x1")},
      {"ItemUpdatePatternColumns", update(A, Q.cols(0, 0), Y, Omega, theta), kSize,
       dims("element-wise multiplication", "2x1", "1x1")},
  };
}

std::vector<ErrorCase> all_error_cases() {
  std::vector<ErrorCase> all;
  for (const auto& part : {function_cases(), person_update_cases(), item_update_cases()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

class PoissonErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PoissonErrors, RaisesExactError) {
  EXPECT_TRUE(FailsWith(GetParam().call, GetParam().kind, GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cases, PoissonErrors, ::testing::ValuesIn(all_error_cases()),
                         tamsel_test::error_case_name);

// ---- block updates: closed-form searches -----------------------------------------------------
//
// One person facing a single item a = (0, b), or one item seen by a single person theta = (b):
// the free parameter v moves to v - t q b (exp(b v) - y), and the step t at which the search
// stops can be worked out by hand.

struct OneDimCase {
  std::string name;
  double b, v, y, pattern;
  double step;  // the step length at which the search stops
};

void PrintTo(const OneDimCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<OneDimCase> one_dim_cases{
    // exp(-10) < exp(0): the full step is kept.
    {"FullStepKept", 1, 0, 0, 1, 10},
    // Steps 10 .. 10 * 2^-8 overshoot the optimum log(200) so far that the objective rises;
    // 10 * 2^-9 lands at 3.89 and lowers it by about 730. A second step would gain still
    // more, but each row gets exactly one.
    {"HalvedThenSingleStep", 1, 0, 200, 1, 10 * std::ldexp(1.0, -9)},
    // A steep predictor overshoots at every step: the smallest one stands although worse.
    {"WorseCandidateAtSmallestStepKept", 100, 0.001, 1, 1, kMinStep},
};

class PoissonPersonSearch : public ::testing::TestWithParam<OneDimCase> {};

TEST_P(PoissonPersonSearch, FollowsHandWorkedSteps) {
  const OneDimCase& c = GetParam();
  const Mat<double> theta{{1, c.v}}, A{{0, c.b}};
  const Mat<double> out = Update_theta_poisson_cpp(theta, scalar(c.y), scalar(1), A, 1e6);
  const double expected = c.v - c.step * c.b * (std::exp(c.b * c.v) - c.y);
  EXPECT_TRUE(MatNear(out, Mat<double>{{1, expected}}, 1e-12 * std::max(1.0, std::fabs(expected))));
}

INSTANTIATE_TEST_SUITE_P(Cases, PoissonPersonSearch, ::testing::ValuesIn(one_dim_cases),
                         [](const ::testing::TestParamInfo<OneDimCase>& info) {
                           return info.param.name;
                         });

class PoissonItemSearch : public ::testing::TestWithParam<OneDimCase> {};

TEST_P(PoissonItemSearch, FollowsHandWorkedSteps) {
  const OneDimCase& c = GetParam();
  const Mat<double> out = Update_A_poisson_cpp(scalar(c.v), scalar(c.pattern), scalar(c.y),
                                               scalar(1), scalar(c.b), 1e6);
  const double expected = c.v - c.step * c.pattern * c.b * (std::exp(c.b * c.v) - c.y);
  EXPECT_TRUE(MatNear(out, scalar(expected), 1e-12 * std::max(1.0, std::fabs(expected))));
}

std::vector<OneDimCase> item_one_dim_cases() {
  std::vector<OneDimCase> cases = one_dim_cases;
  // A negative pattern value turns the step uphill, so every trial is worse.
  cases.push_back({"NegativePatternClimbsAtSmallestStep", 1, 0.3, 2, -0.5, kMinStep});
  // A zero pattern value holds the element whatever the data say.
  cases.push_back({"ZeroPatternHolds", 1, 0.3, 50, 0, 10});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, PoissonItemSearch, ::testing::ValuesIn(item_one_dim_cases()),
                         [](const ::testing::TestParamInfo<OneDimCase>& info) {
                           return info.param.name;
                         });

// ---- block updates: against the independent reference --------------------------------------

struct UpdateFixture {
  std::string name;
  Mat<double> Y, Omega, theta, A, Q;
  double C;
};

void PrintTo(const UpdateFixture& f, std::ostream* os) {
  *os << f.name;
}

UpdateFixture fixture(std::string name, arma::uword N, arma::uword J, arma::uword K, double seed,
                      double scale, double C) {
  UpdateFixture f;
  f.name = std::move(name);
  f.Y = counts(N, J, seed);
  f.Omega = indicator(N, J, seed + 0.5);
  f.theta = with_intercept(wavy(N, K - 1, seed + 1.0, scale));
  f.A = wavy(J, K, seed + 2.0, scale);
  f.Q = arma::conv_to<Mat<double>>::from(wavy(J, K, seed + 3.0) > -0.6);
  f.C = C;
  return f;
}

// Weights other than 0 and 1, some of them negative, as a double Omega may hold.
UpdateFixture with_signed_weights(UpdateFixture f) {
  f.name = "SignedWeights";
  f.Omega = f.Omega % wavy(f.Omega.n_rows, f.Omega.n_cols, 7.0, 1.5);
  return f;
}

class PoissonUpdates : public ::testing::TestWithParam<UpdateFixture> {};

TEST_P(PoissonUpdates, PersonUpdateMatchesReference) {
  const UpdateFixture& f = GetParam();
  EXPECT_TRUE(MatNear(Update_theta_poisson_cpp(f.theta, f.Y, f.Omega, f.A, f.C),
                      reference::update_theta_poisson(f.theta, f.Y, f.Omega, f.A, f.C), 1e-10));
}

TEST_P(PoissonUpdates, ItemUpdateMatchesReference) {
  const UpdateFixture& f = GetParam();
  EXPECT_TRUE(MatNear(Update_A_poisson_cpp(f.A, f.Q, f.Y, f.Omega, f.theta, f.C),
                      reference::update_A_poisson(f.A, f.Q, f.Y, f.Omega, f.theta, f.C), 1e-10));
}

INSTANTIATE_TEST_SUITE_P(Cases, PoissonUpdates,
                         ::testing::Values(fixture("Unconstrained", 6, 5, 3, 0.0, 0.5, 100.0),
                                           fixture("RescalingActive", 6, 5, 3, 1.0, 0.8, 1.2),
                                           fixture("SteepPredictors", 5, 7, 3, 2.0, 1.5, 100.0),
                                           fixture("TwoColumns", 4, 3, 2, 3.0, 0.7, 2.0),
                                           fixture("ManyCells", 40, 61, 4, 4.0, 1.2, 100.0),
                                           with_signed_weights(
                                               fixture("", 30, 41, 3, 5.0, 1.0, 100.0))),
                         [](const ::testing::TestParamInfo<UpdateFixture>& info) {
                           return info.param.name;
                         });

// ---- block updates: invariants -------------------------------------------------------------

TEST(PoissonPersonUpdate, InterceptMovesOnlyByRescaling) {
  UpdateFixture f = fixture("", 4, 5, 3, 0.5, 0.6, kInf);
  f.theta.col(0) = Col<double>{0.3, -2, 1, 5};
  const Mat<double> free = Update_theta_poisson_cpp(f.theta, f.Y, f.Omega, f.A, kInf);
  EXPECT_TRUE(Identical(free.col(0), f.theta.col(0)));
  EXPECT_FALSE(Identical(free.cols(1, 2), f.theta.cols(1, 2)));
  // A first element above C keeps every candidate outside the ball, so every row is rescaled.
  f.theta.col(0) = Col<double>{2, -3, 1.7, 2.5};
  const Mat<double> held = Update_theta_poisson_cpp(f.theta, f.Y, f.Omega, f.A, 1.5);
  EXPECT_TRUE(Identical(held.col(0), Col<double>(4, arma::fill::ones)));
}

TEST(PoissonPersonUpdate, OnlyRowsOfYAreVisited) {
  const UpdateFixture f = fixture("", 5, 4, 3, 0.8, 0.6, 10);
  const Mat<double> Y = f.Y.rows(0, 2), Omega = f.Omega.rows(0, 2);
  const Mat<double> out = Update_theta_poisson_cpp(f.theta, Y, Omega, f.A, f.C);
  EXPECT_TRUE(Identical(out.rows(3, 4), f.theta.rows(3, 4)));
  EXPECT_TRUE(
      Identical(out.rows(0, 2), Update_theta_poisson_cpp(f.theta.rows(0, 2), Y, Omega, f.A, f.C)));
  EXPECT_TRUE(Identical(
      Update_theta_poisson_cpp(f.theta, Mat<double>(0, 4), Mat<double>(0, 4), f.A, f.C), f.theta));
}

TEST(PoissonPersonUpdate, UnobservedPersonIsOnlyProjected) {
  // No marked entries: zero gradient and two zero objectives, so the first candidate, P(x),
  // is accepted.
  const Mat<double> A = wavy(3, 3, 0.2);
  const Mat<double> theta{{1, 0.2, -0.1}, {1, 3, 4}};
  const Mat<double> out = Update_theta_poisson_cpp(theta, counts(2, 3, 0.1),
                                                   Mat<double>(2, 3, arma::fill::zeros), A, 3);
  const double f = std::sqrt(8.0 / 25.0);
  EXPECT_TRUE(MatNear(out, Mat<double>{{1, 0.2, -0.1}, {1, 3 * f, 4 * f}}, 1e-15));
}

TEST(PoissonItemUpdate, PatternZeroElementsMoveOnlyByRescaling) {
  UpdateFixture f = fixture("", 6, 3, 3, 0.2, 0.6, kInf);
  f.Q = Mat<double>{{1, 0, 1}, {0, 1, 1}, {1, 1, 0}};
  f.A = Mat<double>{{0.4, -0.7, 0.2}, {0.9, 0.1, -0.3}, {0, 0.5, 0}};
  const Mat<double> free = Update_A_poisson_cpp(f.A, f.Q, f.Y, f.Omega, f.theta, kInf);
  for (arma::uword j = 0; j < 3; ++j) {
    for (arma::uword k = 0; k < 3; ++k) {
      if (f.Q(j, k) == 0) {
        EXPECT_EQ(free(j, k), f.A(j, k)) << "item " << j << ", element " << k;
      }
    }
  }
  EXPECT_FALSE(Identical(free, f.A));
  const Mat<double> held = Update_A_poisson_cpp(f.A, f.Q, f.Y, f.Omega, f.theta, 0.1);
  EXPECT_EQ(held(2, 2), 0.0);
  EXPECT_NEAR(arma::norm(held.row(2)), 0.1, 1e-15);
}

TEST(PoissonItemUpdate, UnobservedOrFrozenItemIsOnlyProjected) {
  const Mat<double> theta = with_intercept(wavy(4, 1, 0.1));
  const Mat<double> Y = counts(4, 3, 0.3);
  Mat<double> Omega(4, 3, arma::fill::ones);
  Omega.col(1).zeros();
  Mat<double> Q(3, 2, arma::fill::ones);
  Q.row(2).zeros();
  const Mat<double> A{{0.3, 0.4}, {3, 4}, {-3, 4}};
  const Mat<double> out = Update_A_poisson_cpp(A, Q, Y, Omega, theta, 2.5);
  EXPECT_TRUE(MatNear(out.rows(1, 2), Mat<double>{{1.5, 2}, {-1.5, 2}}, 1e-15));
}

TEST(PoissonItemUpdate, EmptyShapes) {
  const Mat<double> theta = with_intercept(wavy(4, 1, 0.1));
  const Mat<double> Y = counts(4, 3, 0.3), Omega(4, 3, arma::fill::ones);
  EXPECT_TRUE(Identical(Update_A_poisson_cpp(Mat<double>(0, 2), Mat<double>(), Y, Omega, theta, 1),
                        Mat<double>(0, 2)));
  const Mat<double> no_cols(3, 0);
  EXPECT_TRUE(
      Identical(Update_A_poisson_cpp(no_cols, no_cols, Y, Omega, Mat<double>(4, 0), 1), no_cols));
}

}  // namespace
