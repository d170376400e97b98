// The start's passes over sparse cells: each row's stored cells from the row-major copy, the
// unstored ones through a baseline that is the same for every row (see SparsePasses).
#include "start/start_passes.h"

#include <algorithm>
#include <vector>

#include "rows/moments.h"
#include "base/parallel.h"
#include "linalg/small_algebra.h"
#include "base/stripes.h"

namespace tamsel {
namespace start_detail {
namespace {

constexpr index_t kRowChunk = 256;
constexpr index_t kColumnChunk = 4;

// The normal equations of one row: b, G and r'r build up from a baseline, cell by cell.
class RowSystem {
 public:
  explicit RowSystem(index_t d) : d_(d), b_(d), G_(d * d), b0_(d), G0_(d * d), x_(d) {}
  void reset(const std::vector<double>& b, const arma::Mat<double>& G, double rr) {
    std::copy(b.begin(), b.end(), b_.begin());
    std::copy(G.begin(), G.end(), G_.begin());
    rr_ = rr;
  }
  // A cell whose row of the other side is x: b += coef x, G += weight x x' (see
  // add_outer), r'r += square.
  void add(const double* x, double coef, double weight, double square) {
    for (index_t c = 0; c < d_; ++c) b_[c] += coef * x[c];
    if (weight != 0.0) add_outer(G_.data(), x, d_, weight);
    rr_ += square;
  }
  // The solution over the elements in `free` (all if null), compacted; 0 where no ridge
  // makes the matrix definite.
  const double* solve(const std::vector<index_t>* free, double ridge) {
    if (free == nullptr) {
      all_.resize(d_);
      for (index_t e = 0; e < d_; ++e) all_[e] = e;
      free = &all_;
    }
    free_ = free;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::copy(b_.begin(), b_.end(), x_.begin());
      std::copy(G_.begin(), G_.end(), G0_.begin());
      if (solve_compact(G0_.data(), x_.data(), d_, *free, attempt == 0 ? ridge : 1e4 * ridge)) {
        return x_.data();
      }
    }
    std::fill(x_.begin(), x_.end(), 0.0);
    return x_.data();
  }
  // r'r - x'b at the last solution: its residual sum of squares.
  double residual() const {
    double xb = 0.0;
    for (index_t f = 0; f < free_->size(); ++f) xb += x_[f] * b_[(*free_)[f]];
    return rr_ - xb;
  }

 private:
  index_t d_;
  std::vector<double> b_, G_, b0_, G0_, x_;
  std::vector<index_t> all_;
  const std::vector<index_t>* free_ = nullptr;
  double rr_ = 0.0;
};

// acc += coef x for n numbers, or for N when N is not 0.
template <index_t N>
void add_of(double* __restrict acc, index_t n, double coef, const double* __restrict x) {
  const index_t count = N == 0 ? n : N;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 16
#endif
  for (index_t c = 0; c < count; ++c) acc[c] += coef * x[c];
}

void add(double* acc, index_t n, double coef, const double* x) {
  add_of<0>(acc, n, coef, x);
}

void add(std::vector<double>& acc, double coef, const double* x) {
  add(acc.data(), acc.size(), coef, x);
}

}  // namespace

template <class Row>
arma::Mat<double> SparsePasses::by_stripes(index_t width, Row row) const {
  return sum_by_stripes(
      N_, J_, width, s_.n_threads, []() { return 0; },
      [&](int, double* acc, index_t first, index_t last) {
        for (index_t i = first; i < last; ++i) row(acc, i);
      });
}

template <class F>
void SparsePasses::for_row(index_t i, F f) const {
  const int* cols = cells_.row_columns();
  const double* values = cells_.row_values();
  for (index_t k = cells_.row_begin(i); k < cells_.row_end(i); ++k) {
    double y = 0.0, w = 0.0;
    stored_cell(values[k], y, w);
    f(static_cast<index_t>(cols[k]), w, w != 0.0 ? scale_(y) : 0.0);
  }
}

arma::Mat<double> SparsePasses::times_left(const std::vector<double>& mu,
                                           const arma::Mat<double>& U) const {
  const index_t p = U.n_cols;
  const arma::Row<double> sums = arma::sum(U, 0);
  arma::Mat<double> out = by_stripes(p, [&](double* acc, index_t i) {
    for_row(i, [&](index_t j, double w, double z) {
      const double coef = w * (z - mu[j]) - w0_ * (z0_ - mu[j]);
      double* a = acc + j * p;
      for (index_t c = 0; c < p; ++c) a[c] += coef * U(i, c);
    });
  });
  for (index_t j = 0; j < J_; ++j) {
    for (index_t c = 0; c < p; ++c) out(c, j) += w0_ * (z0_ - mu[j]) * sums[c];
  }
  return out;
}

arma::Mat<double> SparsePasses::gram_times(const std::vector<double>& mu,
                                           const arma::Mat<double>& V,
                                           arma::Mat<double>* XV) const {
  const index_t p = V.n_cols;
  const arma::Mat<double> Vt = V.t();
  std::vector<double> base(p, 0.0);
  for (index_t j = 0; j < J_; ++j) add(base, w0_ * (z0_ - mu[j]), Vt.colptr(j));
  // The baseline's share of column j is its value there times the sums of X V's columns.
  arma::Mat<double> T;
  if (XV != nullptr || w0_ != 0.0) T.set_size(N_, p);
  // A cell adds p numbers twice, with p known when compiling where it is a usual width.
  auto rows = [&](auto width, std::vector<double>& t, double* acc, index_t first, index_t last) {
    constexpr index_t kWidth = decltype(width)::value;
    for (index_t i = first; i < last; ++i) {
      t = base;
      for_row(i, [&](index_t j, double w, double z) {
        add_of<kWidth>(t.data(), p, w * (z - mu[j]) - w0_ * (z0_ - mu[j]), Vt.colptr(j));
      });
      if (T.n_elem > 0) {
        for (index_t c = 0; c < p; ++c) T(i, c) = t[c];
      }
      for_row(i, [&](index_t j, double w, double z) {
        add_of<kWidth>(acc + j * p, p, w * (z - mu[j]) - w0_ * (z0_ - mu[j]), t.data());
      });
    }
  };
  arma::Mat<double> out = sum_by_stripes(
      N_, J_, p, s_.n_threads, [&]() { return std::vector<double>(p); },
      [&](std::vector<double>& t, double* acc, index_t first, index_t last) {
        with_small_size(p, [&](auto size) { rows(size, t, acc, first, last); });
      });
  if (w0_ != 0.0) {
    const arma::Row<double> sums = arma::sum(T, 0);
    for (index_t j = 0; j < J_; ++j) {
      for (index_t c = 0; c < p; ++c) out(c, j) += w0_ * (z0_ - mu[j]) * sums[c];
    }
  }
  if (XV != nullptr) *XV = std::move(T);
  return out;
}

double SparsePasses::update_persons() {
  const arma::Mat<double> L = A_.cols(1, k_);
  const arma::Mat<double> Lt = L.t();
  const Normal normal(L);
  const double* a0 = A_.colptr(0);
  std::vector<double> base_b(k_, 0.0);
  double base_rr = 0.0;
  for (index_t j = 0; j < J_; ++j) {
    add(base_b, w0_ * (z0_ - a0[j]), Lt.colptr(j));
    base_rr += w0_ * (z0_ - a0[j]) * (z0_ - a0[j]);
  }
  const arma::Mat<double> base_G = w0_ * normal.all;
  std::vector<double> rss(N_);
  parallel_chunks(
      N_, kRowChunk, s_.n_threads, [&]() { return RowSystem(k_); },
      [&](RowSystem& sys, index_t begin, index_t end) {
        for (index_t i = begin; i < end; ++i) {
          sys.reset(base_b, base_G, base_rr);
          for_row(i, [&](index_t j, double w, double z) {
            sys.add(Lt.colptr(j), w * (z - a0[j]) - w0_ * (z0_ - a0[j]), w - w0_,
                    w * (z - a0[j]) * (z - a0[j]) - w0_ * (z0_ - a0[j]) * (z0_ - a0[j]));
          });
          const double* x = sys.solve(nullptr, normal.ridge);
          for (index_t c = 0; c < k_; ++c) theta_(i, c + 1) = x[c];
          rss[i] = sys.residual();
        }
      });
  return sum_in_order(rss);
}

double SparsePasses::update_items() {
  // Per column: the right-hand side (K), the upper triangle of the matrix, column by
  // column (P), and the sum of squares. A row's products of its person's elements are
  // formed once, for all its cells.
  const index_t K = k_ + 1, P = K * (K + 1) / 2, width = K + P + 1;
  const Normal normal(theta_);
  const arma::Row<double> sums = arma::sum(theta_, 0);
  const arma::Mat<double> sums_of = sum_by_stripes(
      N_, J_, width, s_.n_threads, []() { return 0; },
      [&](int, double* acc, index_t first, index_t last) {
        add_column_moments(cells_, theta_, first, last, width, acc, [&](double value) {
          double y = 0.0, w = 0.0;
          stored_cell(value, y, w);
          const double z = w != 0.0 ? scale_(y) : 0.0;
          return CellTerms{w * z - w0_ * z0_, w - w0_, w * z * z - w0_ * z0_ * z0_};
        });
      });
  std::vector<double> rss(J_);
  struct Scratch {
    std::vector<double> b, G, b_full;
    std::vector<index_t> free;
  };
  parallel_chunks(
      J_, kColumnChunk, s_.n_threads,
      [&]() {
        return Scratch{
            std::vector<double>(K), std::vector<double>(K * K), std::vector<double>(K), {}};
      },
      [&](Scratch& s, index_t begin, index_t end) {
        for (index_t j = begin; j < end; ++j) {
          const double* a = sums_of.colptr(j);
          for (index_t c = 0; c < K; ++c) s.b_full[c] = w0_ * z0_ * sums[c] + a[c];
          s.free.clear();
          for (index_t e = 0; e < K; ++e) {
            if (!s_.Q.present || s_.Q.data[j + e * s_.Q.n_rows] != 0.0) s.free.push_back(e);
          }
          bool solved = false;
          for (int attempt = 0; attempt < 2 && !solved; ++attempt) {
            for (index_t c = 0, e = 0; c < K; ++c) {
              // Element (r, c) of the upper triangle goes to (c, r): the solve reads the
              // lower one only.
              for (index_t r = 0; r <= c; ++r, ++e) {
                s.G[c + r * K] = w0_ * normal.all[r + c * K] + a[K + e];
              }
            }
            std::copy(s.b_full.begin(), s.b_full.end(), s.b.begin());
            solved = solve_compact(s.G.data(), s.b.data(), K, s.free,
                                   attempt == 0 ? normal.ridge : 1e4 * normal.ridge);
          }
          if (!solved) std::fill(s.b.begin(), s.b.end(), 0.0);
          double ab = 0.0;
          for (index_t f = 0; f < s.free.size(); ++f) ab += s.b[f] * s.b_full[s.free[f]];
          rss[j] = w0_ * z0_ * z0_ * static_cast<double>(N_) + a[K + P] - ab;
          for (index_t e = 0; e < K; ++e) A_(j, e) = 0.0;
          for (index_t f = 0; f < s.free.size(); ++f) A_(j, s.free[f]) = s.b[f];
        }
      });
  return sum_in_order(rss);
}

}  // namespace start_detail
}  // namespace tamsel
