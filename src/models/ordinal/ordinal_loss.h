// The loss of the ordinal (graded response, cumulative logit) factor model for one person or
// one item. Item j's categories are 1..L_j, with L_j - 1 ordered cut points tau_j summing to
// 0, and a cell whose linear predictor is s has P(y >= k) = F(s - tau_jk) for k = 2..L_j, F
// the logistic function. With u = s - lo and v = s - hi, lo and hi the cut points below and
// above the cell's category (none below category 1, none above category L_j), the cell
// contributes w times
//   -log(F(u) - F(v)) = log(1 + e^-u) + log(1 + e^v) - log(1 - e^-(hi - lo)),
// each part finite and free of cancellation; a missing side drops its part, and the last
// part belongs to the middle categories alone. Its slope in s is F(u) + F(v) - 1 and its
// curvature F(u)(1 - F(u)) + F(v)(1 - F(v)). With two categories the cell is the logistic
// model's, its cut point 0.
//
// The cut points are the model's own parameters, held by the fit (Thresholds) and read by its
// losses where they lie, as the negative binomial sizes are.
#ifndef TAMSEL_MODELS_ORDINAL_ORDINAL_LOSS_H
#define TAMSEL_MODELS_ORDINAL_ORDINAL_LOSS_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/arma_compat.h"
#include "base/arma_config.h"
#include "linalg/kernels.h"
#include "models/logistic/logistic_loss.h"
#include "rows/line_row.h"
#include "simd/fast_exp.h"
#include "simd/fast_log.h"
#include "simd/special_functions.h"

namespace tamsel {

// What a cell needs of its category: the cut points below and above it, whether each is
// there (1) or not (0: its part of the cell drops out, and the cut point itself is 0 so that
// the arithmetic stays finite), and -log(1 - exp(-(hi - lo))) for a middle category.
struct CategoryCut {
  double lo = 0.0, hi = 0.0, has_lo = 0.0, has_hi = 0.0, width_term = 0.0;
};

// The items' cut points, with each category's CategoryCut. The gaps between an item's
// successive cut points are held in [0, gap_bound()]. One row of cut points is shared by
// every item (a rating scale).
class Thresholds {
 public:
  Thresholds() = default;
  // `tau` J x P: item j's L_j - 1 cut points in its first columns, NaN after them (an item
  // with two categories has one, 0); or 1 x P, the cut points of every item. `gap_bound` the
  // largest gap between successive cut points.
  Thresholds(const arma::Mat<double>& tau, double gap_bound) : gap_bound_(gap_bound) {
    const index_t J = tau.n_rows, P = tau.n_cols;
    L_.resize(J);
    offset_.resize(J + 1);
    cut_offset_.resize(J + 1);
    for (index_t j = 0; j < J; ++j) {
      int count = 0;
      while (count < static_cast<int>(P) && !std::isnan(tau.at(j, count))) ++count;
      if (count == 0) throw std::invalid_argument("every item needs at least one cut point");
      L_[j] = count + 1;
      cut_offset_[j + 1] = cut_offset_[j] + static_cast<index_t>(count);
      offset_[j + 1] = offset_[j] + static_cast<index_t>(count) + 2;
    }
    tau_.resize(cut_offset_[J]);
    table_.resize(offset_[J]);
    std::vector<double> row(P);
    for (index_t j = 0; j < J; ++j) {
      for (int k = 0; k + 1 < L_[j]; ++k) row[k] = tau.at(j, k);
      set(j, row.data());
    }
  }

  // Whether one row of cut points serves every item; the rows of the items are then row 0.
  bool shared() const { return L_.size() == 1; }
  index_t items() const { return L_.size(); }
  int categories(index_t j) const { return L_[row(j)]; }
  int most_categories() const {
    int most = 2;
    for (const int L : L_) most = std::max(most, L);
    return most;
  }
  const double* cuts(index_t j) const { return tau_.data() + cut_offset_[row(j)]; }
  double gap_bound() const { return gap_bound_; }

  // Item j's cut points become tau (L_j - 1 values).
  void set(index_t j, const double* tau) {
    const int L = L_[j];
    double* t = tau_.data() + cut_offset_[j];
    std::copy(tau, tau + (L - 1), t);
    CategoryCut* c = table_.data() + offset_[j];
    // Entry 0 is for a cell outside the item's categories (a missing cell's placeholder): no
    // part at all, so that its weight of 0 leaves nothing.
    c[0] = CategoryCut();
    for (int y = 1; y <= L; ++y) c[y] = category_cut(t, L, y);
  }

  // What a cell of item j with datum y needs; a datum that is not one of the item's
  // categories (NaN, say, under a weight of 0) has no part.
  const CategoryCut& cut_of(index_t j, double y) const {
    j = row(j);
    const CategoryCut* c = table_.data() + offset_[j];
    if (y >= 1.0 && y <= static_cast<double>(L_[j])) {
      const int whole = static_cast<int>(y);
      if (whole == y) return c[whole];
    }
    return c[0];
  }

  // The matrix of the constructor.
  arma::Mat<double> matrix() const {
    const index_t J = items();
    arma::Mat<double> out(J, static_cast<index_t>(most_categories() - 1));
    out.fill(std::numeric_limits<double>::quiet_NaN());
    for (index_t j = 0; j < J; ++j) {
      for (int k = 0; k + 1 < L_[j]; ++k) out.at(j, k) = cuts(j)[k];
    }
    return out;
  }

  // The threads that the cut points' steps run on (the fit's).
  int threads() const { return threads_; }
  void set_threads(int n_threads) { threads_ = n_threads; }

  // Category y of an item whose L - 1 cut points are tau.
  static CategoryCut category_cut(const double* tau, int L, int y) {
    CategoryCut c;
    if (y >= 2) {
      c.lo = tau[y - 2];
      c.has_lo = 1.0;
    }
    if (y <= L - 1) {
      c.hi = tau[y - 1];
      c.has_hi = 1.0;
    }
    if (y >= 2 && y <= L - 1) c.width_term = -log1mexp(c.hi - c.lo);
    return c;
  }

 private:
  index_t row(index_t j) const { return L_.size() == 1 ? 0 : j; }

  std::vector<int> L_;
  std::vector<index_t> offset_, cut_offset_;
  std::vector<double> tau_;
  std::vector<CategoryCut> table_;
  double gap_bound_ = 0.0;
  int threads_ = 1;
};

namespace detail {

// A cell's term (without its weight) and the two exponentials it is made of, eu = exp(-|u|)
// and ev = exp(-|v|), from which its slope and curvature come as well; two cells at a time,
// each lane the same arithmetic.
TAMSEL_ALWAYS_INLINE Double2 ordinal_term2(const Double2& s, const Double2& lo, const Double2& hi,
                                           const Double2& has_lo, const Double2& has_hi,
                                           const Double2& width_term, Double2& eu, Double2& ev) {
  const Double2 zero = {};
  const Double2 u = s - lo, v = s - hi;
  eu = exp_neg_abs2(u);
  ev = exp_neg_abs2(v);
  // log(1 + e^-u) = softplus(-u), log(1 + e^v) = softplus(v).
  const Double2 below = log1p_unit2(eu) + (u < zero ? zero - u : zero);
  const Double2 above = log1p_unit2(ev) + (v > zero ? v : zero);
  return has_lo * below + has_hi * above + width_term;
}

// The slope and curvature (without the weight) from the exponentials of ordinal_term2().
TAMSEL_ALWAYS_INLINE void ordinal_derivatives2(const Double2& s, const Double2& lo,
                                               const Double2& hi, const Double2& has_lo,
                                               const Double2& has_hi, const Double2& eu,
                                               const Double2& ev, Double2& slope,
                                               Double2& curvature) {
  const Double2 zero = {};
  const Double2 u = s - lo, v = s - hi;
  // 1 - F(u) = F(-u) and F(v), each with its complement, from one division.
  const Double2 qu = (zero + 1.0) / (1.0 + eu), qv = (zero + 1.0) / (1.0 + ev);
  const Double2 below = u >= zero ? eu * qu : qu;  // F(-u)
  const Double2 below_rest = u >= zero ? qu : eu * qu;
  const Double2 above = v >= zero ? qv : ev * qv;  // F(v)
  const Double2 above_rest = v >= zero ? ev * qv : qv;
  slope = has_hi * above - has_lo * below;
  curvature = has_lo * (below * below_rest) + has_hi * (above * above_rest);
}

}  // namespace detail

// One cell's term, with the bits that the row sums give it.
inline double ordinal_cell(double w, double s, const CategoryCut& c) {
  const detail::Double2 sv = {s, 0.0}, lo = {c.lo, 0.0}, hi = {c.hi, 0.0}, a = {c.has_lo, 0.0},
                        b = {c.has_hi, 0.0}, k = {c.width_term, 0.0};
  detail::Double2 eu, ev;
  return w * detail::ordinal_term2(sv, lo, hi, a, b, k, eu, ev)[0];
}

// The cells of a person (each in its own item, kItem false) or of an item (all in the same
// item); the gradient is M' r / n, masked by the item's loading pattern when there is one.
// The row's items are learnt from bind_row(), and each cell's cut points are laid out then,
// once per row. The loss has no fast form along a search line: every candidate is summed
// cell by cell.
template <bool kItem>
class OrdinalLoss {
 public:
  static constexpr const char* objective_data_check = kElementWise;
  static constexpr bool prediction_first_in_subtraction = true;

  explicit OrdinalLoss(const Thresholds& thresholds) : thresholds_(&thresholds) {}

  void bind_row(const RowCells& cells) {
    const index_t n = cells.n;
    if (lo_.size() < n) {
      lo_.resize(n);
      hi_.resize(n);
      has_lo_.resize(n);
      has_hi_.resize(n);
      width_.resize(n);
      terms_.resize(n);
    }
    for (index_t i = 0; i < n; ++i) {
      const index_t j = kItem ? cells.row : (cells.index == nullptr ? i : cells.index[i]);
      const CategoryCut& c = thresholds_->cut_of(j, cells.y[i]);
      lo_[i] = c.lo;
      hi_[i] = c.hi;
      has_lo_[i] = c.has_lo;
      has_hi_[i] = c.has_hi;
      width_[i] = c.width_term;
    }
  }
  double cell_in(index_t j, double y, double w, double s) const {
    return ordinal_cell(w, s, thresholds_->cut_of(j, y));
  }

  double start_sums(const double*, const double* w, const double* s, index_t n, double* r,
                    const unsigned char* odd) {
    pass(w, s, n, r, nullptr);
    const double* t = terms_.data();
    return sum_cells(
        n, [=](index_t i) { return t[i]; }, start_scale_, odd);
  }
  double start_scale() const { return start_scale_; }
  double direct_sum(const double*, const double* w, const double* s, index_t n, double& scale,
                    const unsigned char* odd) const {
    pass(w, s, n, nullptr, nullptr);
    const double* t = terms_.data();
    return sum_cells(
        n, [=](index_t i) { return t[i]; }, scale, odd);
  }
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    mean_gradient(u, K, n, q, g);
  }
  bool prepare_line(const double*, const double*, const double*, const double*, index_t, double) {
    return false;
  }
  bool line_sum(double, const double*, const double*, const double*, const double*, index_t,
                double&, double&) {
    return false;
  }
  // The slopes and curvatures in s of the bound row's cells at s, for the exact row solves.
  void derivatives(const double*, const double* w, const double* s, index_t n, double* slope,
                   double* curvature) const {
    pass(w, s, n, slope, curvature);
  }

 private:
  // The terms at s into terms_, and the slopes and curvatures (weighted) where asked.
  void pass(const double* w, const double* s, index_t n, double* slope, double* curvature) const {
    using detail::Double2;
    using detail::load2;
    const double *lo = lo_.data(), *hi = hi_.data(), *a = has_lo_.data(), *b = has_hi_.data(),
                 *k = width_.data();
    double* t = terms_.data();
    auto cells = [&](const Double2& wv, const Double2& sv, const Double2& lv, const Double2& hv,
                     const Double2& av, const Double2& bv, const Double2& kv, Double2& term,
                     Double2& r, Double2& c) TAMSEL_INLINE_BODY {
      Double2 eu, ev;
      term = wv * detail::ordinal_term2(sv, lv, hv, av, bv, kv, eu, ev);
      if (slope != nullptr) {
        Double2 rs, cs;
        detail::ordinal_derivatives2(sv, lv, hv, av, bv, eu, ev, rs, cs);
        r = wv * rs;
        c = wv * cs;
      }
    };
    index_t i = 0;
    Double2 term = {}, r = {}, c = {};
    for (; i + 2 <= n; i += 2) {
      cells(load2(w + i), load2(s + i), load2(lo + i), load2(hi + i), load2(a + i), load2(b + i),
            load2(k + i), term, r, c);
      detail::store2(t + i, term);
      if (slope != nullptr) detail::store2(slope + i, r);
      if (curvature != nullptr) detail::store2(curvature + i, c);
    }
    if (i < n) {
      const Double2 wv = {w[i], 0.0}, sv = {s[i], 0.0}, lv = {lo[i], 0.0}, hv = {hi[i], 0.0},
                    av = {a[i], 0.0}, bv = {b[i], 0.0}, kv = {k[i], 0.0};
      cells(wv, sv, lv, hv, av, bv, kv, term, r, c);
      t[i] = term[0];
      if (slope != nullptr) slope[i] = r[0];
      if (curvature != nullptr) curvature[i] = c[0];
    }
  }

  const Thresholds* thresholds_;
  std::vector<double> lo_, hi_, has_lo_, has_hi_, width_;
  mutable std::vector<double> terms_;
  double start_scale_ = 0.0;
};

using OrdinalPersonLoss = OrdinalLoss<false>;
using OrdinalItemLoss = OrdinalLoss<true>;

}  // namespace tamsel

#endif
