#include "cross_validation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "block_updates.h"
#include "parallel.h"

namespace tamsel {

double held_out_cell_loss(HeldOutLoss loss, double y, double m) {
  switch (loss) {
    case HeldOutLoss::kSquaredError: {
      const double r = y - m;
      return r * r;
    }
    case HeldOutLoss::kPoissonDeviance: {
      const double mu = std::exp(m);
      // y (log y - m) rather than y log(y / mu): mu may overflow where m is still finite.
      return 2.0 * ((y > 0.0 ? y * (std::log(y) - m) : 0.0) - (y - mu));
    }
    case HeldOutLoss::kBernoulliDeviance:
      // log(1 + exp(m)) without overflow for large m or lost digits for very negative m.
      return 2.0 * (std::log1p(std::exp(-std::fabs(m))) + std::max(m, 0.0) - y * m);
  }
  throw std::invalid_argument("unknown held-out loss");
}

FoldDeal::FoldDeal(double n_used, int n_folds, std::uint64_t seed) : engine_(seed) {
  if (n_folds < 1 || !(n_used >= 0.0) || n_used > 9007199254740992.0) {
    throw std::invalid_argument("a deal needs at least one fold and a count of cells");
  }
  total_ = static_cast<std::uint64_t>(n_used);
  const std::uint64_t folds = static_cast<std::uint64_t>(n_folds);
  remaining_.assign(folds, total_ / folds);
  for (std::uint64_t f = 0; f < total_ % folds; ++f) ++remaining_[f];
}

int FoldDeal::next() {
  if (total_ == 0) throw std::invalid_argument("more used cells than the deal was made for");
  // A place among the remaining ones, uniformly up to a bias below total / 2^64, which is
  // below 2^-32 for any matrix the core can hold.
  std::uint64_t place = engine_() % total_;
  int f = 0;
  while (place >= remaining_[f]) place -= remaining_[f++];
  --remaining_[f];
  --total_;
  return f;
}

FoldMask fold_mask(const DenseCells& cells, double n_used, int n_folds, int fold,
                   std::uint64_t seed, int* mask) {
  if (fold < 0 || fold >= n_folds) throw std::invalid_argument("no such fold");
  const index_t N = cells.y_rows(), J = cells.y_cols();
  FoldMask out;
  out.row_used.assign(N, 0.0);
  out.col_used.assign(J, 0.0);
  FoldDeal deal(n_used, n_folds, seed);
  if (N == 0 || J == 0) {
    if (!deal.done()) throw std::invalid_argument("more cells in the deal than in the data");
    return out;
  }
  // The deal runs through the used cells in order, so this pass is not shared out.
  cells.visit([&](auto Yp, auto Wp, auto) {
    for (index_t j = 0; j < J; ++j) {
      const index_t yo = cells.y_offset(0, j), wo = cells.w_offset(0, j);
      int* column = mask + j * N;
      double used = 0.0;
      for (index_t i = 0; i < N; ++i) {
        const double y = cell_value(Yp, yo + i);
        const double w = cell_value(Wp, wo + i);
        int keep = 0;
        if (!std::isnan(y) && w == 1.0) {
          if (deal.next() == fold) {
            out.n_held_out += 1.0;
          } else {
            keep = 1;
            used += 1.0;
            out.row_used[i] += 1.0;
          }
        }
        column[i] = keep;
      }
      out.col_used[j] = used;
    }
  });
  if (!deal.done()) throw std::invalid_argument("fewer used cells than the deal was made for");
  return out;
}

FoldMask fold_values(const SparseMatrix& Y, double n_used, int n_folds, int fold,
                     std::uint64_t seed, double* values) {
  if (fold < 0 || fold >= n_folds) throw std::invalid_argument("no such fold");
  FoldMask out;
  out.row_used.assign(Y.n_rows, 0.0);
  out.col_used.assign(Y.n_cols, 0.0);
  FoldDeal deal(n_used, n_folds, seed);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (index_t j = 0; j < Y.n_cols; ++j) {
    double used = 0.0;
    for (int p = Y.col_ptr[j]; p < Y.col_ptr[j + 1]; ++p) {
      const double y = Y.value[p];
      values[p] = y;
      if (std::isnan(y)) continue;
      if (deal.next() == fold) {
        values[p] = nan;
        out.n_held_out += 1.0;
      } else {
        used += 1.0;
        out.row_used[static_cast<index_t>(Y.row_index[p])] += 1.0;
      }
    }
    out.col_used[j] = used;
  }
  if (!deal.done()) throw std::invalid_argument("fewer used cells than the deal was made for");
  return out;
}

namespace {

// The held-out loss column by column: column(j, a, sum, count) adds column j's held-out cells
// to sum and count, a holding item j's vector. Columns are shared among the threads and their
// sums added in column order, so the result does not depend on the number of threads.
template <class Column>
HeldOutSum sum_columns(index_t N, index_t J, const arma::Mat<double>& theta,
                       const arma::Mat<double>& A, int n_threads, Column column) {
  const index_t K = A.n_cols;
  if (theta.n_rows != N || A.n_rows != J || theta.n_cols != K) {
    throw std::invalid_argument("theta and A must have one row per row and per column of the "
                                "data, and the same number of columns");
  }
  // Empty data have no cells to score, and their mask may have no storage at all.
  if (N == 0 || J == 0) return HeldOutSum();
  std::vector<double> col_loss(J, 0.0), col_cells(J, 0.0);
  parallel_chunks(
      J, 8, n_threads, []() { return 0; },
      [&](int, index_t begin, index_t end) {
        std::vector<double> a(K);
        for (index_t j = begin; j < end; ++j) {
          for (index_t k = 0; k < K; ++k) a[k] = A(j, k);
          column(j, a.data(), col_loss[j], col_cells[j]);
        }
      });
  HeldOutSum out;
  for (index_t j = 0; j < J; ++j) {
    out.loss += col_loss[j];
    out.cells += col_cells[j];
  }
  return out;
}

inline double predictor(const double* t, const double* a, index_t K) {
  double m = 0.0;
  for (index_t k = 0; k < K; ++k) m += t[k] * a[k];
  return m;
}

}  // namespace

HeldOutSum held_out_loss(const DenseCells& cells, const int* mask, const arma::Mat<double>& theta,
                         const arma::Mat<double>& A, HeldOutLoss loss, int n_threads) {
  const index_t N = cells.y_rows(), K = A.n_cols;
  // Each person's vector contiguous, so that a cell's predictor reads one short run.
  const arma::Mat<double> persons = transposed(theta);
  HeldOutSum out;
  cells.visit([&](auto Yp, auto Wp, auto) {
    out = sum_columns(N, cells.y_cols(), theta, A, n_threads,
                      [&](index_t j, const double* a, double& sum, double& count) {
                        const index_t yo = cells.y_offset(0, j), wo = cells.w_offset(0, j);
                        const int* column = mask + j * N;
                        for (index_t i = 0; i < N; ++i) {
                          if (column[i] != 0) continue;
                          const double y = cell_value(Yp, yo + i);
                          if (std::isnan(y) || cell_value(Wp, wo + i) != 1.0) continue;
                          sum +=
                              held_out_cell_loss(loss, y, predictor(column_of(persons, i), a, K));
                          count += 1.0;
                        }
                      });
  });
  return out;
}

HeldOutSum held_out_loss(const SparseMatrix& Y, const double* values,
                         const arma::Mat<double>& theta, const arma::Mat<double>& A,
                         HeldOutLoss loss, int n_threads) {
  const index_t K = A.n_cols;
  const arma::Mat<double> persons = transposed(theta);
  return sum_columns(Y.n_rows, Y.n_cols, theta, A, n_threads,
                     [&](index_t j, const double* a, double& sum, double& count) {
                       for (int p = Y.col_ptr[j]; p < Y.col_ptr[j + 1]; ++p) {
                         const double y = Y.value[p];
                         if (std::isnan(y) || !std::isnan(values[p])) continue;
                         const index_t i = static_cast<index_t>(Y.row_index[p]);
                         sum += held_out_cell_loss(loss, y, predictor(column_of(persons, i), a, K));
                         count += 1.0;
                       }
                     });
}

}  // namespace tamsel
