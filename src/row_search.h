// The projected-gradient search that both models run on every person and item vector, and
// the block update that applies it row by row.
#ifndef TAMSEL_ROW_SEARCH_H
#define TAMSEL_ROW_SEARCH_H

#include "arma_config.h"

// The constants that tell one model's line search from another's.
struct LineSearchRule {
  double first_step;    // step length of the first trial of every row
  double min_step;      // halving continues only while the step is strictly above this
  bool further_steps;   // keep stepping while one step still gains more than further_gain
  double further_gain;
};

// One row's search. `Row` supplies the row's objective, its (masked) gradient and its
// projection:
//   double objective(const arma::Col<double>&) const;
//   arma::Col<double> gradient(const arma::Col<double>&) const;
//   arma::Col<double> project(const arma::Col<double>&) const;
// The candidate that ends the backtracking is kept even when it is worse than x: the search
// never falls back to its starting point.
template <class Row>
arma::Col<double> search_row(const Row& row, arma::Col<double> x, const LineSearchRule& rule) {
  arma::Col<double> g = row.gradient(x);
  double t = rule.first_step;
  arma::Col<double> z = row.project(x - g * t);

  auto backtrack = [&]() {
    // Strict comparisons: a NaN objective ends the halving at once.
    while (row.objective(z) > row.objective(x) && t > rule.min_step) {
      t *= 0.5;
      z = row.project(x - g * t);
    }
  };
  backtrack();

  if (rule.further_steps) {
    // The step length carries over from the previous step; it is never reset.
    while (row.objective(x) - row.objective(z) > rule.further_gain) {
      x = z;
      g = row.gradient(x);
      z = row.project(x - g * t);
      backtrack();
    }
  }
  return z;
}

// One block update: rows 0 .. n_visit - 1 of `params` are searched one after another, each
// on its own; rows beyond n_visit come back unchanged. `make_row(i)` cuts row i's data out
// of the matrices (the order of its cuts decides which index error a short matrix raises)
// and returns a Row whose member `x` is the starting vector.
template <class MakeRow>
arma::Mat<double> update_block(const arma::Mat<double>& params, arma::uword n_visit,
                               MakeRow make_row, const LineSearchRule& rule) {
  // Each new vector is one contiguous column of the working matrix.
  arma::Mat<double> W = params.t();
  for (arma::uword i = 0; i < n_visit; ++i) {
    const auto row = make_row(i);
    W.col(i) = search_row(row, row.x, rule);
  }
  return W.t();
}

#endif
