// The projected-gradient search that every model runs on every person and item vector.
#ifndef TAMSEL_ROW_SEARCH_H
#define TAMSEL_ROW_SEARCH_H

namespace tamsel {

// The constants that tell one model's line search from another's.
struct LineSearchRule {
  double first_step;   // step length of the first trial of every row
  double min_step;     // halving continues only while the step is strictly above this
  bool further_steps;  // keep stepping while one step still gains more than further_gain
  double further_gain;
};

// One row's search. `Row` is positioned at the starting vector x and supplies:
//   double start();             objective at x; prepares the gradient step from x
//   double try_step(double t);  makes the candidate P(x - t g) and returns its objective
//   double objective() const;   the objective at x that the last candidate is to be compared
//                               with: start()'s value, or a closer one that try_step() found
//   double move_to_candidate(); x becomes the candidate; returns start()
// The candidate that ends the backtracking is kept even when it is worse than x: the search
// never falls back to its starting point. Returns the objective of the kept candidate.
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
