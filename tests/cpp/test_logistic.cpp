// What only the logistic model does: its stable log(1 + exp(m)), the loss and gradient at
// extreme predictors against values worked out apart from the code, the line's values
// against direct evaluation, and searches that equal those of direct evaluation to the last
// bit. The cases that every model shares are in test_models.cpp, test_model_errors.cpp and
// test_model_updates.cpp.
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rows/block_updates.h"
#include "models/logistic/logistic_loss.h"
#include "models/logistic/logistic_model.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using arma::Col;
using arma::Mat;
using tamsel::LogisticLoss;
using tamsel_test::Identical;
using tamsel_test::kInf;
using tamsel_test::kNaN;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

Mat<double> binary(arma::uword n_rows, arma::uword n_cols, double seed) {
  return arma::conv_to<Mat<double>>::from(wavy(n_rows, n_cols, seed) > 0.1);
}

Mat<double> indicator(arma::uword n_rows, arma::uword n_cols, double seed) {
  return arma::conv_to<Mat<double>>::from(wavy(n_rows, n_cols, seed) > -0.5);
}

// ---- log(1 + exp(m)) and 1 / (1 + exp(-m)): worked values --------------------------------
//
// The values were worked out to 60 digits with bc (l(1 + e(m)), 1 / (1 + e(-m))). At
// m = -800 both are exp(-800) ~ 3.7e-348, below the smallest double, so 0 is exact; at
// m = 800 log(1 + exp(800)) is 800 to every digit a double has, though exp(800) overflows.

struct PointCase {
  std::string name;
  double m, softplus, logistic;
};

void PrintTo(const PointCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<PointCase> point_cases{
    {"Zero", 0.0, 0.693147180559945309417, 0.5},
    {"PlusOne", 1.0, 1.31326168751822283405, 0.731058578630004879251},
    {"MinusOne", -1.0, 0.313261687518222834049, 0.268941421369995120749},
    {"PlusThirty", 30.0, 30.0000000000000935762, 0.999999999999906423770},
    {"MinusThirty", -30.0, 9.35762296883973677938e-14, 9.35762296883929895384e-14},
    {"PlusEightHundred", 800.0, 800.0, 1.0},
    {"MinusEightHundred", -800.0, 0.0, 0.0},
};

class LogisticPoints : public ::testing::TestWithParam<PointCase> {};

// Relative 1e-15 is four to eight units in the last place: the exponential and the
// logarithm behind them are each good to a few units. A form without the rearrangement
// would overflow at 800 and lose every digit at -30.
TEST_P(LogisticPoints, SoftplusAndLogisticMatchWorkedValues) {
  const PointCase& c = GetParam();
  EXPECT_NEAR(tamsel::softplus(c.m), c.softplus, 1e-15 * c.softplus) << c.name;
  EXPECT_NEAR(tamsel::logistic(c.m), c.logistic, 1e-15 * c.logistic) << c.name;
}

// One cell's loss and its gradient weight through the loss, for y = 0 and y = 1 and weights
// 1 and 0: w (softplus(m) - y m) and w (logistic(m) - y). The subtraction of y m from
// softplus(m) is exact below |m| = 30 only up to the rounding of softplus(m), one unit of 30.
TEST_P(LogisticPoints, CellLossAndGradientWeight) {
  const PointCase& c = GetParam();
  LogisticLoss loss;
  for (double y : {0.0, 1.0}) {
    for (double w : {1.0, 0.0}) {
      const double expected_loss = w * (c.softplus - y * c.m);
      const double expected_r = w * (c.logistic - y);
      const double tol = 8e-15 * std::max(1.0, std::fabs(c.m));
      EXPECT_NEAR(loss.cell(y, w, c.m), expected_loss, tol) << c.name << " y " << y << " w " << w;
      double r = 0.0;
      const double sum = loss.start_sums(&y, &w, &c.m, 1, &r, nullptr);
      EXPECT_NEAR(sum, expected_loss, tol) << c.name << " y " << y << " w " << w;
      EXPECT_NEAR(r, expected_r, 1e-15) << c.name << " y " << y << " w " << w;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogisticPoints, ::testing::ValuesIn(point_cases),
                         [](const ::testing::TestParamInfo<PointCase>& info) {
                           return info.param.name;
                         });

// Between the worked points: log(1 + x) on [0, 1], where the model takes it, against the
// library's log1p, and at the ends of the subnormal range, where exp(-|m|) is taken in two
// factors.
TEST(LogisticPoints, LogarithmAndSoftplusAcrossTheirRange) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> unit(0.0, 1.0), exponent(-745.0, 0.0);
  double worst = 0.0;
  for (int i = 0; i < 300000; ++i) {
    const double x = i % 2 ? unit(rng) : std::exp(exponent(rng));
    const tamsel::detail::Double2 v = {x, 0.0};
    const double expected = std::log1p(x);
    const double got = tamsel::detail::log1p_unit2(v)[0];
    worst = std::max(worst, std::fabs(got - expected) / expected);
  }
  // Two units of this routine and one of the library's.
  EXPECT_LT(worst, 3 * DBL_EPSILON);
  for (double m : {-700.5, -708.0, -720.0, -744.0}) {
    EXPECT_NEAR(tamsel::softplus(m), std::exp(m), 1e-14 * std::exp(m) + 5e-324) << m;
  }
  EXPECT_EQ(tamsel::softplus(-746.0), 0.0);
}

TEST(LogisticPoints, NonFiniteArguments) {
  EXPECT_EQ(tamsel::softplus(kInf), kInf);
  EXPECT_EQ(tamsel::softplus(-kInf), 0.0);
  EXPECT_TRUE(std::isnan(tamsel::softplus(kNaN)));
  EXPECT_EQ(tamsel::logistic(kInf), 1.0);
  EXPECT_EQ(tamsel::logistic(-kInf), 0.0);
  EXPECT_TRUE(std::isnan(tamsel::logistic(kNaN)));
}

// ---- objectives and gradients of rows -----------------------------------------------------

// An item seen by three persons who have only the intercept: the predictor of every cell is
// the item's intercept m. With y = (1, 0, 1) and the last cell unused, the objective is
// ((softplus(m) - m) + softplus(m)) / 3 and the gradient ((logistic(m) - 1) + logistic(m)) / 3.
TEST(LogisticObjective, InterceptOnlyItemAgainstWorkedValues) {
  const Mat<double> theta(3, 1, arma::fill::ones);
  const Col<double> y{1, 0, 1}, w{1, 1, 0}, q{1};
  for (const PointCase& c : point_cases) {
    if (std::fabs(c.m) > 100) continue;  // the objective is 800 / 3 there, gradient +-1/3
    const Col<double> a{c.m};
    const double objective = (2.0 * c.softplus - c.m) / 3.0;
    const double gradient = (2.0 * c.logistic - 1.0) / 3.0;
    EXPECT_NEAR(neg_loglik_logistic_j_cpp(y, w, a, theta), objective, 1e-15 * (1 + c.m * c.m))
        << c.name;
    EXPECT_NEAR(grad_neg_loglik_logistic_A_j_cpp(y, w, a, q, theta)(0), gradient, 4e-16) << c.name;
    // The same cells as a person facing three items that have only an intercept, with
    // the person's first element 1: the predictor is again m.
    const Mat<double> A = Mat<double>(3, 1, arma::fill::ones) * c.m;
    EXPECT_NEAR(neg_loglik_logistic_i_cpp(y, w, A, Col<double>{1}), objective,
                1e-15 * (1 + c.m * c.m))
        << c.name;
  }
  EXPECT_NEAR(neg_loglik_logistic_j_cpp(y, w, Col<double>{800}, theta), 800.0 / 3.0, 1e-13);
  EXPECT_NEAR(grad_neg_loglik_logistic_A_j_cpp(y, w, Col<double>{-800}, q, theta)(0), -1.0 / 3.0,
              1e-16);
}

// log(1 + exp(m)) at infinite predictors, as the plain form gives it.
TEST(LogisticObjective, InfinitePredictorsFlowThrough) {
  // A predictor of -Inf: 0 - 1 * -Inf is infinite for y = 1, and 0 * -Inf is NaN for y = 0,
  // as is Inf - 1 * Inf at +Inf.
  const Mat<double> minus_inf{{0, 0}, {0, -kInf}}, plus_inf{{0, 0}, {0, kInf}};
  const Mat<double> all(2, 2, arma::fill::ones);
  EXPECT_EQ(neg_loglik_logistic(minus_inf, all, all), kInf);
  EXPECT_TRUE(
      std::isnan(neg_loglik_logistic(minus_inf, Mat<double>(2, 2, arma::fill::zeros), all)));
  EXPECT_TRUE(std::isnan(neg_loglik_logistic(plus_inf, all, all)));
}

// ---- the line's values --------------------------------------------------------------------
//
// The line's sum at p - t d, evaluated through its product form, against the direct sum at
// the same predictors: the search trusts it to within a margin of n units of rounding of the
// bound it reports, so it must be far closer than that.

struct LineCase {
  std::string name;
  arma::uword n;
  double level;  // added to every predictor
  double spread;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class LogisticLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogisticLine, ProductFormMatchesDirectSums) {
  const LineCase& c = GetParam();
  const Col<double> y = binary(c.n, 1, 0.4);
  const Col<double> w = indicator(c.n, 1, 1.9);
  const Col<double> p = c.level + c.spread * wavy(c.n, 1, 0.8);
  const Col<double> d = 0.3 * c.spread * wavy(c.n, 1, 2.6);
  LogisticLoss loss;
  std::vector<double> r(c.n);
  const double S0 = loss.start_sums(y.memptr(), w.memptr(), p.memptr(), c.n, r.data(), nullptr);
  ASSERT_TRUE(loss.prepare_line(y.memptr(), w.memptr(), p.memptr(), d.memptr(), c.n, S0));
  // Halvings from 8 (the chain of square roots), then a step that is not a halving (the
  // factors afresh), then halvings again.
  for (double t : {8.0, 4.0, 2.0, 1.0, 0.5, 0.0625, 0.03125, 3.0, 1.5, 0.75}) {
    double S = 0.0, scale = 0.0;
    ASSERT_TRUE(loss.line_sum(t, y.memptr(), w.memptr(), p.memptr(), d.memptr(), c.n, S, scale))
        << c.name << " t " << t;
    const Col<double> pt = p - t * d;
    double direct_scale = 0.0;
    const double direct =
        loss.direct_sum(y.memptr(), w.memptr(), pt.memptr(), c.n, direct_scale, nullptr);
    EXPECT_NEAR(S, direct, 64 * DBL_EPSILON * scale) << c.name << " t " << t;
    EXPECT_GE(scale, direct_scale * (1 - 1e-12)) << c.name << " t " << t;
  }
}

// Odd and even counts; a count past two blocks of the product, with predictors large enough
// that without its renormalisation the product would overflow; predictors far below 0,
// where every log(1 + exp(s)) is below the rounding of 1 + exp(s).
INSTANTIATE_TEST_SUITE_P(Cases, LogisticLine,
                         ::testing::Values(LineCase{"OneCell", 1, 0.0, 1.0},
                                           LineCase{"Odd", 7, 0.3, 2.0},
                                           LineCase{"Even", 40, -0.5, 3.0},
                                           LineCase{"ManyLargePredictors", 3001, 200.0, 30.0},
                                           LineCase{"VeryNegativePredictors", 33, -60.0, 5.0}),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                           return info.param.name;
                         });

// Lines the product form cannot take are left to direct evaluation: weights other than 0
// and 1, NaN data, predictors beyond the range of exp(s) it keeps, non-finite directions.
TEST(LogisticLine, UntrustedLinesAreEvaluatedDirectly) {
  const arma::uword n = 5;
  const Col<double> y{1, 0, 1, 1, 0}, w{1, 1, 0, 1, 1}, p{0.2, -0.4, 1.0, 0.5, -1.0},
      d{0.1, 0.2, -0.3, 0.05, 0.4};
  struct Variant {
    const char* name;
    Col<double> y, w, p, d;
  };
  Col<double> half_weight = w, nan_y = y, far_p = p, inf_d = d;
  half_weight(1) = 0.5;
  nan_y(2) = kNaN;  // in an unused cell
  far_p(3) = 400.0;
  inf_d(0) = kInf;
  for (const Variant& v :
       {Variant{"HalfWeight", y, half_weight, p, d}, Variant{"NaNData", nan_y, w, p, d},
        Variant{"FarPredictor", y, w, far_p, d}, Variant{"InfiniteDirection", y, w, p, inf_d}}) {
    LogisticLoss loss;
    std::vector<double> r(n);
    const double S0 =
        loss.start_sums(v.y.memptr(), v.w.memptr(), v.p.memptr(), n, r.data(), nullptr);
    loss.prepare_line(v.y.memptr(), v.w.memptr(), v.p.memptr(), v.d.memptr(), n, S0);
    for (double t : {8.0, 4.0}) {
      double S = 0.0, scale = 0.0;
      EXPECT_FALSE(
          loss.line_sum(t, v.y.memptr(), v.w.memptr(), v.p.memptr(), v.d.memptr(), n, S, scale))
          << v.name;
    }
  }
}

TEST(LogisticLine, LogSumOfProductsAgainstPlainSum) {
  // 2,500 terms from 1 to 1e300: their product overflows many times over.
  std::vector<double> we(2501, 0.0), f(2501, 1.0);
  double plain = 0.0;
  for (int i = 0; i < 2500; ++i) {
    we[i] = std::pow(10.0, (i % 301) - 1.0);
    plain += std::log1p(we[i]);
  }
  const double sum = tamsel::detail::sum_log1p_products(
      we.data(), f.data(), 2500,
      [&](tamsel::index_t i, bool) { return tamsel::detail::load2(f.data() + i); });
  EXPECT_NEAR(sum, plain, 1e-14 * plain);
}

// A sparse row hands over its used cells only, with the parities of their positions in the
// full row: the direct sum must be that of the full row, its unused cells weighted 0, to the
// last bit, in the order of the matrix library's sum. Rows of odd and even lengths, with used
// cells in runs of one parity and of both.
TEST(LogisticObjective, UsedCellsWithTheirParitiesSumAsTheFullRow) {
  for (const auto& shape :
       {std::make_pair(1u, 0.0), std::make_pair(2u, 0.0), std::make_pair(9u, 0.3),
        std::make_pair(40u, 1.1), std::make_pair(201u, 2.0), std::make_pair(1000u, 2.7)}) {
    const arma::uword n = shape.first;
    const Col<double> y = binary(n, 1, 0.4 + shape.second);
    const Col<double> p = 8.0 * wavy(n, 1, 0.8 + shape.second);
    Col<double> w(n, arma::fill::zeros);
    std::vector<double> used_y, used_w, used_p;
    std::vector<unsigned char> odd;
    for (arma::uword i = 0; i < n; ++i) {
      if (n > 1 && std::sin(2.1 * i + 0.3 * i * i + shape.second) < 0.0) continue;
      w(i) = 1.0;
      used_y.push_back(y(i));
      used_w.push_back(1.0);
      used_p.push_back(p(i));
      odd.push_back(static_cast<unsigned char>(i & 1));
    }
    const LogisticLoss loss;
    double full_scale = 0.0, used_scale = 0.0;
    const double expected = tamsel::sum_cells(
        n, [&](tamsel::index_t i) { return loss.cell(y(i), w(i), p(i)); }, full_scale);
    const double full = loss.direct_sum(y.memptr(), w.memptr(), p.memptr(), n, full_scale, nullptr);
    const double used = loss.direct_sum(used_y.data(), used_w.data(), used_p.data(), used_y.size(),
                                        used_scale, odd.data());
    EXPECT_EQ(full, expected) << n << " cells";
    EXPECT_EQ(used, expected) << n << " cells, " << used_y.size() << " used";
    // The sum of |terms| is only a scale, summed in any order.
    EXPECT_NEAR(used_scale, full_scale, 1e-14 * full_scale) << n << " cells";
  }
}

// ---- the exactness of the searches --------------------------------------------------------
//
// The searches take the objective at the start and most candidates from the fast forms; the
// estimates must be those of a search that evaluates everything directly, to the last bit.
// Rows at a converged fit are full of near ties, and rows without used cells tie exactly.

// The same loss with every fast form switched off.
struct DirectLogisticLoss : LogisticLoss {
  double start_sums(const double* y, const double* w, const double* s, tamsel::index_t n, double* r,
                    const unsigned char* odd) {
    LogisticLoss::start_sums(y, w, s, n, r, odd);
    return direct_sum(y, w, s, n, scale_, odd);
  }
  double start_scale() const { return scale_; }
  bool start_exact() const { return true; }
  bool prepare_line(const double*, const double*, const double*, const double*, tamsel::index_t,
                    double) {
    return false;
  }
  double scale_ = 0.0;
};

TEST(LogisticExactness, UpdatesEqualThoseOfDirectEvaluation) {
  const arma::uword N = 120, J = 30;
  const Mat<double> truth = with_intercept(wavy(N, 2, 0.2, 1.2)) * wavy(J, 3, 1.4, 1.0).t();
  Mat<double> Y = arma::conv_to<Mat<double>>::from(wavy(N, J, 5.1) * 2.5 < truth);
  Mat<double> Omega = indicator(N, J, 3.3);
  Omega.row(7).zeros();
  Omega.col(4).zeros();
  const Mat<double> Q(J, 3, arma::fill::ones);
  // From a rough start, and from the end of a long fit.
  const Mat<double> theta0 = with_intercept(wavy(N, 2, 2.2, 0.3)), A0 = wavy(J, 3, 0.7, 0.3);
  const FitResult fit = cjmle_logistic_fit(Y, Omega, theta0, A0, Q, 4.0, 0.0, [] {});
  const tamsel::DenseCells cells = tamsel::DenseCells::raw(Y, Omega);
  for (const auto& start : {std::make_pair(theta0, A0), std::make_pair(fit.theta, fit.A)}) {
    for (double C : {4.0, 1.5}) {
      const Mat<double> fast = tamsel::update_persons(start.first, cells, start.second, C,
                                                      LogisticLoss{}, kLogisticRule, 2, nullptr);
      const Mat<double> direct = tamsel::update_persons(
          start.first, cells, start.second, C, DirectLogisticLoss{}, kLogisticRule, 1, nullptr);
      EXPECT_TRUE(Identical(fast, direct)) << "persons, C " << C;
      const Mat<double> fast_items =
          tamsel::update_items(start.second, tamsel::Pattern::of(Q), cells, fast, C, LogisticLoss{},
                               kLogisticRule, 2, nullptr);
      const Mat<double> direct_items =
          tamsel::update_items(start.second, tamsel::Pattern::of(Q), cells, fast, C,
                               DirectLogisticLoss{}, kLogisticRule, 1, nullptr);
      EXPECT_TRUE(Identical(fast_items, direct_items)) << "items, C " << C;
    }
  }
}

}  // namespace
