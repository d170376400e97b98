// The moves of the exact-row fit through the valley between the balls: the extrapolation of
// an iteration against steps worked out by hand on a parabola.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arma_config.h"
#include "newton_moves.h"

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

}  // namespace
