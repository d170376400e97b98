#include "cv/cross_validation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/parallel.h"
#include "data/pattern.h"
#include "simd/special_functions.h"

namespace tamsel {

namespace {

// log(1 + exp(x)) without overflow for large x or lost digits for very negative x.
inline double softplus_of(double x) {
  return std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0);
}

// -log Pr(y) for an ordinal cell with linear predictor m, its item's cut points in `tau` (the
// first of them NaN ends them): log(1 + e^(lo - m)) + log(1 + e^(m - hi)) - log(1 - e^(lo - hi))
// with the parts of a missing side left out. A datum outside the categories is NaN.
double ordinal_cell_loss(double y, double m, const ItemValues& tau) {
  index_t cuts = 0;
  while (cuts < tau.count && !std::isnan(tau[cuts])) ++cuts;
  const double L = static_cast<double>(cuts) + 1.0;
  if (cuts == 0 || !(y >= 1.0 && y <= L) || std::floor(y) != y) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const index_t c = static_cast<index_t>(y);
  double out = 0.0;
  if (c >= 2) out += softplus_of(tau[c - 2] - m);
  if (c <= cuts) out += softplus_of(m - tau[c - 1]);
  if (c >= 2 && c <= cuts) out -= log1mexp(tau[c - 1] - tau[c - 2]);
  return out;
}

}  // namespace

double held_out_cell_loss(HeldOutLoss loss, double y, double m, double size) {
  const ItemValues item{&size, 1, 1};
  return held_out_cell_loss(loss, y, m, item);
}

double held_out_cell_loss(HeldOutLoss loss, double y, double m, const ItemValues& item) {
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
    case HeldOutLoss::kNegBinLogLoss: {
      const double size = item.count > 0 ? item[0] : 0.0;
      if (!(size > 0.0) || !std::isfinite(size)) {
        throw std::invalid_argument("a negative binomial cell needs its item's size (> 0)");
      }
      // log1p(mu / size) = log(1 + exp(x)), x = m - log(size), formed without overflow.
      const double x = m - std::log(size);
      const double softplus = std::max(x, 0.0) + std::log1p(std::exp(-std::fabs(x)));
      return (y + size) * softplus - y * m - log_gamma_ratio(y, size) + std::lgamma(y + 1.0);
    }
    case HeldOutLoss::kOrdinalLogLoss: return ordinal_cell_loss(y, m, item);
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

void deal_folds(const DenseCells& cells, double n_used, int n_folds, std::uint64_t seed,
                std::uint8_t* fold_of) {
  if (n_folds > kMaxFolds) throw std::invalid_argument("too many folds for a deal");
  const index_t N = cells.y_rows(), J = cells.y_cols();
  FoldDeal deal(n_used, n_folds, seed);
  if (N > 0 && J > 0) {
    cells.visit([&](auto Yp, auto Wp, auto) {
      for (index_t j = 0; j < J; ++j) {
        const index_t yo = cells.y_offset(0, j), wo = cells.w_offset(0, j);
        std::uint8_t* column = fold_of + j * N;
        for (index_t i = 0; i < N; ++i) {
          const bool used = !std::isnan(cell_value(Yp, yo + i)) && cell_value(Wp, wo + i) == 1.0;
          column[i] = used ? static_cast<std::uint8_t>(deal.next()) : kNotDealt;
        }
      }
    });
  }
  if (!deal.done()) throw std::invalid_argument("fewer used cells than the deal was made for");
}

void deal_folds(const SparseMatrix& Y, double n_used, int n_folds, std::uint64_t seed,
                std::uint8_t* fold_of) {
  if (n_folds > kMaxFolds) throw std::invalid_argument("too many folds for a deal");
  FoldDeal deal(n_used, n_folds, seed);
  const index_t stored = Y.stored();
  for (index_t p = 0; p < stored; ++p) {
    fold_of[p] = std::isnan(Y.value[p]) ? kNotDealt : static_cast<std::uint8_t>(deal.next());
  }
  if (!deal.done()) throw std::invalid_argument("fewer used cells than the deal was made for");
}

namespace {

// A fold's mask or values, column by column: column(j, rows, col_used, held) adds column j's
// cells left to the fit to the thread's `rows` and to col_used[j], and its held-out cells to
// `held`. The counts are whole numbers, so their sums do not depend on the threads.
template <class Column>
FoldMask sum_fold(index_t N, index_t J, int n_threads, Column column) {
  FoldMask out;
  out.row_used.assign(N, 0.0);
  out.col_used.assign(J, 0.0);
  // One set of counts per thread, each taken by the thread that asks first.
  struct Counts {
    std::vector<double> rows;
    double held = 0.0;
  };
  std::vector<Counts> all(static_cast<std::size_t>(std::max(n_threads, 1)),
                          Counts{std::vector<double>(N, 0.0), 0.0});
  std::atomic<std::size_t> taken{0};
  parallel_chunks(
      J, 16, n_threads, [&]() { return &all[taken++]; },
      [&](Counts* c, index_t begin, index_t end) {
        for (index_t j = begin; j < end; ++j) column(j, c->rows.data(), out.col_used[j], c->held);
      });
  for (const Counts& c : all) {
    for (index_t i = 0; i < N; ++i) out.row_used[i] += c.rows[i];
    out.n_held_out += c.held;
  }
  return out;
}

void check_fold(int fold) {
  if (fold < 0 || fold >= kMaxFolds) throw std::invalid_argument("no such fold");
}

}  // namespace

FoldMask fold_mask(const std::uint8_t* fold_of, index_t N, index_t J, int fold, int n_threads,
                   int* mask) {
  check_fold(fold);
  const auto held_out = static_cast<std::uint8_t>(fold);
  return sum_fold(N, J, n_threads, [&](index_t j, double* rows, double& used, double& held) {
    const std::uint8_t* deal = fold_of + j * N;
    int* column = mask + j * N;
    for (index_t i = 0; i < N; ++i) {
      const bool keep = deal[i] != kNotDealt && deal[i] != held_out;
      column[i] = keep ? 1 : 0;
      rows[i] += keep ? 1.0 : 0.0;
      used += keep ? 1.0 : 0.0;
      held += deal[i] == held_out ? 1.0 : 0.0;
    }
  });
}

FoldMask fold_values(const SparseMatrix& Y, const std::uint8_t* fold_of, int fold, int n_threads,
                     double* values) {
  check_fold(fold);
  const auto held_out = static_cast<std::uint8_t>(fold);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return sum_fold(Y.n_rows, Y.n_cols, n_threads,
                  [&](index_t j, double* rows, double& used, double& held) {
                    for (int p = Y.col_ptr[j]; p < Y.col_ptr[j + 1]; ++p) {
                      values[p] = Y.value[p];
                      if (fold_of[p] == kNotDealt) continue;
                      if (fold_of[p] == held_out) {
                        values[p] = nan;
                        held += 1.0;
                      } else {
                        used += 1.0;
                        rows[Y.row_index[p]] += 1.0;
                      }
                    }
                  });
}

namespace {

// The held-out loss column by column: column(j, a, list, sum, count) adds column j's
// held-out cells to sum and count, a holding item j's vector and list room for `listed`
// indices.
// Columns are shared among the threads and their sums added in column order, so the result
// does not depend on the number of threads.
template <class Column>
HeldOutSum sum_columns(index_t N, index_t J, const arma::Mat<double>& theta,
                       const arma::Mat<double>& A, index_t listed, int n_threads, Column column) {
  const index_t K = A.n_cols;
  if (theta.n_rows != N || A.n_rows != J || theta.n_cols != K) {
    throw std::invalid_argument("theta and A must have one row per row and per column of the "
                                "data, and the same number of columns");
  }
  // Empty data have no cells to score, and their mask may have no storage at all.
  if (N == 0 || J == 0) return HeldOutSum();
  std::vector<double> col_loss(J, 0.0), col_cells(J, 0.0);
  struct Scratch {
    std::vector<double> a;
    std::vector<index_t> list;
  };
  parallel_chunks(
      J, 8, n_threads,
      [&]() {
        return Scratch{std::vector<double>(K), std::vector<index_t>(listed)};
      },
      [&](Scratch& s, index_t begin, index_t end) {
        for (index_t j = begin; j < end; ++j) {
          for (index_t k = 0; k < K; ++k) s.a[k] = A(j, k);
          column(j, s.a.data(), s.list.data(), col_loss[j], col_cells[j]);
        }
      });
  HeldOutSum out;
  for (index_t j = 0; j < J; ++j) {
    out.loss += col_loss[j];
    out.cells += col_cells[j];
  }
  return out;
}

// The items' own parameters must come with a loss that reads them: the sizes, one per item,
// or the cut points, a row per item.
inline void check_sizes(HeldOutLoss loss, const arma::Mat<double>& items, index_t J) {
  if (loss == HeldOutLoss::kNegBinLogLoss && (items.n_rows != J || items.n_cols != 1)) {
    throw std::invalid_argument("the negative binomial held-out loss needs the items' sizes");
  }
  if (loss == HeldOutLoss::kOrdinalLogLoss &&
      ((items.n_rows != J && items.n_rows != 1) || items.n_cols == 0)) {
    throw std::invalid_argument("the ordinal held-out loss needs the items' cut points");
  }
}
// Item j's parameters: its row, or the one row that every item shares.
inline ItemValues item_values(const arma::Mat<double>& items, index_t j) {
  if (items.is_empty()) return ItemValues();
  const index_t row = items.n_rows == 1 ? 0 : j;
  return ItemValues{items.memptr() + row, items.n_rows, items.n_cols};
}

inline double predictor(const double* t, const double* a, index_t K) {
  double m = 0.0;
  for (index_t k = 0; k < K; ++k) m += t[k] * a[k];
  return m;
}

}  // namespace

HeldOutSum held_out_loss(const DenseCells& cells, const std::uint8_t* fold_of, int fold,
                         const arma::Mat<double>& theta, const arma::Mat<double>& A,
                         HeldOutLoss loss, int n_threads, const arma::Mat<double>& items) {
  check_fold(fold);
  check_sizes(loss, items, cells.y_cols());
  const auto held_out = static_cast<std::uint8_t>(fold);
  const index_t N = cells.y_rows(), K = A.n_cols;
  // Each person's vector contiguous, so that a cell's predictor reads one short run.
  const arma::Mat<double> persons = transposed(theta);
  HeldOutSum out;
  cells.visit([&](auto Yp, auto, auto) {
    out = sum_columns(N, cells.y_cols(), theta, A, N, n_threads,
                      [&](index_t j, const double* a, index_t* list, double& sum, double& count) {
                        const index_t yo = cells.y_offset(0, j);
                        const std::uint8_t* deal = fold_of + j * N;
                        // The fold's cells of the column listed first, without a branch: a
                        // fifth of the cells or so, in no pattern a branch could learn.
                        index_t n = 0;
                        for (index_t i = 0; i < N; ++i) {
                          list[n] = i;
                          n += deal[i] == held_out;
                        }
                        for (index_t t = 0; t < n; ++t) {
                          const index_t i = list[t];
                          const double m = predictor(column_of(persons, i), a, K);
                          sum += held_out_cell_loss(loss, cell_value(Yp, yo + i), m,
                                                    item_values(items, j));
                        }
                        count += static_cast<double>(n);
                      });
  });
  return out;
}

HeldOutSum held_out_loss(const SparseMatrix& Y, const std::uint8_t* fold_of, int fold,
                         const arma::Mat<double>& theta, const arma::Mat<double>& A,
                         HeldOutLoss loss, int n_threads, const arma::Mat<double>& items) {
  check_fold(fold);
  check_sizes(loss, items, Y.n_cols);
  const auto held_out = static_cast<std::uint8_t>(fold);
  const index_t K = A.n_cols;
  const arma::Mat<double> persons = transposed(theta);
  return sum_columns(Y.n_rows, Y.n_cols, theta, A, 0, n_threads,
                     [&](index_t j, const double* a, index_t*, double& sum, double& count) {
                       for (int p = Y.col_ptr[j]; p < Y.col_ptr[j + 1]; ++p) {
                         if (fold_of[p] != held_out) continue;
                         const index_t i = static_cast<index_t>(Y.row_index[p]);
                         sum += held_out_cell_loss(loss, Y.value[p],
                                                   predictor(column_of(persons, i), a, K),
                                                   item_values(items, j));
                         count += 1.0;
                       }
                     });
}

}  // namespace tamsel
