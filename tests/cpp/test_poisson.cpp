// What only the Poisson model does; the cases that every model shares are in test_models.cpp,
// test_model_errors.cpp and test_model_updates.cpp.
#include <cmath>

#include "models/poisson/poisson_model.h"
#include "test_support.h"

using namespace tamsel;

namespace {

using arma::Mat;
using tamsel_test::kInf;

// exp overflows: +Inf when the cell counts, NaN when it is weighted by 0.
TEST(PoissonObjective, OverflowingRateIsInfiniteOrNaN) {
  const Mat<double> huge{{0, 0}, {0, 1000}};
  const Mat<double> Y{{1, 2}, {3, 4}};
  EXPECT_EQ(neg_loglik_poisson(huge, Y, Mat<double>(2, 2, arma::fill::ones)), kInf);
  EXPECT_TRUE(std::isnan(neg_loglik_poisson(huge, Y, Mat<double>{{1, 1}, {1, 0}})));
}

}  // namespace
