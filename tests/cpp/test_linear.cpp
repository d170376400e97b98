// The linear model: objectives, gradients, their size checks and the two block updates.
#include <cmath>
#include <string>
#include <vector>

#include "linear_model.h"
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

// Smallest step each search reaches: the first step halved until it is no longer above 1e-7.
const double kPersonMinStep = 10.0 * std::ldexp(1.0, -27);
const double kItemMinStep = 5.0 * std::ldexp(1.0, -26);

// ---- objectives and gradients: worked values -----------------------------------------------

TEST(LinearObjective, FullObjectiveCountsUnmarkedCellsInDivisor) {
  const Mat<double> Y{{1, 2}, {3, 4}};
  const Mat<double> Omega{{1, 0}, {1, 1}};
  EXPECT_NEAR(neg_loglik_linear(Mat<double>(2, 2, arma::fill::zeros), Y, 2.0, Omega), 3.25, 1e-15);
}

TEST(LinearObjective, PersonObjectiveAndGradient) {
  const Col<double> y{1, 2, 3}, omega{1, 1, 0}, theta_i{1, 0.5};
  const Mat<double> A{{1, 0}, {0, 1}, {1, 1}};
  EXPECT_NEAR(neg_loglik_linear_i_cpp(y, omega, A, theta_i, 1.0), 0.75, 1e-15);
  EXPECT_TRUE(MatNear(grad_neg_loglik_linear_thetai_cpp(y, omega, A, theta_i, 1.0),
                      Col<double>{0, -1}, 1e-15));
}

TEST(LinearObjective, ItemObjectiveAndMaskedGradient) {
  const Col<double> y{1, 2}, omega{1, 1}, a{0, 0};
  const Mat<double> theta{{1, 1}, {1, 2}};
  EXPECT_NEAR(neg_loglik_linear_j_cpp(y, omega, a, theta, 2.0), 1.25, 1e-15);
  EXPECT_TRUE(MatNear(grad_neg_loglik_linear_A_j_cpp(y, omega, a, Col<double>{1, 0}, theta, 2.0),
                      Col<double>{-1.5, 0}, 1e-15));
  EXPECT_TRUE(MatNear(grad_neg_loglik_linear_A_j_cpp(y, omega, a, Col<double>{1, 1}, theta, 2.0),
                      Col<double>{-1.5, -2.5}, 1e-15));
}

// Values nobody validates: they must flow through as the arithmetic says.
TEST(LinearObjective, NonFiniteInputsFlowThrough) {
  const Mat<double> A{{1, 0}, {0, 1}, {1, 1}};
  const Col<double> theta_i{1, 0.5}, omega{1, 1, 0};
  const Col<double> y_nan_unmarked{1, 2, kNaN};
  EXPECT_TRUE(std::isnan(neg_loglik_linear_i_cpp(y_nan_unmarked, omega, A, theta_i, 1.0)));
  EXPECT_TRUE(MatNear(grad_neg_loglik_linear_thetai_cpp(y_nan_unmarked, omega, A, theta_i, 1.0),
                      Col<double>{kNaN, kNaN}, 0));
  const Mat<double> theta{{1, 1}, {1, 2}, {1, 0}};
  const Col<double> y_j_nan{1, kNaN, 2}, omega_j{1, 0, 1}, a_j{0.5, 0.5};
  EXPECT_TRUE(std::isnan(neg_loglik_linear_j_cpp(y_j_nan, omega_j, a_j, theta, 1.0)));
  EXPECT_TRUE(
      MatNear(grad_neg_loglik_linear_A_j_cpp(y_j_nan, omega_j, a_j, Col<double>{1, 1}, theta, 1.0),
              Col<double>{kNaN, kNaN}, 0));
  EXPECT_TRUE(std::isnan(neg_loglik_linear(Mat<double>(2, 2, arma::fill::zeros),
                                           Mat<double>{{1, kNaN}, {3, 4}}, 1.0,
                                           Mat<double>{{1, 0}, {1, 1}})));
  // sigma_square = 0 with every residual non-zero and marked.
  EXPECT_EQ(neg_loglik_linear_i_cpp(Col<double>{5, 5, 5}, Col<double>{1, 1, 1}, A, theta_i, 0.0),
            kInf);
  EXPECT_EQ(neg_loglik_linear(Mat<double>(2, 2, arma::fill::zeros), Mat<double>{{1, 2}, {3, 4}},
                              0.0, Mat<double>(2, 2, arma::fill::ones)),
            kInf);
  // An empty row or column divides 0 by 0.
  const Mat<double> no_items(0, 2);
  EXPECT_TRUE(
      std::isnan(neg_loglik_linear_i_cpp(Col<double>(), Col<double>(), no_items, theta_i, 1.0)));
  EXPECT_TRUE(MatNear(
      grad_neg_loglik_linear_thetai_cpp(Col<double>(), Col<double>(), no_items, theta_i, 1.0),
      Col<double>{kNaN, kNaN}, 0));
  EXPECT_TRUE(std::isnan(neg_loglik_linear_j_cpp(Col<double>(), Col<double>(), Col<double>{1, 2},
                                                 Mat<double>(0, 2), 1.0)));
}

// The full objective is the mean of the per-person and of the per-item objectives.
TEST(LinearObjective, FullObjectiveIsMeanOfRowAndColumnObjectives) {
  const Mat<double> theta = with_intercept(wavy(5, 2, 0.3));
  const Mat<double> A = wavy(4, 3, 1.1);
  const Mat<double> Y = wavy(5, 4, 2.0, 3.0);
  const Mat<double> Omega = arma::conv_to<Mat<double>>::from(wavy(5, 4, 0.7) > -0.4);
  const double sigma_square = 0.7;
  const double full = neg_loglik_linear(theta * A.t(), Y, sigma_square, Omega);
  double persons = 0, items = 0;
  for (arma::uword i = 0; i < Y.n_rows; ++i)
    persons +=
        neg_loglik_linear_i_cpp(Y.row(i).t(), Omega.row(i).t(), A, theta.row(i).t(), sigma_square);
  for (arma::uword j = 0; j < Y.n_cols; ++j)
    items += neg_loglik_linear_j_cpp(Y.col(j), Omega.col(j), A.row(j).t(), theta, sigma_square);
  EXPECT_NEAR(full, persons / Y.n_rows, 1e-13);
  EXPECT_NEAR(full, items / Y.n_cols, 1e-13);
}

// Central differences of the per-row objectives; the item gradient is compared unmasked and
// then with a pattern that zeroes one element and scales another.
TEST(LinearObjective, GradientsMatchFiniteDifferences) {
  const Mat<double> theta = with_intercept(wavy(6, 2, 0.3));
  const Mat<double> A = wavy(4, 3, 1.1);
  const Col<double> y_i = wavy(4, 1, 2.0, 3.0), w_i{1, 0, 1, 1};
  const Col<double> y_j = wavy(6, 1, 0.5, 2.0), w_j{1, 1, 0, 1, 1, 1};
  const Col<double> t_i = theta.row(2).t(), a_j = A.row(1).t();
  const double s2 = 0.8, h = 1e-6;
  const Col<double> g_i = grad_neg_loglik_linear_thetai_cpp(y_i, w_i, A, t_i, s2);
  const Col<double> q{1, 0, -2};
  const Col<double> g_j1 =
      grad_neg_loglik_linear_A_j_cpp(y_j, w_j, a_j, Col<double>{1, 1, 1}, theta, s2);
  const Col<double> g_jq = grad_neg_loglik_linear_A_j_cpp(y_j, w_j, a_j, q, theta, s2);
  for (arma::uword k = 0; k < 3; ++k) {
    Col<double> e(3, arma::fill::zeros);
    e(k) = h;
    const double d_i = (neg_loglik_linear_i_cpp(y_i, w_i, A, t_i + e, s2) -
                        neg_loglik_linear_i_cpp(y_i, w_i, A, t_i - e, s2)) /
                       (2 * h);
    const double d_j = (neg_loglik_linear_j_cpp(y_j, w_j, a_j + e, theta, s2) -
                        neg_loglik_linear_j_cpp(y_j, w_j, a_j - e, theta, s2)) /
                       (2 * h);
    EXPECT_NEAR(g_i(k), d_i, 1e-7) << "person, element " << k;
    EXPECT_NEAR(g_j1(k), d_j, 1e-7) << "item, element " << k;
    EXPECT_NEAR(g_jq(k), q(k) * d_j, 1e-7) << "masked item, element " << k;
  }
  EXPECT_EQ(g_jq(1), 0.0);
}

// ---- size checks ---------------------------------------------------------------------------

class LinearErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LinearErrors, RaisesExactError) {
  EXPECT_TRUE(FailsWith(GetParam().call, GetParam().kind, GetParam().message));
}

const ErrorKind kSize = ErrorKind::kSize;
const ErrorKind kIndex = ErrorKind::kIndex;

// Per-person functions: A is 3x2, so theta_i needs 2 elements and y_i, omega_i 3.
std::vector<ErrorCase> person_function_cases() {
  const Mat<double> A = wavy(3, 2, 0.1);
  const Col<double> t2(2, arma::fill::ones), t3(3, arma::fill::ones);
  const Col<double> v3(3, arma::fill::ones), v4(4, arma::fill::ones), v2(2, arma::fill::ones);
  struct Args {
    Col<double> y, omega, theta_i;
  };
  const std::vector<std::pair<std::string, Args>> bad{{"ThetaTooLong", {v3, v3, t3}},
                                                      {"YTooLong", {v4, v3, t2}},
                                                      {"OmegaTooLong", {v3, v4, t2}},
                                                      {"ThetaBeforeY", {v4, v2, t3}},
                                                      {"YBeforeOmega", {v4, v2, t2}}};
  const std::vector<std::string> messages{
      dims("matrix multiplication", "3x2", "3x1"), dims("subtraction", "4x1", "3x1"),
      dims("element-wise multiplication", "4x1", "3x1"),
      dims("matrix multiplication", "3x2", "3x1"), dims("subtraction", "4x1", "3x1")};
  std::vector<ErrorCase> cases;
  for (std::size_t c = 0; c < bad.size(); ++c) {
    const Args a = bad[c].second;
    cases.push_back({"PersonObjective" + bad[c].first,
                     [=] { neg_loglik_linear_i_cpp(a.y, a.omega, A, a.theta_i, 1.0); }, kSize,
                     messages[c]});
    cases.push_back({"PersonGradient" + bad[c].first,
                     [=] { grad_neg_loglik_linear_thetai_cpp(a.y, a.omega, A, a.theta_i, 1.0); },
                     kSize, messages[c]});
  }
  return cases;
}

// Per-item functions: theta is 3x2, so a_j and q_j need 2 elements and y_j, omega_j 3.
std::vector<ErrorCase> item_function_cases() {
  const Mat<double> theta = wavy(3, 2, 0.2);
  const Col<double> v1(1, arma::fill::ones), v2(2, arma::fill::ones), v3(3, arma::fill::ones),
      v5(5, arma::fill::ones);
  struct Args {
    Col<double> y, omega, a, q;
  };
  const std::vector<std::pair<std::string, Args>> bad{{"ATooShort", {v3, v3, v1, v2}},
                                                      {"YTooShort", {v2, v3, v2, v2}},
                                                      {"OmegaTooLong", {v3, v5, v2, v2}},
                                                      {"AThenY", {v2, v3, v1, v2}},
                                                      {"YThenOmega", {v2, v5, v2, v2}}};
  const std::vector<std::string> messages{
      dims("matrix multiplication", "3x2", "1x1"), dims("subtraction", "2x1", "3x1"),
      dims("element-wise multiplication", "5x1", "3x1"),
      dims("matrix multiplication", "3x2", "1x1"), dims("subtraction", "2x1", "3x1")};
  std::vector<ErrorCase> cases;
  for (std::size_t c = 0; c < bad.size(); ++c) {
    const Args a = bad[c].second;
    cases.push_back({"ItemObjective" + bad[c].first,
                     [=] { neg_loglik_linear_j_cpp(a.y, a.omega, a.a, theta, 1.0); }, kSize,
                     messages[c]});
    cases.push_back({"ItemGradient" + bad[c].first,
                     [=] { grad_neg_loglik_linear_A_j_cpp(a.y, a.omega, a.a, a.q, theta, 1.0); },
                     kSize, messages[c]});
  }
  // The pattern is checked last, against the finished product.
  cases.push_back({"ItemGradientPatternTooShort",
                   [=] { grad_neg_loglik_linear_A_j_cpp(v3, v3, v2, v1, theta, 1.0); }, kSize,
                   dims("element-wise multiplication", "2x1", "1x1")});
  cases.push_back({"ItemGradientOmegaBeforePattern",
                   [=] { grad_neg_loglik_linear_A_j_cpp(v3, v5, v2, v1, theta, 1.0); }, kSize,
                   dims("element-wise multiplication", "5x1", "3x1")});
  return cases;
}

std::vector<ErrorCase> full_objective_cases() {
  const Mat<double> M23(2, 3, arma::fill::zeros), Y22(2, 2, arma::fill::ones),
      Y23(2, 3, arma::fill::ones), O33(3, 3, arma::fill::ones), O23(2, 3, arma::fill::ones);
  return {{"FullObjectiveYAgainstM", [=] { neg_loglik_linear(M23, Y22, 1.0, O23); }, kSize,
           dims("subtraction", "2x2", "2x3")},
          {"FullObjectiveOmegaAgainstY", [=] { neg_loglik_linear(M23, Y23, 1.0, O33); }, kSize,
           dims("element-wise multiplication", "3x3", "2x3")},
          {"FullObjectiveYBeforeOmega", [=] { neg_loglik_linear(M23, Y22, 1.0, O33); }, kSize,
           dims("subtraction", "2x2", "2x3")}};
}

// Person update: N = 3 persons, J = 2 items, K = 2.
std::vector<ErrorCase> person_update_cases() {
  const Mat<double> theta = with_intercept(wavy(3, 1, 0.4)), A = wavy(2, 2, 0.9);
  const Mat<double> Y = wavy(3, 2, 1.3), Omega(3, 2, arma::fill::ones);
  auto update = [](Mat<double> th, Mat<double> y, Mat<double> om, Mat<double> a) {
    return [=] { Update_theta_linear_cpp(th, y, om, a, 1.0, 10.0); };
  };
  const Mat<double> short_theta = theta.rows(0, 1), short_omega = Omega.rows(0, 1);
  const Mat<double> wide_omega(3, 3, arma::fill::ones), wide_y = wavy(3, 3, 1.3);
  return {
      {"PersonUpdateThetaShort", update(short_theta, Y, Omega, A), kIndex,
       "Mat::row(): index out of bounds"},
      {"PersonUpdateOmegaShort", update(theta, Y, short_omega, A), kIndex,
       "Mat::row(): index out of bounds"},
      // The first person's size error comes before the short matrix is reached.
      {"PersonUpdateFirstPersonFirst", update(short_theta, Y, wide_omega, A), kSize,
       dims("element-wise multiplication", "3x1", "2x1")},
      {"PersonUpdateColumnCounts", update(theta, Y, Omega, wavy(2, 3, 0.9)), kSize,
       dims("matrix multiplication", "2x3", "2x1")},
      {"PersonUpdateYAgainstA", update(theta, wide_y, wide_omega, A), kSize,
       dims("subtraction", "3x1", "2x1")},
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
  const Mat<double> Y = wavy(4, 3, 1.7), Omega(4, 3, arma::fill::ones);
  auto update = [](Mat<double> a, Mat<double> q, Mat<double> y, Mat<double> om, Mat<double> th) {
    return [=] { Update_A_linear_cpp(a, q, y, om, th, 1.0, 10.0); };
  };
  const Mat<double> short_q = Q.rows(0, 1);
  return {
      {"ItemUpdateQShort", update(A, short_q, Y, Omega, theta), kIndex,
       "Mat::row(): index out of bounds"},
      {"ItemUpdateOmegaNarrow", update(A, Q, Y, Omega.cols(0, 1), theta), kIndex,
       "Mat::col(): index out of bounds"},
      {"ItemUpdateYNarrow", update(A, Q, Y.cols(0, 1), Omega, theta), kIndex,
       "Mat::col(): index out of bounds"},
      // Same item: Q's row is taken before Omega's column.
      {"ItemUpdateQBeforeOmega", update(A, short_q, Y, Omega.cols(0, 1), theta), kIndex,
       "Mat::row(): index out of bounds"},
      // Y runs out at the second item, before Q runs out at the third.
      {"ItemUpdateEarlierItemFirst", update(A, short_q, Y.cols(0, 0), Omega, theta), kIndex,
       "Mat::col(): index out of bounds"},
      {"ItemUpdateColumnCounts", update(A, Q, Y, Omega, wavy(4, 3, 0.4)), kSize,
       dims("matrix multiplication", "4x3", "2x1")},
      {"ItemUpdateYAgainstTheta", update(A, Q, wavy(5, 3, 1.7), Omega, theta), kSize,
       dims("subtraction", "5x1", "4x1")},
      {"ItemUpdateOmegaAgainstTheta", update(A, Q, Y, Mat<double>(5, 3, arma::fill::ones), theta),
       kSize, dims("element-wise multiplication", "5x1", "4x1")},
      {"ItemUpdatePatternColumns", update(A, Q.cols(0, 0), Y, Omega, theta), kSize,
       dims("element-wise multiplication", "2x1", "1x1")},
  };
}

std::vector<ErrorCase> all_error_cases() {
  std::vector<ErrorCase> all;
  for (const auto& part : {full_objective_cases(), person_function_cases(), item_function_cases(),
                           person_update_cases(), item_update_cases()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, LinearErrors, ::testing::ValuesIn(all_error_cases()),
                         tamsel_test::error_case_name);

// ---- block updates: closed-form searches -----------------------------------------------------
//
// One person with a single item a = (0, 1) (or one item seen by a single person with theta =
// (1)): the residual r = y - v is multiplied by 1 - 2 t q / sigma_square at a step of length t,
// so each case's whole search can be followed by hand.

struct OneDimCase {
  std::string name;
  double sigma_square;
  double residual;
  double pattern;          // item update only
  double residual_factor;  // final residual / starting residual
};

void PrintTo(const OneDimCase& c, std::ostream* os) {
  *os << c.name;
}

class LinearPersonSearch : public ::testing::TestWithParam<OneDimCase> {};
class LinearItemSearch : public ::testing::TestWithParam<OneDimCase> {};

TEST_P(LinearPersonSearch, FollowsHandWorkedSteps) {
  const OneDimCase& c = GetParam();
  const double v = 0.5;
  const Mat<double> theta{{1, v}}, A{{0, 1}}, Y = scalar(v + c.residual), Omega = scalar(1);
  const Mat<double> out = Update_theta_linear_cpp(theta, Y, Omega, A, c.sigma_square, 1e6);
  const Mat<double> expected{{1, Y(0, 0) - c.residual * c.residual_factor}};
  EXPECT_TRUE(MatNear(out, expected, 1e-12 * std::max(1.0, std::fabs(c.residual))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearPersonSearch,
    ::testing::Values(
        // t = 10 lowers the objective a little: one step, no halving.
        OneDimCase{"FullStepKept", 100, 1, 1, 0.8},
        // t = 10 overshoots (factor -1.5), t = 5 does not (factor -0.25).
        OneDimCase{"OneHalving", 8, 1, 1, -0.25},
        // Factor -1 at t = 10, all in exact binary arithmetic: the objective ties, and a tie is
        // accepted rather than halved.
        OneDimCase{"TieAccepted", 10, 1.25, 1, -1},
        // 625 -> 39.06 gains more than 100, so a second step at t = 10 follows; 39.06 -> 2.44
        // gains less and ends the search.
        OneDimCase{"FurtherStepWhileGainAbove100", 16, 100, 1, 0.0625},
        // Every step overshoots: the candidate at the smallest step stands although worse.
        OneDimCase{"WorseCandidateAtSmallestStepKept", 1e-9, 1e-3, 1,
                   1 - 2 * kPersonMinStep / 1e-9}),
    [](const ::testing::TestParamInfo<OneDimCase>& info) { return info.param.name; });

TEST_P(LinearItemSearch, FollowsHandWorkedSteps) {
  const OneDimCase& c = GetParam();
  const double a = 0.5;
  const Mat<double> A = scalar(a), Q = scalar(c.pattern), theta = scalar(1),
                    Y = scalar(a + c.residual), Omega = scalar(1);
  const Mat<double> out = Update_A_linear_cpp(A, Q, Y, Omega, theta, c.sigma_square, 1e6);
  const Mat<double> expected = scalar(Y(0, 0) - c.residual * c.residual_factor);
  EXPECT_TRUE(MatNear(out, expected, 1e-12 * std::max(1.0, std::fabs(c.residual))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearItemSearch,
    ::testing::Values(
        // Items start at t = 5: factor 1 - 10 / 100.
        OneDimCase{"FullStepKept", 100, 1, 1, 0.9},
        // t = 5 overshoots (factor -1.5), t = 2.5 gives -0.25.
        OneDimCase{"OneHalving", 4, 1, 1, -0.25}, OneDimCase{"TieAccepted", 5, 1.25, 1, -1},
        // Factor 0.375 per step at t = 5: 625 -> 87.9 (gain above 100) -> 12.4 (gain below).
        // A first step of 10 would instead give factor -0.25 twice.
        OneDimCase{"FurtherStepWhileGainAbove100", 16, 100, 1, 0.375 * 0.375},
        OneDimCase{"WorseCandidateAtSmallestStepKept", 1e-9, 1e-3, 1, 1 - 2 * kItemMinStep / 1e-9},
        // A negative pattern value turns the step uphill: every trial is worse.
        OneDimCase{"NegativePatternClimbsAtSmallestStep", 1, 1, -1, 1 + 2 * kItemMinStep}),
    [](const ::testing::TestParamInfo<OneDimCase>& info) { return info.param.name; });

// ---- block updates: against the independent reference --------------------------------------

struct UpdateFixture {
  std::string name;
  Mat<double> Y, Omega, theta, A, Q;
  double sigma_square, C;
};

void PrintTo(const UpdateFixture& f, std::ostream* os) {
  *os << f.name;
}

UpdateFixture general_fixture(std::string name, arma::uword N, arma::uword J, arma::uword K,
                              double seed, double sigma_square, double C) {
  UpdateFixture f;
  f.name = std::move(name);
  f.Y = wavy(N, J, seed, 3.0);
  f.Omega = arma::conv_to<Mat<double>>::from(wavy(N, J, seed + 0.5) > -0.5);
  f.theta = with_intercept(wavy(N, K - 1, seed + 1.0, 1.5));
  f.A = wavy(J, K, seed + 2.0);
  f.Q = arma::conv_to<Mat<double>>::from(wavy(J, K, seed + 3.0) > -0.6);
  f.sigma_square = sigma_square;
  f.C = C;
  return f;
}

// Two items that see the person's two loadings separately, with weights 1 and 0.1: the first
// step halves to t = 5; had the second step restarted at t = 10, it would have been accepted
// there, so the result tells a carried step length from a reset one.
UpdateFixture carried_step_fixture() {
  UpdateFixture f;
  f.name = "StepLengthCarriesOver";
  f.A = Mat<double>{{0, 1, 0}, {0, 0, 1}};
  f.theta = Mat<double>{{1, 0.25, -0.5}};
  f.Y = Mat<double>{{0.25 + 100, -0.5 + 300}};
  f.Omega = Mat<double>{{1, 0.1}};
  f.Q = Mat<double>(2, 3, arma::fill::ones);
  f.sigma_square = 4;
  f.C = 1e6;
  return f;
}

class LinearUpdates : public ::testing::TestWithParam<UpdateFixture> {};

TEST_P(LinearUpdates, PersonUpdateMatchesReference) {
  const UpdateFixture& f = GetParam();
  const Mat<double> out = Update_theta_linear_cpp(f.theta, f.Y, f.Omega, f.A, f.sigma_square, f.C);
  const Mat<double> ref =
      reference::update_theta_linear(f.theta, f.Y, f.Omega, f.A, f.sigma_square, f.C);
  EXPECT_TRUE(MatNear(out, ref, 1e-10));
}

TEST_P(LinearUpdates, ItemUpdateMatchesReference) {
  const UpdateFixture& f = GetParam();
  const Mat<double> out = Update_A_linear_cpp(f.A, f.Q, f.Y, f.Omega, f.theta, f.sigma_square, f.C);
  const Mat<double> ref =
      reference::update_A_linear(f.A, f.Q, f.Y, f.Omega, f.theta, f.sigma_square, f.C);
  EXPECT_TRUE(MatNear(out, ref, 1e-10));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearUpdates,
    ::testing::Values(general_fixture("Unconstrained", 6, 5, 3, 0.0, 1.0, 100.0),
                      general_fixture("RescalingActive", 6, 5, 3, 1.0, 1.0, 1.5),
                      general_fixture("SmallVarianceFurtherSteps", 5, 7, 3, 2.0, 0.002, 100.0),
                      general_fixture("SmallVarianceInsideBall", 5, 4, 2, 3.0, 0.01, 2.0),
                      carried_step_fixture()),
    [](const ::testing::TestParamInfo<UpdateFixture>& info) { return info.param.name; });

// ---- block updates: invariants -------------------------------------------------------------

TEST(LinearPersonUpdate, InterceptMovesOnlyByRescaling) {
  UpdateFixture f = general_fixture("", 4, 5, 3, 0.5, 0.05, kInf);
  f.theta.col(0) = Col<double>{0.3, -2, 1, 5};
  const Mat<double> free =
      Update_theta_linear_cpp(f.theta, f.Y, f.Omega, f.A, f.sigma_square, kInf);
  EXPECT_TRUE(Identical(free.col(0), f.theta.col(0)));
  EXPECT_FALSE(Identical(free.cols(1, 2), f.theta.cols(1, 2)));
  // A first element above C keeps every candidate outside the ball, so every row is rescaled.
  f.theta.col(0) = Col<double>{2, -3, 1.7, 2.5};
  const Mat<double> held = Update_theta_linear_cpp(f.theta, f.Y, f.Omega, f.A, f.sigma_square, 1.5);
  EXPECT_TRUE(Identical(held.col(0), Col<double>(4, arma::fill::ones)));
}

TEST(LinearPersonUpdate, OnlyRowsOfYAreVisited) {
  const UpdateFixture f = general_fixture("", 5, 4, 3, 0.8, 0.5, 10);
  const Mat<double> Y = f.Y.rows(0, 2), Omega = f.Omega.rows(0, 2);
  const Mat<double> out = Update_theta_linear_cpp(f.theta, Y, Omega, f.A, f.sigma_square, f.C);
  EXPECT_TRUE(Identical(out.rows(3, 4), f.theta.rows(3, 4)));
  EXPECT_TRUE(Identical(out.rows(0, 2), Update_theta_linear_cpp(f.theta.rows(0, 2), Y, Omega, f.A,
                                                                f.sigma_square, f.C)));
  const Mat<double> none = Update_theta_linear_cpp(f.theta, Mat<double>(0, 4), Mat<double>(0, 4),
                                                   f.A, f.sigma_square, f.C);
  EXPECT_TRUE(Identical(none, f.theta));
  // Without persons even K = 0 is no error.
  EXPECT_TRUE(Identical(Update_theta_linear_cpp(Mat<double>(2, 0), Mat<double>(0, 4),
                                                Mat<double>(0, 4), Mat<double>(4, 0), 1, 1),
                        Mat<double>(2, 0)));
}

TEST(LinearPersonUpdate, OptimalPersonIsLeftExactly) {
  // y = A * theta_i exactly, so the gradient is zero and the first candidate ties.
  const Mat<double> A{{1, 2}, {1, -1}, {1, 0}};
  const Mat<double> theta{{1, 2}};
  const Mat<double> Y{{5, -1, 1}};
  const Mat<double> out =
      Update_theta_linear_cpp(theta, Y, Mat<double>(1, 3, arma::fill::ones), A, 0.001, 10);
  EXPECT_TRUE(Identical(out, theta));
}

TEST(LinearItemUpdate, PatternZeroElementsMoveOnlyByRescaling) {
  UpdateFixture f = general_fixture("", 6, 3, 3, 0.2, 0.3, kInf);
  f.Q = Mat<double>{{1, 0, 1}, {0, 1, 1}, {1, 1, 0}};
  f.A = Mat<double>{{0.4, -0.7, 0.2}, {0.9, 0.1, -0.3}, {0, 0.5, 0}};
  const Mat<double> free =
      Update_A_linear_cpp(f.A, f.Q, f.Y, f.Omega, f.theta, f.sigma_square, kInf);
  for (arma::uword j = 0; j < 3; ++j)
    for (arma::uword k = 0; k < 3; ++k)
      if (f.Q(j, k) == 0) {
        EXPECT_EQ(free(j, k), f.A(j, k)) << "item " << j << ", element " << k;
      }
  EXPECT_FALSE(Identical(free, f.A));
  // A fixed zero stays zero however the projection scales the vector.
  const Mat<double> held =
      Update_A_linear_cpp(f.A, f.Q, f.Y, f.Omega, f.theta, f.sigma_square, 0.1);
  EXPECT_EQ(held(2, 2), 0.0);
  EXPECT_NEAR(arma::norm(held.row(2)), 0.1, 1e-15);
}

TEST(LinearItemUpdate, AllZeroPatternOnlyProjects) {
  const Mat<double> theta = with_intercept(wavy(4, 1, 0.1));
  const Mat<double> Y = wavy(4, 2, 0.3, 2), Omega(4, 2, arma::fill::ones);
  const Mat<double> A{{3, 4}, {0.3, 0.4}};
  const Mat<double> out =
      Update_A_linear_cpp(A, Mat<double>(2, 2, arma::fill::zeros), Y, Omega, theta, 0.01, 2.5);
  EXPECT_TRUE(MatNear(out, Mat<double>{{1.5, 2}, {0.3, 0.4}}, 1e-15));
}

TEST(LinearItemUpdate, EmptyShapes) {
  const Mat<double> theta = with_intercept(wavy(4, 1, 0.1));
  const Mat<double> Y = wavy(4, 3, 0.3), Omega(4, 3, arma::fill::ones);
  // No items: nothing is read, not even Q.
  EXPECT_TRUE(
      Identical(Update_A_linear_cpp(Mat<double>(0, 2), Mat<double>(), Y, Omega, theta, 1, 1),
                Mat<double>(0, 2)));
  // K = 0: empty item vectors, nothing to move and nothing to fail.
  const Mat<double> no_cols(3, 0);
  EXPECT_TRUE(
      Identical(Update_A_linear_cpp(no_cols, no_cols, Y, Omega, Mat<double>(4, 0), 1, 1), no_cols));
}

TEST(LinearItemUpdate, ExtraDataColumnsAreIgnored) {
  const UpdateFixture f = general_fixture("", 5, 6, 3, 1.4, 0.5, 3);
  const Mat<double> A = f.A.rows(0, 3), Q = f.Q.rows(0, 3);
  EXPECT_TRUE(Identical(
      Update_A_linear_cpp(A, Q, f.Y, f.Omega, f.theta, f.sigma_square, f.C),
      Update_A_linear_cpp(A, Q, f.Y.cols(0, 3), f.Omega.cols(0, 3), f.theta, f.sigma_square, f.C)));
}

}  // namespace
