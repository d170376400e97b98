// Block updates shared by every model: every person (or item) vector is searched on its own,
// rows spread over threads, after the shapes are checked (see check_person_shapes).
#ifndef TAMSEL_ROWS_BLOCK_UPDATES_H
#define TAMSEL_ROWS_BLOCK_UPDATES_H

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "base/arma_compat.h"
#include "base/arma_config.h"
#include "data/cells.h"
#include "rows/moments.h"
#include "linalg/kernels.h"
#include "rows/line_row.h"
#include "base/parallel.h"
#include "data/pattern.h"
#include "rows/penalty.h"
#include "rows/row_search.h"
#include "rows/row_sources.h"
#include "data/sparse_cells.h"

namespace tamsel {

inline double further_gain(const LineSearchRule& rule) {
  return rule.further_steps ? rule.further_gain : std::nan("");
}

// An objective value from a block update: the mean over rows of each row's objective, at its
// starting vector (person update) or at its kept candidate (item update). It equals the full
// objective at those estimates up to rounding; `scale` bounds the size of the terms behind
// it, so that a caller can tell whether a comparison might turn on that rounding.
// `total` and `total_scale` are the sums behind them, which processes that share the rows
// add up before dividing by the rows of all.
struct BlockObjective {
  double value = 0.0;
  double scale = 0.0;
  double total = 0.0;
  double total_scale = 0.0;
};

inline void average_rows(const std::vector<double>& values, const std::vector<double>& scales,
                         BlockObjective* out) {
  double total = 0.0, scale = 0.0;
  for (std::size_t r = 0; r < values.size(); ++r) {
    total += values[r];
    scale += scales[r];
  }
  out->value = total / static_cast<double>(values.size());
  out->scale = scale / static_cast<double>(values.size());
  out->total = total;
  out->total_scale = scale;
}

// A loss whose rows carry a quadratic term learns the other side's parameters first (see
// HasQuadratic); any other is used as it is.
template <class Loss>
Loss bound_to(const Loss& loss, const arma::Mat<double>& other, std::true_type) {
  Loss bound = loss;
  bound.bind(other);
  return bound;
}
template <class Loss>
const Loss& bound_to(const Loss& loss, const arma::Mat<double>&, std::false_type) {
  return loss;
}

// The K elements of v as row r of out, written straight into out's columns: a transposed
// copy of the rows would be one more matrix of the size of out.
inline void put_row(const double* v, index_t K, arma::Mat<double>& out, index_t r) {
  for (index_t k = 0; k < K; ++k) out.at(r, k) = v[k];
}

// `out` in the shape of m, its rows from `updated` on copied from m (the rows that a block
// update does not visit keep their vectors); the rows before are the update's to write.
inline void start_from(const arma::Mat<double>& m, index_t updated, arma::Mat<double>& out) {
  out.set_size(m.n_rows, m.n_cols);
  if (updated >= m.n_rows) return;
  for (index_t k = 0; k < m.n_cols; ++k) {
    std::copy(m.colptr(k) + updated, m.colptr(k) + m.n_rows, out.colptr(k) + updated);
  }
}

// Row r's cells from a source, gathered only when first asked for (see MomentRow).
template <class Source, class Buffers>
struct LazyRowCells {
  const Source& source;
  Buffers& buffers;
  index_t r;
  bool gathered;
  RowCells row;
  const RowCells& cells() {
    if (!gathered) source.rows(buffers, r, r + 1, [&](index_t, const RowCells& c) { row = c; });
    gathered = true;
    return row;
  }
};

// Person updates that run on the persons' moments where they pay (see PersonMoments): the
// linear model's on sparse cells whose unstored cells are missing. Everywhere else none.
struct NoPersonMoments {
  bool usable() const { return false; }
  index_t scratch_size() const { return 0; }
};
template <class Loss, class Cells>
NoPersonMoments person_moments(const Cells&, const arma::Mat<double>&, const Loss&) {
  return NoPersonMoments();
}
inline PersonMoments person_moments(const SparseCells& cells, const arma::Mat<double>& A,
                                    const LinearPersonLoss&) {
  return cells.absent() == Absent::kMissing ? PersonMoments(cells, A) : PersonMoments();
}

// Each thread's row search on the persons' moments, kept from one person to the next.
struct NoMomentRow {};
template <class Source, class Buffers, class Loss>
NoMomentRow person_moment_row(const NoPersonMoments&, const Loss&, index_t, double, double,
                              double) {
  return NoMomentRow();
}
template <class Source, class Buffers>
MomentRow<false, PersonRole, LazyRowCells<Source, Buffers>> person_moment_row(
    const PersonMoments&, const LinearPersonLoss& loss, index_t K, double C, double further,
    double ridge) {
  return MomentRow<false, PersonRole, LazyRowCells<Source, Buffers>>(loss, K, C, further, ridge);
}

template <class Cells, class Source, class Buffers>
bool search_person_on_moments(const NoPersonMoments&, NoMomentRow&, index_t, const Cells&,
                              const Source&, Buffers&, const arma::Mat<double>&,
                              const LineSearchRule&, double*, double*, double&, double&) {
  return false;
}

// Person i's search on their moments, into `result`; false, with nothing done, when a moment
// is not finite. `scratch` holds K + 1 + K^2 and PersonMoments::scratch_size() more.
template <class Source, class Buffers, class Row>
bool search_person_on_moments(const PersonMoments& moments, Row& row, index_t i,
                              const SparseCells& cells, const Source& source, Buffers& buffers,
                              const arma::Mat<double>& theta, const LineSearchRule& rule,
                              double* scratch, double* result, double& initial,
                              double& initial_scale) {
  const index_t K = theta.n_cols;
  double* m = scratch + moments.scratch_size();
  if (!moments.of(cells, i, scratch, m)) return false;
  LazyRowCells<Source, Buffers> rows{source, buffers, i, false, RowCells()};
  row.reset(MomentsView{m, m[K], m + K + 1}, cells.row_length(i),
            static_cast<double>(cells.y_cols()), &rows, theta.memptr() + i, theta.n_rows, nullptr,
            0);
  search_row(row, rule);
  std::copy(row.candidate(), row.candidate() + K, result);
  initial = row.initial_objective();
  initial_scale = row.initial_scale();
  return true;
}

// Item updates that run on the items' moments where they pay (see ItemMoments): the linear
// model's on sparse cells whose unstored cells are missing. Everywhere else none.
struct NoItemMoments {
  bool usable(index_t) const { return false; }
};
template <class Loss, class Cells>
NoItemMoments item_moments(const Cells&, const arma::Mat<double>&, const Loss&, int) {
  return NoItemMoments();
}
inline ItemMoments item_moments(const SparseCells& cells, const arma::Mat<double>& theta,
                                const LinearItemLoss&, int n_threads) {
  return cells.absent() == Absent::kMissing ? ItemMoments(cells, theta, n_threads) : ItemMoments();
}

template <class Source, class Buffers, class Loss>
void search_on_moments(const NoItemMoments&, index_t, const Source&, Buffers&, const Loss&,
                       const arma::Mat<double>&, const Pattern&, double, double,
                       const LineSearchRule&, double&, double&, arma::Mat<double>&) {}

// Item j's search on its moments; its cells are gathered only if a decision needs them.
template <class Source, class Buffers>
void search_on_moments(const ItemMoments& moments, index_t j, const Source& source,
                       Buffers& buffers, const LinearItemLoss& loss, const arma::Mat<double>& A,
                       const Pattern& Q, double C, double ridge, const LineSearchRule& rule,
                       double& objective, double& scale, arma::Mat<double>& out) {
  using Cells = LazyRowCells<Source, Buffers>;
  Cells cells{source, buffers, j, false, RowCells()};
  const index_t K = A.n_cols;
  MomentRow<true, ItemRole, Cells> row(loss, K, C, further_gain(rule), ridge);
  row.reset(moments.of(j), source.stored(j), static_cast<double>(source.length()), &cells,
            row_start(A, j), A.n_rows, Q.row(j), Q.n_rows);
  objective = search_row(row, rule);
  scale = row.candidate_scale();
  put_row(row.candidate(), K, out, j);
}

// The new person vectors go to `out`, which keeps its memory from an earlier call of the
// same size, as do the buffers of `ws`. `ridge` is the persons' penalty (see penalty.h), in
// each row's objective and so in `before`.
template <class Loss, class Cells>
void update_persons(const arma::Mat<double>& theta, const Cells& cells, const arma::Mat<double>& A,
                    double C, const Loss& loss, const LineSearchRule& rule, int n_threads,
                    BlockObjective* before, arma::Mat<double>& out, Workspace& ws,
                    double ridge = 0.0) {
  check_person_shapes<Loss>(theta, cells, A);
  const index_t n = cells.y_rows(), K = A.n_cols;
  std::vector<double> start_objective(before != nullptr ? n : 0),
      start_scale(start_objective.size());
  const index_t theta_stride = theta.n_rows;
  start_from(theta, n, out);
  const auto source = person_rows<Loss>(cells, A, ws);
  const Loss& row_loss = bound_to(loss, A, HasQuadratic<Loss>());
  using Buffers = typename decltype(source)::Buffers;

  const auto moments = person_moments(cells, A, loss);
  using Source = std::remove_const_t<decltype(source)>;
  using MomentRowType = decltype(person_moment_row<Source, Buffers>(moments, row_loss, K, C,
                                                                    further_gain(rule), ridge));

  // A block's new vectors are kept together, then written to out a column at a time: one
  // write stream instead of one per column.
  struct State {
    LineRow<Loss, PersonRole> row;
    MomentRowType moment_row;
    Buffers buffers;
    std::vector<double> block, scratch;
  };
  parallel_chunks(
      n, kPersonBlock, n_threads,
      [&]() {
        return State{
            LineRow<Loss, PersonRole>(row_loss, source.max_cells(), K, C, further_gain(rule),
                                      ridge),
            person_moment_row<Source, Buffers>(moments, row_loss, K, C, further_gain(rule), ridge),
            source.buffers(), std::vector<double>(kPersonBlock * K),
            std::vector<double>(moments.usable() ? moments.scratch_size() + K + 1 + K * K : 0)};
      },
      [&](State& s, index_t begin, index_t end) {
        auto on_cells = [&](index_t i, const RowCells& row) {
          s.row.reset(row, theta.memptr() + i, theta_stride, nullptr, 0);
          search_row(s.row, rule);
          std::copy(s.row.candidate(), s.row.candidate() + K, s.block.data() + (i - begin) * K);
          if (before != nullptr) {
            start_objective[i] = s.row.initial_objective();
            start_scale[i] = s.row.initial_scale();
          }
        };
        if (!moments.usable()) {
          source.rows(s.buffers, begin, end, on_cells);
        } else {
          for (index_t i = begin; i < end; ++i) {
            double initial = 0.0, initial_scale = 0.0;
            if (search_person_on_moments(moments, s.moment_row, i, cells, source, s.buffers, theta,
                                         rule, s.scratch.data(), s.block.data() + (i - begin) * K,
                                         initial, initial_scale)) {
              if (before != nullptr) {
                start_objective[i] = initial;
                start_scale[i] = initial_scale;
              }
            } else {
              source.rows(s.buffers, i, i + 1, on_cells);
            }
          }
        }
        for (index_t k = 0; k < K; ++k) {
          for (index_t i = begin; i < end; ++i) out.at(i, k) = s.block[(i - begin) * K + k];
        }
      });
  if (before != nullptr) average_rows(start_objective, start_scale, before);
}

template <class Loss, class Cells>
arma::Mat<double> update_persons(const arma::Mat<double>& theta, const Cells& cells,
                                 const arma::Mat<double>& A, double C, const Loss& loss,
                                 const LineSearchRule& rule, int n_threads,
                                 BlockObjective* before) {
  arma::Mat<double> out;
  Workspace ws;
  update_persons(theta, cells, A, C, loss, rule, n_threads, before, out, ws);
  return out;
}

// `ridge` is the items' penalty (see penalty.h), in each row's objective and so in
// `objective`.
template <class Loss, class Cells>
void update_items(const arma::Mat<double>& A, const Pattern& Q, const Cells& cells,
                  const arma::Mat<double>& theta, double C, const Loss& loss,
                  const LineSearchRule& rule, int n_threads, BlockObjective* objective,
                  arma::Mat<double>& out, Workspace& ws, double ridge = 0.0) {
  check_item_shapes<Loss>(A, Q, cells, theta);
  const index_t J = A.n_rows, K = theta.n_cols;
  start_from(A, J, out);
  std::vector<double> item_objective(J), item_scale(J);
  const auto source = item_columns<Loss>(cells, theta, ws);
  const Loss& row_loss = bound_to(loss, theta, HasQuadratic<Loss>());
  using Buffers = typename decltype(source)::Buffers;

  const auto moments = item_moments(cells, theta, loss, n_threads);

  struct State {
    LineRow<Loss, ItemRole> row;
    Buffers buffers;
  };
  parallel_chunks(
      J, kItemChunk, n_threads,
      [&]() {
        return State{
            LineRow<Loss, ItemRole>(row_loss, source.max_cells(), K, C, further_gain(rule), ridge),
            source.buffers()};
      },
      [&](State& s, index_t begin, index_t end) {
        for (index_t j = begin; j < end; ++j) {
          if (moments.usable(j)) {
            search_on_moments(moments, j, source, s.buffers, row_loss, A, Q, C, ridge, rule,
                              item_objective[j], item_scale[j], out);
            continue;
          }
          source.rows(s.buffers, j, j + 1, [&](index_t, const RowCells& item) {
            s.row.reset(item, row_start(A, j), A.n_rows, Q.row(j), Q.n_rows);
            item_objective[j] = search_row(s.row, rule);
            item_scale[j] = s.row.candidate_scale();
            put_row(s.row.candidate(), K, out, j);
          });
        }
      });

  if (objective != nullptr) average_rows(item_objective, item_scale, objective);
}

template <class Loss, class Cells>
arma::Mat<double> update_items(const arma::Mat<double>& A, const Pattern& Q, const Cells& cells,
                               const arma::Mat<double>& theta, double C, const Loss& loss,
                               const LineSearchRule& rule, int n_threads,
                               BlockObjective* objective) {
  arma::Mat<double> out;
  Workspace ws;
  update_items(A, Q, cells, theta, C, loss, rule, n_threads, objective, out, ws);
  return out;
}

// The full objective at (theta, A), to the last bit as the straightforward evaluation over
// the N x J prediction matrix gives it: the cells are summed in that matrix's storage order,
// even and odd positions in two running sums. The prediction matrix itself never exists: a
// few columns of cells at a time are computed, in parallel, into a small buffer, which is
// then added in order. `read(j, y_buffer, w_buffer, y, w)` points y and w at column j's
// cells. The shapes must have been checked by the caller.
template <class Loss, class Read>
double objective_sum_by_columns(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                                const Loss& loss, int n_threads, Read read) {
  const index_t N = theta.n_rows, J = A.n_rows, K = theta.n_cols;
  // About 2^17 cells are buffered at a time, but at least two columns per thread, so that
  // the threads share the work, and at most a sixty-fourth of all columns.
  const index_t threads = static_cast<index_t>(std::max(n_threads, 1));
  const index_t width = std::max<index_t>(
      1, std::min<index_t>(
             J / 64, std::max<index_t>(2 * threads, (index_t(1) << 17) / std::max<index_t>(N, 1))));
  std::vector<double> cells_buffer(width * N);
  PairedSum sum;
  struct State {
    std::vector<double> a, p, y, w;
  };
  for (index_t j0 = 0; j0 < J; j0 += width) {
    const index_t columns = std::min(width, J - j0);
    parallel_chunks(
        columns, 1, n_threads,
        [&]() {
          return State{std::vector<double>(K), std::vector<double>(N), std::vector<double>(N),
                       std::vector<double>(N)};
        },
        [&](State& s, index_t begin, index_t end) {
          for (index_t b = begin; b < end; ++b) {
            const index_t j = j0 + b;
            for (index_t k = 0; k < K; ++k) s.a[k] = A.at(j, k);
            mat_vec(theta.memptr(), N, K, s.a.data(), s.p.data());
            const double *y = nullptr, *w = nullptr;
            read(j, s.y.data(), s.w.data(), y, w);
            double* out = cells_buffer.data() + b * N;
            for (index_t i = 0; i < N; ++i) {
              out[i] = cell_of_item(loss, j, y[i], w[i], s.p[i], HasItemParameter<Loss>());
            }
          }
        });
    sum.add_run(cells_buffer.data(), columns * N, ((j0 * N) & 1) != 0);
  }
  return sum.total();
}

// The sum of the cells' terms over the rows of theta, not yet divided by the cells.
template <class Loss>
double full_objective_sum(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          const DenseCells& cells, const Loss& loss, int n_threads) {
  const index_t N = theta.n_rows;
  return objective_sum_by_columns(theta, A, loss, n_threads,
                                  [&](index_t j, double* yb, double* wb, const double*& y,
                                      const double*& w) { cells.column(j, N, yb, wb, y, w); });
}

// Sparse cells: with observed zeros that the loss must see, every cell, as for dense cells.
// Otherwise the stored cells only, person by person: each person's row of theta and its
// cells are read in order and the items' rows come from a small copy that stays in the
// cache, so that the pass costs what an update does rather than a miss to memory per cell.
// The persons' sums are added in their order, whatever the number of threads; the total
// equals the dense evaluation's to rounding. Then the loss's quadratic terms of the persons,
// if it has them.
template <class Loss>
double full_objective_sum(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          const SparseCells& cells, const Loss& loss, int n_threads) {
  const index_t N = theta.n_rows, K = theta.n_cols;
  if (scatter_rows<Loss>(cells)) {
    const SparseMatrix& Y = cells.by_column();
    return objective_sum_by_columns(
        theta, A, loss, n_threads,
        [&](index_t j, double* yb, double* wb, const double*& y, const double*& w) {
          std::fill(yb, yb + N, 0.0);
          std::fill(wb, wb + N, 1.0);
          for (index_t k = cells.col_begin(j); k < cells.col_end(j); ++k) {
            const index_t i = static_cast<index_t>(Y.row_index[k]);
            stored_cell(Y.value[k], yb[i], wb[i]);
          }
          y = yb;
          w = wb;
        });
  }
  const arma::Mat<double> At = A.t();
  const int* columns = cells.row_columns();
  const double* values = cells.row_values();
  std::vector<double> by_person(N);
  parallel_chunks(
      N, 1024, n_threads, [&]() { return std::vector<double>(K); },
      [&](std::vector<double>& t, index_t begin, index_t end) {
        for (index_t i = begin; i < end; ++i) {
          for (index_t k = 0; k < K; ++k) t[k] = theta.at(i, k);
          double person = 0.0;
          for (index_t s = cells.row_begin(i); s < cells.row_end(i); ++s) {
            const double* a = At.colptr(static_cast<index_t>(columns[s]));
            // Summed in mat_vec()'s order: each prediction is the dense evaluation's.
            double p = 0.0;
            for (index_t k = 0; k < K; ++k) p += t[k] * a[k];
            double y = 0.0, w = 0.0;
            stored_cell(values[s], y, w);
            person += cell_of_item(loss, static_cast<index_t>(columns[s]), y, w, p,
                                   HasItemParameter<Loss>());
          }
          by_person[i] = person;
        }
      });
  double total = 0.0;
  for (index_t i = 0; i < N; ++i) total += by_person[i];
  if (HasQuadratic<Loss>::value) {
    const Loss& bound = bound_to(loss, A, HasQuadratic<Loss>());
    double quadratic = 0.0;
    std::vector<double> v(K);
    for (index_t i = 0; i < N; ++i) {
      for (index_t k = 0; k < K; ++k) v[k] = theta.at(i, k);
      quadratic += quadratic_value(bound, v.data(), K, HasQuadratic<Loss>());
    }
    total += quadratic;
  }
  return total;
}

// The full objective: the sum of the cells' terms divided by all N x J cells.
template <class Loss, class Cells>
double full_objective(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                      const Cells& cells, const Loss& loss, int n_threads) {
  return full_objective_sum(theta, A, cells, loss, n_threads) / static_cast<double>(theta.n_rows) /
         static_cast<double>(A.n_rows);
}

// The other side's penalty (lambda on `side`) added to the objective of a block of `rows`
// rows, whose rows' objectives, each a mean over the `side.n_rows` cells of its full row,
// carry their own side's.
inline void add_other_penalty(BlockObjective* objective, double lambda,
                              const arma::Mat<double>& side, index_t rows) {
  if (objective == nullptr || !(lambda > 0.0)) return;
  const double total = ridge_total(lambda, side) / static_cast<double>(side.n_rows);
  objective->total += total;
  objective->total_scale += total;
  objective->value += total / static_cast<double>(rows);
  objective->scale += total / static_cast<double>(rows);
}

// A model for the alternating fit: its two block updates and its full objective, with the
// penalty of both sides (none by default).
template <class PersonLoss, class ItemLoss, class Cells = DenseCells>
struct BlockModel {
  const Cells& cells;
  Pattern Q;
  double C;
  PersonLoss person_loss;
  ItemLoss item_loss;
  LineSearchRule person_rule, item_rule;
  int n_threads;
  Penalty penalty = Penalty();

  // The buffers kept from one iteration to the next.
  mutable Workspace workspace = Workspace();

  // Each block's rows carry their own side's penalty and the other side's is added, so that
  // the blocks' objectives are the full one's.
  void update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                    arma::Mat<double>& out, BlockObjective* before) const {
    update_persons(theta, cells, A, C, person_loss, person_rule, n_threads, before, out, workspace,
                   penalty.persons);
    add_other_penalty(before, penalty.items, A, theta.n_rows);
  }
  void update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta, arma::Mat<double>& out,
                BlockObjective* objective) const {
    update_items(A, Q, cells, theta, C, item_loss, item_rule, n_threads, objective, out, workspace,
                 penalty.items);
    add_other_penalty(objective, penalty.persons, theta, A.n_rows);
  }
  void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    tamsel::check_objective_shapes<PersonLoss>(theta, A, cells);
  }
  double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    const double cells_part = full_objective(theta, A, cells, person_loss, n_threads);
    return penalty.any() ? cells_part + penalty_objective(penalty, theta, A) : cells_part;
  }
};

}  // namespace tamsel

#endif
