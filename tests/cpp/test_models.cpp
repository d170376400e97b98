// What every model must do, run on each of them: objectives, gradients, their size checks and
// the two block updates. Tables of worked values hold one row per model and case; the
// properties take each model's fixtures from model_rows(). Cases that only one model has are
// in its own file (test_linear.cpp, test_poisson.cpp).
#include <cmath>
#include <string>
#include <vector>

#include "test_models.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using tamsel_test::counts;
using tamsel_test::dims;
using tamsel_test::ErrorCase;
using tamsel_test::ErrorKind;
using tamsel_test::FailsWith;
using tamsel_test::gradient_data_error;
using tamsel_test::Identical;
using tamsel_test::indicator;
using tamsel_test::kInf;
using tamsel_test::kNaN;
using tamsel_test::linear_functions;
using tamsel_test::Mat;
using tamsel_test::MatNear;
using tamsel_test::ModelFunctions;
using tamsel_test::objective_data_error;
using tamsel_test::poisson_functions;
using tamsel_test::scalar;
using tamsel_test::Vec;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---- fixtures ----------------------------------------------------------------------------

// Data, weights, persons, items and a loading pattern for the block updates.
struct UpdateCase {
  std::string name;
  ModelFunctions model;
  Mat Y, Omega, theta, A, Q;
  double C;
};

void PrintTo(const UpdateCase& c, std::ostream* os) {
  *os << c.name;
}

UpdateCase update_case(const ModelFunctions& model, const std::string& name, arma::uword N,
                       arma::uword J, arma::uword K, double seed, double theta_scale,
                       double A_scale, double C) {
  UpdateCase f;
  f.name = model.name + name;
  f.model = model;
  f.Y = model.data(N, J, seed);
  f.Omega = indicator(N, J, seed + 0.5);
  f.theta = with_intercept(wavy(N, K - 1, seed + 1.0, theta_scale));
  f.A = wavy(J, K, seed + 2.0, A_scale);
  f.Q = indicator(J, K, seed + 3.0, -0.6);
  f.C = C;
  return f;
}

UpdateCase linear_case(const std::string& name, arma::uword N, arma::uword J, arma::uword K,
                       double seed, double sigma_square, double C) {
  return update_case(linear_functions(sigma_square), name, N, J, K, seed, 1.5, 1.0, C);
}

UpdateCase poisson_case(const std::string& name, arma::uword N, arma::uword J, arma::uword K,
                        double seed, double scale, double C) {
  return update_case(poisson_functions(), name, N, J, K, seed, scale, scale, C);
}

// Persons, items and data at which the full objective is compared with the row objectives.
struct MeanFixture {
  ModelFunctions model;
  Mat theta, A, Y, Omega;
};

// A person (row 2 of theta, facing A) and an item (row 1 of A, facing theta) whose gradients
// are compared with differences of their objectives.
struct GradientFixture {
  ModelFunctions model;
  Mat theta, A;
  Vec y_i, y_j;
};

// Each model with its fixtures for the properties below: adding a model adds a row.
struct ModelRow {
  ModelFunctions model;
  MeanFixture mean_of_rows;
  GradientFixture finite_differences;
  UpdateCase intercept, rows_of_Y, pattern_zeros, extra_columns;
};

void PrintTo(const ModelRow& r, std::ostream* os) {
  *os << r.model.name;
}

std::vector<ModelRow> model_rows() {
  return {
      {linear_functions(1.0),
       {linear_functions(0.7), with_intercept(wavy(5, 2, 0.3)), wavy(4, 3, 1.1),
        wavy(5, 4, 2.0, 3.0), indicator(5, 4, 0.7, -0.4)},
       {linear_functions(0.8), with_intercept(wavy(6, 2, 0.3)), wavy(4, 3, 1.1),
        wavy(4, 1, 2.0, 3.0), wavy(6, 1, 0.5, 2.0)},
       linear_case("", 4, 5, 3, 0.5, 0.05, kInf),
       linear_case("", 5, 4, 3, 0.8, 0.5, 10),
       linear_case("", 6, 3, 3, 0.2, 0.3, kInf),
       linear_case("", 5, 6, 3, 1.4, 0.5, 3)},
      {poisson_functions(),
       {poisson_functions(), with_intercept(wavy(5, 2, 0.3, 0.6)), wavy(4, 3, 1.1, 0.6),
        counts(5, 4, 2.0), indicator(5, 4, 0.7)},
       {poisson_functions(), with_intercept(wavy(6, 2, 0.3, 0.7)), wavy(4, 3, 1.1, 0.7),
        counts(4, 1, 2.0), counts(6, 1, 0.5)},
       poisson_case("", 4, 5, 3, 0.5, 0.6, kInf),
       poisson_case("", 5, 4, 3, 0.8, 0.6, 10),
       poisson_case("", 6, 3, 3, 0.2, 0.6, kInf),
       poisson_case("", 5, 6, 3, 1.4, 0.6, 3)},
  };
}

std::string row_name(const ::testing::TestParamInfo<ModelRow>& info) {
  return info.param.model.name;
}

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
                       Mat(3, 2, arma::fill::ones), 1.0}),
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
                 Vec{0, 0}}),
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
  EXPECT_NEAR(full, persons / f.Y.n_rows, 1e-13);
  EXPECT_NEAR(full, items / f.Y.n_cols, 1e-13);
}

// Central differences of the per-row objectives; the item gradient is compared unmasked and
// then with a pattern that zeroes one element and scales another.
TEST_P(Rows, GradientsMatchFiniteDifferences) {
  const GradientFixture& f = GetParam().finite_differences;
  const ModelFunctions& m = f.model;
  const Vec w_i{1, 0, 1, 1}, w_j{1, 1, 0, 1, 1, 1};
  const Vec t_i = f.theta.row(2).t(), a_j = f.A.row(1).t();
  const double h = 1e-6;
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
    EXPECT_NEAR(g_i(k), d_i, 1e-7) << "person, element " << k;
    EXPECT_NEAR(g_j1(k), d_j, 1e-7) << "item, element " << k;
    EXPECT_NEAR(g_jq(k), q(k) * d_j, 1e-7) << "masked item, element " << k;
  }
  EXPECT_EQ(g_jq(1), 0.0);
}

// ---- size and index errors -----------------------------------------------------------------
//
// Each case is run on every model; what it must raise follows from how the model's
// straightforward form meets its operands (see ModelFunctions).

const ErrorKind kSize = ErrorKind::kSize;
const ErrorKind kIndex = ErrorKind::kIndex;

// Which operand of a per-row function or of the full objective the matrix library finds at
// fault first, and the two shapes it names.
enum class Fault { kProduct, kData, kWeights, kPattern };

struct ShapeCase {
  std::string name;
  Vec y, omega, v, q;  // q: item gradients only
  Fault fault;
  const char* first;
  const char* second;
  bool gradient_only;
};

std::string expected_message(const ModelFunctions& m, const ShapeCase& c, bool gradient) {
  switch (c.fault) {
    case Fault::kProduct: return dims("matrix multiplication", c.first, c.second);
    case Fault::kData:
      return gradient ? gradient_data_error(m, c.first, c.second)
                      : objective_data_error(m, c.first, c.second);
    case Fault::kWeights:
    case Fault::kPattern: return dims("element-wise multiplication", c.first, c.second);
  }
  return "";
}

std::vector<ErrorCase> row_function_cases(const ModelFunctions& m) {
  const Vec v1(1, arma::fill::ones), v2(2, arma::fill::ones), v3(3, arma::fill::ones),
      v4(4, arma::fill::ones), v5(5, arma::fill::ones);
  std::vector<ErrorCase> cases;
  // Persons: A is 3x2, so theta_i needs 2 elements and y_i, omega_i 3.
  const Mat A = wavy(3, 2, 0.1);
  const std::vector<ShapeCase> persons{
      {"ThetaTooLong", v3, v3, v3, {}, Fault::kProduct, "3x2", "3x1", false},
      {"YTooLong", v4, v3, v2, {}, Fault::kData, "4x1", "3x1", false},
      {"OmegaTooLong", v3, v4, v2, {}, Fault::kWeights, "4x1", "3x1", false},
      {"OmegaTooShort", v3, v2, v2, {}, Fault::kWeights, "2x1", "3x1", false},
      {"ThetaBeforeY", v4, v2, v3, {}, Fault::kProduct, "3x2", "3x1", false},
      {"YBeforeOmega", v4, v2, v2, {}, Fault::kData, "4x1", "3x1", false},
      {"ShortThetaBeforeY", v4, v2, v1, {}, Fault::kProduct, "3x2", "1x1", false}};
  for (const ShapeCase& c : persons) {
    cases.push_back({m.name + "PersonObjective" + c.name,
                     [=] { m.person_objective(c.y, c.omega, A, c.v); }, kSize,
                     expected_message(m, c, false)});
    cases.push_back({m.name + "PersonGradient" + c.name,
                     [=] { m.person_gradient(c.y, c.omega, A, c.v); }, kSize,
                     expected_message(m, c, true)});
  }
  // Items: theta is 3x2, so a_j and q_j need 2 elements and y_j, omega_j 3. The pattern is
  // checked last, against the finished product.
  const Mat theta = wavy(3, 2, 0.2);
  const std::vector<ShapeCase> items{
      {"ATooShort", v3, v3, v1, v2, Fault::kProduct, "3x2", "1x1", false},
      {"YTooShort", v2, v3, v2, v2, Fault::kData, "2x1", "3x1", false},
      {"YTooLong", v4, v3, v2, v2, Fault::kData, "4x1", "3x1", false},
      {"OmegaTooLong", v3, v5, v2, v2, Fault::kWeights, "5x1", "3x1", false},
      {"OmegaTooShort", v3, v2, v2, v2, Fault::kWeights, "2x1", "3x1", false},
      {"AThenY", v2, v3, v1, v2, Fault::kProduct, "3x2", "1x1", false},
      {"YThenOmega", v2, v5, v2, v2, Fault::kData, "2x1", "3x1", false},
      {"PatternTooShort", v3, v3, v2, v1, Fault::kPattern, "2x1", "1x1", true},
      {"LongOmegaBeforePattern", v3, v5, v2, v1, Fault::kWeights, "5x1", "3x1", true},
      {"ShortOmegaBeforePattern", v3, v2, v2, v1, Fault::kWeights, "2x1", "3x1", true}};
  for (const ShapeCase& c : items) {
    if (!c.gradient_only) {
      cases.push_back({m.name + "ItemObjective" + c.name,
                       [=] { m.item_objective(c.y, c.omega, c.v, theta); }, kSize,
                       expected_message(m, c, false)});
    }
    cases.push_back({m.name + "ItemGradient" + c.name,
                     [=] { m.item_gradient(c.y, c.omega, c.v, c.q, theta); }, kSize,
                     expected_message(m, c, true)});
  }
  return cases;
}

// The full objective: Y against the prediction matrix M, then Omega against it.
std::vector<ErrorCase> full_objective_cases(const ModelFunctions& m) {
  struct Shapes {
    std::string name;
    Mat M, Y, Omega;
    Fault fault;
    const char* first;
    const char* second;
  };
  const Mat M23(2, 3, arma::fill::zeros), M42(4, 2, arma::fill::zeros);
  const std::vector<Shapes> shapes{{"YNarrowerThanM", M23, Mat(2, 2, arma::fill::ones),
                                    Mat(2, 3, arma::fill::ones), Fault::kData, "2x2", "2x3"},
                                   {"OmegaTallerThanM", M23, Mat(2, 3, arma::fill::ones),
                                    Mat(3, 3, arma::fill::ones), Fault::kWeights, "3x3", "2x3"},
                                   {"NarrowYBeforeOmega", M23, Mat(2, 2, arma::fill::ones),
                                    Mat(3, 3, arma::fill::ones), Fault::kData, "2x2", "2x3"},
                                   {"YWiderThanM", M42, Mat(4, 3, arma::fill::ones),
                                    Mat(4, 2, arma::fill::ones), Fault::kData, "4x3", "4x2"},
                                   {"OmegaShorterThanM", M42, Mat(4, 2, arma::fill::ones),
                                    Mat(3, 2, arma::fill::ones), Fault::kWeights, "3x2", "4x2"},
                                   {"WideYBeforeOmega", M42, Mat(4, 3, arma::fill::ones),
                                    Mat(3, 2, arma::fill::ones), Fault::kData, "4x3", "4x2"}};
  std::vector<ErrorCase> cases;
  for (const Shapes& s : shapes) {
    cases.push_back(
        {m.name + "FullObjective" + s.name, [=] { m.objective(s.M, s.Y, s.Omega); }, kSize,
         s.fault == Fault::kData ? objective_data_error(m, s.first, s.second)
                                 : dims("element-wise multiplication", s.first, s.second)});
  }
  return cases;
}

// Person update: N = 3 persons, J = 2 items, K = 2.
std::vector<ErrorCase> person_update_cases(const ModelFunctions& m) {
  const Mat theta = with_intercept(wavy(3, 1, 0.4)), A = wavy(2, 2, 0.9);
  const Mat Y = m.data(3, 2, 1.3), Omega(3, 2, arma::fill::ones);
  auto update = [m](Mat th, Mat y, Mat om, Mat a) {
    return [=] { m.update_theta(th, y, om, a, 10.0); };
  };
  const Mat short_theta = theta.rows(0, 1), short_omega = Omega.rows(0, 1);
  const Mat wide_omega(3, 3, arma::fill::ones), wide_y = m.data(3, 3, 1.3);
  const std::string p = m.name + "PersonUpdate";
  return {
      {p + "ThetaShort", update(short_theta, Y, Omega, A), kIndex,
       "Mat::row(): index out of bounds"},
      {p + "OmegaShort", update(theta, Y, short_omega, A), kIndex,
       "Mat::row(): index out of bounds"},
      // The first person's size error comes before the short matrix is reached.
      {p + "FirstPersonFirst", update(short_theta, Y, wide_omega, A), kSize,
       dims("element-wise multiplication", "3x1", "2x1")},
      {p + "ColumnCounts", update(theta, Y, Omega, wavy(2, 3, 0.9)), kSize,
       dims("matrix multiplication", "2x3", "2x1")},
      {p + "YAgainstA", update(theta, wide_y, wide_omega, A), kSize,
       gradient_data_error(m, "3x1", "2x1")},
      {p + "OmegaAgainstA", update(theta, Y, wide_omega, A), kSize,
       dims("element-wise multiplication", "3x1", "2x1")},
      {p + "NoColumns", update(Mat(3, 0), Y, Omega, Mat(2, 0)), kIndex,
       "Mat::operator(): index out of bounds"},
  };
}

// Item update: J = 3 items, N = 4 persons, K = 2.
std::vector<ErrorCase> item_update_cases(const ModelFunctions& m) {
  const Mat A = wavy(3, 2, 0.6), Q(3, 2, arma::fill::ones);
  const Mat theta = with_intercept(wavy(4, 1, 0.4));
  const Mat Y = m.data(4, 3, 1.7), Omega(4, 3, arma::fill::ones);
  auto update = [m](Mat a, Mat q, Mat y, Mat om, Mat th) {
    return [=] { m.update_A(a, q, y, om, th, 10.0); };
  };
  const Mat short_q = Q.rows(0, 1);
  const std::string p = m.name + "ItemUpdate";
  return {
      {p + "QShort", update(A, short_q, Y, Omega, theta), kIndex,
       "Mat::row(): index out of bounds"},
      {p + "OmegaNarrow", update(A, Q, Y, Omega.cols(0, 1), theta), kIndex,
       "Mat::col(): index out of bounds"},
      {p + "YNarrow", update(A, Q, Y.cols(0, 1), Omega, theta), kIndex,
       "Mat::col(): index out of bounds"},
      // Same item: Q's row is taken before Omega's column.
      {p + "QBeforeOmega", update(A, short_q, Y, Omega.cols(0, 1), theta), kIndex,
       "Mat::row(): index out of bounds"},
      // Y runs out at the second item, before Q runs out at the third.
      {p + "EarlierItemFirst", update(A, short_q, Y.cols(0, 0), Omega, theta), kIndex,
       "Mat::col(): index out of bounds"},
      {p + "ColumnCounts", update(A, Q, Y, Omega, wavy(4, 3, 0.4)), kSize,
       dims("matrix multiplication", "4x3", "2x1")},
      {p + "YAgainstTheta", update(A, Q, m.data(5, 3, 1.7), Omega, theta), kSize,
       gradient_data_error(m, "5x1", "4x1")},
      {p + "OmegaAgainstTheta", update(A, Q, Y, Mat(5, 3, arma::fill::ones), theta), kSize,
       dims("element-wise multiplication", "5x1", "4x1")},
      {p + "PatternColumns", update(A, Q.cols(0, 0), Y, Omega, theta), kSize,
       dims("element-wise multiplication", "2x1", "1x1")},
  };
}

std::vector<ErrorCase> all_error_cases() {
  std::vector<ErrorCase> all;
  for (const ModelRow& row : model_rows()) {
    for (const auto& part : {full_objective_cases(row.model), row_function_cases(row.model),
                             person_update_cases(row.model), item_update_cases(row.model)}) {
      all.insert(all.end(), part.begin(), part.end());
    }
  }
  return all;
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, RaisesExactError) {
  EXPECT_TRUE(FailsWith(GetParam().call, GetParam().kind, GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cases, Errors, ::testing::ValuesIn(all_error_cases()),
                         tamsel_test::error_case_name);

// ---- block updates: closed-form searches -----------------------------------------------------
//
// One person with a single item a = (0, b), or one item a = (v) seen by a single person
// theta = (b): the free element v is searched against one datum y (the item's step masked by
// the pattern), and each case's whole search can be followed by hand.

struct SearchCase {
  std::string name;
  ModelFunctions model;
  double b, v, y, pattern;
  double expected;  // v when the search ends
  double tol;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.name;
}

// The linear model with b = 1 and v = 0.5: the residual r = y - v is multiplied by
// 1 - 2 t q / sigma_square at a step of length t; `factor` is the final residual over r.
SearchCase linear_search(const std::string& name, double sigma_square, double residual,
                         double pattern, double factor) {
  const double y = 0.5 + residual;
  return {"Linear" + name,
          linear_functions(sigma_square),
          1.0,
          0.5,
          y,
          pattern,
          y - residual * factor,
          1e-12 * std::max(1.0, std::fabs(residual))};
}

// The Poisson model: v moves to v - t q b (exp(b v) - y), `step` being the t at which the
// search stops.
SearchCase poisson_search(const std::string& name, double b, double v, double y, double pattern,
                          double step) {
  const double expected = v - step * pattern * b * (std::exp(b * v) - y);
  return {"Poisson" + name,
          poisson_functions(),
          b,
          v,
          y,
          pattern,
          expected,
          1e-12 * std::max(1.0, std::fabs(expected))};
}

// Smallest step each search reaches: the first step halved until it is no longer above the
// floor (linear persons 10 and items 5 above 1e-7; Poisson rows 10 above 0.001).
const double kLinearPersonMinStep = 10.0 * std::ldexp(1.0, -27);
const double kLinearItemMinStep = 5.0 * std::ldexp(1.0, -26);
const double kPoissonMinStep = 10.0 * std::ldexp(1.0, -14);

// Cases in which persons and items search alike (Poisson rows start at 10 either way).
std::vector<SearchCase> poisson_searches() {
  return {
      // exp(-10) < exp(0): the full step is kept.
      poisson_search("FullStepKept", 1, 0, 0, 1, 10),
      // Steps 10 .. 10 * 2^-8 overshoot the optimum log(200) so far that the objective rises;
      // 10 * 2^-9 lands at 3.89 and lowers it by about 730. A second step would gain still
      // more, but each row gets exactly one.
      poisson_search("HalvedThenSingleStep", 1, 0, 200, 1, 10 * std::ldexp(1.0, -9)),
      // A steep predictor overshoots at every step: the smallest one stands although worse.
      poisson_search("WorseCandidateAtSmallestStepKept", 100, 0.001, 1, 1, kPoissonMinStep),
  };
}

class PersonSearch : public ::testing::TestWithParam<SearchCase> {};
class ItemSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(PersonSearch, FollowsHandWorkedSteps) {
  const SearchCase& c = GetParam();
  const Mat out = c.model.update_theta(Mat{{1, c.v}}, scalar(c.y), scalar(1), Mat{{0, c.b}}, 1e6);
  EXPECT_TRUE(MatNear(out, Mat{{1, c.expected}}, c.tol));
}

std::vector<SearchCase> person_searches() {
  std::vector<SearchCase> cases{
      // t = 10 lowers the objective a little: one step, no halving.
      linear_search("FullStepKept", 100, 1, 1, 0.8),
      // t = 10 overshoots (factor -1.5), t = 5 does not (factor -0.25).
      linear_search("OneHalving", 8, 1, 1, -0.25),
      // Factor -1 at t = 10, all in exact binary arithmetic: the objective ties, and a tie is
      // accepted rather than halved.
      linear_search("TieAccepted", 10, 1.25, 1, -1),
      // 625 -> 39.06 gains more than 100, so a second step at t = 10 follows; 39.06 -> 2.44
      // gains less and ends the search.
      linear_search("FurtherStepWhileGainAbove100", 16, 100, 1, 0.0625),
      // Every step overshoots: the candidate at the smallest step stands although worse.
      linear_search("WorseCandidateAtSmallestStepKept", 1e-9, 1e-3, 1,
                    1 - 2 * kLinearPersonMinStep / 1e-9)};
  for (const SearchCase& c : poisson_searches()) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, PersonSearch, ::testing::ValuesIn(person_searches()),
                         case_name<SearchCase>);

TEST_P(ItemSearch, FollowsHandWorkedSteps) {
  const SearchCase& c = GetParam();
  const Mat out =
      c.model.update_A(scalar(c.v), scalar(c.pattern), scalar(c.y), scalar(1), scalar(c.b), 1e6);
  EXPECT_TRUE(MatNear(out, scalar(c.expected), c.tol));
}

std::vector<SearchCase> item_searches() {
  std::vector<SearchCase> cases{
      // Items start at t = 5: factor 1 - 10 / 100.
      linear_search("FullStepKept", 100, 1, 1, 0.9),
      // t = 5 overshoots (factor -1.5), t = 2.5 gives -0.25.
      linear_search("OneHalving", 4, 1, 1, -0.25), linear_search("TieAccepted", 5, 1.25, 1, -1),
      // Factor 0.375 per step at t = 5: 625 -> 87.9 (gain above 100) -> 12.4 (gain below).
      // A first step of 10 would instead give factor -0.25 twice.
      linear_search("FurtherStepWhileGainAbove100", 16, 100, 1, 0.375 * 0.375),
      linear_search("WorseCandidateAtSmallestStepKept", 1e-9, 1e-3, 1,
                    1 - 2 * kLinearItemMinStep / 1e-9),
      // A negative pattern value turns the step uphill: every trial is worse.
      linear_search("NegativePatternClimbsAtSmallestStep", 1, 1, -1, 1 + 2 * kLinearItemMinStep)};
  for (const SearchCase& c : poisson_searches()) cases.push_back(c);
  // A negative pattern value turns the step uphill, so every trial is worse.
  cases.push_back(
      poisson_search("NegativePatternClimbsAtSmallestStep", 1, 0.3, 2, -0.5, kPoissonMinStep));
  // A zero pattern value holds the element whatever the data say.
  cases.push_back(poisson_search("ZeroPatternHolds", 1, 0.3, 50, 0, 10));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemSearch, ::testing::ValuesIn(item_searches()),
                         case_name<SearchCase>);

// ---- block updates: against the independent reference --------------------------------------

// Two items that see the person's two loadings separately, with weights 1 and 0.1: the first
// step halves to t = 5; had the second step restarted at t = 10, it would have been accepted
// there, so the result tells a carried step length from a reset one.
UpdateCase carried_step_case() {
  UpdateCase f;
  f.name = "LinearStepLengthCarriesOver";
  f.model = linear_functions(4);
  f.A = Mat{{0, 1, 0}, {0, 0, 1}};
  f.theta = Mat{{1, 0.25, -0.5}};
  f.Y = Mat{{0.25 + 100, -0.5 + 300}};
  f.Omega = Mat{{1, 0.1}};
  f.Q = Mat(2, 3, arma::fill::ones);
  f.C = 1e6;
  return f;
}

// Weights other than 0 and 1, some of them negative, as a double Omega may hold.
UpdateCase with_signed_weights(UpdateCase f) {
  f.name = f.model.name + "SignedWeights";
  f.Omega = f.Omega % wavy(f.Omega.n_rows, f.Omega.n_cols, 7.0, 1.5);
  return f;
}

class Updates : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(Updates, PersonUpdateMatchesReference) {
  const UpdateCase& f = GetParam();
  EXPECT_TRUE(MatNear(f.model.update_theta(f.theta, f.Y, f.Omega, f.A, f.C),
                      f.model.reference_theta(f.theta, f.Y, f.Omega, f.A, f.C), 1e-10));
}

TEST_P(Updates, ItemUpdateMatchesReference) {
  const UpdateCase& f = GetParam();
  EXPECT_TRUE(MatNear(f.model.update_A(f.A, f.Q, f.Y, f.Omega, f.theta, f.C),
                      f.model.reference_A(f.A, f.Q, f.Y, f.Omega, f.theta, f.C), 1e-10));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Updates,
    ::testing::Values(linear_case("Unconstrained", 6, 5, 3, 0.0, 1.0, 100.0),
                      linear_case("RescalingActive", 6, 5, 3, 1.0, 1.0, 1.5),
                      linear_case("SmallVarianceFurtherSteps", 5, 7, 3, 2.0, 0.002, 100.0),
                      linear_case("SmallVarianceInsideBall", 5, 4, 2, 3.0, 0.01, 2.0),
                      carried_step_case(), poisson_case("Unconstrained", 6, 5, 3, 0.0, 0.5, 100.0),
                      poisson_case("RescalingActive", 6, 5, 3, 1.0, 0.8, 1.2),
                      poisson_case("SteepPredictors", 5, 7, 3, 2.0, 1.5, 100.0),
                      poisson_case("TwoColumns", 4, 3, 2, 3.0, 0.7, 2.0),
                      poisson_case("ManyCells", 40, 61, 4, 4.0, 1.2, 100.0),
                      with_signed_weights(poisson_case("", 30, 41, 3, 5.0, 1.0, 100.0))),
    case_name<UpdateCase>);

// ---- block updates: invariants -------------------------------------------------------------

TEST_P(Rows, InterceptMovesOnlyByRescaling) {
  UpdateCase f = GetParam().intercept;
  const ModelFunctions& m = f.model;
  f.theta.col(0) = Vec{0.3, -2, 1, 5};
  const Mat free = m.update_theta(f.theta, f.Y, f.Omega, f.A, kInf);
  EXPECT_TRUE(Identical(free.col(0), f.theta.col(0)));
  EXPECT_FALSE(Identical(free.cols(1, 2), f.theta.cols(1, 2)));
  // A first element above C keeps every candidate outside the ball, so every row is rescaled.
  f.theta.col(0) = Vec{2, -3, 1.7, 2.5};
  const Mat held = m.update_theta(f.theta, f.Y, f.Omega, f.A, 1.5);
  EXPECT_TRUE(Identical(held.col(0), Vec(4, arma::fill::ones)));
}

TEST_P(Rows, OnlyRowsOfYAreVisited) {
  const UpdateCase& f = GetParam().rows_of_Y;
  const ModelFunctions& m = f.model;
  const Mat Y = f.Y.rows(0, 2), Omega = f.Omega.rows(0, 2);
  const Mat out = m.update_theta(f.theta, Y, Omega, f.A, f.C);
  EXPECT_TRUE(Identical(out.rows(3, 4), f.theta.rows(3, 4)));
  EXPECT_TRUE(Identical(out.rows(0, 2), m.update_theta(f.theta.rows(0, 2), Y, Omega, f.A, f.C)));
  EXPECT_TRUE(Identical(m.update_theta(f.theta, Mat(0, 4), Mat(0, 4), f.A, f.C), f.theta));
  // Without persons even K = 0 is no error.
  EXPECT_TRUE(Identical(m.update_theta(Mat(2, 0), Mat(0, 4), Mat(0, 4), Mat(4, 0), 1), Mat(2, 0)));
}

TEST_P(Rows, UnobservedPersonIsOnlyProjected) {
  // No marked cells: zero gradient and two zero objectives, so the first candidate, P(x),
  // is accepted.
  const ModelFunctions& m = GetParam().model;
  const Mat A = wavy(3, 3, 0.2);
  const Mat theta{{1, 0.2, -0.1}, {1, 3, 4}};
  const Mat out = m.update_theta(theta, m.data(2, 3, 0.1), Mat(2, 3, arma::fill::zeros), A, 3);
  const double f = std::sqrt(8.0 / 25.0);
  EXPECT_TRUE(MatNear(out, Mat{{1, 0.2, -0.1}, {1, 3 * f, 4 * f}}, 1e-15));
}

TEST_P(Rows, PatternZeroElementsMoveOnlyByRescaling) {
  UpdateCase f = GetParam().pattern_zeros;
  const ModelFunctions& m = f.model;
  f.Q = Mat{{1, 0, 1}, {0, 1, 1}, {1, 1, 0}};
  f.A = Mat{{0.4, -0.7, 0.2}, {0.9, 0.1, -0.3}, {0, 0.5, 0}};
  const Mat free = m.update_A(f.A, f.Q, f.Y, f.Omega, f.theta, kInf);
  for (arma::uword j = 0; j < 3; ++j) {
    for (arma::uword k = 0; k < 3; ++k) {
      if (f.Q(j, k) == 0) {
        EXPECT_EQ(free(j, k), f.A(j, k)) << "item " << j << ", element " << k;
      }
    }
  }
  EXPECT_FALSE(Identical(free, f.A));
  // A fixed zero stays zero however the projection scales the vector.
  const Mat held = m.update_A(f.A, f.Q, f.Y, f.Omega, f.theta, 0.1);
  EXPECT_EQ(held(2, 2), 0.0);
  EXPECT_NEAR(arma::norm(held.row(2)), 0.1, 1e-15);
}

// Items whose gradient vanishes, whatever the data: a pattern of zeros, no marked cell.
TEST_P(Rows, ItemsWithoutGradientAreOnlyProjected) {
  const ModelFunctions& m = GetParam().model;
  const Mat theta = with_intercept(wavy(4, 1, 0.1));
  const Mat all_zero = m.update_A(Mat{{3, 4}, {0.3, 0.4}}, Mat(2, 2, arma::fill::zeros),
                                  m.data(4, 2, 0.3), Mat(4, 2, arma::fill::ones), theta, 2.5);
  EXPECT_TRUE(MatNear(all_zero, Mat{{1.5, 2}, {0.3, 0.4}}, 1e-15));
  // Item 1 has no marked cell, item 2 a zero row of the pattern.
  Mat Omega(4, 3, arma::fill::ones);
  Omega.col(1).zeros();
  Mat Q(3, 2, arma::fill::ones);
  Q.row(2).zeros();
  const Mat out =
      m.update_A(Mat{{0.3, 0.4}, {3, 4}, {-3, 4}}, Q, m.data(4, 3, 0.3), Omega, theta, 2.5);
  EXPECT_TRUE(MatNear(out.rows(1, 2), Mat{{1.5, 2}, {-1.5, 2}}, 1e-15));
}

TEST_P(Rows, EmptyItemShapes) {
  const ModelFunctions& m = GetParam().model;
  const Mat theta = with_intercept(wavy(4, 1, 0.1));
  const Mat Y = m.data(4, 3, 0.3), Omega(4, 3, arma::fill::ones);
  // No items: nothing is read, not even Q.
  EXPECT_TRUE(Identical(m.update_A(Mat(0, 2), Mat(), Y, Omega, theta, 1), Mat(0, 2)));
  // K = 0: empty item vectors, nothing to move and nothing to fail.
  const Mat no_cols(3, 0);
  EXPECT_TRUE(Identical(m.update_A(no_cols, no_cols, Y, Omega, Mat(4, 0), 1), no_cols));
}

TEST_P(Rows, ExtraDataColumnsAreIgnored) {
  const UpdateCase& f = GetParam().extra_columns;
  const Mat A = f.A.rows(0, 3), Q = f.Q.rows(0, 3);
  EXPECT_TRUE(Identical(f.model.update_A(A, Q, f.Y, f.Omega, f.theta, f.C),
                        f.model.update_A(A, Q, f.Y.cols(0, 3), f.Omega.cols(0, 3), f.theta, f.C)));
}

INSTANTIATE_TEST_SUITE_P(Models, Rows, ::testing::ValuesIn(model_rows()), row_name);

}  // namespace
