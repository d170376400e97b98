// The projected-gradient search that every model runs on every person and item vector.
#ifndef TAMSEL_ROWS_ROW_SEARCH_H
#define TAMSEL_ROWS_ROW_SEARCH_H

#include <cmath>

namespace tamsel {

// The constants that tell one model's line search from another's.
struct LineSearchRule {
  double first_step;   // step length of the first trial of every row
  double min_step;     // halving continues only while the step is strictly above this
  bool further_steps;  // keep stepping while one step still gains more than further_gain
  double further_gain;
  // When the candidate at min_step is not finite and the start is, halve on until a candidate
  // is no worse than the start (see search_row). The fits on plain matrices, the registered
  // routines', search as the algorithm is written and keep the last candidate, whatever it is.
  bool finite_candidates = true;
};

// A rule as the algorithm is written (see finite_candidates).
constexpr LineSearchRule as_written(LineSearchRule rule) {
  rule.finite_candidates = false;
  return rule;
}

// One row's search. `Row` is positioned at the starting vector x and supplies:
//   double start();             objective at x; prepares the gradient step from x
//   double try_step(double t);  makes the candidate P(x - t g) and returns its objective
//   double objective() const;   the objective at x that the last candidate is to be compared
//                               with: start()'s value, or a closer one that try_step() found
//   double move_to_candidate(); x becomes the candidate; returns start()
// The candidate that ends the backtracking is kept even when it is worse than x: the search
// never falls back to its starting point, unless that candidate is not finite and x is (see
// finite_candidates). Returns the objective of the kept candidate.
template <class Row>
double search_row(Row& row, const LineSearchRule& rule) {
  row.start();
  double t = rule.first_step;
  double fz = row.try_step(t);

  auto backtrack = [&]() {
    // Strict comparisons: a NaN objective ends the halving at once.
    while (fz > row.objective() && t > rule.min_step) {
      t *= 0.5;
      fz = row.try_step(t);
    }
    // A candidate whose objective is not finite is never kept over a finite start: a gradient
    // of huge cells (a count of 2^53) carries even the smallest step across the ball, where
    // an exponential overflows, and the rows would go on from infinity to NaN. The halving
    // then goes on below min_step until a candidate is no worse than the start; at worst the
    // step vanishes and the candidate is the starting point. Finite objectives never get
    // here, so their steps are as before.
    if (rule.finite_candidates && !std::isfinite(fz) && std::isfinite(row.objective())) {
      while (!(fz <= row.objective()) && t > 0.0) {
        t *= 0.5;
        fz = row.try_step(t);
      }
    }
  };
  backtrack();

  if (rule.further_steps) {
    // The step length carries over from the previous step; it is never reset.
    while (row.objective() - fz > rule.further_gain) {
      row.move_to_candidate();
      fz = row.try_step(t);
      backtrack();
    }
  }
  return fz;
}

}  // namespace tamsel

#endif
