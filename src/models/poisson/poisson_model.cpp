/*
 * Evaluates and fits the Poisson factor model by binding generic per-row, block-update and fit
 * templates to PoissonModel, so the arithmetic lives in that policy and in PoissonLoss. The
 * functions keep no state between calls, and each passes kNoVariance in the variance slot because
 * the model has no sigma_square.
 */
#include "models/poisson/poisson_model.h"

#include <utility>

#include "models/model_functions.h"

namespace tamsel {

// M holds the linear predictors themselves, not the rates. With weight 1 and y = 2, a cell at m =
// 0 adds exp(0) - 0 = 1 before averaging, and at m = log 2 it adds 2 - 2 * 0.693 = 0.614, its
// minimum. As log(y!) is left out, the value can be negative.
double neg_loglik_poisson(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                          const arma::Mat<double>& Omega) {
  return neg_loglik_of<PoissonModel>(M, Y, Omega, kNoVariance);
}

double neg_loglik_poisson_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                                const arma::Mat<double>& A, const arma::Col<double>& theta_i) {
  return person_neg_loglik_of<PoissonModel>(y_i, omega_i, A, theta_i, kNoVariance);
}

double neg_loglik_poisson_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                                const arma::Col<double>& a_j, const arma::Mat<double>& theta) {
  return item_neg_loglik_of<PoissonModel>(y_j, omega_j, a_j, theta, kNoVariance);
}

// Each cell enters through its slope w * (exp(s) - y): y = 3, w = 1, s = 0 gives -2, so a step
// against the gradient raises s.
arma::Col<double> grad_neg_loglik_poisson_thetai_cpp(const arma::Col<double>& y_i,
                                                     const arma::Col<double>& omega_i,
                                                     const arma::Mat<double>& A,
                                                     const arma::Col<double>& theta_i) {
  return person_gradient_of<PoissonModel>(y_i, omega_i, A, theta_i, kNoVariance);
}

arma::Col<double> grad_neg_loglik_poisson_A_j_cpp(const arma::Col<double>& y_j,
                                                  const arma::Col<double>& omega_j,
                                                  const arma::Col<double>& a_j,
                                                  const arma::Col<double>& q_j,
                                                  const arma::Mat<double>& theta) {
  return item_gradient_of<PoissonModel>(y_j, omega_j, a_j, q_j, theta, kNoVariance);
}

// theta is only read, and the updated block is returned as a new matrix. PoissonModel::item_rule()
// returns person_rule(), so a change to the person step lengths also changes those of the items.
arma::Mat<double> Update_theta_poisson_cpp(const arma::Mat<double>& theta,
                                           const arma::Mat<double>& Y,
                                           const arma::Mat<double>& Omega,
                                           const arma::Mat<double>& A, double C, int n_threads) {
  return person_update_of<PoissonModel>(theta, Y, Omega, A, kNoVariance, C, n_threads);
}

arma::Mat<double> Update_A_poisson_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                       const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                       const arma::Mat<double>& theta, double C, int n_threads) {
  return item_update_of<PoissonModel>(A, Q, Y, Omega, theta, kNoVariance, C, n_threads);
}

FitResult cjmle_poisson_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                            arma::Mat<double> A, double C, const FitControl& control,
                            int n_threads) {
  return fit_model<PoissonModel>(cells, Q, std::move(theta), std::move(A), kNoVariance, C, control,
                                 n_threads);
}

// An unstored observed zero still costs w * exp(s), for example 1 at s = 0 with w = 1, so it
// cannot be skipped.
FitResult cjmle_poisson_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                            arma::Mat<double> A, double C, const FitControl& control,
                            int n_threads) {
  return fit_model<PoissonModel>(cells, Q, std::move(theta), std::move(A), kNoVariance, C, control,
                                 n_threads);
}

// Here Q is a double matrix that follows the starting values, whereas the overloads on cells take
// a Pattern before them. theta and A arrive by value and are moved on, so they must not be read
// after the call below.
FitResult cjmle_poisson_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                            arma::Mat<double> theta, arma::Mat<double> A,
                            const arma::Mat<double>& Q, double C, double tol,
                            const InterruptCheck& check_interrupt, int n_threads) {
  return fit_model_on_matrices<PoissonModel>(Y, Omega, std::move(theta), std::move(A), Q,
                                             kNoVariance, C, tol, check_interrupt, n_threads);
}

}  // namespace tamsel
