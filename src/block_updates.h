// Block updates shared by both models: every person (or item) vector is searched on its own,
// rows spread over threads. Before any work, the shapes are checked in the order in which a
// row-by-row pass would meet them, so a bad call fails with the same error whatever the
// number of threads.
#ifndef TAMSEL_BLOCK_UPDATES_H
#define TAMSEL_BLOCK_UPDATES_H

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "arma_config.h"
#include "kernels.h"
#include "line_row.h"
#include "parallel.h"
#include "row_search.h"

namespace tamsel {

[[noreturn]] inline void throw_size_error(const char* operation, arma::uword rows_a,
                                          arma::uword cols_a, arma::uword rows_b,
                                          arma::uword cols_b) {
  throw std::logic_error(std::string(operation) + ": incompatible matrix dimensions: " +
                         std::to_string(rows_a) + "x" + std::to_string(cols_a) + " and " +
                         std::to_string(rows_b) + "x" + std::to_string(cols_b));
}

inline void check_same_length(const char* operation, arma::uword first, arma::uword second) {
  if (first != second) throw_size_error(operation, first, 1, second, 1);
}

// The subtraction of the gradient names the data first in the linear model and the
// prediction first in the Poisson model.
template <class Loss>
void check_subtraction(arma::uword data_length, arma::uword prediction_length) {
  if (Loss::prediction_first_in_subtraction) {
    check_same_length("subtraction", prediction_length, data_length);
  } else {
    check_same_length("subtraction", data_length, prediction_length);
  }
}

// The full objective compares Y with the prediction matrix theta A' (the linear model by a
// subtraction, the Poisson model by an element-wise product), then Omega with it.
template <class Loss>
void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                            const arma::Mat<double>& Y, const arma::Mat<double>& Omega) {
  if (theta.n_cols != A.n_cols) {
    throw_size_error("matrix multiplication", theta.n_rows, theta.n_cols, A.n_cols, A.n_rows);
  }
  if (Y.n_rows != theta.n_rows || Y.n_cols != A.n_rows) {
    throw_size_error(Loss::data_check, Y.n_rows, Y.n_cols, theta.n_rows, A.n_rows);
  }
  if (Omega.n_rows != theta.n_rows || Omega.n_cols != A.n_rows) {
    throw_size_error("element-wise multiplication", Omega.n_rows, Omega.n_cols, theta.n_rows,
                     A.n_rows);
  }
}

// Persons 0 .. Y.n_rows - 1: rows of theta and Omega are cut first, then the first person's
// arithmetic checks its operands, then later persons can only run out of rows.
template <class Loss>
void check_person_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& Y,
                         const arma::Mat<double>& Omega, const arma::Mat<double>& A) {
  const arma::uword n = Y.n_rows;
  if (n == 0) return;
  const arma::uword reachable = std::min(theta.n_rows, Omega.n_rows);
  if (reachable == 0) throw std::out_of_range("Mat::row(): index out of bounds");
  if (A.n_cols != theta.n_cols) {
    throw_size_error("matrix multiplication", A.n_rows, A.n_cols, theta.n_cols, 1);
  }
  check_subtraction<Loss>(Y.n_cols, A.n_rows);
  check_same_length("element-wise multiplication", Omega.n_cols, A.n_rows);
  if (theta.n_cols == 0) throw std::out_of_range("Mat::operator(): index out of bounds");
  if (reachable < n) throw std::out_of_range("Mat::row(): index out of bounds");
}

// Items 0 .. A.n_rows - 1: the row of Q is cut first, then the columns of Omega and Y.
template <class Loss>
void check_item_shapes(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                       const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                       const arma::Mat<double>& theta) {
  const arma::uword J = A.n_rows;
  if (J == 0) return;
  const arma::uword reachable = std::min({Q.n_rows, Omega.n_cols, Y.n_cols});
  auto cut_error = [&]() {
    if (Q.n_rows == reachable) throw std::out_of_range("Mat::row(): index out of bounds");
    throw std::out_of_range("Mat::col(): index out of bounds");
  };
  if (reachable == 0) cut_error();
  if (theta.n_cols != A.n_cols) {
    throw_size_error("matrix multiplication", theta.n_rows, theta.n_cols, A.n_cols, 1);
  }
  check_subtraction<Loss>(Y.n_rows, theta.n_rows);
  check_same_length("element-wise multiplication", Omega.n_rows, theta.n_rows);
  check_same_length("element-wise multiplication", theta.n_cols, Q.n_cols);
  if (reachable < J) cut_error();
}

// A matrix without elements has no storage: Armadillo's transpose and colptr() of one form
// a reference through a null pointer, undefined behaviour that is harmless in practice but
// reported by the sanitizers. These forms never touch the storage of an empty matrix.
inline arma::Mat<double> transposed(const arma::Mat<double>& m) {
  if (m.n_elem == 0) return arma::Mat<double>(m.n_cols, m.n_rows);
  return m.t();
}
inline const double* column(const arma::Mat<double>& m, index_t j) {
  return m.n_elem == 0 ? nullptr : m.colptr(j);
}
inline double* column(arma::Mat<double>& m, index_t j) {
  return m.n_elem == 0 ? nullptr : m.colptr(j);
}
// Element (j, 0), the start of row j read with a stride of the row count.
inline const double* row_start(const arma::Mat<double>& m, index_t j) {
  return m.n_elem == 0 ? nullptr : m.memptr() + j;
}

// A hint that memory at p will be read soon.
inline void prefetch(const double* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

inline double further_gain(const LineSearchRule& rule) {
  return rule.further_steps ? rule.further_gain : std::nan("");
}

// Persons are taken in blocks whose rows of Y and Omega are first gathered into contiguous
// buffers: a row of a column-major matrix is strided, a block of rows is not.
constexpr index_t kPersonBlock = 64;
constexpr index_t kItemChunk = 4;

template <class Loss>
arma::Mat<double> update_persons(const arma::Mat<double>& theta, const arma::Mat<double>& Y,
                                 const arma::Mat<double>& Omega, const arma::Mat<double>& A,
                                 double C, const Loss& loss, const LineSearchRule& rule,
                                 int n_threads) {
  check_person_shapes<Loss>(theta, Y, Omega, A);
  const index_t n = Y.n_rows, J = A.n_rows, K = A.n_cols;
  const index_t theta_stride = theta.n_rows;
  arma::Mat<double> W = transposed(theta);

  struct State {
    LineRow<Loss, PersonRole> row;
    std::vector<double> y, w;
  };
  parallel_chunks(
      n, kPersonBlock, n_threads,
      [&]() {
        return State{LineRow<Loss, PersonRole>(loss, J, K, C, further_gain(rule)),
                     std::vector<double>(J * kPersonBlock), std::vector<double>(J * kPersonBlock)};
      },
      [&](State& s, index_t begin, index_t end) {
        const index_t nb = end - begin;
        // Eight columns at a time, so that each person's row in the buffers is written a
        // cache line at a time; the next eight columns are requested from memory meanwhile.
        for (index_t j0 = 0; j0 < J; j0 += 8) {
          const index_t width = std::min<index_t>(8, J - j0);
          if (j0 + 8 < J) {
            for (index_t c = j0 + 8; c < std::min<index_t>(j0 + 16, J); ++c) {
              for (index_t b = 0; b < nb; b += 8) {
                prefetch(Y.colptr(c) + begin + b);
                prefetch(Omega.colptr(c) + begin + b);
              }
            }
          }
          for (index_t c = 0; c < width; ++c) {
            const double* yc = Y.colptr(j0 + c) + begin;
            const double* wc = Omega.colptr(j0 + c) + begin;
            for (index_t b = 0; b < nb; ++b) {
              s.y[b * J + j0 + c] = yc[b];
              s.w[b * J + j0 + c] = wc[b];
            }
          }
        }
        for (index_t b = 0; b < nb; ++b) {
          const index_t i = begin + b;
          s.row.reset(A.memptr(), s.y.data() + b * J, s.w.data() + b * J, theta.memptr() + i,
                      theta_stride, nullptr, 0);
          search_row(s.row, rule);
          std::copy(s.row.candidate(), s.row.candidate() + K, W.colptr(i));
        }
      });
  return transposed(W);
}

// An objective value from the item update: the mean over items of each item's objective at
// its kept candidate. It equals the full objective at the returned items up to rounding;
// `scale` bounds the size of the terms behind it, so that a caller can tell whether a
// comparison might turn on that rounding.
struct ItemObjective {
  double value = 0.0;
  double scale = 0.0;
};

template <class Loss>
arma::Mat<double> update_items(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                               const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                               const arma::Mat<double>& theta, double C, const Loss& loss,
                               const LineSearchRule& rule, int n_threads,
                               ItemObjective* objective) {
  check_item_shapes<Loss>(A, Q, Y, Omega, theta);
  const index_t J = A.n_rows, N = theta.n_rows, K = theta.n_cols;
  arma::Mat<double> W = transposed(A);
  std::vector<double> item_objective(J), item_scale(J);

  parallel_chunks(
      J, kItemChunk, n_threads,
      [&]() { return LineRow<Loss, ItemRole>(loss, N, K, C, further_gain(rule)); },
      [&](LineRow<Loss, ItemRole>& row, index_t begin, index_t end) {
        for (index_t j = begin; j < end; ++j) {
          row.reset(theta.memptr(), column(Y, j), column(Omega, j), row_start(A, j), A.n_rows,
                    row_start(Q, j), Q.n_rows);
          item_objective[j] = search_row(row, rule);
          item_scale[j] = row.candidate_scale();
          std::copy(row.candidate(), row.candidate() + K, column(W, j));
        }
      });

  if (objective != nullptr) {
    double total = 0.0, scale = 0.0;
    for (index_t j = 0; j < J; ++j) {
      total += item_objective[j];
      scale += item_scale[j];
    }
    objective->value = total / static_cast<double>(J);
    objective->scale = scale / static_cast<double>(J);
  }
  return transposed(W);
}

// The full objective at (theta, A), to the last bit as the straightforward evaluation over
// the N x J prediction matrix gives it: the cells are summed in that matrix's storage order,
// even and odd positions in two running sums. The prediction matrix itself never exists: a
// few columns of cells at a time are computed, in parallel, into a small buffer, which is
// then added in order. The shapes must have been checked by the caller.
template <class Loss>
double full_objective(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                      const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                      const Loss& loss, int n_threads) {
  const index_t N = theta.n_rows, J = A.n_rows, K = theta.n_cols;
  // At most a sixty-fourth of the cells, and at most a million, are buffered at a time.
  const index_t width = std::max<index_t>(
      1, std::min<index_t>(J / 64, (index_t(1) << 20) / std::max<index_t>(N, 1)));
  std::vector<double> cells(width * N);
  double even = 0.0, odd = 0.0;
  bool next_is_even = true;
  struct State {
    std::vector<double> a, p;
  };
  for (index_t j0 = 0; j0 < J; j0 += width) {
    const index_t columns = std::min(width, J - j0);
    parallel_chunks(
        columns, 1, n_threads,
        [&]() { return State{std::vector<double>(K), std::vector<double>(N)}; },
        [&](State& s, index_t begin, index_t end) {
          for (index_t b = begin; b < end; ++b) {
            const index_t j = j0 + b;
            for (index_t k = 0; k < K; ++k) s.a[k] = A.at(j, k);
            mat_vec(theta.memptr(), N, K, s.a.data(), s.p.data());
            const double* y = column(Y, j);
            const double* w = column(Omega, j);
            double* out = cells.data() + b * N;
            for (index_t i = 0; i < N; ++i) out[i] = loss.cell(y[i], w[i], s.p[i]);
          }
        });
    for (index_t c = 0; c < columns * N; ++c) {
      if (next_is_even) {
        even += cells[c];
      } else {
        odd += cells[c];
      }
      next_is_even = !next_is_even;
    }
  }
  return (even + odd) / static_cast<double>(Y.n_rows) / static_cast<double>(Y.n_cols);
}

// A model for the alternating fit: its two block updates and its full objective.
template <class PersonLoss, class ItemLoss>
struct BlockModel {
  const arma::Mat<double>& Y;
  const arma::Mat<double>& Omega;
  const arma::Mat<double>& Q;
  double C;
  PersonLoss person_loss;
  ItemLoss item_loss;
  LineSearchRule person_rule, item_rule;
  int n_threads;

  arma::Mat<double> update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    return update_persons(theta, Y, Omega, A, C, person_loss, person_rule, n_threads);
  }
  arma::Mat<double> update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta,
                             ItemObjective* objective) const {
    return update_items(A, Q, Y, Omega, theta, C, item_loss, item_rule, n_threads, objective);
  }
  void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    tamsel::check_objective_shapes<PersonLoss>(theta, A, Y, Omega);
  }
  double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    return full_objective(theta, A, Y, Omega, person_loss, n_threads);
  }
};

}  // namespace tamsel

#endif
