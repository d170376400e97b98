// The moves of the exact-row fit through the valley between the balls: the extrapolation of
// an iteration against steps worked out by hand on a parabola; the gauge move's transforms
// against theta A' and worked-out scales, and its quasi-Newton search on a known quadratic;
// the penalised fit's balancing against theta A' and the least penalty of its singular values.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/arma_config.h"
#include "newton/newton_gauge.h"
#include "newton/newton_moves.h"
#include "newton/newton_ridge.h"
#include "data/pattern.h"
#include "rows/penalty.h"

namespace {

// ---- the extrapolation of an iteration -----------------------------------------------------

// An iteration moved theta's element from 0 to 1 and A's from 2 to 3; the objective is
// (t - target)^2 + (a - 2 - target)^2 and the balls clip t to [-radius, radius] and a - 2 to
// the same. A step of length b from the new point lands at t = 1 + b, so the doublings are
// worked out by hand: b = beta, 2 beta, ... while (1 + b - target)^2 falls.
struct ExtrapolationCase {
  std::string name;
  double target, radius, beta;
  bool kept;
  double t, beta_after;  // t where the move ends (1 when nothing is kept)
};

std::vector<ExtrapolationCase> extrapolation_cases() {
  return {
      // 0.5, 1, 2 fall (t = 1.5, 2, 3); 4 (t = 5) is as far from 4 as 3 is, so no lower.
      {"doubles while falling", 4.0, 1e9, 0.5, true, 3.0, 2.0},
      // 0.5, 1, ..., 32: six doublings, the most there are.
      {"doubles six times at most", 1e3, 1e9, 0.5, true, 33.0, 32.0},
      // A first try at the longest reach is not lengthened.
      {"goes no further than its reach", 1e3, 1e9, 64.0, true, 65.0, 64.0},
      // 0.5, 1 fall (t = 1.5, 2); 2 is clipped to 2.5, lower; 4 clipped to 2.5 again, not lower.
      {"stays in the balls", 1e3, 2.5, 0.5, true, 2.5, 2.0},
      // Already at the minimum: the try rises, nothing moves, the next try is half as long.
      {"keeps nothing that rises", 1.0, 1e9, 0.5, false, 1.0, 0.25},
      {"halves no lower than its least", 1.0, 1e9, 0.08, false, 1.0, 0.05},
  };
}

class Extrapolation : public ::testing::TestWithParam<ExtrapolationCase> {};

TEST_P(Extrapolation, TakesTheWorkedOutStep) {
  const ExtrapolationCase& c = GetParam();
  const arma::Mat<double> theta(1, 1, arma::fill::zeros),
      A = 2.0 * arma::ones<arma::Mat<double>>(1, 1);
  arma::Mat<double> theta_new(1, 1, arma::fill::ones),
      A_new = 3.0 * arma::ones<arma::Mat<double>>(1, 1);
  auto objective_at = [&](const arma::Mat<double>& t, const arma::Mat<double>& a) {
    return (t(0, 0) - c.target) * (t(0, 0) - c.target) +
           (a(0, 0) - 2.0 - c.target) * (a(0, 0) - 2.0 - c.target);
  };
  auto project = [&](arma::Mat<double>& t, arma::Mat<double>& a) {
    t(0, 0) = std::min(std::max(t(0, 0), -c.radius), c.radius);
    a(0, 0) = 2.0 + std::min(std::max(a(0, 0) - 2.0, -c.radius), c.radius);
  };
  const double start = objective_at(theta_new, A_new);
  double objective = start, beta = c.beta;
  const bool kept = tamsel::newton_detail::extrapolate(theta, A, theta_new, A_new, objective, beta,
                                                       project, objective_at);
  EXPECT_EQ(kept, c.kept);
  EXPECT_DOUBLE_EQ(theta_new(0, 0), c.t);
  EXPECT_DOUBLE_EQ(A_new(0, 0), 2.0 + c.t);
  EXPECT_DOUBLE_EQ(beta, c.beta_after);
  // The objective returned is the kept point's, and never above where the iteration came.
  EXPECT_EQ(objective, objective_at(theta_new, A_new));
  EXPECT_LE(objective, start);
  if (c.kept) {
    EXPECT_LT(objective, start);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Extrapolation, ::testing::ValuesIn(extrapolation_cases()),
                         [](const ::testing::TestParamInfo<ExtrapolationCase>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// ---- the gauge move's transforms and search -------------------------------------------------

struct GaugeCase {
  std::string name;
  bool diagonal;
  std::vector<double> p;
  bool positive;  // whether G is positive definite
};

std::vector<GaugeCase> gauge_cases() {
  return {
      // k = 2: E's upper triangle (E11, E12, E22), then the shift t.
      {"scales shears and shifts", false, {0.2, -0.1, -0.3, 0.5, -0.25}, true},
      {"the identity", false, {0.0, 0.0, 0.0, 0.0, 0.0}, true},
      {"scales only under a pattern", true, {1.0, -0.5}, true},
      {"a G that is not positive definite", false, {-1.5, 0.0, 0.0, 0.0, 0.0}, false},
      {"a scale through zero", true, {0.5, -1.0}, false},
  };
}

class GaugeTransform : public ::testing::TestWithParam<GaugeCase> {};

TEST_P(GaugeTransform, LeavesThetaATransposedAsItIs) {
  const GaugeCase& c = GetParam();
  const arma::Mat<double> theta = {{1.0, 0.5, -1.0}, {1.0, -2.0, 0.25}, {1.0, 0.0, 1.5}};
  // The last item's second loading is a pattern's zero.
  const arma::Mat<double> A = {{0.3, 1.0, -0.5}, {-1.2, 0.4, 0.8}, {0.7, 0.6, 0.0}};
  tamsel::newton_detail::GaugeShape shape;
  shape.k = 2;
  shape.diagonal = c.diagonal;
  ASSERT_EQ(shape.size(), c.p.size());
  arma::Mat<double> theta_out, A_out;
  const bool done = tamsel::newton_detail::gauge_transform(theta, A, c.p, shape, theta_out, A_out);
  ASSERT_EQ(done, c.positive);
  if (!done) return;
  const arma::Mat<double> before = theta * A.t(), after = theta_out * A_out.t();
  for (arma::uword e = 0; e < before.n_elem; ++e) EXPECT_NEAR(after(e), before(e), 1e-12);
  for (arma::uword i = 0; i < theta.n_rows; ++i) EXPECT_EQ(theta_out(i, 0), 1.0);
  if (c.diagonal) {
    // G = diag(2, 0.5): the persons' columns scaled by it, the items' by its inverse, the
    // intercepts and the pattern's zero untouched.
    for (arma::uword i = 0; i < theta.n_rows; ++i) {
      EXPECT_DOUBLE_EQ(theta_out(i, 1), 2.0 * theta(i, 1));
      EXPECT_DOUBLE_EQ(theta_out(i, 2), 0.5 * theta(i, 2));
    }
    for (arma::uword j = 0; j < A.n_rows; ++j) {
      EXPECT_DOUBLE_EQ(A_out(j, 0), A(j, 0));
      EXPECT_DOUBLE_EQ(A_out(j, 1), 0.5 * A(j, 1));
      EXPECT_DOUBLE_EQ(A_out(j, 2), 2.0 * A(j, 2));
    }
    EXPECT_EQ(A_out(2, 2), 0.0);
  } else {
    // The persons' latent part is theta G + t, worked out for the first person:
    // (0.5, -1) [[1.2, -0.1], [-0.1, 0.7]] + (0.5, -0.25) = (1.2, -1.0) for the first case.
    const double g11 = 1.0 + c.p[0], g12 = c.p[1], g22 = 1.0 + c.p[2];
    EXPECT_NEAR(theta_out(0, 1), 0.5 * g11 - 1.0 * g12 + c.p[3], 1e-15);
    EXPECT_NEAR(theta_out(0, 2), 0.5 * g12 - 1.0 * g22 + c.p[4], 1e-15);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GaugeTransform, ::testing::ValuesIn(gauge_cases()),
                         [](const ::testing::TestParamInfo<GaugeCase>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// The search finds the minimum of a coupled quadratic, 1 + (x - c)' M (x - c), whose
// minimiser is c, from its values and gradients; from a minimum it stays where it is.
TEST(GaugeSearch, FindsTheMinimumOfAQuadratic) {
  const std::vector<double> c = {0.3, -0.2, 0.05};
  auto f = [&](const std::vector<double>& x, std::vector<double>& g) {
    const double d0 = x[0] - c[0], d1 = x[1] - c[1], d2 = x[2] - c[2];
    g = {4.0 * d0 + d1, d0 + 2.0 * d1, d2};
    return 1.0 + 2.0 * d0 * d0 + d0 * d1 + d1 * d1 + 0.5 * d2 * d2;
  };
  double best = 0.0;
  const std::vector<double> x = tamsel::newton_detail::quasi_newton(f, 3, 20, 0.05, best);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(x[a], c[a], 1e-6);
  EXPECT_NEAR(best, 1.0, 1e-12);
  std::vector<double> g;
  EXPECT_EQ(best, f(x, g));

  auto bowl = [](const std::vector<double>& x, std::vector<double>& g) {
    g = {2.0 * x[0], 2.0 * x[1]};
    return x[0] * x[0] + x[1] * x[1];
  };
  const std::vector<double> still = tamsel::newton_detail::quasi_newton(bowl, 2, 20, 0.05, best);
  EXPECT_EQ(still[0], 0.0);
  EXPECT_EQ(still[1], 0.0);
  EXPECT_EQ(best, 0.0);
}

// The gauge search's gradient: at the transform p0 of (theta0, A0), rows with multipliers mu
// and nu change the objective as mu times their squared norms do, so the gradient must be
// that of sum mu_i |T_q(theta0)_i|^2 + sum nu_j |T_q(A0)_j|^2 in q at p0 (the persons' latent
// part, the items' whole vector), here by central differences.
TEST(GaugeSearch, GradientIsTheMultipliersTimesTheNormsDerivatives) {
  const arma::Mat<double> theta0 = {{1.0, 0.5, -1.0}, {1.0, -2.0, 0.25}, {1.0, 0.3, 1.5}};
  const arma::Mat<double> A0 = {{0.3, 1.0, -0.5}, {-1.2, 0.4, 0.8}, {0.7, 0.6, 0.9}};
  const std::vector<double> mu = {0.7, 0.0, 0.2}, nu = {0.1, 0.4, 0.0};
  for (bool diagonal : {false, true}) {
    tamsel::newton_detail::GaugeShape shape;
    shape.k = 2;
    shape.diagonal = diagonal;
    const std::vector<double> p0 = diagonal ? std::vector<double>{0.2, -0.3}
                                            : std::vector<double>{0.2, -0.1, -0.3, 0.5, -0.25};
    auto phi = [&](const std::vector<double>& q) {
      arma::Mat<double> t, a;
      EXPECT_TRUE(tamsel::newton_detail::gauge_transform(theta0, A0, q, shape, t, a));
      double v = 0.0;
      for (arma::uword i = 0; i < t.n_rows; ++i) {
        v += mu[i] * (t(i, 1) * t(i, 1) + t(i, 2) * t(i, 2));
      }
      for (arma::uword j = 0; j < a.n_rows; ++j) v += nu[j] * arma::dot(a.row(j), a.row(j));
      return v;
    };
    arma::Mat<double> theta, A;
    ASSERT_TRUE(tamsel::newton_detail::gauge_transform(theta0, A0, p0, shape, theta, A));
    std::vector<double> gradient;
    tamsel::newton_detail::gauge_gradient(theta, A, mu, nu, p0, shape, gradient);
    ASSERT_EQ(gradient.size(), shape.size());
    const double h = 1e-6;
    for (std::size_t e = 0; e < p0.size(); ++e) {
      std::vector<double> up = p0, down = p0;
      up[e] += h;
      down[e] -= h;
      const double numeric = (phi(up) - phi(down)) / (2.0 * h);
      EXPECT_NEAR(gradient[e], numeric, 1e-7 * std::max(1.0, std::fabs(numeric)))
          << (diagonal ? "diagonal" : "full") << " element " << e;
    }
  }
}

// ---- the penalised fit's balancing ----------------------------------------------------------

// theta (N x K, first column 1) and A (J x K) of a product with distinct singular values,
// its latent parts unbalanced and the scores off centre.
struct RidgeCase {
  std::string name;
  double lambda_persons, lambda_items;
  bool pattern;  // a pattern that fixes one loading at 0: only the scales may move
};

class RidgeBalance : public ::testing::TestWithParam<RidgeCase> {};

TEST_P(RidgeBalance, KeepsThetaATransposedAndLowersThePenaltyToItsLeast) {
  const RidgeCase& c = GetParam();
  arma::arma_rng::set_seed(3);
  const tamsel::index_t N = 40, J = 9, K = 3;
  arma::Mat<double> theta = arma::randn<arma::Mat<double>>(N, K);
  theta.col(0).ones();
  theta.col(1) = 3.0 * theta.col(1) + 0.5;
  arma::Mat<double> A = 0.2 * arma::randn<arma::Mat<double>>(J, K);
  arma::Mat<double> Q(J, K, arma::fill::ones);
  if (c.pattern) {
    Q(0, 2) = 0.0;
    A(0, 2) = 0.0;
  }
  const tamsel::Pattern pattern = c.pattern ? tamsel::Pattern::of(Q) : tamsel::Pattern::none();
  tamsel::Penalty penalty;
  penalty.persons = c.lambda_persons;
  penalty.items = c.lambda_items;
  arma::Mat<double> theta_b, A_b;
  ASSERT_TRUE(tamsel::newton_detail::ridge_balance(theta, A, pattern, penalty, theta_b, A_b));
  // The product, the persons' 1s and the pattern's zero stay.
  EXPECT_LT(arma::abs(theta_b * A_b.t() - theta * A.t()).max(), 1e-12);
  EXPECT_TRUE(arma::all(theta_b.col(0) == 1.0));
  if (c.pattern) {
    EXPECT_EQ(A_b(0, 2), 0.0);
  }
  const auto side = [](double lambda, const arma::Mat<double>& M) {
    return lambda * arma::accu(arma::square(M.cols(1, M.n_cols - 1)));
  };
  const double before = side(c.lambda_persons, theta) + side(c.lambda_items, A);
  const double after = side(c.lambda_persons, theta_b) + side(c.lambda_items, A_b);
  EXPECT_LT(after, before);
  // The scores are centred: their means went into the intercepts.
  EXPECT_LT(arma::abs(arma::mean(theta_b.cols(1, K - 1), 0)).max(), 1e-12);
  if (!c.pattern) {
    // 2 sqrt(lambda_theta lambda_A) times the singular values of the centred product's latent
    // part: the least penalty of any factorisation of it.
    const arma::Mat<double> centred =
        theta.cols(1, K - 1).each_row() - arma::mean(theta.cols(1, K - 1), 0);
    const arma::Col<double> sigma = arma::svd(centred * A.cols(1, K - 1).t());
    const double least = 2.0 * std::sqrt(c.lambda_persons * c.lambda_items) * arma::accu(sigma);
    EXPECT_NEAR(after, least, 1e-10 * least);
  } else {
    // Each column's scale alone: the two sides' parts of its penalty are equal.
    for (tamsel::index_t k = 1; k < K; ++k) {
      const double persons = c.lambda_persons * arma::accu(arma::square(theta_b.col(k)));
      const double items = c.lambda_items * arma::accu(arma::square(A_b.col(k)));
      EXPECT_NEAR(persons, items, 1e-10 * (persons + items));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Penalties, RidgeBalance,
                         ::testing::Values(RidgeCase{"equal", 0.5, 0.5, false},
                                           RidgeCase{"unequal", 2.0, 0.1, false},
                                           RidgeCase{"pattern", 0.5, 3.0, true}),
                         [](const ::testing::TestParamInfo<RidgeCase>& info) {
                           return info.param.name;
                         });

TEST(RidgeBalance, MakesNoMoveWithoutBothPenaltiesOrWithARankShortProduct) {
  arma::Mat<double> theta(5, 2, arma::fill::ones), A(4, 2, arma::fill::ones), t, a;
  theta.col(1) = arma::linspace<arma::Col<double>>(-1.0, 1.0, 5);
  tamsel::Penalty one_side;
  one_side.persons = 1.0;
  EXPECT_FALSE(
      tamsel::newton_detail::ridge_balance(theta, A, tamsel::Pattern::none(), one_side, t, a));
  tamsel::Penalty both;
  both.persons = both.items = 1.0;
  A.col(1).zeros();
  EXPECT_FALSE(tamsel::newton_detail::ridge_balance(theta, A, tamsel::Pattern::none(), both, t, a));
}

}  // namespace
