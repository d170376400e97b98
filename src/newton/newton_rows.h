// Exact solves of one row's problem inside its ball on one process: NewtonRow drives a
// row's solve (newton_solve.h) with the sums of its own cells (newton_cells.h), and
// newton_block() solves a block of rows so, on threads.
#ifndef TAMSEL_NEWTON_NEWTON_ROWS_H
#define TAMSEL_NEWTON_NEWTON_ROWS_H

#include <vector>

#include "base/arma_config.h"
#include "base/collective.h"
#include "base/parallel.h"
#include "data/pattern.h"
#include "newton/newton_cells.h"
#include "newton/newton_solve.h"
#include "rows/block_updates.h"
#include "rows/row_sources.h"

namespace tamsel {

// Drives a solve to its end on the cells' own sums: whatever the solve asks, the row's
// cells answer. Every decision is NewtonSolve's.
template <class Model, class Loss, bool kOwnRounding>
void drive_row(NewtonSolve& solve, NewtonCells<Model, Loss, kOwnRounding>& cells,
               std::vector<double>& g, std::vector<double>& H) {
  for (;;) {
    const RowAsk ask = solve.ask();
    switch (ask.kind) {
      case RowAsk::kValue: {
        double scale = 0.0;
        const double sum = cells.value(ask.at, ask.candidate, scale);
        if (solve.give_value(sum, scale)) cells.take_candidate();
        break;
      }
      case RowAsk::kDerivatives:
        cells.derivatives(ask.at, solve.free(), solve.free_count(), ask.hessian, g.data(),
                          H.data());
        solve.give_derivatives(g.data(), H.data());
        break;
      case RowAsk::kSpread:
        if (solve.give_spread(cells.spread())) cells.take_candidate();
        break;
      case RowAsk::kDone: return;
    }
  }
}

// One row's exact solve on this process. `Model` gives the cells' slopes and curvatures,
// `Loss` (bound to the other side, as the block updates bind it) the row's objective. A
// thread keeps one and solves row after row with it; its buffers hold one row's cells and a
// K x K Hessian.
template <class Model, class Loss, bool kOwnRounding = false>
class NewtonRow {
 public:
  // ridge: the penalty's lambda of the row's side (see NewtonSolve).
  NewtonRow(const Loss& loss, const std::vector<double>& quadratic, double sigma_square, index_t K,
            double C, double ridge = 0.0)
      : cells_(loss, quadratic, sigma_square, K), solve_(K, C, ridge, kOwnRounding), g_(K),
        H_(K * K) {}

  // The row's cells and vector x (read with stride), and which elements are fixed: a
  // person's first element (person true), or an item's elements whose pattern (q, may be
  // null) is 0.
  void reset(const RowCells& cells, const double* x, index_t x_stride, bool person, const double* q,
             index_t q_stride) {
    cells_.reset(cells);
    solve_.reset(x, x_stride, person, q, q_stride, cells.divisor);
  }

  // The solve as NewtonSolve::begin_solve() describes it; returns the objective at the
  // solution.
  double solve(const RowStop& stop = RowStop()) {
    solve_.begin_solve(stop);
    drive_row(solve_, cells_, g_, H_);
    return solve_.objective();
  }
  // The relative optimality residual at the row's current vector (see row_residual()).
  RowResidual residual() {
    solve_.begin_residual();
    drive_row(solve_, cells_, g_, H_);
    return solve_.residual();
  }
  // See NewtonSolve::begin_start_value().
  double start_value() {
    solve_.begin_start_value();
    drive_row(solve_, cells_, g_, H_);
    return solve_.start_value();
  }

  const double* solution() const { return solve_.solution(); }
  double objective() const { return solve_.objective(); }
  double bound_multiplier() const { return solve_.bound_multiplier(); }

  // The curvature of the row's loss in its free elements at its current vector, summed over
  // the cells rather than averaged (k x k, column-major, k the free elements in order): for a
  // negative log-likelihood, the information matrix given the other side, with the penalty's
  // curvature where there is one.
  const double* summed_curvature() {
    solve_.begin_evaluation();
    drive_row(solve_, cells_, g_, H_);
    cells_.curvature(solve_.free(), solve_.free_count(), H_.data());
    solve_.add_ridge_curvature(H_.data());
    return H_.data();
  }
  index_t free_count() const { return solve_.free_count(); }

  // The passes over cells this row has made since the last call (see NewtonCells).
  double take_work() { return cells_.take_work(); }
  // The solve's decisions and their outcome.
  const NewtonSolve& decisions() const { return solve_; }

 private:
  NewtonCells<Model, Loss, kOwnRounding> cells_;
  NewtonSolve solve_;
  std::vector<double> g_, H_;
};

// What a block of exact solves reports: every row's objective at its new vector, and its
// relative optimality residual when asked for instead of a solve.
struct NewtonBlock {
  std::vector<double> objective;
  std::vector<double> residual;
  // With `starts` set, each solved row's objective at its start as given (see
  // NewtonRow::start_value()), in `start`.
  bool starts = false;
  std::vector<double> start;
  // With `multipliers` set, each solved row's bound multiplier (see
  // NewtonRow::bound_multiplier()), in `multiplier`.
  bool multipliers = false;
  std::vector<double> multiplier;
  // The passes over cells the block's rows made (see NewtonRow::take_work()).
  double work = 0.0;

  // Sized for a block of n rows, solved (`solve`) or measured.
  void prepare(index_t n, bool solve) {
    objective.assign(n, 0.0);
    residual.assign(solve ? 0 : n, 0.0);
    start.assign(solve && starts ? n : 0, 0.0);
    multiplier.assign(solve && multipliers ? n : 0, 0.0);
  }
  // Row r's outcome from its solve (or its measurement), its vector into row r of `out`.
  void record(index_t r, const NewtonSolve& row, bool solved, arma::Mat<double>& out) {
    objective[r] = row.objective();
    if (!solved) {
      residual[r] = row.residual().relative;
      return;
    }
    if (multipliers) multiplier[r] = row.bound_multiplier();
    put_row(row.solution(), out.n_cols, out, r);
  }
};

// The persons (person = true; `rows` are A's rows) or the items of a block, each solved
// exactly from its vector in `start` and written to `out`, or, with `solve` false, only
// measured, each row solved as far as `stop` asks. `only`, when not null, lists the rows to
// visit (in order); the others are copied. Rows are independent and each one's arithmetic is
// its own, so the results are the same bits whatever the number of threads.
// `ridge` is the penalty of the block's side (see penalty.h).
template <class Model, class Loss, class Source>
void newton_block(const arma::Mat<double>& start, const Source& source, const Loss& loss,
                  double sigma_square, const Pattern& Q, bool person, double C, int n_threads,
                  bool solve, const RowStop& stop, const std::vector<index_t>* only,
                  arma::Mat<double>& out, NewtonBlock& report, double ridge = 0.0) {
  const index_t n = start.n_rows, K = start.n_cols;
  out = start;
  report.prepare(n, solve);
  std::vector<double> work(n, 0.0);
  const std::vector<double> quadratic =
      quadratic_hessian(loss, K, std::integral_constant<bool, HasQuadratic<Loss>::value>());
  using Buffers = typename Source::Buffers;
  struct State {
    NewtonRow<Model, Loss> row;
    Buffers buffers;
  };
  const index_t count = only != nullptr ? only->size() : n;
  const index_t chunk = person ? kPersonBlock : kItemChunk;
  parallel_chunks(
      count, chunk, n_threads,
      [&]() {
        return State{NewtonRow<Model, Loss>(loss, quadratic, sigma_square, K, C, ridge),
                     source.buffers()};
      },
      [&](State& s, index_t begin, index_t end) {
        auto on_row = [&](index_t r, const RowCells& cells) {
          s.row.reset(cells, row_start(start, r), n, person, person ? nullptr : Q.row(r), Q.n_rows);
          if (solve) {
            if (report.starts) report.start[r] = s.row.start_value();
            s.row.solve(stop);
          } else {
            s.row.residual();
          }
          report.record(r, s.row.decisions(), solve, out);
          work[r] = s.row.take_work();
        };
        if (only == nullptr) {
          source.rows(s.buffers, begin, end, on_row);
        } else {
          for (index_t i = begin; i < end; ++i) {
            const index_t r = (*only)[i];
            source.rows(s.buffers, r, r + 1, on_row);
          }
        }
      });
  report.work = 0.0;
  for (double w : work) report.work += w;
}

// Each row's objective at its vector in `at` as given (a vector outside its ball is not
// brought onto its edge), as a solve of the row finishes it (NewtonSolve::start_value()): the
// cells' sum, added up over `comm`'s processes, with the penalty of the row's side (`ridge`),
// divided by `divisor` cells (0: each row's own, RowCells::divisor). An item's value is then
// the one its solve reports when it ends at that vector, bit for bit, so that the mean of the
// items' values is the full objective that an items' block update already knows
// (NewtonBlocks::from_items()). Rows over threads, each one's arithmetic its own: the same
// bits for any number of threads.
template <class Model, class Loss, class Source>
void newton_values(const arma::Mat<double>& at, const Source& source, const Loss& loss,
                   double sigma_square, const Pattern& Q, bool person, double C, int n_threads,
                   double ridge, std::vector<double>& values,
                   const Collective& comm = single_process(), double divisor = 0.0) {
  const index_t n = at.n_rows, K = at.n_cols;
  const std::vector<double> quadratic =
      quadratic_hessian(loss, K, std::integral_constant<bool, HasQuadratic<Loss>::value>());
  // Each row's sum and scale, then the divisor of its own cells.
  std::vector<double> sums(2 * n, 0.0), divisors(n, 0.0);
  using Buffers = typename Source::Buffers;
  struct State {
    NewtonCells<Model, Loss> cells;
    Buffers buffers;
    std::vector<double> x;
  };
  parallel_chunks(
      n, person ? kPersonBlock : kItemChunk, n_threads,
      [&]() {
        return State{NewtonCells<Model, Loss>(loss, quadratic, sigma_square, K), source.buffers(),
                     std::vector<double>(K)};
      },
      [&](State& s, index_t begin, index_t end) {
        source.rows(s.buffers, begin, end, [&](index_t r, const RowCells& cells) {
          s.cells.reset(cells);
          for (index_t k = 0; k < K; ++k) s.x[k] = at.at(r, k);
          double scale = 0.0;
          sums[2 * r] = s.cells.value(s.x.data(), false, scale);
          sums[2 * r + 1] = scale;
          divisors[r] = cells.divisor;
        });
      });
  comm.sum(sums.data(), sums.size());
  values.assign(n, 0.0);
  NewtonSolve solve(K, C, ridge, false);
  for (index_t r = 0; r < n; ++r) {
    solve.reset(row_start(at, r), n, person, person ? nullptr : Q.row(r), Q.n_rows,
                divisor > 0.0 ? divisor : divisors[r]);
    solve.begin_start_value();
    solve.give_value(sums[2 * r], sums[2 * r + 1]);
    values[r] = solve.start_value();
  }
}

}  // namespace tamsel

#endif
