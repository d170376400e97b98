/*
 * Binds the Poisson loss to the generic objective, gradient, block-update and fitting routines of
 * the core. The row functions share one form for both blocks by swapping roles: for a person, A is
 * the design and theta_i the coefficients, for an item theta is the design and a_j the
 * coefficients. The block updates and the full fits all use kPoissonRule. The fits on cells build
 * a model and pass it to alternate_until_converged(), while the fit on plain matrices wraps its
 * inputs and goes through the dense one.
 */
#include "poisson_model.h"

#include <utility>

#include "loss_functions.h"
#include "poisson_loss.h"

namespace tamsel {

namespace {

using tamsel::PoissonLoss;

// One projected gradient step per row, halving from 10 while above 0.001.
const tamsel::LineSearchRule kPoissonRule{10.0, 0.001, false, 0.0};

}  // namespace

double neg_loglik_poisson(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                          const arma::Mat<double>& Omega) {
  return tamsel::matrix_objective(PoissonLoss{}, M, Y, Omega);
}

double neg_loglik_poisson_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                                const arma::Mat<double>& A, const arma::Col<double>& theta_i) {
  // The design comes before the coefficients, so y_i and omega_i run over the rows of A, the
  // items.
  return tamsel::row_objective(PoissonLoss{}, A, theta_i, y_i, omega_i);
}

double neg_loglik_poisson_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                                const arma::Col<double>& a_j, const arma::Mat<double>& theta) {
  // Here theta is the design, so y_j and omega_j run over persons.
  return tamsel::row_objective(PoissonLoss{}, theta, a_j, y_j, omega_j);
}

arma::Col<double> grad_neg_loglik_poisson_thetai_cpp(const arma::Col<double>& y_i,
                                                     const arma::Col<double>& omega_i,
                                                     const arma::Mat<double>& A,
                                                     const arma::Col<double>& theta_i) {
  // The null pointer stands where the item gradient passes its pattern row: persons have none.
  return tamsel::row_gradient(PoissonLoss{}, A, theta_i, y_i, omega_i, nullptr);
}

arma::Col<double> grad_neg_loglik_poisson_A_j_cpp(const arma::Col<double>& y_j,
                                                  const arma::Col<double>& omega_j,
                                                  const arma::Col<double>& a_j,
                                                  const arma::Col<double>& q_j,
                                                  const arma::Mat<double>& theta) {
  return tamsel::row_gradient(PoissonLoss{}, theta, a_j, y_j, omega_j, &q_j);
}

// A is held fixed while theta's rows are updated; the result is a new matrix and the caller's
// theta stays as it was.
arma::Mat<double> Update_theta_poisson_cpp(const arma::Mat<double>& theta,
                                           const arma::Mat<double>& Y,
                                           const arma::Mat<double>& Omega,
                                           const arma::Mat<double>& A, double C, int n_threads) {
  return tamsel::update_persons(theta, tamsel::DenseCells::raw(Y, Omega), A, C, PoissonLoss{},
                                kPoissonRule, n_threads, nullptr);
}

arma::Mat<double> Update_A_poisson_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                       const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                       const arma::Mat<double>& theta, double C, int n_threads) {
  // The Pattern and the cells are temporaries, which live until the whole call has returned.
  return tamsel::update_items(A, tamsel::Pattern::of(Q), tamsel::DenseCells::raw(Y, Omega), theta,
                              C, PoissonLoss{}, kPoissonRule, n_threads, nullptr);
}

FitResult cjmle_poisson_fit(const tamsel::DenseCells& cells, const tamsel::Pattern& Q,
                            arma::Mat<double> theta, arma::Mat<double> A, double C,
                            const FitControl& control, int n_threads) {
  // Loss and rule are each given twice, once per block. The initializers are positional, so their
  // order must follow BlockModel's members.
  const tamsel::BlockModel<PoissonLoss, PoissonLoss> model{
      cells, Q, C, PoissonLoss{}, PoissonLoss{}, kPoissonRule, kPoissonRule, n_threads};
  return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), control);
}

FitResult cjmle_poisson_fit(const tamsel::SparseCells& cells, const tamsel::Pattern& Q,
                            arma::Mat<double> theta, arma::Mat<double> A, double C,
                            const FitControl& control, int n_threads) {
  // The cell type must be named here; the dense overload relies on the template's default.
  const tamsel::BlockModel<PoissonLoss, PoissonLoss, tamsel::SparseCells> model{
      cells, Q, C, PoissonLoss{}, PoissonLoss{}, kPoissonRule, kPoissonRule, n_threads};
  return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), control);
}

FitResult cjmle_poisson_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                            arma::Mat<double> theta, arma::Mat<double> A,
                            const arma::Mat<double>& Q, double C, double tol,
                            const InterruptCheck& check_interrupt, int n_threads) {
  // Settings other than tol and the interrupt check keep FitControl's defaults.
  FitControl control;
  control.tol = tol;
  control.check_interrupt = check_interrupt;
  // The DenseCells argument selects the dense overload, so this is no recursion. Both wrappers
  // last until the fit returns.
  return cjmle_poisson_fit(tamsel::DenseCells::raw(Y, Omega), tamsel::Pattern::of(Q),
                           std::move(theta), std::move(A), C, control, n_threads);
}

}  // namespace tamsel
