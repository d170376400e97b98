// Block updates of problems without persons or without items. They have nothing to move
// and must hand back an empty matrix of the starting shape; run under the sanitizers
// (tests/sanitize), they also show that no empty matrix is read through its null storage.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "models/linear/linear_model.h"
#include "models/logistic/logistic_model.h"
#include "models/poisson/poisson_model.h"

using namespace tamsel;

namespace {

using arma::Mat;

struct EmptyCase {
  std::string name;
  std::function<Mat<double>()> update;
  arma::uword rows, cols;
};

void PrintTo(const EmptyCase& c, std::ostream* os) {
  *os << c.name;
}

class EmptyBlocks : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyBlocks, ReturnTheEmptyStartingShape) {
  const EmptyCase& c = GetParam();
  const Mat<double> out = c.update();
  EXPECT_EQ(out.n_rows, c.rows);
  EXPECT_EQ(out.n_cols, c.cols);
}

// No persons: theta 0 x 3 against 4 items. No items: A 0 x 3 against 5 persons. No
// persons and no columns: A 3 x 0, which only the item update sees.
const Mat<double> kTheta0(0, 3), kY0(0, 4), kA4(4, 3, arma::fill::ones);
const Mat<double> kA0(0, 3), kQ0(0, 3), kY5(5, 0), kTheta5(5, 3, arma::fill::ones);
const Mat<double> kAk0(3, 0), kQk0(3, 0), kThetak0(0, 0), kYk0(0, 3);

INSTANTIATE_TEST_SUITE_P(
    Updates, EmptyBlocks,
    ::testing::Values(
        EmptyCase{"linear_no_persons",
                  [] { return Update_theta_linear_cpp(kTheta0, kY0, kY0, kA4, 1.0, 5.0); }, 0, 3},
        EmptyCase{"poisson_no_persons",
                  [] { return Update_theta_poisson_cpp(kTheta0, kY0, kY0, kA4, 5.0); }, 0, 3},
        EmptyCase{"logistic_no_persons",
                  [] { return Update_theta_logistic_cpp(kTheta0, kY0, kY0, kA4, 5.0); }, 0, 3},
        EmptyCase{"linear_no_items",
                  [] { return Update_A_linear_cpp(kA0, kQ0, kY5, kY5, kTheta5, 1.0, 5.0); }, 0, 3},
        EmptyCase{"poisson_no_items",
                  [] { return Update_A_poisson_cpp(kA0, kQ0, kY5, kY5, kTheta5, 5.0); }, 0, 3},
        EmptyCase{"logistic_no_items",
                  [] { return Update_A_logistic_cpp(kA0, kQ0, kY5, kY5, kTheta5, 5.0); }, 0, 3},
        EmptyCase{"linear_items_without_columns",
                  [] { return Update_A_linear_cpp(kAk0, kQk0, kYk0, kYk0, kThetak0, 1.0, 5.0); }, 3,
                  0},
        EmptyCase{"poisson_items_without_columns",
                  [] { return Update_A_poisson_cpp(kAk0, kQk0, kYk0, kYk0, kThetak0, 5.0); }, 3, 0},
        EmptyCase{"logistic_items_without_columns",
                  [] { return Update_A_logistic_cpp(kAk0, kQk0, kYk0, kYk0, kThetak0, 5.0); }, 3,
                  0}),
    [](const ::testing::TestParamInfo<EmptyCase>& info) { return info.param.name; });

}  // namespace
