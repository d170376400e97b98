// The alternating fit shared by both models.
#ifndef TAMSEL_CJMLE_DRIVER_H
#define TAMSEL_CJMLE_DRIVER_H

#include <cmath>
#include <functional>
#include <utility>

#include "arma_config.h"
#include "block_updates.h"

struct FitResult {
  arma::Mat<double> A;
  arma::Mat<double> theta;
  double obj;
};

// Called once before every further iteration; it may throw to abandon the fit.
using InterruptCheck = std::function<void()>;

namespace tamsel {

// An objective value, exact or from the item update (see ItemObjective).
struct TrackedObjective {
  double value;
  double scale;
  bool exact;
};

// `Model` supplies the two block updates and the full objective:
//   arma::Mat<double> update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
//   arma::Mat<double> update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta,
//                              ItemObjective* objective) const;  // objective at (theta, new A)
//   void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
//   double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
// At least one iteration is made; the loop goes on only while an iteration lowers the
// objective by strictly more than tol, so a NaN decrease or NaN tol ends it. The estimates
// of the last iteration are returned even when that iteration raised the objective.
//
// The objective at the previous estimates is the new one of the iteration before. The new
// one comes from the item update, which has just evaluated every item at its kept vector;
// it can differ from the full evaluation in the last bits, so whenever the decrease lies
// within a margin of tol that such bits might cross (or is not finite), both objectives are
// evaluated in full and decide. The returned objective is always the full evaluation.
template <class Model>
FitResult alternate_until_converged(const Model& model, arma::Mat<double> theta,
                                    arma::Mat<double> A, double tol,
                                    const InterruptCheck& check_interrupt) {
  auto from_items = [](const ItemObjective& o) { return TrackedObjective{o.value, o.scale, false}; };
  auto full = [&](const arma::Mat<double>& t, const arma::Mat<double>& a) {
    return TrackedObjective{model.objective(t, a), 0.0, true};
  };

  arma::Mat<double> theta_new = model.update_theta(theta, A);
  ItemObjective items;
  arma::Mat<double> A_new = model.update_A(A, theta_new, &items);
  model.check_objective_shapes(theta, A);
  TrackedObjective prev = full(theta, A);
  TrackedObjective next = from_items(items);

  for (;;) {
    double decrease = prev.value - next.value;
    const double margin = 1e-9 * (std::fabs(prev.value) + std::fabs(next.value) + prev.scale +
                                  next.scale);
    const bool undecided = !std::isfinite(decrease) || std::fabs(decrease - tol) <= margin;
    if (undecided && !(prev.exact && next.exact)) {
      if (!prev.exact) prev = full(theta, A);
      if (!next.exact) next = full(theta_new, A_new);
      decrease = prev.value - next.value;
    }
    if (!(decrease > tol)) break;

    check_interrupt();
    theta = std::move(theta_new);
    A = std::move(A_new);
    theta_new = model.update_theta(theta, A);
    A_new = model.update_A(A, theta_new, &items);
    prev = next;
    next = from_items(items);
  }

  const double obj = next.exact ? next.value : model.objective(theta_new, A_new);
  return FitResult{std::move(A_new), std::move(theta_new), obj};
}

}  // namespace tamsel

#endif
