// The alternating fit shared by both models.
#ifndef TAMSEL_CJMLE_DRIVER_H
#define TAMSEL_CJMLE_DRIVER_H

#include <functional>

#include "arma_config.h"

struct FitResult {
  arma::Mat<double> A;
  arma::Mat<double> theta;
  double obj;
};

// Called once before every further iteration; it may throw to abandon the fit.
using InterruptCheck = std::function<void()>;

// `Model` supplies the two block updates and the full objective:
//   arma::Mat<double> update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
//   arma::Mat<double> update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta) const;
//   double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
// At least one iteration is made; the loop goes on only while an iteration lowers the
// objective by strictly more than tol, so a NaN decrease or NaN tol ends it. The estimates
// of the last iteration are returned even when that iteration raised the objective.
template <class Model>
FitResult alternate_until_converged(const Model& model, arma::Mat<double> theta,
                                    arma::Mat<double> A, double tol,
                                    const InterruptCheck& check_interrupt) {
  arma::Mat<double> theta_new = model.update_theta(theta, A);
  arma::Mat<double> A_new = model.update_A(A, theta_new);
  double decrease = model.objective(theta, A) - model.objective(theta_new, A_new);

  while (decrease > tol) {
    check_interrupt();
    theta = theta_new;
    A = A_new;
    theta_new = model.update_theta(theta, A);
    A_new = model.update_A(A, theta_new);
    decrease = model.objective(theta, A) - model.objective(theta_new, A_new);
  }

  const double obj = model.objective(theta_new, A_new);
  return FitResult{std::move(A_new), std::move(theta_new), obj};
}

#endif
