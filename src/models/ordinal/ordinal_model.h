// The ordinal (graded response) factor model, confirmatory (a loading pattern Q) or
// exploratory: item j's categories are 1..L_j and P(Y_ij >= k) = F(m_ij - tau_jk), k = 2..L_j,
// m_ij = theta_i' a_j, with the cut points of each item ordered and summing to 0, so that the
// intercept a_j0 is the item's location in its ball (see OrdinalLoss). After every item
// update each item's cut points take a projected Newton step with its vector fixed, in
// the gaps between successive cut points, each gap held in [0, 2 C^2], the widest range of
// m that the balls allow, so that a category that an item never shows keeps a zero width
// and cut points beyond the data stay finite.
#ifndef TAMSEL_MODELS_ORDINAL_ORDINAL_MODEL_H
#define TAMSEL_MODELS_ORDINAL_ORDINAL_MODEL_H

#include <stdexcept>
#include <utility>

#include "base/arma_config.h"
#include "base/collective.h"
#include "data/cells.h"
#include "data/sparse_cells.h"
#include "gradient/gradient_fit.h"
#include "models/model_functions.h"
#include "models/ordinal/ordinal_loss.h"
#include "rows/block_updates.h"
#include "rows/row_search.h"

namespace tamsel {

// Every item's cut points' step with theta and A fixed (see the model above). Returns the
// change of the full objective, the sum over items of their changes divided by N J.
double threshold_steps(Thresholds& thresholds, const DenseCells& cells,
                       const arma::Mat<double>& theta, const arma::Mat<double>& A,
                       int n_threads = 1);
double threshold_steps(Thresholds& thresholds, const SparseCells& cells,
                       const arma::Mat<double>& theta, const arma::Mat<double>& A,
                       int n_threads = 1);

// The largest relative optimality residual of the cut points at theta and A: each item's (or
// the shared ones') gradient in its gaps, those held on a bound left out.
double threshold_residual(const Thresholds& thresholds, const DenseCells& cells,
                          const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          int n_threads = 1);
double threshold_residual(const Thresholds& thresholds, const SparseCells& cells,
                          const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          int n_threads = 1);

// The whole fit by the gradient solver from the starting theta, A and cut points (`tau`, as
// Thresholds takes them). The result's item_parameters are the cut points at the estimates.
FitResult cjmle_ordinal_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                            arma::Mat<double> A, const arma::Mat<double>& tau, double C,
                            const FitControl& control, int n_threads = 1);
FitResult cjmle_ordinal_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                            arma::Mat<double> A, const arma::Mat<double>& tau, double C,
                            const FitControl& control, int n_threads = 1);

// The model as the rest of the system sees it (see ModelDefaults for what a model states).
struct OrdinalModel : ModelDefaults<OrdinalModel> {
  static constexpr bool has_sigma_square = false;
  using PersonLoss = OrdinalPersonLoss;
  using ItemLoss = OrdinalItemLoss;
  // Unstored cells of a sparse Y are missing for this model, never a category.
  using ZeroPersonLoss = OrdinalPersonLoss;
  using ZeroItemLoss = OrdinalItemLoss;
  // As the logistic model's: its cells' curvature is at most twice a logistic cell's.
  static constexpr LineSearchRule person_rule() { return {4.0, 0.001, false, 0.0}; }
  static constexpr LineSearchRule item_rule() { return {2.0, 0.001, false, 0.0}; }

  using Nuisance = Thresholds;
  // A fit always starts from given cut points (the data's cumulative proportions, which
  // the R side forms from the categories it knows) and estimates them; scoring and the
  // residual hold them as they are, as they take no step of their own.
  template <class Cells>
  static Thresholds start_nuisance(const Cells&, const arma::Mat<double>&, const arma::Mat<double>&,
                                   int, const Collective& = single_process()) {
    throw std::invalid_argument("an ordinal fit starts from given cut points");
  }
  static Thresholds nuisance_given(const arma::Mat<double>& tau, double C) {
    return Thresholds(tau, 2.0 * C * C);
  }
  static void set_nuisance_threads(Thresholds& thresholds, int n_threads) {
    thresholds.set_threads(n_threads);
  }
  static arma::Mat<double> item_parameters(const Thresholds& thresholds) {
    return thresholds.matrix();
  }
  template <class Loss>
  static Loss make_loss(double, const Thresholds& thresholds) {
    return Loss(thresholds);
  }
  template <class Cells>
  static void after_items(Thresholds& thresholds, const Cells& cells,
                          const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          BlockObjective* objective, const Collective& comm = single_process(),
                          double = 0.0) {
    if (comm.size() > 1) {
      throw std::invalid_argument("the ordinal model's cut points are not fitted across processes");
    }
    const double change = threshold_steps(thresholds, cells, theta, A, thresholds.threads());
    if (objective != nullptr) objective->value += change;
  }

  template <class Cells>
  static double nuisance_residual(const Thresholds& thresholds, const Cells& cells,
                                  const arma::Mat<double>& theta, const arma::Mat<double>& A,
                                  int n_threads) {
    return threshold_residual(thresholds, cells, theta, A, n_threads);
  }

  // sigma_square: unused. Without given cut points there is nothing to start from.
  template <class Cells>
  static FitResult fit(const Cells&, const Pattern&, arma::Mat<double>, arma::Mat<double>, double,
                       double, const FitControl&, int) {
    throw std::invalid_argument("an ordinal fit starts from given cut points");
  }
};

}  // namespace tamsel

#endif
