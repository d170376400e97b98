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
#include <initializer_list>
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
// the arithmetic stays finite), and for a middle category its gap factor exp(-(hi - lo)) and
// 1 / (1 - exp(-(hi - lo))), which carries its width's term (0 and 1 for the others).
struct CategoryCut {
  double lo = 0.0, hi = 0.0, has_lo = 0.0, has_hi = 0.0, gap = 0.0, ratio = 1.0;
};

// The CategoryCut of each of a row's cells, one array per field, as the lane kernels read
// them.
struct CellCuts {
  std::vector<double> lo, hi, has_lo, has_hi, gap, ratio;
  // Room for n cells, kept when there is enough.
  void reserve(std::size_t n) {
    if (lo.size() >= n) return;
    for (std::vector<double>* v : {&lo, &hi, &has_lo, &has_hi, &gap, &ratio}) v->resize(n);
  }
  void set(std::size_t i, const CategoryCut& c) {
    lo[i] = c.lo;
    hi[i] = c.hi;
    has_lo[i] = c.has_lo;
    has_hi[i] = c.has_hi;
    gap[i] = c.gap;
    ratio[i] = c.ratio;
  }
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
    if (y >= 2 && y <= L - 1) {
      const double width = c.hi - c.lo;
      c.gap = std::exp(-width);
      c.ratio = -1.0 / std::expm1(-width);
    }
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
//
// The two logarithms of the term are one: log(1 + a) + log(1 + b) = log(1 + a + b + ab), and
// with the width's term, log((1 + x) / (1 - g)) = log(1 + (x + g) / (1 - g)), g = exp(-(hi -
// lo)) the category's gap factor. The two exponentials are one as well, as v = u - (hi - lo):
// above the category (s >= hi) exp(-|v|) = exp(-v) and exp(-|u|) = g exp(-v); below it (s <=
// lo) exp(-|u|) = exp(u) and exp(-|v|) = g exp(u); inside it exp(-u) exp(v) = g, and the
// exponential is taken on the side nearer to s, the other being g over it (at most 1). A
// missing side has g = 0, so that its exponential is 0, and is never the nearer one.
template <class V>
TAMSEL_ALWAYS_INLINE void ordinal_term_lanes(const V& s, const V& lo, const V& hi, const V& has_lo,
                                             const V& has_hi, const V& gap, const V& ratio, V& eu,
                                             V& ev, V& term) {
  typedef decltype(s < s) Mask;
  const V zero = {};
  const V u = s - lo, v = s - hi;
  const Mask with_lo = has_lo != zero, with_hi = has_hi != zero;
  const Mask above = with_hi & (v >= zero), below = with_lo & (u <= zero);
  // Inside: the side nearer to s, of those there are (-u or v, both below 0).
  const Mask lo_side = with_lo & (~with_hi | (zero - u >= v));
  const V inside = lo_side ? zero - u : v;
  const V z = above ? zero - v : (below ? u : inside);
  V e;
  exp_neg_abs_lanes(z, e);
  const V other = (above | below) ? e * gap : gap / e;
  // exp(-|u|) and exp(-|v|): the first is e itself below the category, or inside on the lower
  // side; the second, above it, or inside on the upper side.
  const Mask e_is_u = below | (~above & lo_side);
  eu = e_is_u ? e : other;
  ev = e_is_u ? other : e;
  const V shift = above ? v : (below ? zero - u : zero);
  const V x = eu + ev + eu * ev;
  V log_part;
  log1p_nonneg_lanes((x + gap) * ratio, log_part);
  term = shift + log_part;
}
TAMSEL_ALWAYS_INLINE Double2 ordinal_term2(const Double2& s, const Double2& lo, const Double2& hi,
                                           const Double2& has_lo, const Double2& has_hi,
                                           const Double2& gap, const Double2& ratio, Double2& eu,
                                           Double2& ev) {
  Double2 term;
  ordinal_term_lanes(s, lo, hi, has_lo, has_hi, gap, ratio, eu, ev, term);
  return term;
}

// The slope and curvature (without the weight) from the exponentials of ordinal_term_lanes().
template <class V>
TAMSEL_ALWAYS_INLINE void ordinal_derivative_lanes(const V& s, const V& lo, const V& hi,
                                                   const V& has_lo, const V& has_hi, const V& eu,
                                                   const V& ev, V& slope, V& curvature) {
  const V zero = {};
  const V u = s - lo, v = s - hi;
  // 1 - F(u) = F(-u) and F(v), each with its complement, from one division.
  const V qu = (zero + 1.0) / (1.0 + eu), qv = (zero + 1.0) / (1.0 + ev);
  const V below = u >= zero ? eu * qu : qu;  // F(-u)
  const V below_rest = u >= zero ? qu : eu * qu;
  const V above = v >= zero ? qv : ev * qv;  // F(v)
  const V above_rest = v >= zero ? ev * qv : qv;
  slope = has_hi * above - has_lo * below;
  curvature = has_lo * (below * below_rest) + has_hi * (above * above_rest);
}

}  // namespace detail

// One cell's term, with the bits that the row sums give it.
inline double ordinal_cell(double w, double s, const CategoryCut& c) {
  const detail::Double2 sv = {s, 0.0}, lo = {c.lo, 0.0}, hi = {c.hi, 0.0}, a = {c.has_lo, 0.0},
                        b = {c.has_hi, 0.0}, g = {c.gap, 0.0}, r = {c.ratio, 1.0};
  detail::Double2 eu, ev;
  return w * detail::ordinal_term2(sv, lo, hi, a, b, g, r, eu, ev)[0];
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
    cuts_.reserve(n);
    if (terms_.size() < n) terms_.resize(n);
    for (index_t i = 0; i < n; ++i) {
      const index_t j = kItem ? cells.row : (cells.index == nullptr ? i : cells.index[i]);
      const CategoryCut& c = thresholds_->cut_of(j, cells.y[i]);
      cuts_.set(i, c);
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
  // The terms at s into terms_, and the slopes and curvatures (weighted) where asked: in four
  // lanes where the processor has them, else two, each cell with the same bits.
  void pass(const double* w, const double* s, index_t n, double* slope, double* curvature) const {
    if (detail::wide_lanes()) {
      pass_wide(w, s, n, slope, curvature);
    } else {
      pass_in(w, s, n, slope, curvature, detail::LaneCount<2>());
    }
  }
  TAMSEL_TARGET_WIDE void pass_wide(const double* w, const double* s, index_t n, double* slope,
                                    double* curvature) const {
    pass_in(w, s, n, slope, curvature, detail::LaneCount<4>());
  }
  template <int kLanes>
  TAMSEL_ALWAYS_INLINE void pass_in(const double* w, const double* s, index_t n, double* slope,
                                    double* curvature, detail::LaneCount<kLanes> lanes) const {
    using detail::load_lanes;
    using detail::store_lanes;
    const double *lo = cuts_.lo.data(), *hi = cuts_.hi.data(), *a = cuts_.has_lo.data(),
                 *b = cuts_.has_hi.data(), *g = cuts_.gap.data(), *q = cuts_.ratio.data();
    double* t = terms_.data();
    auto cells = [&](const auto& wv, const auto& sv, const auto& lv, const auto& hv, const auto& av,
                     const auto& bv, const auto& gv, const auto& qv, auto& term, auto& r, auto& c)
                     TAMSEL_INLINE_BODY {
                       typedef std::decay_t<decltype(wv)> V;
                       V eu, ev, plain;
                       detail::ordinal_term_lanes(sv, lv, hv, av, bv, gv, qv, eu, ev, plain);
                       term = wv * plain;
                       if (slope != nullptr) {
                         V rs, cs;
                         detail::ordinal_derivative_lanes(sv, lv, hv, av, bv, eu, ev, rs, cs);
                         r = wv * rs;
                         c = wv * cs;
                       }
                     };
    const index_t i = detail::for_lanes(
        n,
        [&](index_t i, auto count) TAMSEL_INLINE_BODY {
          typedef typename detail::Lanes<decltype(count)::value>::D V;
          V wv, sv, lv, hv, av, bv, gv, qv, term = {}, r = {}, c = {};
          load_lanes(w + i, wv);
          load_lanes(s + i, sv);
          load_lanes(lo + i, lv);
          load_lanes(hi + i, hv);
          load_lanes(a + i, av);
          load_lanes(b + i, bv);
          load_lanes(g + i, gv);
          load_lanes(q + i, qv);
          cells(wv, sv, lv, hv, av, bv, gv, qv, term, r, c);
          store_lanes(t + i, term);
          if (slope != nullptr) store_lanes(slope + i, r);
          if (curvature != nullptr) store_lanes(curvature + i, c);
        },
        lanes);
    if (i < n) {
      using detail::Double2;
      const Double2 wv = {w[i], 0.0}, sv = {s[i], 0.0}, lv = {lo[i], 0.0}, hv = {hi[i], 0.0},
                    av = {a[i], 0.0}, bv = {b[i], 0.0}, gv = {g[i], 0.0}, qv = {q[i], 1.0};
      Double2 term = {}, r = {}, c = {};
      cells(wv, sv, lv, hv, av, bv, gv, qv, term, r, c);
      t[i] = term[0];
      if (slope != nullptr) slope[i] = r[0];
      if (curvature != nullptr) curvature[i] = c[0];
    }
  }

  const Thresholds* thresholds_;
  CellCuts cuts_;
  mutable std::vector<double> terms_;
  double start_scale_ = 0.0;
};

using OrdinalPersonLoss = OrdinalLoss<false>;
using OrdinalItemLoss = OrdinalLoss<true>;

}  // namespace tamsel

#endif
