// What every model must do, run on each of them: objectives, gradients and the registry of
// models. Tables of worked values hold one row per model and case; the properties take each
// model's fixtures from model_rows(). The size checks are in test_model_errors.cpp, the block
// updates in test_model_updates.cpp; cases that only one model has are in its own file
// (test_linear.cpp, test_poisson.cpp, test_logistic.cpp).
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/models.h"
#include "test_models.h"
#include "test_support.h"

using namespace tamsel;

namespace tamsel_test {

std::vector<ModelRow> model_rows() {
  return {
      {linear_functions(1.0),
       {linear_functions(0.7), with_intercept(wavy(5, 2, 0.3)), wavy(4, 3, 1.1),
        wavy(5, 4, 2.0, 3.0), indicator(5, 4, 0.7, -0.4)},
       {linear_functions(0.8), with_intercept(wavy(6, 2, 0.3)), wavy(4, 3, 1.1),
        wavy(4, 1, 2.0, 3.0), wavy(6, 1, 0.5, 2.0), 1e-6, 1e-7},
       linear_case("", 4, 5, 3, 0.5, 0.05, kInf),
       linear_case("", 5, 4, 3, 0.8, 0.5, 10),
       linear_case("", 6, 3, 3, 0.2, 0.3, kInf),
       linear_case("", 5, 6, 3, 1.4, 0.5, 3)},
      {poisson_functions(),
       {poisson_functions(), with_intercept(wavy(5, 2, 0.3, 0.6)), wavy(4, 3, 1.1, 0.6),
        counts(5, 4, 2.0), indicator(5, 4, 0.7)},
       {poisson_functions(), with_intercept(wavy(6, 2, 0.3, 0.7)), wavy(4, 3, 1.1, 0.7),
        counts(4, 1, 2.0), counts(6, 1, 0.5), 1e-6, 1e-7},
       poisson_case("", 4, 5, 3, 0.5, 0.6, kInf),
       poisson_case("", 5, 4, 3, 0.8, 0.6, 10),
       poisson_case("", 6, 3, 3, 0.2, 0.6, kInf),
       poisson_case("", 5, 6, 3, 1.4, 0.6, 3)},
      // The logistic objective is smooth and bounded in curvature (p (1 - p) <= 1/4): a
      // larger h leaves a smaller error of rounding, so the gradients are held closer.
      {logistic_functions(),
       {logistic_functions(), with_intercept(wavy(5, 2, 0.3, 0.9)), wavy(4, 3, 1.1, 1.2),
        binary(5, 4, 2.0), indicator(5, 4, 0.7)},
       {logistic_functions(), with_intercept(wavy(6, 2, 0.3, 1.5)), wavy(4, 3, 1.1, 1.5),
        binary(4, 1, 2.0), binary(6, 1, 0.5), 1e-5, 1e-9},
       logistic_case("", 4, 5, 3, 0.5, 0.6, kInf),
       logistic_case("", 5, 4, 3, 0.8, 0.6, 10),
       logistic_case("", 6, 3, 3, 0.2, 0.6, kInf),
       logistic_case("", 5, 6, 3, 1.4, 0.6, 3)},
  };
}

}  // namespace tamsel_test

namespace {

using tamsel_test::binary;
using tamsel_test::case_name;
using tamsel_test::FitResult;
using tamsel_test::GradientFixture;
using tamsel_test::Identical;
using tamsel_test::indicator;
using tamsel_test::kInf;
using tamsel_test::kNaN;
using tamsel_test::linear_functions;
using tamsel_test::logistic_functions;
using tamsel_test::Mat;
using tamsel_test::MatNear;
using tamsel_test::MeanFixture;
using tamsel_test::model_rows;
using tamsel_test::ModelFunctions;
using tamsel_test::ModelRow;
using tamsel_test::poisson_functions;
using tamsel_test::row_name;
using tamsel_test::Vec;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

// ---- objectives and gradients: worked values -----------------------------------------------

struct ObjectiveValue {
  std::string name;
  ModelFunctions model;
  Mat M, Y, Omega;
  double expected;
};

void PrintTo(const ObjectiveValue& c, std::ostream* os) {
  *os << c.name;
}

class FullObjectiveValues : public ::testing::TestWithParam<ObjectiveValue> {};

TEST_P(FullObjectiveValues, MatchWorkedValue) {
  const ObjectiveValue& c = GetParam();
  EXPECT_NEAR(c.model.objective(c.M, c.Y, c.Omega), c.expected, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullObjectiveValues,
    ::testing::Values(
        // Unmarked cells count in the divisor: (1 + 9 + 16) / 2 over 4 cells.
        ObjectiveValue{"LinearDivisorCountsUnmarkedCells", linear_functions(2.0),
                       Mat(2, 2, arma::fill::zeros), Mat{{1, 2}, {3, 4}}, Mat{{1, 0}, {1, 1}},
                       3.25},
        // exp(0) = 1 in the one marked cell, over 4 cells.
        ObjectiveValue{"PoissonDivisorCountsUnmarkedCells", poisson_functions(),
                       Mat(2, 2, arma::fill::zeros), Mat{{1, 2}, {3, 4}}, Mat{{0, 0}, {1, 0}},
                       0.25},
        // A zero predictor gives exp(0) - y * 0 = 1 in every cell, whatever the data.
        ObjectiveValue{"PoissonZeroPredictorGivesOne", poisson_functions(),
                       Mat(2, 2, arma::fill::zeros), Mat{{3, -2.5}, {0, 7}},
                       Mat(2, 2, arma::fill::ones), 1.0},
        ObjectiveValue{"PoissonZeroPredictorGivesOneTall", poisson_functions(),
                       Mat(3, 2, arma::fill::zeros), Mat{{1, 2}, {0.5, 4}, {9, 11}},
                       Mat(3, 2, arma::fill::ones), 1.0},
        // A zero predictor gives log(1 + exp(0)) = log 2 in each of the three marked cells.
        ObjectiveValue{"LogisticZeroPredictorGivesLog2", logistic_functions(),
                       Mat(2, 2, arma::fill::zeros), Mat{{1, 0}, {0, 1}}, Mat{{1, 1}, {1, 0}},
                       0.75 * std::log(2.0)}),
    case_name<ObjectiveValue>);

// One row's objective and gradient: a person (X = A, v = theta_i) or an item (X = theta,
// v = a_j, with the pattern q).
struct RowValue {
  std::string name;
  ModelFunctions model;
  bool item;
  Vec y, omega;
  Mat X;
  Vec v, q;
  double objective;
  Vec gradient;
};

void PrintTo(const RowValue& c, std::ostream* os) {
  *os << c.name;
}

class RowValues : public ::testing::TestWithParam<RowValue> {};

TEST_P(RowValues, MatchWorkedValues) {
  const RowValue& c = GetParam();
  const ModelFunctions& m = c.model;
  const double objective = c.item ? m.item_objective(c.y, c.omega, c.v, c.X)
                                  : m.person_objective(c.y, c.omega, c.X, c.v);
  const Vec gradient = c.item ? m.item_gradient(c.y, c.omega, c.v, c.q, c.X)
                              : m.person_gradient(c.y, c.omega, c.X, c.v);
  EXPECT_NEAR(objective, c.objective, 1e-15);
  EXPECT_TRUE(MatNear(gradient, c.gradient, 1e-15));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowValues,
    ::testing::Values(
        // Predictions (1, 0.5, 1.5): residuals 0 and 1.5, and 1.5 unmarked; 2.25 over 3
        // cells, and the gradient -2 A' (w r) / 3.
        RowValue{"LinearPerson", linear_functions(1.0), false, Vec{1, 2, 3}, Vec{1, 1, 0},
                 Mat{{1, 0}, {0, 1}, {1, 1}}, Vec{1, 0.5}, Vec(), 0.75, Vec{0, -1}},
        // Residuals (1, 2) at a = 0 with variance 2; the pattern masks the gradient.
        RowValue{"LinearItemMasked", linear_functions(2.0), true, Vec{1, 2}, Vec{1, 1},
                 Mat{{1, 1}, {1, 2}}, Vec{0, 0}, Vec{1, 0}, 1.25, Vec{-1.5, 0}},
        RowValue{"LinearItemFree", linear_functions(2.0), true, Vec{1, 2}, Vec{1, 1},
                 Mat{{1, 1}, {1, 2}}, Vec{0, 0}, Vec{1, 1}, 1.25, Vec{-1.5, -2.5}},
        // Rates exp(m) = (1, 2) equal the data: the optimum, with a zero gradient.
        RowValue{"PoissonPersonAtOptimum", poisson_functions(), false, Vec{1, 2}, Vec{1, 1},
                 Mat{{1, 0}, {0, 1}}, Vec{0, std::log(2.0)}, Vec(), (3 - 2 * std::log(2.0)) / 2,
                 Vec{0, 0}},
        // Zero predictors: log 2 per marked cell, and r = w (1/2 - y) in the gradient A' r / n.
        RowValue{"LogisticPerson", logistic_functions(), false, Vec{1, 0}, Vec{1, 1},
                 Mat{{1, 0}, {0, 1}}, Vec{0, 0}, Vec(), std::log(2.0), Vec{-0.25, 0.25}},
        RowValue{"LogisticItemMasked", logistic_functions(), true, Vec{1, 1}, Vec{1, 0},
                 Mat{{1, 1}, {1, 2}}, Vec{0, 0}, Vec{1, 0}, std::log(2.0) / 2, Vec{-0.25, 0}}),
    case_name<RowValue>);

// ---- objectives and gradients: properties of every model -----------------------------------

class Rows : public ::testing::TestWithParam<ModelRow> {};

// Values nobody validates: they must flow through as the arithmetic says. A NaN datum spoils
// the sums even where its weight is 0.
TEST_P(Rows, NaNDataInUnmarkedCellsSpoilTheSums) {
  const ModelFunctions& m = GetParam().model;
  const Mat A{{1, 0}, {0, 1}, {1, 1}};
  const Vec theta_i{1, 0.5}, omega{1, 1, 0}, y{1, 2, kNaN};
  EXPECT_TRUE(std::isnan(m.person_objective(y, omega, A, theta_i)));
  EXPECT_TRUE(MatNear(m.person_gradient(y, omega, A, theta_i), Vec{kNaN, kNaN}, 0));
  const Mat theta{{1, 1}, {1, 2}, {1, 0}};
  const Vec y_j{1, kNaN, 2}, omega_j{1, 0, 1}, a_j{0.5, 0.5};
  EXPECT_TRUE(std::isnan(m.item_objective(y_j, omega_j, a_j, theta)));
  EXPECT_TRUE(MatNear(m.item_gradient(y_j, omega_j, a_j, Vec{1, 1}, theta), Vec{kNaN, kNaN}, 0));
  const Mat zero(2, 2, arma::fill::zeros);
  EXPECT_TRUE(std::isnan(m.objective(zero, Mat{{1, kNaN}, {3, 4}}, Mat{{1, 0}, {1, 1}})));
  EXPECT_TRUE(std::isnan(m.objective(zero, Mat{{1, 2}, {3, kNaN}}, Mat{{1, 1}, {1, 0}})));
}

// An empty person row or item column divides 0 by 0.
TEST_P(Rows, EmptyRowDividesZeroByZero) {
  const ModelFunctions& m = GetParam().model;
  const Vec none;
  for (const Vec& v : {Vec{1, 0.5}, Vec{1, 2}}) {
    EXPECT_TRUE(std::isnan(m.person_objective(none, none, Mat(0, 2), v)));
    EXPECT_TRUE(MatNear(m.person_gradient(none, none, Mat(0, 2), v), Vec{kNaN, kNaN}, 0));
    EXPECT_TRUE(std::isnan(m.item_objective(none, none, v, Mat(0, 2))));
    EXPECT_TRUE(MatNear(m.item_gradient(none, none, v, Vec{1, 1}, Mat(0, 2)), Vec{kNaN, kNaN}, 0));
  }
}

TEST_P(Rows, NothingMarkedGivesZeroes) {
  const ModelFunctions& m = GetParam().model;
  const Mat theta = with_intercept(wavy(3, 1, 0.2));
  const Mat A = wavy(4, 2, 0.9);
  const Mat Y = m.data(3, 4, 0.5), Omega(3, 4, arma::fill::zeros);
  EXPECT_EQ(m.objective(theta * A.t(), Y, Omega), 0.0);
  EXPECT_EQ(m.person_objective(Y.row(1).t(), Omega.row(1).t(), A, theta.row(1).t()), 0.0);
  EXPECT_EQ(m.item_objective(Y.col(2), Omega.col(2), A.row(2).t(), theta), 0.0);
  EXPECT_TRUE(Identical(m.person_gradient(Y.row(1).t(), Omega.row(1).t(), A, theta.row(1).t()),
                        Vec(2, arma::fill::zeros)));
  EXPECT_TRUE(Identical(m.item_gradient(Y.col(2), Omega.col(2), A.row(2).t(), Vec{1, 1}, theta),
                        Vec(2, arma::fill::zeros)));
}

// The full objective is the mean of the per-person and of the per-item objectives.
TEST_P(Rows, FullObjectiveIsMeanOfRowAndColumnObjectives) {
  const MeanFixture& f = GetParam().mean_of_rows;
  const ModelFunctions& m = f.model;
  const double full = m.objective(f.theta * f.A.t(), f.Y, f.Omega);
  double persons = 0, items = 0;
  for (arma::uword i = 0; i < f.Y.n_rows; ++i)
    persons += m.person_objective(f.Y.row(i).t(), f.Omega.row(i).t(), f.A, f.theta.row(i).t());
  for (arma::uword j = 0; j < f.Y.n_cols; ++j)
    items += m.item_objective(f.Y.col(j), f.Omega.col(j), f.A.row(j).t(), f.theta);
  EXPECT_NEAR(full, persons / f.Y.n_rows, 1e-14);
  EXPECT_NEAR(full, items / f.Y.n_cols, 1e-14);
}

// Central differences of the per-row objectives (error of order h^2 and of 1e-16 / h); the item
// gradient is compared unmasked and then with a pattern that zeroes one element and scales another.
TEST_P(Rows, GradientsMatchFiniteDifferences) {
  const GradientFixture& f = GetParam().finite_differences;
  const ModelFunctions& m = f.model;
  const Vec w_i{1, 0, 1, 1}, w_j{1, 1, 0, 1, 1, 1};
  const Vec t_i = f.theta.row(2).t(), a_j = f.A.row(1).t();
  const double h = f.h;
  const Vec q{1, 0, -2};
  const Vec g_i = m.person_gradient(f.y_i, w_i, f.A, t_i);
  const Vec g_j1 = m.item_gradient(f.y_j, w_j, a_j, Vec{1, 1, 1}, f.theta);
  const Vec g_jq = m.item_gradient(f.y_j, w_j, a_j, q, f.theta);
  for (arma::uword k = 0; k < 3; ++k) {
    Vec e(3, arma::fill::zeros);
    e(k) = h;
    const double d_i = (m.person_objective(f.y_i, w_i, f.A, t_i + e) -
                        m.person_objective(f.y_i, w_i, f.A, t_i - e)) /
                       (2 * h);
    const double d_j = (m.item_objective(f.y_j, w_j, a_j + e, f.theta) -
                        m.item_objective(f.y_j, w_j, a_j - e, f.theta)) /
                       (2 * h);
    EXPECT_NEAR(g_i(k), d_i, f.tol) << "person, element " << k;
    EXPECT_NEAR(g_j1(k), d_j, f.tol) << "item, element " << k;
    EXPECT_NEAR(g_jq(k), q(k) * d_j, f.tol) << "masked item, element " << k;
  }
  EXPECT_EQ(g_jq(1), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Models, Rows, ::testing::ValuesIn(model_rows()), row_name);

// ---- the registry of models ----------------------------------------------------------------

struct Registered {
  int code;
  ModelFunctions model;  // its variance, for the linear model, is 0.5
  bool has_sigma_square;
  StartScale::Kind start_scale;
  DataKind data_kind;
  HeldOutLoss held_out_loss;
};

void PrintTo(const Registered& r, std::ostream* os) {
  *os << r.model.name;
}

class Registry : public ::testing::TestWithParam<Registered> {};

// A code gives its model's traits, and a fit through them is the model's own fit.
TEST_P(Registry, CodeGivesItsModel) {
  const Registered& r = GetParam();
  const Mat Y = r.model.data(7, 5, 0.6), Omega = indicator(7, 5, 0.8, -0.7);
  const Mat Q(5, 2, arma::fill::ones), theta = with_intercept(wavy(7, 1, 2.2, 0.5));
  const Mat A = wavy(5, 2, 4.1, 0.5);
  FitControl control;
  control.tol = 1e-6;
  const FitResult expected = r.model.controlled_fit(Y, Omega, theta, A, Q, 4.0, control);
  with_model(r.code, [&](auto model) {
    using Model = decltype(model);
    // (Copies: under C++14 a reference to a constant member needs its definition.)
    const int code = Model::code;
    const bool has_sigma_square = Model::has_sigma_square;
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(has_sigma_square, r.has_sigma_square);
    EXPECT_EQ(Model::start_scale(), r.start_scale);
    EXPECT_TRUE(Model::data_kind() == r.data_kind);
    EXPECT_TRUE(Model::held_out_loss() == r.held_out_loss);
    const FitResult fit =
        model.fit(DenseCells::raw(Y, Omega), Pattern::of(Q), theta, A, 0.5, 4.0, control, 1);
    EXPECT_TRUE(Identical(fit.theta, expected.theta));
    EXPECT_TRUE(Identical(fit.A, expected.A));
    EXPECT_EQ(fit.iterations, expected.iterations);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Models, Registry,
    ::testing::Values(Registered{0, linear_functions(0.5), true, StartScale::kIdentity,
                                 DataKind::kAny, HeldOutLoss::kSquaredError},
                      Registered{1, poisson_functions(), false, StartScale::kLogHalf,
                                 DataKind::kCounts, HeldOutLoss::kPoissonDeviance},
                      Registered{2, logistic_functions(), false, StartScale::kBinaryLogit,
                                 DataKind::kBinary, HeldOutLoss::kBernoulliDeviance}),
    [](const ::testing::TestParamInfo<Registered>& info) { return info.param.model.name; });

TEST(Registry, UnknownCodeIsRefused) {
  for (int code : {-1, 5, 1000}) {
    try {
      with_model(code, [](auto) { ADD_FAILURE() << "a model was called"; });
      ADD_FAILURE() << "no error for code " << code;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "unknown model");
    }
  }
}

}  // namespace
