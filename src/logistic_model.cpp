/*
 * Evaluates and fits the logistic factor model by handing LogisticLoss to templates shared with
 * other losses, so no formula is written out here. The prediction matrix has persons as rows and
 * items as columns, and one set of templates serves both sides: a person's row is predicted from A
 * and theta_i, an item's from theta and a_j. The named functions compute one objective, gradient
 * or block update each, while the cjmle_logistic_fit overloads bundle cells, pattern, bound, loss
 * and step rule into a BlockModel and alternate until convergence.
 */
#include "logistic_model.h"

#include <utility>

#include "logistic_loss.h"
#include "loss_functions.h"

namespace tamsel {

using tamsel::LogisticLoss;

// One projected gradient step per row, halving from 16 while above 0.001 (see
// docs/design.md, "Logistic line search").
const tamsel::LineSearchRule kLogisticRule{16.0, 0.001, false, 0.0};

// The mean is over all cells whatever their weight: a 2 x 3 matrix whose terms sum to 12 gives 12
// / 2 / 3 = 2.
double neg_loglik_logistic(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                           const arma::Mat<double>& Omega) {
  // matrix_objective walks the three matrices through raw pointers up to M.n_elem, so a smaller Y
  // or Omega would be read past its end. Y is tested first and is the one reported when both
  // differ.
  if (Y.n_rows != M.n_rows || Y.n_cols != M.n_cols) {
    tamsel::throw_size_error("element-wise multiplication", Y.n_rows, Y.n_cols, M.n_rows, M.n_cols);
  }
  if (Omega.n_rows != M.n_rows || Omega.n_cols != M.n_cols) {
    tamsel::throw_size_error("element-wise multiplication", Omega.n_rows, Omega.n_cols, M.n_rows,
                             M.n_cols);
  }
  return tamsel::matrix_objective(LogisticLoss{}, M, Y, Omega);
}

// The prediction is A * theta_i, so y_i and omega_i need one entry per row of A. The divisor is
// the length of y_i, even when some weights are zero.
double neg_loglik_logistic_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                                 const arma::Mat<double>& A, const arma::Col<double>& theta_i) {
  return tamsel::row_objective(LogisticLoss{}, A, theta_i, y_i, omega_i);
}

// The same computation with the sides swapped: theta is the matrix and a_j the coefficients,
// giving one cell per row of theta.
double neg_loglik_logistic_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                                 const arma::Col<double>& a_j, const arma::Mat<double>& theta) {
  return tamsel::row_objective(LogisticLoss{}, theta, a_j, y_j, omega_j);
}

// The null pattern leaves every element of theta_i free.
arma::Col<double> grad_neg_loglik_logistic_thetai_cpp(const arma::Col<double>& y_i,
                                                      const arma::Col<double>& omega_i,
                                                      const arma::Mat<double>& A,
                                                      const arma::Col<double>& theta_i) {
  return tamsel::row_gradient(LogisticLoss{}, A, theta_i, y_i, omega_i, nullptr);
}

// q_j masks the gradient and must have one entry per column of theta; its length is checked after
// the other sizes.
arma::Col<double> grad_neg_loglik_logistic_A_j_cpp(const arma::Col<double>& y_j,
                                                   const arma::Col<double>& omega_j,
                                                   const arma::Col<double>& a_j,
                                                   const arma::Col<double>& q_j,
                                                   const arma::Mat<double>& theta) {
  return tamsel::row_gradient(LogisticLoss{}, theta, a_j, y_j, omega_j, &q_j);
}

// A is held fixed, and the updated theta is returned while the argument stays unchanged.
arma::Mat<double> Update_theta_logistic_cpp(const arma::Mat<double>& theta,
                                            const arma::Mat<double>& Y,
                                            const arma::Mat<double>& Omega,
                                            const arma::Mat<double>& A, double C, int n_threads) {
  return tamsel::update_persons(theta, tamsel::DenseCells::raw(Y, Omega), A, C, LogisticLoss{},
                                kLogisticRule, n_threads, nullptr);
}

// Here theta is held fixed, and Q is converted to a Pattern to constrain the loadings.
arma::Mat<double> Update_A_logistic_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                        const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                        const arma::Mat<double>& theta, double C, int n_threads) {
  return tamsel::update_items(A, tamsel::Pattern::of(Q), tamsel::DenseCells::raw(Y, Omega), theta,
                              C, LogisticLoss{}, kLogisticRule, n_threads, nullptr);
}

FitResult cjmle_logistic_fit(const tamsel::DenseCells& cells, const tamsel::Pattern& Q,
                             arma::Mat<double> theta, arma::Mat<double> A, double C,
                             const FitControl& control, int n_threads,
                             const tamsel::LineSearchRule& rule) {
  // Loss and rule are each given twice, once per side, so persons and items search with the same
  // settings.
  const tamsel::BlockModel<LogisticLoss, LogisticLoss> model{
      cells, Q, C, LogisticLoss{}, LogisticLoss{}, rule, rule, n_threads};
  return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), control);
}

// Unlike the dense overload, this one takes no rule from the caller and uses kLogisticRule for
// both sides.
FitResult cjmle_logistic_fit(const tamsel::SparseCells& cells, const tamsel::Pattern& Q,
                             arma::Mat<double> theta, arma::Mat<double> A, double C,
                             const FitControl& control, int n_threads) {
  const tamsel::BlockModel<LogisticLoss, LogisticLoss, tamsel::SparseCells> model{
      cells, Q, C, LogisticLoss{}, LogisticLoss{}, kLogisticRule, kLogisticRule, n_threads};
  return tamsel::alternate_until_converged(model, std::move(theta), std::move(A), control);
}

FitResult cjmle_logistic_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                             arma::Mat<double> theta, arma::Mat<double> A,
                             const arma::Mat<double>& Q, double C, double tol,
                             const InterruptCheck& check_interrupt, int n_threads) {
  // Only the tolerance and the interrupt check are set; the other controls keep their defaults.
  FitControl control;
  control.tol = tol;
  control.check_interrupt = check_interrupt;
  // The DenseCells argument selects the dense overload, so this is not recursion. Both temporaries
  // live until the fit returns.
  return cjmle_logistic_fit(tamsel::DenseCells::raw(Y, Omega), tamsel::Pattern::of(Q),
                            std::move(theta), std::move(A), C, control, n_threads);
}

}  // namespace tamsel
