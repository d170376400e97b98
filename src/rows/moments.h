// The block updates of the linear model on sparse cells whose unstored cells are missing,
// from each row's moments instead of its cells.
//
// A row's objective is a quadratic in its vector v: the sum over its used cells of
// (y - m_c'v)^2, m_c being the other side's row of the cell, is s - 2 b'v + v'Gv, with G the
// sum of m_c m_c', b that of y m_c and s that of y^2. The search then costs O(K^2) per step
// whatever the row's number of cells, and the cells are read once, into the moments, instead
// of once per pass of the search.
//   - Items: the moments of every item come from one pass over the persons' rows, which reads
//     theta in order and adds into small per-item sums that stay in the cache. Gathering each
//     cell's person row instead costs one fetch from anywhere in theta per cell, which on a
//     large data set is a miss to memory every time.
//   - Persons: each person's moments come from their cells and a table of the items' rows and
//     products a_j a_j', small enough for the cache.
//
// The sums are those of the cells in another order, so the estimates equal those of the
// cell-by-cell search up to rounding, not to the last bit. Decisions that the rounding
// might turn (a candidate whose objective lies within a margin of the one it is compared
// with) are taken on the cells' direct sums, as the cell-by-cell search takes them.
#ifndef TAMSEL_ROWS_MOMENTS_H
#define TAMSEL_ROWS_MOMENTS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "base/arma_config.h"
#include "data/cells.h"
#include "linalg/kernels.h"
#include "rows/line_row.h"
#include "models/linear/linear_loss.h"
#include "base/parallel.h"
#include "linalg/projections.h"
#include "data/sparse_cells.h"
#include "base/stripes.h"

namespace tamsel {

// One row's moments: b (K), s and G (K x K, column-major).
struct MomentsView {
  const double* b;
  double s;
  const double* G;
};

// The lower triangle of the K x K matrix in packed (row by row) order, made full.
inline void unpack_lower(const double* packed, index_t K, double* G) {
  index_t l = 0;
  for (index_t r = 0; r < K; ++r) {
    for (index_t c = 0; c <= r; ++c, ++l) G[r + c * K] = G[c + r * K] = packed[l];
  }
}

// What a cell adds to its column's moments: coef times its row's vector t to b, weight times
// t t' to G, and square to s.
struct CellTerms {
  double coef, weight, square;
};

// The cells of rows [first, last) of `cells` into the moments of their columns, row i's
// vector being row i of `rows`: column j's `width` numbers at acc + j * width are b (K), G's
// lower triangle row by row (K (K + 1) / 2) and s. terms(value) gives a stored value's
// CellTerms; a cell that adds nothing is passed over. The products t t' are the row's, for
// all its cells; with the usual numbers of factors their sizes are known when compiling,
// so that each cell's sums become straight vector code.
template <index_t KK, class Terms>
void add_column_moments_of(const SparseCells& cells, const arma::Mat<double>& rows, index_t first,
                           index_t last, index_t width, double* acc, Terms& terms) {
  const index_t K = KK == 0 ? rows.n_cols : KK, P = K * (K + 1) / 2;
  const int* columns = cells.row_columns();
  const double* values = cells.row_values();
  std::vector<double> row_store(K + P);
  double* __restrict t = row_store.data();
  double* __restrict outer = t + K;
  for (index_t i = first; i < last; ++i) {
    const index_t begin = cells.row_begin(i), end = cells.row_end(i);
    if (begin == end) continue;
    for (index_t k = 0; k < K; ++k) t[k] = rows.at(i, k);
    for (index_t r = 0, l = 0; r < K; ++r) {
      for (index_t c = 0; c <= r; ++c) outer[l++] = t[r] * t[c];
    }
    for (index_t c = begin; c < end; ++c) {
      // The sums of the columns a few cells on, from all over the stripe's sums.
      if (c + 4 < end) {
        const double* next = acc + static_cast<index_t>(columns[c + 4]) * width;
        for (index_t e = 0; e < width; e += 8) prefetch(next + e);
      }
      const CellTerms cell = terms(values[c]);
      if (cell.coef == 0.0 && cell.weight == 0.0 && cell.square == 0.0) continue;
      double* __restrict a = acc + static_cast<index_t>(columns[c]) * width;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (index_t k = 0; k < K; ++k) a[k] += cell.coef * t[k];
      if (cell.weight == 1.0) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 36
#endif
        for (index_t e = 0; e < P; ++e) a[K + e] += outer[e];
      } else if (cell.weight != 0.0) {
        for (index_t e = 0; e < P; ++e) a[K + e] += cell.weight * outer[e];
      }
      a[K + P] += cell.square;
    }
  }
}

template <class Terms>
void add_column_moments(const SparseCells& cells, const arma::Mat<double>& rows, index_t first,
                        index_t last, index_t width, double* acc, Terms terms) {
  with_small_size(rows.n_cols, [&](auto size) {
    add_column_moments_of<decltype(size)::value>(cells, rows, first, last, width, acc, terms);
  });
}

// The items' moments at theta, from the used cells (a stored NA adds nothing).
class ItemMoments {
 public:
  ItemMoments() = default;

  // None (usable() false everywhere) when they would not pay: sums too large for the cache,
  // or no factors.
  ItemMoments(const SparseCells& cells, const arma::Mat<double>& theta, int n_threads) {
    const index_t N = cells.y_rows(), J = cells.y_cols(), K = theta.n_cols;
    K_ = K;
    const index_t P = K * (K + 1) / 2;
    // Padded to whole vectors.
    const index_t width = (K + P + 1 + 3) / 4 * 4;
    if (K == 0 || J * width > kMomentSums || !cells.has_rows() || N == 0) return;
    const arma::Mat<double> sums = sum_by_stripes(
        N, J, width, n_threads, []() { return 0; },
        [&](int, double* acc, index_t first, index_t last) {
          add_column_moments(cells, theta, first, last, width, acc, [](double value) {
            double y = 0.0, w = 0.0;
            stored_cell(value, y, w);
            return CellTerms{w * y, w, w * y * y};
          });
        });
    // Each item's b, s and G, made full for the searches.
    per_ = K + 1 + K * K;
    moments_.assign(J * per_, 0.0);
    finite_.assign(J, 0);
    for (index_t j = 0; j < J; ++j) {
      const double* a = sums.colptr(j);
      double* m = moments_.data() + j * per_;
      std::copy(a, a + K, m);
      m[K] = a[K + P];
      unpack_lower(a + K, K, m + K + 1);
      bool finite = true;
      for (index_t e = 0; e < per_; ++e) finite &= std::isfinite(m[e]);
      finite_[j] = finite ? 1 : 0;
    }
  }

  // Whether item j's search can run on its moments. When a sum is not finite it cannot:
  // the cells then give NaN and infinity as they arise.
  bool usable(index_t j) const { return per_ > 0 && finite_[j] != 0; }
  MomentsView of(index_t j) const {
    const double* m = moments_.data() + j * per_;
    return MomentsView{m, m[K_], m + K_ + 1};
  }

 private:
  // At most 512 KB of sums per stripe.
  static constexpr index_t kMomentSums = index_t(1) << 16;

  index_t K_ = 0, per_ = 0;
  std::vector<double> moments_;
  std::vector<unsigned char> finite_;
};

// The person side: each person's moments from their cells, on a table of every item's row
// a_j and products a_j a_j' (the lower triangle), made once per update. None (usable()
// false) when the table would not fit the cache or there are no factors.
class PersonMoments {
 public:
  PersonMoments() = default;
  PersonMoments(const SparseCells& cells, const arma::Mat<double>& A) : K_(A.n_cols) {
    const index_t J = A.n_rows, K = K_;
    pairs_ = K * (K + 1) / 2;
    width_ = (K + pairs_ + 3) / 4 * 4;
    if (K == 0 || J * width_ > kMomentTable || !cells.has_rows()) return;
    table_.assign(J * width_, 0.0);
    for (index_t j = 0; j < J; ++j) {
      double* e = table_.data() + j * width_;
      for (index_t k = 0; k < K; ++k) e[k] = A.at(j, k);
      index_t l = K;
      for (index_t r = 0; r < K; ++r) {
        for (index_t c = 0; c <= r; ++c) e[l++] = A.at(j, r) * A.at(j, c);
      }
    }
    usable_ = true;
  }

  bool usable() const { return usable_; }
  // The length of the scratch that of() needs.
  index_t scratch_size() const { return K_ + 1 + pairs_; }
  // Person i's moments into `out` (K + 1 + K^2: b, s, G); false if one is not finite.
  bool of(const SparseCells& cells, index_t i, double* scratch, double* out) const {
    return with_small_size(
        K_, [&](auto size) { return of_size<decltype(size)::value>(cells, i, scratch, out); });
  }

 private:
  static constexpr index_t kMomentTable = index_t(1) << 17;  // 1 MB

  // The K + 1 + K (K + 1) / 2 sums stay in registers when K is known when compiling (KK);
  // `scratch` holds them otherwise.
  template <index_t KK>
  bool of_size(const SparseCells& cells, index_t i, double* scratch, double* out) const {
    constexpr index_t kSums = KK == 0 ? 1 : KK + 1 + KK * (KK + 1) / 2;
    double local[kSums];
    const index_t K = KK == 0 ? K_ : KK, P = K * (K + 1) / 2, W = width_, L = K + 1 + P;
    double* __restrict sums = KK == 0 ? scratch : local;
    const int* columns = cells.row_columns();
    const double* values = cells.row_values();
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 64
#endif
    for (index_t l = 0; l < L; ++l) sums[l] = 0.0;
    for (index_t c = cells.row_begin(i), last = cells.row_end(i); c < last; ++c) {
      double y = 0.0, w = 0.0;
      stored_cell(values[c], y, w);
      if (w == 0.0) continue;  // a stored NA
      const double* __restrict e = table_.data() + static_cast<index_t>(columns[c]) * W;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (index_t k = 0; k < K; ++k) sums[k] += y * e[k];
      sums[K] += y * y;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 36
#endif
      for (index_t l = 0; l < P; ++l) sums[K + 1 + l] += e[K + l];
    }
    bool finite = true;
    for (index_t l = 0; l < L; ++l) finite &= std::isfinite(sums[l]);
    std::copy(sums, sums + K + 1, out);
    unpack_lower(sums + K + 1, K, out + K + 1);
    return finite;
  }

  index_t K_ = 0, pairs_ = 0, width_ = 0;
  bool usable_ = false;
  std::vector<double> table_;
};

// One row's search on its moments, for search_row (see LineRow for the contract): an item
// (kItem) or a person, as the linear model's loss of that side defines its objective and
// gradient. `cells` hands over the row's cells when a decision needs their direct sums:
//   const RowCells& cells();
//
// A candidate z = x + d is weighed by its difference from x, S(z) - S(x) = d'(Gd - 2u) with
// u = b - Gx, whose rounding error shrinks with the step, rather than by S(z) itself, a
// small difference of large sums. Only when that difference lies within a margin of its
// error (of a zero gain, or of the gain that calls for a further step) are x and z
// evaluated on the cells, as the cell-by-cell search evaluates them.
template <bool kItem, class Role, class Cells>
class MomentRow : public RowVectors {
 public:
  // ridge: the penalty's lambda for this side (see penalty.h), 0 for none.
  MomentRow(const LinearLoss<kItem>& loss, index_t K, double C, double further_gain,
            double ridge = 0.0)
      : RowVectors(K), loss_(loss), C_(C), further_gain_(further_gain), ridge_(ridge), g_(K), u_(K),
        Gv_(K), root_G_(K), d_(K) {}

  // A row with moments m and n stored cells of a full row of `divisor` cells; x and q are
  // read with the given strides.
  void reset(const MomentsView& m, index_t n, double divisor, Cells* cells, const double* x,
             index_t x_stride, const double* q, index_t q_stride) {
    b_ = m.b;
    s_ = m.s;
    G_ = m.G;
    for (index_t k = 0; k < K_; ++k) root_G_[k] = std::sqrt(G_[k + k * K_]);
    // Each sum behind a value is off by at most about (n + K^2) units of rounding times the
    // sum of the |terms| behind it; the margins allow several times that.
    divisor_ = divisor;
    unit_ = loss_.sigma_square * divisor;
    error_ = 4.0 * (static_cast<double>(n + K_ * K_) + 64.0) * DBL_EPSILON;
    cells_ = cells;
    take(x, x_stride, q, q_stride);
  }

  double start() {
    // (s - 2 b'x + x'Gx) / unit; b - Gx is the sum of (y - m_c'x) m_c over the cells, the
    // gradient's M'r up to the variance that a person's r carries.
    product(x_.data());
    double S = s_;
    for (index_t k = 0; k < K_; ++k) {
      S += x_[k] * (Gv_[k] - 2.0 * b_[k]);
      u_[k] = b_[k] - Gv_[k];
      // The gradient is formed from it element by element, in place.
      g_[k] = kItem ? u_[k] : u_[k] / loss_.sigma_square;
    }
    fx_ = S / unit_;
    x_size_ = size_of(x_.data()) + std::sqrt(s_);
    fx_scale_ = x_size_ * x_size_ / unit_;
    loss_.finish_gradient(g_.data(), K_, divisor_, pattern(), g_.data());
    if (ridge_ > 0.0) {
      ridge_x_ = ridge_value(ridge_, x_.data(), K_);
      fx_ += ridge_x_ / divisor_;
      fx_scale_ += ridge_x_ / divisor_;
      add_ridge_gradient(ridge_, x_.data(), K_, divisor_, pattern(), g_.data());
    }
    Role::mask(g_.data(), K_);
    fx_direct_ = false;
    if (at_reset_) {
      initial_fx_ = fx_;
      initial_scale_ = fx_scale_;
      at_reset_ = false;
    }
    return fx_;
  }

  double try_step(double t) {
    for (index_t k = 0; k < K_; ++k) z_[k] = x_[k] - g_[k] * t;
    Role::project(z_.data(), K_, C_);
    double* d = d_.data();
    for (index_t k = 0; k < K_; ++k) d[k] = z_[k] - x_[k];
    product(d);
    double change = 0.0;
    for (index_t k = 0; k < K_; ++k) change += d[k] * (Gv_[k] - 2.0 * u_[k]);
    change /= unit_;
    const double step = size_of(d);
    const double z_size = size_of(z_.data()) + std::sqrt(s_);
    scale_ = z_size * z_size / unit_;
    double margin =
        error_ * (step * step + 2.0 * step * x_size_) / unit_ + 4.0 * DBL_EPSILON * std::fabs(fx_);
    if (ridge_ > 0.0) {
      // The penalty's change, exact but for the rounding of its two sums of K squares.
      const double ridge_z = ridge_value(ridge_, z_.data(), K_);
      change += (ridge_z - ridge_x_) / divisor_;
      scale_ += ridge_z / divisor_;
      margin += error_ * (ridge_z + ridge_x_) / divisor_;
    }
    if (std::fabs(change) <= margin || std::fabs(-change - further_gain_) <= margin) {
      if (!fx_direct_) {
        fx_ = direct(x_.data(), fx_scale_);
        fx_direct_ = true;
      }
      return direct(z_.data(), scale_);
    }
    return fx_ + change;
  }

  double move_to_candidate() {
    x_ = z_;
    return start();
  }

 private:
  // Gv_ = G v.
  void product(const double* v) {
    for (index_t k = 0; k < K_; ++k) {
      double gv = 0.0;
      for (index_t c = 0; c < K_; ++c) gv += G_[k + c * K_] * v[c];
      Gv_[k] = gv;
    }
  }
  // sum_k |v_k| sqrt(G_kk): with sqrt(s) it bounds the sum over cells of
  // (|y| + sum_k |v_k m_ck|)^2 after squaring, and so the |terms| behind S(v), b'v and v'Gv.
  double size_of(const double* v) const {
    double size = 0.0;
    for (index_t k = 0; k < K_; ++k) size += std::fabs(v[k]) * root_G_[k];
    return size;
  }

  // The objective at v summed over the row's cells, as the cell-by-cell search sums it.
  double direct(const double* v, double& scale) {
    const RowCells& c = cells_->cells();
    p_.resize(c.n);
    mat_vec(c.M, c.n, K_, v, p_.data());
    double S = loss_.direct_sum(c.y, c.w, p_.data(), c.n, scale, c.odd);
    // As the cell-by-cell search adds the penalty (see LineRow).
    if (ridge_ > 0.0) {
      const double ridge = ridge_value(ridge_, v, K_);
      S += ridge;
      scale += ridge;
    }
    scale /= c.divisor;
    return S / c.divisor;
  }

  LinearLoss<kItem> loss_;
  double C_, further_gain_, ridge_, ridge_x_ = 0.0;
  const double *b_ = nullptr, *G_ = nullptr;
  double s_ = 0.0, divisor_ = 0.0, unit_ = 0.0, error_ = 0.0, x_size_ = 0.0;
  Cells* cells_ = nullptr;
  std::vector<double> g_, u_, Gv_, root_G_, d_, p_;
  bool fx_direct_ = false;
  double fx_scale_ = 0.0;
};

}  // namespace tamsel

#endif
