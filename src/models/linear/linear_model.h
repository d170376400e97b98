// The linear (Gaussian) factor model: cell (i, j) contributes
// Omega(i, j) * (Y(i, j) - theta_i' a_j)^2 / sigma_square, averaged over all N * J cells.
#ifndef TAMSEL_MODELS_LINEAR_LINEAR_MODEL_H
#define TAMSEL_MODELS_LINEAR_LINEAR_MODEL_H

#include <utility>

#include "base/arma_config.h"
#include "rows/block_updates.h"
#include "data/cells.h"
#include "gradient/gradient_fit.h"
#include "models/linear/linear_loss.h"
#include "models/model_functions.h"
#include "rows/row_search.h"
#include "data/sparse_cells.h"

namespace tamsel {

double neg_loglik_linear(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                         double sigma_square, const arma::Mat<double>& Omega);

double neg_loglik_linear_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                               const arma::Mat<double>& A, const arma::Col<double>& theta_i,
                               double sigma_square);

double neg_loglik_linear_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                               const arma::Col<double>& a_j, const arma::Mat<double>& theta,
                               double sigma_square);

arma::Col<double> grad_neg_loglik_linear_thetai_cpp(const arma::Col<double>& y_i,
                                                    const arma::Col<double>& omega_i,
                                                    const arma::Mat<double>& A,
                                                    const arma::Col<double>& theta_i,
                                                    double sigma_square);

arma::Col<double> grad_neg_loglik_linear_A_j_cpp(
    const arma::Col<double>& y_j, const arma::Col<double>& omega_j, const arma::Col<double>& a_j,
    const arma::Col<double>& q_j, const arma::Mat<double>& theta, double sigma_square);

// The block updates spread their rows over n_threads threads; the results do not depend on
// the number.
arma::Mat<double> Update_theta_linear_cpp(const arma::Mat<double>& theta,
                                          const arma::Mat<double>& Y,
                                          const arma::Mat<double>& Omega,
                                          const arma::Mat<double>& A, double sigma_square, double C,
                                          int n_threads = 1);

arma::Mat<double> Update_A_linear_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                      const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                      const arma::Mat<double>& theta, double sigma_square, double C,
                                      int n_threads = 1);

// The whole fit on the given cells, from the starting theta and A.
FitResult cjmle_linear_fit(const tamsel::DenseCells& cells, const tamsel::Pattern& Q,
                           arma::Mat<double> theta, arma::Mat<double> A, double sigma_square,
                           double C, const FitControl& control, int n_threads = 1);

// The same on sparse cells: their unstored cells are unused, or observed zeros summed through
// the Gram matrix of the other side (see LinearZeroLoss).
FitResult cjmle_linear_fit(const tamsel::SparseCells& cells, const tamsel::Pattern& Q,
                           arma::Mat<double> theta, arma::Mat<double> A, double sigma_square,
                           double C, const FitControl& control, int n_threads = 1);

// The same on double matrices whose every value counts, with `check_interrupt` run before
// every further iteration and no cap on the iterations.
FitResult cjmle_linear_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                           arma::Mat<double> theta, arma::Mat<double> A, const arma::Mat<double>& Q,
                           double sigma_square, double C, double tol,
                           const InterruptCheck& check_interrupt, int n_threads = 1);

// The model as the rest of the system sees it (see ModelDefaults for what a model states).
struct LinearModel : ModelDefaults<LinearModel> {
  static constexpr bool has_sigma_square = true;
  using PersonLoss = LinearPersonLoss;
  using ItemLoss = LinearItemLoss;
  using ZeroPersonLoss = LinearZeroPersonLoss;
  using ZeroItemLoss = LinearZeroItemLoss;
  // Persons start each search at 10, items at 5; both keep stepping while a step gains > 100.
  static constexpr LineSearchRule person_rule() { return {10.0, 1e-7, true, 100.0}; }
  static constexpr LineSearchRule item_rule() { return {5.0, 1e-7, true, 100.0}; }

  // A cell's slope and curvature in its prediction s, for the exact row solves: the cell is
  // w (y - s)^2 / sigma_square, so the curvature weight is the constant w.
  static void cell_derivatives(double y, double w, double s, double sigma_square, double& slope,
                               double& curvature) {
    slope = -2.0 * w * (y - s) / sigma_square;
    curvature = 2.0 * w / sigma_square;
  }
  // A stored cell of a sparse row whose unstored cells are observed zeros gives
  // (w (y - s)^2 - s^2) / sigma_square: every cell's s^2 comes back through the Gram matrix.
  static void zero_cell_derivatives(double y, double w, double s, double sigma_square,
                                    double& slope, double& curvature) {
    slope = -2.0 * (w * (y - s) + s) / sigma_square;
    curvature = 2.0 * (w - 1.0) / sigma_square;
  }

  template <class Cells>
  static FitResult fit(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                       arma::Mat<double> A, double sigma_square, double C,
                       const FitControl& control, int n_threads) {
    return cjmle_linear_fit(cells, Q, std::move(theta), std::move(A), sigma_square, C, control,
                            n_threads);
  }
};

}  // namespace tamsel

#endif
