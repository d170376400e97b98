// The logistic factor model for binary data: cell (i, j) is 1 with probability
// 1 / (1 + exp(-m_ij)), m_ij = theta_i' a_j, and contributes
// Omega(i, j) * (log(1 + exp(m_ij)) - Y(i, j) * m_ij), averaged over all N * J cells.
#ifndef TAMSEL_MODELS_LOGISTIC_LOGISTIC_MODEL_H
#define TAMSEL_MODELS_LOGISTIC_LOGISTIC_MODEL_H

#include <cmath>
#include <type_traits>
#include <utility>

#include "base/arma_config.h"
#include "rows/block_updates.h"
#include "data/cells.h"
#include "gradient/gradient_fit.h"
#include "models/logistic/logistic_loss.h"
#include "models/model_functions.h"
#include "rows/row_search.h"
#include "data/sparse_cells.h"

namespace tamsel {

// The line search of both block updates.
extern const tamsel::LineSearchRule kLogisticRule;

double neg_loglik_logistic(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                           const arma::Mat<double>& Omega);

double neg_loglik_logistic_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                                 const arma::Mat<double>& A, const arma::Col<double>& theta_i);

double neg_loglik_logistic_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                                 const arma::Col<double>& a_j, const arma::Mat<double>& theta);

arma::Col<double> grad_neg_loglik_logistic_thetai_cpp(const arma::Col<double>& y_i,
                                                      const arma::Col<double>& omega_i,
                                                      const arma::Mat<double>& A,
                                                      const arma::Col<double>& theta_i);

arma::Col<double> grad_neg_loglik_logistic_A_j_cpp(const arma::Col<double>& y_j,
                                                   const arma::Col<double>& omega_j,
                                                   const arma::Col<double>& a_j,
                                                   const arma::Col<double>& q_j,
                                                   const arma::Mat<double>& theta);

// The block updates spread their rows over n_threads threads; the results do not depend on
// the number.
arma::Mat<double> Update_theta_logistic_cpp(const arma::Mat<double>& theta,
                                            const arma::Mat<double>& Y,
                                            const arma::Mat<double>& Omega,
                                            const arma::Mat<double>& A, double C,
                                            int n_threads = 1);

arma::Mat<double> Update_A_logistic_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                        const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                        const arma::Mat<double>& theta, double C,
                                        int n_threads = 1);

// The whole fit on the given cells, from the starting theta and A, with the given line
// search (the model's own by default; other rules serve the study of its constants).
FitResult cjmle_logistic_fit(const tamsel::DenseCells& cells, const tamsel::Pattern& Q,
                             arma::Mat<double> theta, arma::Mat<double> A, double C,
                             const FitControl& control, int n_threads = 1,
                             const tamsel::LineSearchRule& rule = kLogisticRule);

// The same on sparse cells; unstored observed zeros are summed cell by cell, as every cell's
// log(1 + exp(m)) must be.
FitResult cjmle_logistic_fit(const tamsel::SparseCells& cells, const tamsel::Pattern& Q,
                             arma::Mat<double> theta, arma::Mat<double> A, double C,
                             const FitControl& control, int n_threads = 1);

// The same on double matrices whose every value counts, with `check_interrupt` run before
// every further iteration and no cap on the iterations.
FitResult cjmle_logistic_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                             arma::Mat<double> theta, arma::Mat<double> A,
                             const arma::Mat<double>& Q, double C, double tol,
                             const InterruptCheck& check_interrupt, int n_threads = 1);

// The model as the rest of the system sees it (see ModelDefaults for what a model states).
struct LogisticModel : ModelDefaults<LogisticModel> {
  static constexpr bool has_sigma_square = false;
  using PersonLoss = LogisticLoss;
  using ItemLoss = LogisticLoss;
  // Unstored zeros are summed cell by cell, as every cell's log(1 + exp(m)) must be.
  using ZeroPersonLoss = LogisticLoss;
  using ZeroItemLoss = LogisticLoss;
  // One projected gradient step per row, halving from 16 while above 0.001 (see
  // docs/design.md, "Logistic line search").
  static constexpr LineSearchRule person_rule() { return {16.0, 0.001, false, 0.0}; }
  static constexpr LineSearchRule item_rule() { return person_rule(); }

  // A cell's slope and curvature in its prediction s, for the exact row solves: the cell is
  // w (log(1 + exp(s)) - y s), whose curvature weight is p (1 - p), p = 1 / (1 + exp(-s)),
  // both factors formed without cancellation.
  // The logit of (y + 1/2) / 2, a clipped logit of a 0 or 1: -log 3 and log 3.
  static double working_response(double y) { return std::log((y + 0.5) / (1.5 - y)); }

  static void cell_derivatives(double y, double w, double s, double, double& slope,
                               double& curvature) {
    const double e = std::exp(-std::fabs(s));
    const double big = 1.0 / (1.0 + e), small = e / (1.0 + e);
    const double p = s >= 0.0 ? big : small;
    slope = w * (p - y);
    curvature = w * big * small;
  }

  // A fit's exact row solves take their cells in vector lanes (see ModelDefaults): each
  // cell's term as the loss's direct sum gives it, from e = exp(-|s|), which its slope and
  // curvature then take up: p = 1 / (1 + e) or e / (1 + e), and p (1 - p) their product.
  template <class Loss>
  static constexpr bool row_kernels() {
    return std::is_same<Loss, LogisticLoss>::value;
  }
  template <class V>
  static TAMSEL_ALWAYS_INLINE void cell_lanes(const V& y, const V& w, const V& s, V& term, V& e) {
    const V zero = {};
    detail::exp_neg_abs_lanes(s, e);
    V log1p_e;
    detail::log1p_unit_lanes(e, log1p_e);
    term = w * ((log1p_e + (s > zero ? s : zero)) - y * s);
  }
  template <class V>
  static TAMSEL_ALWAYS_INLINE void derivative_lanes(const V& y, const V& w, const V& s, const V& e,
                                                    V& slope, V& curvature) {
    const V zero = {};
    const V big = (zero + 1.0) / (1.0 + e);
    const V small = e * big;
    slope = w * ((s >= zero ? big : small) - y);
    curvature = w * (big * small);
  }

  // sigma_square: unused.
  template <class Cells>
  static FitResult fit(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                       arma::Mat<double> A, double, double C, const FitControl& control,
                       int n_threads) {
    return cjmle_logistic_fit(cells, Q, std::move(theta), std::move(A), C, control, n_threads);
  }
};

}  // namespace tamsel

#endif
