// The negative binomial (NB2) factor model, confirmatory (a loading pattern Q) or
// exploratory: the count in cell (i, j) has mean exp(m_ij), m_ij = theta_i' a_j, and variance
// mu + mu^2 / phi_j, one size phi_j per item; the cell contributes its negative
// log-likelihood without log(y!) (see NegBinLoss), averaged over all N * J cells. The sizes
// are either given, or estimated: after every item update each item's size takes a Newton
// step in log(phi) on that item's likelihood given its means.
#ifndef TAMSEL_MODELS_NEGBIN_NEGBIN_MODEL_H
#define TAMSEL_MODELS_NEGBIN_NEGBIN_MODEL_H

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/arma_config.h"
#include "base/collective.h"
#include "rows/block_updates.h"
#include "data/cells.h"
#include "gradient/gradient_fit.h"
#include "models/model_functions.h"
#include "models/negbin/negbin_loss.h"
#include "rows/row_search.h"
#include "data/sparse_cells.h"

namespace tamsel {

// The sizes' start from theta and A: for each item, the moment estimate of NB2 from its means
// mu, sum mu^2 / sum ((y - mu)^2 - mu) over its used cells, held inside [0.01, kMaxSize]
// (kMaxSize when the counts vary no more than Poisson counts would).
// Across processes (`comm`), the sums of every process's cells.
std::vector<double> moment_sizes(const DenseCells& cells, const arma::Mat<double>& theta,
                                 const arma::Mat<double>& A, int n_threads = 1,
                                 const Collective& comm = single_process());
std::vector<double> moment_sizes(const SparseCells& cells, const arma::Mat<double>& theta,
                                 const arma::Mat<double>& A, int n_threads = 1,
                                 const Collective& comm = single_process());

// One Newton step in log(phi_j) for every item, with its means from theta and A, halved
// until the item's objective does not rise (else the size stays). Returns the change of the
// full objective, the sum over items of their changes divided by N J. Across processes
// (`comm`, `persons` those of all), each item's step is taken on every process's sums.
double size_steps(Dispersion& sizes, const DenseCells& cells, const arma::Mat<double>& theta,
                  const arma::Mat<double>& A, int n_threads = 1,
                  const Collective& comm = single_process(), double persons = 0.0);
double size_steps(Dispersion& sizes, const SparseCells& cells, const arma::Mat<double>& theta,
                  const arma::Mat<double>& A, int n_threads = 1,
                  const Collective& comm = single_process(), double persons = 0.0);

// The whole fit on the given cells, from the starting theta and A. `sizes` empty: the sizes
// are estimated from their moment start; else they are the J sizes, fixed. The result's
// item_parameters are the sizes at the estimates.
FitResult cjmle_negbin_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                           arma::Mat<double> A, const arma::Mat<double>& sizes, double C,
                           const FitControl& control, int n_threads = 1);
FitResult cjmle_negbin_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                           arma::Mat<double> A, const arma::Mat<double>& sizes, double C,
                           const FitControl& control, int n_threads = 1);

// The model as the rest of the system sees it (see ModelDefaults for what a model states).
struct NegBinModel : ModelDefaults<NegBinModel> {
  static constexpr bool has_sigma_square = false;
  using PersonLoss = NegBinPersonLoss;
  using ItemLoss = NegBinItemLoss;
  // Unstored zeros are summed cell by cell, each with its item's size.
  using ZeroPersonLoss = NegBinPersonLoss;
  using ZeroItemLoss = NegBinItemLoss;
  // One projected gradient step per row, halving from the first step while above 0.001. The
  // cells' curvature in m, phi mu (phi + y) / (phi + mu)^2, lies below the Poisson cell's mu,
  // yet a first step of 4 rather than the Poisson model's 10 halves less often, each halving
  // costing a logarithm per cell; an item's, averaged over its persons, takes 2.
  static constexpr LineSearchRule person_rule() { return {4.0, 0.001, false, 0.0}; }
  static constexpr LineSearchRule item_rule() { return {2.0, 0.001, false, 0.0}; }

  // Counts, on the scale of the log mean, as the Poisson model's.
  static double working_response(double y) { return std::log(y + 0.5); }

  using Nuisance = Dispersion;
  template <class Cells>
  static Dispersion start_nuisance(const Cells& cells, const arma::Mat<double>& theta,
                                   const arma::Mat<double>& A, int n_threads,
                                   const Collective& comm = single_process()) {
    Dispersion sizes(moment_sizes(cells, theta, A, n_threads, comm), true);
    sizes.set_threads(n_threads);
    return sizes;
  }
  // The sizes are the items' one parameter, a J x 1 matrix.
  static Dispersion nuisance_given(const arma::Mat<double>& sizes, double) {
    if (sizes.n_cols != 1) throw std::invalid_argument("the sizes are one column, one per item");
    return Dispersion(std::vector<double>(sizes.begin(), sizes.end()), false);
  }
  static arma::Mat<double> item_parameters(const Dispersion& sizes) {
    return arma::Mat<double>(sizes.sizes());
  }
  template <class Loss>
  static Loss make_loss(double, const Dispersion& sizes) {
    return Loss(sizes);
  }
  template <class Cells>
  static void after_items(Dispersion& sizes, const Cells& cells, const arma::Mat<double>& theta,
                          const arma::Mat<double>& A, BlockObjective* objective,
                          const Collective& comm = single_process(), double persons = 0.0) {
    if (!sizes.estimated()) return;
    const double change = size_steps(sizes, cells, theta, A, sizes.threads(), comm, persons);
    if (objective != nullptr) objective->value += change;
  }

  // sigma_square: unused; the sizes are estimated.
  template <class Cells>
  static FitResult fit(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                       arma::Mat<double> A, double, double C, const FitControl& control,
                       int n_threads) {
    return cjmle_negbin_fit(cells, Q, std::move(theta), std::move(A), arma::Mat<double>(), C,
                            control, n_threads);
  }
};

}  // namespace tamsel

#endif
