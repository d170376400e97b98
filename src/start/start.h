// Data-driven starting values. The fit is non-convex and its projected gradient steps
// converge slowly along flat directions, so a start near the answer matters more than any
// setting. The start fits the model's scale of the data (see StartScale) by least squares
// over the used cells, the person intercept fixed at 1:
//   1. a truncated SVD of the column-centred data, with unused cells at their column's mean,
//      found by subspace iteration, gives the first loadings;
//   2. a few rounds of alternating least squares on the used cells alone (each person's
//      scores given the items, then each item's intercept and loadings given the persons)
//      take them close to the least-squares fit, which for the linear model is the fit's
//      own optimum whenever no bound is active;
//   3. the scores are centred, whitened and turned to the principal axes of the loadings
//      (exploratory fits), or only scaled to unit variance (confirmatory fits, whose pattern
//      must keep its zeros), and every vector is moved into its ball.
// Every product runs block by block over the data where they lie: no N x J matrix is made.
#ifndef TAMSEL_START_START_H
#define TAMSEL_START_START_H

#include <functional>
#include <vector>

#include "base/arma_config.h"
#include "data/cells.h"
#include "base/collective.h"
#include "data/data_scan.h"
#include "data/sparse_cells.h"
#include "linalg/kernels.h"
#include "data/pattern.h"
#include "start/start_scale.h"

namespace tamsel {

struct StartSettings {
  index_t n_factors = 1;
  Pattern Q;  // J x (n_factors + 1): a 0 keeps that element of A at 0; none, all free
  double C = 5.0;
  int power_iterations = 1;
  // Components of the subspace iteration beyond n_factors + 4, so that the subspace serves
  // later starts with more factors; and such a subspace from an earlier start on the same
  // data (U'X, components x J), used instead of a new one when it has enough components.
  index_t components = 0;
  const arma::Mat<double>* subspace = nullptr;
  // Rounds of alternating least squares: they stop once a round lowers the residual sum of
  // squares by no more than als_tolerance of it, and after at most als_rounds, or when that
  // is 0, after as many as fit into the work of one round on 5 million cells (at least 1,
  // at most 25), so that small data get the least-squares fit and large data pay one round.
  // The cells counted are all N x J, stored or not: a sparse Y gets the rounds, and so the
  // start, of the dense Y of the same data.
  int als_rounds = 0;
  double als_tolerance = 1e-12;
  int n_threads = 1;
  // The processes that share the persons (see collective.h), and the persons of all of
  // them; the scan's column counts and sums must then be those of all. None: this process
  // holds every person.
  const Collective* comm = nullptr;
  double persons = 0.0;
};

struct StartValues {
  arma::Mat<double> theta, A;
  std::vector<index_t> rescaled_items;  // items whose start the ball had to shrink, in order
  arma::Mat<double> subspace;           // the subspace the start came from (see StartSettings)
};

// `scan` must come from the same cells, with the same scale. `check_interrupt` runs between
// passes over the data and may throw to abandon the start.
StartValues default_start(const DenseCells& cells, const DataScan& scan, const StartScale& scale,
                          const StartSettings& settings,
                          const std::function<void()>& check_interrupt);
StartValues default_start(const SparseCells& cells, const DataScan& scan, const StartScale& scale,
                          const StartSettings& settings,
                          const std::function<void()>& check_interrupt);

}  // namespace tamsel

#endif
