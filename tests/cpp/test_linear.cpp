// What only the linear model does; the cases that every model shares are in test_models.cpp,
// test_model_errors.cpp and test_model_updates.cpp.
#include "models/linear/linear_model.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using arma::Col;
using arma::Mat;
using tamsel_test::Identical;
using tamsel_test::kInf;

// A zero variance with every residual non-zero and marked: each term is infinite.
TEST(LinearObjective, ZeroVarianceGivesInfinity) {
  const Mat<double> A{{1, 0}, {0, 1}, {1, 1}};
  EXPECT_EQ(neg_loglik_linear_i_cpp(Col<double>{5, 5, 5}, Col<double>{1, 1, 1}, A,
                                    Col<double>{1, 0.5}, 0.0),
            kInf);
  EXPECT_EQ(neg_loglik_linear(Mat<double>(2, 2, arma::fill::zeros), Mat<double>{{1, 2}, {3, 4}},
                              0.0, Mat<double>(2, 2, arma::fill::ones)),
            kInf);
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

}  // namespace
