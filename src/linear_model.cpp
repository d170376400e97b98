/*
 * Evaluates and fits a factor model with a linear predictor and one shared sigma_square, leaving
 * the numerical work to generic templates that take a loss and a line-search rule. Persons and
 * items are mirror images: for a person the loadings A are the fixed side and theta_i the
 * argument, for an item theta is fixed and a_j is the argument. The objectives, gradients and
 * single-block updates are thin calls on that scheme. The fits bundle cells, pattern, bound C,
 * both losses and both rules into a model, then hand it with the starting matrices to the
 * alternating loop.
 */
#include "linear_model.h"

#include <utility>

#include "linear_loss.h"
#include "loss_functions.h"

namespace tamsel {

namespace {

using tamsel::LinearItemLoss;
using tamsel::LinearPersonLoss;

// Persons start each search at 10, items at 5; both keep stepping while a step gains > 100.
const tamsel::LineSearchRule kPersonRule{10.0, 1e-7, true, 100.0};
// The single-block update and the full fits share this rule, as they do the person rule, so a
// change here alters both.
const tamsel::LineSearchRule kItemRule{5.0, 1e-7, true, 100.0};

}  // namespace

double neg_loglik_linear(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                         double sigma_square, const arma::Mat<double>& Omega) {
  // M is the matrix of predictors already formed by the caller; neither theta nor A enters here.
  return tamsel::matrix_objective(LinearPersonLoss(sigma_square), M, Y, Omega);
}

double neg_loglik_linear_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                               const arma::Mat<double>& A, const arma::Col<double>& theta_i,
                               double sigma_square) {
  return tamsel::row_objective(LinearPersonLoss(sigma_square), A, theta_i, y_i, omega_i);
}

double neg_loglik_linear_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                               const arma::Col<double>& a_j, const arma::Mat<double>& theta,
                               double sigma_square) {
  // The roles swap against the person version: theta takes the place of the fixed matrix and a_j
  // that of the coefficients. No pattern is passed, so nonzero elements of a_j count even where
  // the item's pattern would exclude them.
  return tamsel::row_objective(LinearItemLoss(sigma_square), theta, a_j, y_j, omega_j);
}

arma::Col<double> grad_neg_loglik_linear_thetai_cpp(const arma::Col<double>& y_i,
                                                    const arma::Col<double>& omega_i,
                                                    const arma::Mat<double>& A,
                                                    const arma::Col<double>& theta_i,
                                                    double sigma_square) {
  // The null pattern means that no element of theta_i is masked; persons have no counterpart to an
  // item's q_j.
  return tamsel::row_gradient(LinearPersonLoss(sigma_square), A, theta_i, y_i, omega_i, nullptr);
}

arma::Col<double> grad_neg_loglik_linear_A_j_cpp(
    const arma::Col<double>& y_j, const arma::Col<double>& omega_j, const arma::Col<double>& a_j,
    const arma::Col<double>& q_j, const arma::Mat<double>& theta, double sigma_square) {
  // The same loss as in the item objective, but with q_j passed as the mask, so the gradient
  // covers the loadings the pattern leaves free.
  return tamsel::row_gradient(LinearItemLoss(sigma_square), theta, a_j, y_j, omega_j, &q_j);
}

// Updates the person block alone, with A held fixed. The input theta is const, so the new values
// exist only in the returned matrix.
arma::Mat<double> Update_theta_linear_cpp(const arma::Mat<double>& theta,
                                          const arma::Mat<double>& Y,
                                          const arma::Mat<double>& Omega,
                                          const arma::Mat<double>& A, double sigma_square, double C,
                                          int n_threads) {
  return tamsel::update_persons(theta, tamsel::DenseCells::raw(Y, Omega), A, C,
                                LinearPersonLoss(sigma_square), kPersonRule, n_threads, nullptr);
}

arma::Mat<double> Update_A_linear_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                      const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                      const arma::Mat<double>& theta, double sigma_square, double C,
                                      int n_threads) {
  // The pattern is built from Q on each call, whereas the fits take it ready made and reuse it
  // across iterations.
  return tamsel::update_items(A, tamsel::Pattern::of(Q), tamsel::DenseCells::raw(Y, Omega), theta,
                              C, LinearItemLoss(sigma_square), kItemRule, n_threads, nullptr);
}

FitResult cjmle_linear_fit(const tamsel::DenseCells& cells, const tamsel::Pattern& Q,
                           arma::Mat<double> theta, arma::Mat<double> A, double sigma_square,
                           double C, const FitControl& control, int n_threads) {
  // The arguments are matched by position. Both rules have the same type, so swapping them would
  // still compile and quietly give persons the items' search.
  const tamsel::BlockModel<LinearPersonLoss, LinearItemLoss> model{cells,
                                                                   Q,
                                                                   C,
                                                                   LinearPersonLoss(sigma_square),
                                                                   LinearItemLoss(sigma_square),
                                                                   kPersonRule,
                                                                   kItemRule,
                                                                   n_threads};
  return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), control);
}

FitResult cjmle_linear_fit(const tamsel::SparseCells& cells, const tamsel::Pattern& Q,
                           arma::Mat<double> theta, arma::Mat<double> A, double sigma_square,
                           double C, const FitControl& control, int n_threads) {
  // The losses are template arguments, so this run-time choice has to be settled before a model
  // type can be named. Each branch therefore builds its own model and returns from within it.
  if (cells.absent() == tamsel::Absent::kZero) {
    const tamsel::BlockModel<tamsel::LinearZeroPersonLoss, tamsel::LinearZeroItemLoss,
                             tamsel::SparseCells>
        model{cells,
              Q,
              C,
              tamsel::LinearZeroPersonLoss(sigma_square),
              tamsel::LinearZeroItemLoss(sigma_square),
              kPersonRule,
              kItemRule,
              n_threads};
    return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), control);
  }
  // For other kinds of absent cells, the losses are the ones the dense fit uses; the storage type
  // is what differs.
  const tamsel::BlockModel<LinearPersonLoss, LinearItemLoss, tamsel::SparseCells> model{
      cells,
      Q,
      C,
      LinearPersonLoss(sigma_square),
      LinearItemLoss(sigma_square),
      kPersonRule,
      kItemRule,
      n_threads};
  return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), control);
}

// Convenience form for plain matrices. Q comes after theta and A here, but before them in the
// overloads above.
FitResult cjmle_linear_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                           arma::Mat<double> theta, arma::Mat<double> A, const arma::Mat<double>& Q,
                           double sigma_square, double C, double tol,
                           const InterruptCheck& check_interrupt, int n_threads) {
  FitControl control;
  control.tol = tol;
  control.check_interrupt = check_interrupt;
  // The cells and the pattern are temporaries that live until this full expression ends, which is
  // long enough for the whole fit.
  return cjmle_linear_fit(tamsel::DenseCells::raw(Y, Omega), tamsel::Pattern::of(Q),
                          std::move(theta), std::move(A), sigma_square, C, control, n_threads);
}

}  // namespace tamsel
