// The size and index errors of every model's functions and block updates, run on each model
// of model_rows(): what each must raise follows from how the model's straightforward form
// meets its operands (see ModelFunctions).
#include <string>
#include <vector>

#include "test_models.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using tamsel_test::dims;
using tamsel_test::ErrorCase;
using tamsel_test::ErrorKind;
using tamsel_test::FailsWith;
using tamsel_test::gradient_data_error;
using tamsel_test::Mat;
using tamsel_test::model_rows;
using tamsel_test::ModelFunctions;
using tamsel_test::ModelRow;
using tamsel_test::objective_data_error;
using tamsel_test::Vec;
using tamsel_test::wavy;
using tamsel_test::with_intercept;

// In the tables below kSize goes with operands whose shapes disagree in a product or an
// element-wise operation, kIndex with a row, column or element that a matrix does not have. The
// per-row functions and the full objective are tested for kSize alone, the block updates for both.
const ErrorKind kSize = ErrorKind::kSize;
const ErrorKind kIndex = ErrorKind::kIndex;

// Which operand of a per-row function or of the full objective the matrix library finds at
// fault first, and the two shapes it names.
enum class Fault { kProduct, kData, kWeights, kPattern };

// One set of operands together with the fault that must be reported for it, even when several
// operands are wrong. Persons and items share the type: v is theta_i, multiplied by A, or a_j,
// multiplied by theta.
struct ShapeCase {
  std::string name;
  Vec y, omega, v, q;  // q: item gradients only
  Fault fault;
  // Shapes in the order the message names them: the matrix before v for kProduct, y or omega
  // before the 3x1 product for kData and kWeights, the gradient before q for kPattern.
  const char* first;
  const char* second;
  // Set where the fault or the order under test involves q, which the item objective does not
  // take.
  bool gradient_only;
};

// Only a data fault depends on the model and on whether the gradient or the objective is called;
// the other faults read the same for every model.
std::string expected_message(const ModelFunctions& m, const ShapeCase& c, bool gradient) {
  switch (c.fault) {
    case Fault::kProduct: return dims("matrix multiplication", c.first, c.second);
    case Fault::kData:
      return gradient ? gradient_data_error(m, c.first, c.second)
                      : objective_data_error(m, c.first, c.second);
    case Fault::kWeights:
    // The pattern multiplies the finished gradient element by element, so it fails with the same
    // wording as the weights: a 2x1 gradient against a q of one element gives "2x1" and "1x1".
    case Fault::kPattern: return dims("element-wise multiplication", c.first, c.second);
  }
  // Each of the four enumerators returns above, so this is reached only by a value outside the
  // enumeration.
  return "";
}

std::vector<ErrorCase> row_function_cases(const ModelFunctions& m) {
  // Only the lengths matter here, so every vector holds ones.
  const Vec v1(1, arma::fill::ones), v2(2, arma::fill::ones), v3(3, arma::fill::ones),
      v4(4, arma::fill::ones), v5(5, arma::fill::ones);
  std::vector<ErrorCase> cases;
  // Persons: A is 3x2, so theta_i needs 2 elements and y_i, omega_i 3.
  const Mat A = wavy(3, 2, 0.1);
  // The first four rows have one wrong operand each, the last three several, which fixes the order
  // product, data, weights. In ThetaBeforeY, y has 4 elements and omega 2, yet the 3x2 by 3x1
  // product must be named; in YBeforeOmega theta_i fits, the product is 3x1, and y's 4x1 comes up
  // before omega's 2x1.
  const std::vector<ShapeCase> persons{
      {"ThetaTooLong", v3, v3, v3, {}, Fault::kProduct, "3x2", "3x1", false},
      {"YTooLong", v4, v3, v2, {}, Fault::kData, "4x1", "3x1", false},
      {"OmegaTooLong", v3, v4, v2, {}, Fault::kWeights, "4x1", "3x1", false},
      {"OmegaTooShort", v3, v2, v2, {}, Fault::kWeights, "2x1", "3x1", false},
      {"ThetaBeforeY", v4, v2, v3, {}, Fault::kProduct, "3x2", "3x1", false},
      {"YBeforeOmega", v4, v2, v2, {}, Fault::kData, "4x1", "3x1", false},
      {"ShortThetaBeforeY", v4, v2, v1, {}, Fault::kProduct, "3x2", "1x1", false}};
  for (const ShapeCase& c : persons) {
    // The call is only stored here and runs later in the test body, after this function has
    // returned. Capturing by value copies m, c and A, although m and c are references; capturing
    // by reference would leave them dangling.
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
  // Same order as for persons, with the pattern added at the end. LongOmegaBeforePattern has both
  // a 5-element omega and a 1-element q: the 5x1 against 3x1 clash must win, because the gradient
  // that q masks needs the weighted residuals first.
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
    // Without q, PatternTooShort has only fitting operands and would raise nothing, and the two
    // omega rows would repeat OmegaTooLong and OmegaTooShort.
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
  // The matrix counterpart of ShapeCase. M is passed in ready made, so no product can fail and
  // only kData and kWeights occur.
  struct Shapes {
    std::string name;
    Mat M, Y, Omega;
    Fault fault;
    const char* first;
    const char* second;
  };
  // One wide and one tall prediction matrix. Y always misses in its columns and Omega in its rows,
  // each once too small and once too large, so both dimensions are seen to be compared.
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
    // Any fault other than kData is taken as a weights fault here; a row with another kind would
    // need its own branch.
    cases.push_back(
        {m.name + "FullObjective" + s.name, [=] { m.objective(s.M, s.Y, s.Omega); }, kSize,
         s.fault == Fault::kData ? objective_data_error(m, s.first, s.second)
                                 : dims("element-wise multiplication", s.first, s.second)});
  }
  return cases;
}

// Person update: N = 3 persons, J = 2 items, K = 2.
std::vector<ErrorCase> person_update_cases(const ModelFunctions& m) {
  // The intercept column makes theta 3x2, so each A theta_i is 2x1 and row i of Y and Omega must
  // supply 2 elements.
  const Mat theta = with_intercept(wavy(3, 1, 0.4)), A = wavy(2, 2, 0.9);
  const Mat Y = m.data(3, 2, 1.3), Omega(3, 2, arma::fill::ones);
  // Takes the matrices by value and copies them again into the returned closure, so temporaries
  // such as Mat(3, 0) last until the test runs.
  auto update = [m](Mat th, Mat y, Mat om, Mat a) {
    return [=] { m.update_theta(th, y, om, a, 10.0); };
  };
  // Y keeps its 3 rows and sets how many persons are visited, so the missing third row is really
  // asked for.
  const Mat short_theta = theta.rows(0, 1), short_omega = Omega.rows(0, 1);
  // Three columns against the 2 rows of A: already the first person has a 3x1 row to set against a
  // 2x1 prediction.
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
  // Column j belongs to item j, so a missing column is an index error and a wrong number of rows a
  // size error against the 4x1 product theta a_j.
  const Mat Y = m.data(4, 3, 1.7), Omega(4, 3, arma::fill::ones);
  // The parameters follow the order of update_A, which differs from update_theta; all are Mat, so
  // swapped arguments would still compile.
  auto update = [m](Mat a, Mat q, Mat y, Mat om, Mat th) {
    return [=] { m.update_A(a, q, y, om, th, 10.0); };
  };
  // Items 0 and 1 still have their pattern row; item 2 is the first without one.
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

// Gives 53 cases per model: 6 for the full objective, 14 for persons, 17 for items, 7 and 9 for
// the two updates. Case names start with the model's name to stay distinct, as GoogleTest requires
// within a suite.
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
  // The stored call runs here for the first time, and both the kind of error and its text have to
  // agree.
  EXPECT_TRUE(FailsWith(GetParam().call, GetParam().kind, GetParam().message));
}

// Building this list evaluates the fixtures and expected messages but none of the failing calls,
// so an expected error cannot escape before its test starts.
INSTANTIATE_TEST_SUITE_P(Cases, Errors, ::testing::ValuesIn(all_error_cases()),
                         tamsel_test::error_case_name);

}  // namespace
