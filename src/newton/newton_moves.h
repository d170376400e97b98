// The extrapolation of the exact-row fit (newton_fit.h): where alternating exact solves crawl
// along the valley between the persons' and the items' balls, each iteration's move points
// along it, and going several moves further costs one objective each.
#ifndef TAMSEL_NEWTON_NEWTON_MOVES_H
#define TAMSEL_NEWTON_NEWTON_MOVES_H

#include <algorithm>
#include <utility>

#include "base/arma_config.h"

namespace tamsel {
namespace newton_detail {

constexpr int kExtrapolationDoublings = 6;
constexpr double kExtrapolationReach = 64.0;
constexpr double kExtrapolationLeast = 0.05;

// The iteration from (theta, A) came to (theta_new, A_new), whose objective is `objective`.
// Tries (theta_new, A_new) + b (theta_new - theta, A_new - A), brought into the balls by
// `project`, first with b = beta; after a success b is doubled, while the objective goes on
// falling, at most kExtrapolationDoublings times and no further than kExtrapolationReach
// (a valley's length is not known, and a single try of a fixed length crawls along it as
// the plain iteration does). The lowest point replaces (theta_new, A_new, objective), and is
// kept only when it is below `objective`. beta becomes the b kept, or half of it (not below
// kExtrapolationLeast) after a failure. Returns whether a point was kept.
template <class Project, class Objective>
bool extrapolate(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                 arma::Mat<double>& theta_new, arma::Mat<double>& A_new, double& objective,
                 double& beta, const Project& project, const Objective& objective_at) {
  arma::Mat<double> theta_x, A_x, theta_best, A_best;
  double best = objective, used = 0.0;
  auto try_length = [&](double b) {
    theta_x = theta_new + b * (theta_new - theta);
    A_x = A_new + b * (A_new - A);
    project(theta_x, A_x);
    const double f = objective_at(theta_x, A_x);
    if (!(f < best)) return false;
    best = f;
    used = b;
    std::swap(theta_best, theta_x);
    std::swap(A_best, A_x);
    return true;
  };
  if (!try_length(beta)) {
    beta = std::max(0.5 * beta, kExtrapolationLeast);
    return false;
  }
  for (int k = 0; k < kExtrapolationDoublings && used < kExtrapolationReach; ++k) {
    if (!try_length(2.0 * used)) break;
  }
  theta_new = std::move(theta_best);
  A_new = std::move(A_best);
  objective = best;
  beta = used;
  return true;
}

}  // namespace newton_detail
}  // namespace tamsel

#endif
