// The alternating fit shared by both models.
#ifndef TAMSEL_CJMLE_DRIVER_H
#define TAMSEL_CJMLE_DRIVER_H

#include <functional>
#include <utility>

#include "arma_config.h"

struct FitResult {
  arma::Mat<double> A;
  arma::Mat<double> theta;
  double obj;
};

// Called once before every further iteration; it may throw to abandon the fit.
using InterruptCheck = std::function<void()>;

namespace tamsel {

// `Model` supplies the two block updates and the full objective:
//   arma::Mat<double> update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
//   arma::Mat<double> update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta,
//                              double* objective) const;   // objective at (theta, new A)
//   void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
//   double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
// At least one iteration is made; the loop goes on only while an iteration lowers the
// objective by strictly more than tol, so a NaN decrease or NaN tol ends it. The estimates
// of the last iteration are returned even when that iteration raised the objective. The
// objective at the previous estimates is the one the item update reported an iteration
// earlier; only the starting values need an evaluation of their own.
template <class Model>
FitResult alternate_until_converged(const Model& model, arma::Mat<double> theta,
                                    arma::Mat<double> A, double tol,
                                    const InterruptCheck& check_interrupt) {
  arma::Mat<double> theta_new = model.update_theta(theta, A);
  double obj_new = 0.0;
  arma::Mat<double> A_new = model.update_A(A, theta_new, &obj_new);
  model.check_objective_shapes(theta, A);
  double decrease = model.objective(theta, A) - obj_new;

  while (decrease > tol) {
    check_interrupt();
    theta = std::move(theta_new);
    A = std::move(A_new);
    theta_new = model.update_theta(theta, A);
    double obj_next = 0.0;
    A_new = model.update_A(A, theta_new, &obj_next);
    decrease = obj_new - obj_next;
    obj_new = obj_next;
  }

  return FitResult{std::move(A_new), std::move(theta_new), obj_new};
}

}  // namespace tamsel

#endif
