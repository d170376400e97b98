/*
 * Gives the generic objective, gradient, block-update and fit templates plain names for the
 * logistic model. No arithmetic happens here: each function forwards its arguments, with
 * kNoVariance filling the variance slot that the default-constructed logistic loss never receives.
 * Person functions multiply A by theta_i and item functions multiply theta by a_j, so the two
 * sides share the same row code with the roles swapped.
 */
#include "models/logistic/logistic_model.h"

#include <utility>

#include "models/model_functions.h"

namespace tamsel {

// The extern declaration in the header gives this const external linkage; without it the name
// would be local to this file and the header's default argument would not link.
const LineSearchRule kLogisticRule = LogisticModel::person_rule();

double neg_loglik_logistic(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                           const arma::Mat<double>& Omega) {
  // The divisor is the full cell count, so cells of weight 0 still dilute the mean: with M all
  // zero and two of four cells at weight 1, the result is 2 log 2 / 4, about 0.347.
  return neg_loglik_of<LogisticModel>(M, Y, Omega, kNoVariance);
}

double neg_loglik_logistic_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                                 const arma::Mat<double>& A, const arma::Col<double>& theta_i) {
  return person_neg_loglik_of<LogisticModel>(y_i, omega_i, A, theta_i, kNoVariance);
}

double neg_loglik_logistic_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                                 const arma::Col<double>& a_j, const arma::Mat<double>& theta) {
  return item_neg_loglik_of<LogisticModel>(y_j, omega_j, a_j, theta, kNoVariance);
}

arma::Col<double> grad_neg_loglik_logistic_thetai_cpp(const arma::Col<double>& y_i,
                                                      const arma::Col<double>& omega_i,
                                                      const arma::Mat<double>& A,
                                                      const arma::Col<double>& theta_i) {
  return person_gradient_of<LogisticModel>(y_i, omega_i, A, theta_i, kNoVariance);
}

// Unlike the person gradient, which passes no mask, this one hands q_j to the loss's final step,
// so the pattern is applied after theta' r is formed.
arma::Col<double> grad_neg_loglik_logistic_A_j_cpp(const arma::Col<double>& y_j,
                                                   const arma::Col<double>& omega_j,
                                                   const arma::Col<double>& a_j,
                                                   const arma::Col<double>& q_j,
                                                   const arma::Mat<double>& theta) {
  return item_gradient_of<LogisticModel>(y_j, omega_j, a_j, q_j, theta, kNoVariance);
}

arma::Mat<double> Update_theta_logistic_cpp(const arma::Mat<double>& theta,
                                            const arma::Mat<double>& Y,
                                            const arma::Mat<double>& Omega,
                                            const arma::Mat<double>& A, double C, int n_threads) {
  // Runs the rule through as_written() and asks for no tracked objective; the input theta stays
  // unchanged and the new one is returned.
  return person_update_of<LogisticModel>(theta, Y, Omega, A, kNoVariance, C, n_threads);
}

arma::Mat<double> Update_A_logistic_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                        const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                        const arma::Mat<double>& theta, double C, int n_threads) {
  return item_update_of<LogisticModel>(A, Q, Y, Omega, theta, kNoVariance, C, n_threads);
}

FitResult cjmle_logistic_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                             arma::Mat<double> A, double C, const FitControl& control,
                             int n_threads, const LineSearchRule& rule) {
  // The one rule is passed twice, for persons and for items.
  return fit_model<LogisticModel>(cells, Q, std::move(theta), std::move(A), kNoVariance, C, control,
                                  n_threads, rule, rule);
}

FitResult cjmle_logistic_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                             arma::Mat<double> A, double C, const FitControl& control,
                             int n_threads) {
  // Chooses the losses by cells.absent(), though for this model both choices are LogisticLoss.
  return fit_model<LogisticModel>(cells, Q, std::move(theta), std::move(A), kNoVariance, C, control,
                                  n_threads);
}

FitResult cjmle_logistic_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                             arma::Mat<double> theta, arma::Mat<double> A,
                             const arma::Mat<double>& Q, double C, double tol,
                             const InterruptCheck& check_interrupt, int n_threads) {
  // Only tol and the interrupt check are set; other control fields keep their defaults.
  return fit_model_on_matrices<LogisticModel>(Y, Omega, std::move(theta), std::move(A), Q,
                                              kNoVariance, C, tol, check_interrupt, n_threads);
}

}  // namespace tamsel
