/*
 * Gives the linear factor model its named entry points by instantiating the shared model templates
 * with LinearModel, which supplies the losses, step rules and cell derivatives. No arithmetic or
 * state lives here: each function passes its arguments on and returns the template's result. The
 * block updates take one side of the factorisation as fixed and return a new matrix for the other,
 * while the fits take both starting matrices and return a FitResult.
 */
#include "models/linear/linear_model.h"

#include <utility>

#include "models/model_functions.h"

namespace tamsel {

double neg_loglik_linear(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                         double sigma_square, const arma::Mat<double>& Omega) {
  // The template takes Omega before sigma_square, the reverse of this signature. sigma_square
  // divides each squared residual, so it must not be zero: residual 2 with weight 1 and
  // sigma_square 4 gives 4 / 4 = 1.
  return neg_loglik_of<LinearModel>(M, Y, Omega, sigma_square);
}

double neg_loglik_linear_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                               const arma::Mat<double>& A, const arma::Col<double>& theta_i,
                               double sigma_square) {
  return person_neg_loglik_of<LinearModel>(y_i, omega_i, A, theta_i, sigma_square);
}

double neg_loglik_linear_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                               const arma::Col<double>& a_j, const arma::Mat<double>& theta,
                               double sigma_square) {
  return item_neg_loglik_of<LinearModel>(y_j, omega_j, a_j, theta, sigma_square);
}

arma::Col<double> grad_neg_loglik_linear_thetai_cpp(const arma::Col<double>& y_i,
                                                    const arma::Col<double>& omega_i,
                                                    const arma::Mat<double>& A,
                                                    const arma::Col<double>& theta_i,
                                                    double sigma_square) {
  return person_gradient_of<LinearModel>(y_i, omega_i, A, theta_i, sigma_square);
}

arma::Col<double> grad_neg_loglik_linear_A_j_cpp(
    const arma::Col<double>& y_j, const arma::Col<double>& omega_j, const arma::Col<double>& a_j,
    const arma::Col<double>& q_j, const arma::Mat<double>& theta, double sigma_square) {
  // The first four arguments share one type, so swapping two of them would still compile.
  return item_gradient_of<LinearModel>(y_j, omega_j, a_j, q_j, theta, sigma_square);
}

arma::Mat<double> Update_theta_linear_cpp(const arma::Mat<double>& theta,
                                          const arma::Mat<double>& Y,
                                          const arma::Mat<double>& Omega,
                                          const arma::Mat<double>& A, double sigma_square, double C,
                                          int n_threads) {
  // theta is read through a const reference, so a caller alternating the blocks must pass the
  // returned matrix to the A update.
  return person_update_of<LinearModel>(theta, Y, Omega, A, sigma_square, C, n_threads);
}

arma::Mat<double> Update_A_linear_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                      const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                      const arma::Mat<double>& theta, double sigma_square, double C,
                                      int n_threads) {
  return item_update_of<LinearModel>(A, Q, Y, Omega, theta, sigma_square, C, n_threads);
}

FitResult cjmle_linear_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                           arma::Mat<double> A, double sigma_square, double C,
                           const FitControl& control, int n_threads) {
  // theta and A are this function's own copies; once moved from they must not be read again.
  return fit_model<LinearModel>(cells, Q, std::move(theta), std::move(A), sigma_square, C, control,
                                n_threads);
}

FitResult cjmle_linear_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                           arma::Mat<double> A, double sigma_square, double C,
                           const FitControl& control, int n_threads) {
  // LinearModel::fit picks between this and the dense overload by the type of cells alone, so both
  // must keep the same parameter order.
  return fit_model<LinearModel>(cells, Q, std::move(theta), std::move(A), sigma_square, C, control,
                                n_threads);
}

FitResult cjmle_linear_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                           arma::Mat<double> theta, arma::Mat<double> A, const arma::Mat<double>& Q,
                           double sigma_square, double C, double tol,
                           const InterruptCheck& check_interrupt, int n_threads) {
  // Here Q is a plain matrix placed after theta and A, and tol and check_interrupt stand in for
  // FitControl.
  return fit_model_on_matrices<LinearModel>(Y, Omega, std::move(theta), std::move(A), Q,
                                            sigma_square, C, tol, check_interrupt, n_threads);
}

}  // namespace tamsel
