// Scores of new persons with A fixed: inside the ball a linear model's score is the least
// squares fit of the person's used cells on the loadings, with standard errors from the
// inverse of the loadings' cross-product; a person without used cells keeps the
// intercept-only vector; one on the bound has no standard errors; threads change nothing.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "models/linear/linear_model.h"
#include "models/poisson/poisson_model.h"
#include "newton/score_rows.h"
#include "test_support.h"

namespace tamsel_test {
namespace {

// A (J x 3): intercepts and two loadings, fixed numbers.
arma::Mat<double> loadings() {
  arma::Mat<double> A(6, 3);
  const double values[] = {0.5, -0.2, 0.1, 0.3, 0.0,  -0.4, 0.9, 0.1, -0.5,
                           0.7, 0.3,  0.2, 0.2, -0.6, 0.4,  0.8, 0.5, -0.3};
  for (index_t i = 0; i < 18; ++i) A(i % 6, i / 6) = values[i];
  return A;
}

TEST(ScoreRows, LinearScoresAreLeastSquaresWithTheirStandardErrors) {
  const arma::Mat<double> A = loadings();
  arma::Mat<double> Y(3, 6);
  const double person[] = {0.4, -1.1, 0.7, 0.2, 1.3, -0.5};
  for (index_t j = 0; j < 6; ++j) {
    Y(0, j) = person[j];
    Y(1, j) = person[j];
    Y(2, j) = kNaN;
  }
  Y(1, 2) = kNaN;  // person 2 leaves out item 3
  const DenseCells cells = DenseCells::with_missing(DenseMatrix::of(Y), nullptr, nullptr);
  const double sigma_square = 0.5;
  for (int threads : {1, 2}) {
    const Scores s = score_rows<LinearModel>(cells, A, sigma_square, 50.0, true, threads);
    for (index_t r = 0; r < 2; ++r) {
      // The normal equations of the used cells: (X'X) b = X'(y - a0).
      std::vector<index_t> used;
      for (index_t j = 0; j < 6; ++j) {
        if (!std::isnan(Y(r, j))) used.push_back(j);
      }
      arma::Mat<double> X(used.size(), 2);
      arma::Col<double> z(used.size());
      for (index_t i = 0; i < used.size(); ++i) {
        X(i, 0) = A(used[i], 1);
        X(i, 1) = A(used[i], 2);
        z(i) = Y(r, used[i]) - A(used[i], 0);
      }
      const arma::Mat<double> XtX = X.t() * X;
      const arma::Col<double> Xtz = X.t() * z;
      const double det = XtX(0, 0) * XtX(1, 1) - XtX(0, 1) * XtX(1, 0);
      const double b0 = (XtX(1, 1) * Xtz(0) - XtX(0, 1) * Xtz(1)) / det;
      const double b1 = (XtX(0, 0) * Xtz(1) - XtX(1, 0) * Xtz(0)) / det;
      EXPECT_EQ(s.theta(r, 0), 1.0);
      EXPECT_NEAR(s.theta(r, 1), b0, 1e-9) << r;
      EXPECT_NEAR(s.theta(r, 2), b1, 1e-9) << r;
      // The loss (y - m)^2 / sigma_square has curvature 2 X'X / sigma_square.
      const double scale = sigma_square / 2.0;
      EXPECT_NEAR(s.se(r, 1), std::sqrt(scale * XtX(1, 1) / det), 1e-12) << r;
      EXPECT_NEAR(s.se(r, 2), std::sqrt(scale * XtX(0, 0) / det), 1e-12) << r;
      EXPECT_TRUE(std::isnan(s.se(r, 0)));
      EXPECT_FALSE(s.on_bound[r]);
    }
    // No used cell: the intercept-only vector, no standard errors.
    EXPECT_EQ(s.theta(2, 0), 1.0);
    EXPECT_EQ(s.theta(2, 1), 0.0);
    EXPECT_EQ(s.theta(2, 2), 0.0);
    EXPECT_TRUE(std::isnan(s.se(2, 1)) && std::isnan(s.se(2, 2)));
  }
}

TEST(ScoreRows, TheFirstEstimateIsTheLeastSquaresFitOfTheWorkingResponses) {
  // Poisson counts: log(y + 1/2) less the intercepts, fitted on the loadings over the used
  // cells, then brought into the ball; all cells used, one unused (taken off the full
  // cross-product), and most unused (summed over the used cells alone).
  const arma::Mat<double> A = loadings();
  const double counts[] = {3, 0, 7, 1, 12, 2};
  struct Case {
    std::vector<double> w;
    double C;
  };
  const std::vector<Case> cases = {{{1, 1, 1, 1, 1, 1}, 50.0},
                                   {{1, 1, 0, 1, 1, 1}, 50.0},
                                   {{0, 1, 0, 1, 0, 1}, 50.0},
                                   {{1, 1, 1, 1, 1, 1}, 1.5}};
  const score_detail::LeastSquaresStart guess(A, 50.0, static_cast<PoissonModel*>(nullptr));
  for (const Case& c : cases) {
    const score_detail::LeastSquaresStart start(A, c.C, static_cast<PoissonModel*>(nullptr));
    RowCells cells;
    cells.M = A.memptr();
    cells.y = counts;
    cells.w = c.w.data();
    cells.n = 6;
    cells.divisor = 6.0;
    score_detail::LeastSquaresStart::Work work;
    std::vector<double> v(3);
    ASSERT_TRUE(start.of<PoissonModel>(cells, work, v.data()));
    arma::Mat<double> XtX(2, 2, arma::fill::zeros);
    arma::Col<double> Xtz(2, arma::fill::zeros);
    for (index_t j = 0; j < 6; ++j) {
      const double z = std::log(counts[j] + 0.5) - A(j, 0);
      for (index_t a = 0; a < 2; ++a) {
        Xtz(a) += c.w[j] * A(j, a + 1) * z;
        for (index_t b = 0; b < 2; ++b) XtX(a, b) += c.w[j] * A(j, a + 1) * A(j, b + 1);
      }
    }
    const double det = XtX(0, 0) * XtX(1, 1) - XtX(0, 1) * XtX(1, 0);
    double b0 = (XtX(1, 1) * Xtz(0) - XtX(0, 1) * Xtz(1)) / det;
    double b1 = (XtX(0, 0) * Xtz(1) - XtX(1, 0) * Xtz(0)) / det;
    const double norm = std::sqrt(b0 * b0 + b1 * b1), room = std::sqrt(c.C * c.C - 1.0);
    if (norm > room) {
      b0 *= room / norm;
      b1 *= room / norm;
    }
    EXPECT_EQ(v[0], 1.0);
    EXPECT_NEAR(v[1], b0, 1e-10);
    EXPECT_NEAR(v[2], b1, 1e-10);
  }
  // Too few used cells to determine the free elements: no estimate.
  RowCells one;
  const std::vector<double> w = {0, 0, 1, 0, 0, 0};
  one.M = A.memptr();
  one.y = counts;
  one.w = w.data();
  one.n = 6;
  one.divisor = 6.0;
  score_detail::LeastSquaresStart::Work work;
  std::vector<double> v(3);
  EXPECT_FALSE(guess.of<PoissonModel>(one, work, v.data()));
}

TEST(ScoreRows, APersonOnTheBoundHasNoStandardErrorsAndThreadsChangeNothing) {
  const arma::Mat<double> A = loadings();
  arma::Mat<double> Y(40, 6);
  for (index_t i = 0; i < Y.n_elem; ++i) Y(i) = static_cast<double>((i * 7) % 5);
  const DenseCells cells = DenseCells::with_missing(DenseMatrix::of(Y), nullptr, nullptr);
  const double C = 1.1;  // room sqrt(0.21) for the latent elements
  const Scores one = score_rows<PoissonModel>(cells, A, 1.0, C, true, 1);
  const Scores two = score_rows<PoissonModel>(cells, A, 1.0, C, true, 2);
  EXPECT_TRUE(arma::approx_equal(one.theta, two.theta, "absdiff", 0.0));
  bool any_bound = false;
  for (index_t r = 0; r < Y.n_rows; ++r) {
    const double norm = std::hypot(one.theta(r, 1), one.theta(r, 2));
    EXPECT_LE(norm, std::sqrt(C * C - 1.0) * (1.0 + 1e-12));
    EXPECT_EQ(static_cast<bool>(one.on_bound[r]), norm >= std::sqrt(C * C - 1.0) * (1.0 - 1e-9));
    if (one.on_bound[r]) {
      any_bound = true;
      EXPECT_TRUE(std::isnan(one.se(r, 1)) && std::isnan(one.se(r, 2)));
    }
  }
  EXPECT_TRUE(any_bound);
}

}  // namespace
}  // namespace tamsel_test
