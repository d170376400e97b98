// The Poisson factor model, confirmatory (a loading pattern Q) or exploratory: the count in
// cell (i, j) has rate exp(m_ij) with m_ij = theta_i' a_j, and the cell contributes
// Omega(i, j) * (exp(m_ij) - Y(i, j) * m_ij), averaged over all N * J cells.
#ifndef TAMSEL_MODELS_POISSON_POISSON_MODEL_H
#define TAMSEL_MODELS_POISSON_POISSON_MODEL_H

#include <cmath>
#include <type_traits>
#include <utility>

#include "base/arma_config.h"
#include "rows/block_updates.h"
#include "data/cells.h"
#include "gradient/gradient_fit.h"
#include "simd/fast_exp.h"
#include "simd/fast_log.h"
#include "models/model_functions.h"
#include "models/poisson/poisson_loss.h"
#include "rows/row_search.h"
#include "data/sparse_cells.h"

namespace tamsel {

double neg_loglik_poisson(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                          const arma::Mat<double>& Omega);

double neg_loglik_poisson_i_cpp(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                                const arma::Mat<double>& A, const arma::Col<double>& theta_i);

double neg_loglik_poisson_j_cpp(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                                const arma::Col<double>& a_j, const arma::Mat<double>& theta);

arma::Col<double> grad_neg_loglik_poisson_thetai_cpp(const arma::Col<double>& y_i,
                                                     const arma::Col<double>& omega_i,
                                                     const arma::Mat<double>& A,
                                                     const arma::Col<double>& theta_i);

arma::Col<double> grad_neg_loglik_poisson_A_j_cpp(const arma::Col<double>& y_j,
                                                  const arma::Col<double>& omega_j,
                                                  const arma::Col<double>& a_j,
                                                  const arma::Col<double>& q_j,
                                                  const arma::Mat<double>& theta);

// The block updates spread their rows over n_threads threads; the results do not depend on
// the number.
arma::Mat<double> Update_theta_poisson_cpp(const arma::Mat<double>& theta,
                                           const arma::Mat<double>& Y,
                                           const arma::Mat<double>& Omega,
                                           const arma::Mat<double>& A, double C, int n_threads = 1);

arma::Mat<double> Update_A_poisson_cpp(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                       const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                       const arma::Mat<double>& theta, double C, int n_threads = 1);

// The whole fit on the given cells, from the starting theta and A.
FitResult cjmle_poisson_fit(const tamsel::DenseCells& cells, const tamsel::Pattern& Q,
                            arma::Mat<double> theta, arma::Mat<double> A, double C,
                            const FitControl& control, int n_threads = 1);

// The same on sparse cells; unstored observed zeros are summed cell by cell, as every cell's
// rate must be.
FitResult cjmle_poisson_fit(const tamsel::SparseCells& cells, const tamsel::Pattern& Q,
                            arma::Mat<double> theta, arma::Mat<double> A, double C,
                            const FitControl& control, int n_threads = 1);

// The same on double matrices whose every value counts, with `check_interrupt` run before
// every further iteration and no cap on the iterations.
FitResult cjmle_poisson_fit(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                            arma::Mat<double> theta, arma::Mat<double> A,
                            const arma::Mat<double>& Q, double C, double tol,
                            const InterruptCheck& check_interrupt, int n_threads = 1);

// The model as the rest of the system sees it (see ModelDefaults for what a model states).
struct PoissonModel : ModelDefaults<PoissonModel> {
  static constexpr bool has_sigma_square = false;
  using PersonLoss = PoissonLoss;
  using ItemLoss = PoissonLoss;
  // Unstored zeros are summed cell by cell, as every cell's rate must be.
  using ZeroPersonLoss = PoissonLoss;
  using ZeroItemLoss = PoissonLoss;
  // One projected gradient step per row, halving from 10 while above 0.001.
  static constexpr LineSearchRule person_rule() { return {10.0, 0.001, false, 0.0}; }
  static constexpr LineSearchRule item_rule() { return person_rule(); }

  // A cell's slope and curvature in its prediction s, for the exact row solves: the cell is
  // w (exp(s) - y s), whose curvature weight is the mean mu = exp(s).
  static void cell_derivatives(double y, double w, double s, double, double& slope,
                               double& curvature) {
    derivatives_given(y, w, cell_mean(s), slope, curvature);
  }
  // The exponential is most of a cell's cost: the exact row solves keep it from the
  // objective's evaluation for the slopes and curvatures at the same point.
  template <class Loss>
  static constexpr bool shares_cell_mean() {
    return std::is_same<Loss, PoissonLoss>::value;
  }
  static double cell_mean(double s) { return std::exp(s); }
  // The means of n cells at once, as accurate as cell_mean() but not always its bits.
  static void cell_means(const double* s, index_t n, double* mu) { exp_accurate(s, mu, n); }
  // log(y + 1/2): finite at 0, near log(y) for large counts.
  static double working_response(double y) { return std::log(y + 0.5); }
  static double cell_term_given(double y, double w, double s, double mu) {
    return PoissonLoss::term(y, w, s, mu);
  }
  // For doubles, or for cells in vector lanes (the same arithmetic lane by lane).
  template <class T>
  static TAMSEL_ALWAYS_INLINE void derivatives_given(const T& y, const T& w, const T& mu, T& slope,
                                                     T& curvature) {
    slope = w * (mu - y);
    curvature = w * mu;
  }
  // A fit's exact row solves take their cells in vector lanes (see ModelDefaults): each
  // cell's term and its mean mu = exp(s) from one exponential per point, to a few units in
  // the last place (exp_lanes_whole_range()), which its slope and curvature then take up.
  template <class Loss>
  static constexpr bool row_kernels() {
    return std::is_same<Loss, PoissonLoss>::value;
  }
  template <class V>
  static TAMSEL_ALWAYS_INLINE void cell_lanes(const V& y, const V& w, const V& s, V& term, V& mu) {
    detail::exp_lanes_whole_range(s, mu);
    term = w * (mu - y * s);
  }
  template <class V>
  static TAMSEL_ALWAYS_INLINE void derivative_lanes(const V& y, const V& w, const V&, const V& mu,
                                                    V& slope, V& curvature) {
    derivatives_given(y, w, mu, slope, curvature);
  }

  // sigma_square: unused.
  template <class Cells>
  static FitResult fit(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                       arma::Mat<double> A, double, double C, const FitControl& control,
                       int n_threads) {
    return cjmle_poisson_fit(cells, Q, std::move(theta), std::move(A), C, control, n_threads);
  }
};

}  // namespace tamsel

#endif
