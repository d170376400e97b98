// The loss of the negative binomial (NB2) factor model for one person or one item: the count
// in a cell has mean mu = exp(s), s being its linear predictor, and variance
// mu + mu^2 / phi, phi being its item's size. Without log(y!), a cell contributes
//   w * ((y + phi) log1p(mu / phi) - y s - D(y, phi)),
// D(y, phi) = lgamma(y + phi) - lgamma(phi) - y log(phi) (see log_gamma_ratio), which tends to
// the Poisson cell w * (mu - y s) as phi grows. The sizes are the model's own parameters,
// held by the fit (Dispersion) and read by its losses where they lie.
#ifndef TAMSEL_MODELS_NEGBIN_NEGBIN_LOSS_H
#define TAMSEL_MODELS_NEGBIN_NEGBIN_LOSS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/arma_compat.h"
#include "simd/fast_exp.h"
#include "simd/fast_log.h"
#include "linalg/kernels.h"
#include "rows/line_row.h"
#include "models/logistic/logistic_loss.h"
#include "simd/special_functions.h"

namespace tamsel {

// The sizes are held inside [kMinSize, kMaxSize]. Above about 1e6 an item's counts cannot
// tell it from a Poisson item (its variance exceeds the mean by mu^2 / phi, a millionth of
// mu^2), and its likelihood grows towards the Poisson one without a maximum: such a size
// is capped there, and the fit reports it. The floor only keeps a size positive and
// finite; no likelihood of counts has its maximum there.
constexpr double kMaxSize = 1e6;
constexpr double kMinSize = 1e-8;

// The items' sizes, with what every cell of an item needs of its size: log(phi) and
// D(y, phi) for the small counts, in a table of kSmallCount per item.
class Dispersion {
 public:
  Dispersion() = default;
  // `size` J values, clamped into [kMinSize, kMaxSize]; `estimated` whether the fit moves them.
  Dispersion(const std::vector<double>& size, bool estimated) : estimated_(estimated) {
    const std::size_t J = size.size();
    size_.resize(J);
    log_size_.resize(J);
    ratio_.resize(J * kSmallCount);
    for (std::size_t j = 0; j < J; ++j) set(static_cast<index_t>(j), size[j]);
  }

  // An estimated size is held inside [kMinSize, kMaxSize]; a given one is taken as it is.
  void set(index_t j, double phi) {
    if (estimated_) phi = std::min(std::max(phi, kMinSize), kMaxSize);
    size_[j] = phi;
    log_size_[j] = std::log(phi);
    // The sums of log_gamma_ratio(), each one term longer than the last, in the same order.
    double* d = ratio_.data() + j * kSmallCount;
    double s = 0.0;
    d[0] = 0.0;
    for (int y = 1; y < kSmallCount; ++y) {
      d[y] = s;
      s += std::log1p(y / phi);
    }
  }

  double size(index_t j) const { return size_[j]; }
  double log_size(index_t j) const { return log_size_[j]; }
  // D(y, phi_j), as log_gamma_ratio() gives it.
  double ratio(index_t j, double y) const {
    // small_count(y) by a conversion, which costs less than a floor (y in (-1, kSmallCount)
    // converts without overflow; the comparison back is false for a fraction and for NaN).
    if (y > -1.0 && y < kSmallCount) {
      const int whole = static_cast<int>(y);
      if (whole == y) return ratio_[j * kSmallCount + static_cast<index_t>(whole)];
    }
    return log_gamma_ratio(y, size_[j]);
  }
  bool estimated() const { return estimated_; }
  const std::vector<double>& sizes() const { return size_; }
  const std::vector<double>& log_sizes() const { return log_size_; }
  // The threads that the sizes' steps run on (the fit's).
  int threads() const { return threads_; }
  void set_threads(int n_threads) { threads_ = n_threads; }

 private:
  std::vector<double> size_, log_size_, ratio_;
  bool estimated_ = false;
  int threads_ = 1;
};

// log(1 + exp(x)) = log1p(exp(-|x|)) + max(x, 0), e being exp(-|x|): as the logistic model's
// softplus_given2(), with the logarithm of the lines (log1p_nonneg2()).
TAMSEL_ALWAYS_INLINE detail::Double2 negbin_softplus2(const detail::Double2& x,
                                                      const detail::Double2& e) {
  const detail::Double2 zero = {};
  return detail::log1p_nonneg2(e) + (x > zero ? x : zero);
}

// The same in any number of lanes (see detail::Lanes).
template <class V>
TAMSEL_ALWAYS_INLINE void negbin_softplus_lanes(const V& x, const V& e, V& out) {
  const V zero = {};
  V log1p_e;
  detail::log1p_nonneg_lanes(e, log1p_e);
  out = log1p_e + (x > zero ? x : zero);
}

// A cell's term and its derivative in s, given a = y + phi and D = D(y, phi); x = s - log(phi):
// log1p(mu / phi) is log(1 + exp(x)) and mu / (phi + mu) is 1 / (1 + exp(-x)), both from one e =
// exp(-|x|), which neither overflow nor lose digits and give a cell the same bits whichever
// lane of a pair it is computed in.
struct NegBinCell {
  double term, slope;
};
inline NegBinCell negbin_cell(double y, double w, double s, double a, double log_phi,
                              double ratio) {
  const detail::Double2 yv = {y, 0.0}, wv = {w, 0.0}, sv = {s, 0.0}, av = {a, 0.0},
                        lv = {log_phi, 0.0}, dv = {ratio, 0.0};
  const detail::Double2 x = sv - lv;
  const detail::Double2 e = detail::exp_neg_abs2(x);
  return {(wv * (av * negbin_softplus2(x, e) - yv * sv - dv))[0],
          (wv * (av * detail::logistic_given2(x, e) - yv))[0]};
}

// The cells of a person (each in its own item, kItem false) or of an item (all in the same
// item); the gradient is M' r / n, masked by the item's loading pattern when there is one.
// The row's items are learnt from bind_row().
//
// Along a line (see ExpChainSplitLine) a cell's mean is exp(s) exp(-t d), so its term splits
// as the Poisson cell's does, into
//   w (y + phi) log1p(v exp(-t d))  -  w y s  +  t w y d  -  w D(y, phi),   v = exp(s) / phi,
// whose last three sums are formed once per gradient step, in one pass with the first
// candidate. Each later factor exp(-t d) is the square root of the one before, and what is
// left per cell is one product and one logarithm (log1p_nonneg2()) in place of an
// exponential and a logarithm. The line's values decide clear comparisons only: v comes from
// the start's exp(-|s - log(phi)|), the first factor from an exponential accurate to a few
// units in the last place, and log1p keeps a relative error in its argument as at most that
// relative error of its value (log1p(x) >= x / (1 + x)), so that each term of the first sum
// is off by a few units of its own rounding, which its bound covers.
template <bool kItem>
class NegBinLoss : public ExpChainSplitLine<NegBinLoss<kItem>> {
  using Line = ExpChainSplitLine<NegBinLoss<kItem>>;

 public:
  static constexpr const char* objective_data_check = kElementWise;
  static constexpr bool prediction_first_in_subtraction = true;

  explicit NegBinLoss(const Dispersion& sizes) : sizes_(&sizes) {}

  // What the row's cells need of their items' sizes, once per row rather than per candidate.
  void bind_row(const RowCells& cells) {
    row_ = cells.row;
    index_ = cells.index;
    const index_t n = cells.n;
    if (a_.size() < n) {
      a_.resize(n);
      log_phi_.resize(n);
      ratio_.resize(n);
    }
    const double* y = cells.y;
    double *a = a_.data(), *lp = log_phi_.data(), *d = ratio_.data();
    if (kItem) {
      const double phi = sizes_->size(row_), log_phi = sizes_->log_size(row_);
      for (index_t i = 0; i < n; ++i) {
        a[i] = y[i] + phi;
        lp[i] = log_phi;
        d[i] = sizes_->ratio(row_, y[i]);
      }
      return;
    }
    const double *size = sizes_->sizes().data(), *log_size = sizes_->log_sizes().data();
    if (index_ == nullptr) {
      // The whole row, item i in cell i: straight copies the compiler can vectorise.
      for (index_t i = 0; i < n; ++i) a[i] = y[i] + size[i];
      std::copy(log_size, log_size + n, lp);
    } else {
      for (index_t i = 0; i < n; ++i) {
        const index_t j = static_cast<index_t>(index_[i]);
        a[i] = y[i] + size[j];
        lp[i] = log_size[j];
      }
    }
    for (index_t i = 0; i < n; ++i) d[i] = sizes_->ratio(item(i), y[i]);
  }
  // The term alone, with the bits that negbin_cell() gives it (the full objective's cells
  // need no slope, and its division).
  double cell_in(index_t j, double y, double w, double s) const {
    const detail::Double2 yv = {y, 0.0}, wv = {w, 0.0}, sv = {s, 0.0},
                          av = {y + sizes_->size(j), 0.0}, lv = {sizes_->log_size(j), 0.0},
                          dv = {sizes_->ratio(j, y), 0.0};
    const detail::Double2 x = sv - lv;
    return (wv * (av * negbin_softplus2(x, detail::exp_neg_abs2(x)) - yv * sv - dv))[0];
  }
  double start_sums(const double* y, const double* w, const double* s, index_t n, double* r,
                    const unsigned char* odd) {
    if (exp_neg_abs_.size() < n) exp_neg_abs_.resize(n);
    terms(y, w, s, n, r, exp_neg_abs_.data());
    const double* t = terms_.data();
    return sum_cells(
        n, [=](index_t i) { return t[i]; }, this->start_scale_, odd);
  }
  // The sum of |terms| at the p of the last start_sums().
  double start_scale() const { return this->start_scale_; }
  double direct_sum(const double* y, const double* w, const double* s, index_t n, double& scale,
                    const unsigned char* odd) const {
    terms(y, w, s, n, nullptr, nullptr);
    const double* t = terms_.data();
    return sum_cells(
        n, [=](index_t i) { return t[i]; }, scale, odd);
  }
  // The same sum, each cell's exp(-|s - log(phi)|) kept in `e`, from which derivatives_kept()
  // takes the slopes and curvatures at the same s without a second exponential.
  double direct_sum_keeping(const double* y, const double* w, const double* s, index_t n,
                            double& scale, const unsigned char* odd, double* e) const {
    terms(y, w, s, n, nullptr, e);
    const double* t = terms_.data();
    return sum_cells(
        n, [=](index_t i) { return t[i]; }, scale, odd);
  }
  // The slopes and curvatures in s of the bound row's cells at s, for the exact row solves:
  // with a = y + phi and x = s - log(phi), the slope w (a sigma(x) - y) and the curvature
  // w a sigma(x) (1 - sigma(x)), i.e. w phi mu (phi + y) / (phi + mu)^2; sigma(x) and
  // 1 - sigma(x) come from one e = exp(-|x|), as the terms' slopes do.
  void derivatives(const double* y, const double* w, const double* s, index_t n, double* slope,
                   double* curvature) const {
    derivatives_from(y, w, s, nullptr, n, slope, curvature);
  }
  // The same from the e = exp(-|s - log(phi)|) that direct_sum_keeping() kept at s: the same
  // bits, without the exponentials.
  void derivatives_kept(const double* y, const double* w, const double* s, const double* e,
                        index_t n, double* slope, double* curvature) const {
    derivatives_from(y, w, s, e, n, slope, curvature);
  }

 private:
  friend Line;

  // The slopes and curvatures, each cell's e from `kept` or, when that is null, computed: in
  // four lanes where the processor has them, else two, each lane the same arithmetic.
  void derivatives_from(const double* y, const double* w, const double* s, const double* kept,
                        index_t n, double* slope, double* curvature) const {
    if (detail::wide_lanes()) {
      derivatives_wide(y, w, s, kept, n, slope, curvature);
    } else {
      derivatives_in(y, w, s, kept, n, slope, curvature, detail::LaneCount<2>());
    }
  }
  TAMSEL_TARGET_WIDE void derivatives_wide(const double* y, const double* w, const double* s,
                                           const double* kept, index_t n, double* slope,
                                           double* curvature) const {
    derivatives_in(y, w, s, kept, n, slope, curvature, detail::LaneCount<4>());
  }
  template <int kLanes>
  TAMSEL_ALWAYS_INLINE void derivatives_in(const double* y, const double* w, const double* s,
                                           const double* kept, index_t n, double* slope,
                                           double* curvature,
                                           detail::LaneCount<kLanes> lanes) const {
    using detail::Double2;
    using detail::load_lanes;
    using detail::store_lanes;
    const double *a = a_.data(), *lp = log_phi_.data();
    auto cells = [kept](const auto& yv, const auto& wv, const auto& sv, const auto& av,
                        const auto& lv, const auto& kv, auto& r, auto& c) TAMSEL_INLINE_BODY {
      typedef std::decay_t<decltype(yv)> V;
      const V zero = {};
      const V x = sv - lv;
      V e = kv;
      if (kept == nullptr) detail::exp_neg_abs_lanes(x, e);
      const V q = (zero + 1.0) / (1.0 + e);
      const V share = x >= zero ? q : e * q;
      const V rest = x >= zero ? e * q : q;
      r = wv * (av * share - yv);
      c = wv * (av * share * rest);
    };
    const index_t i = detail::for_lanes(
        n,
        [&](index_t i, auto count) TAMSEL_INLINE_BODY {
          typedef typename detail::Lanes<decltype(count)::value>::D V;
          V yv, wv, sv, av, lv, kv = {}, r, c;
          load_lanes(y + i, yv);
          load_lanes(w + i, wv);
          load_lanes(s + i, sv);
          load_lanes(a + i, av);
          load_lanes(lp + i, lv);
          if (kept != nullptr) load_lanes(kept + i, kv);
          cells(yv, wv, sv, av, lv, kv, r, c);
          store_lanes(slope + i, r);
          store_lanes(curvature + i, c);
        },
        lanes);
    if (i < n) {
      const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, av = {a[i], 0.0},
                    lv = {lp[i], 0.0}, kv = {kept != nullptr ? kept[i] : 0.0, 0.0};
      Double2 r, c;
      cells(yv, wv, sv, av, lv, kv, r, c);
      slope[i] = r[0];
      curvature[i] = c[0];
    }
  }

  // Cell i of the bound row: an item's cells share its size, a person's are in item order
  // or at their positions.
  index_t item(index_t i) const {
    if (kItem) return row_;
    return index_ == nullptr ? i : static_cast<index_t>(index_[i]);
  }
  // The terms of the bound row's cells at s into terms_, their slopes into r (with e_out)
  // and their exp(-|s - log(phi)|) into e_out unless these are null, each cell with the bits
  // that negbin_cell() gives it: in four lanes where the processor has them, else two.
  void terms(const double* y, const double* w, const double* s, index_t n, double* r,
             double* e_out) const {
    if (terms_.size() < n) terms_.resize(n);
    if (detail::wide_lanes()) {
      terms_wide(y, w, s, n, r, e_out);
    } else {
      terms_in(y, w, s, n, r, e_out, detail::LaneCount<2>());
    }
  }
  TAMSEL_TARGET_WIDE void terms_wide(const double* y, const double* w, const double* s, index_t n,
                                     double* r, double* e_out) const {
    terms_in(y, w, s, n, r, e_out, detail::LaneCount<4>());
  }
  template <int kLanes>
  TAMSEL_ALWAYS_INLINE void terms_in(const double* y, const double* w, const double* s, index_t n,
                                     double* r, double* e_out,
                                     detail::LaneCount<kLanes> lanes) const {
    double* t = terms_.data();
    const double *a = a_.data(), *lp = log_phi_.data(), *d = ratio_.data();
    using detail::Double2;
    using detail::load_lanes;
    using detail::store_lanes;
    // One pass with the slopes (and the exponentials), one with the exponentials alone (the
    // exact solves' values), one with neither: the search's candidates need the terms only.
    auto pass = [&](auto with_slopes, auto with_e) TAMSEL_INLINE_BODY {
      auto cells = [&](const auto& yv, const auto& wv, const auto& sv, const auto& av,
                       const auto& lv, const auto& dv, auto& term, auto& slope, auto& e)
                       TAMSEL_INLINE_BODY {
                         typedef std::decay_t<decltype(yv)> V;
                         const V x = sv - lv;
                         detail::exp_neg_abs_lanes(x, e);
                         V softplus;
                         negbin_softplus_lanes(x, e, softplus);
                         term = wv * (av * softplus - yv * sv - dv);
                         if (with_slopes) {
                           V q;
                           detail::logistic_given_lanes(x, e, q);
                           slope = wv * (av * q - yv);
                         }
                       };
      const index_t i = detail::for_lanes(
          n,
          [&](index_t i, auto count) TAMSEL_INLINE_BODY {
            typedef typename detail::Lanes<decltype(count)::value>::D V;
            V yv, wv, sv, av, lv, dv, term, slope, e;
            load_lanes(y + i, yv);
            load_lanes(w + i, wv);
            load_lanes(s + i, sv);
            load_lanes(a + i, av);
            load_lanes(lp + i, lv);
            load_lanes(d + i, dv);
            cells(yv, wv, sv, av, lv, dv, term, slope, e);
            store_lanes(t + i, term);
            if (with_slopes) store_lanes(r + i, slope);
            if (with_e) store_lanes(e_out + i, e);
          },
          lanes);
      if (i < n) {
        const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, av = {a[i], 0.0},
                      lv = {lp[i], 0.0}, dv = {d[i], 0.0};
        Double2 term, slope, e;
        cells(yv, wv, sv, av, lv, dv, term, slope, e);
        t[i] = term[0];
        if (with_slopes) r[i] = slope[0];
        if (with_e) e_out[i] = e[0];
      }
    };
    if (r != nullptr) {
      pass(std::true_type(), std::true_type());
    } else if (e_out != nullptr) {
      pass(std::false_type(), std::true_type());
    } else {
      pass(std::false_type(), std::false_type());
    }
  }

  // Sum over the cells of wa[i] log1p(v[i] f[i]), the factors f of each chunk of cells first
  // replaced by next(i, f, true) (f of two or four lanes, the chunk's first cell in the first
  // lane), and those of an odd last cell by next(i, f, false) (f of two lanes, the cell in
  // the first). The even and odd cells' sums run apart, in two lanes, whatever the width.
  template <int kLanes, class Next>
  TAMSEL_ALWAYS_INLINE double log_sum(index_t n, Next next, detail::LaneCount<kLanes> lanes) {
    using detail::Double2;
    using detail::load_lanes;
    const double *wa = wa_.data(), *v = this->w_exp_s_.data();
    double* f = this->factor_.data();
    Double2 sum = {};
    const index_t i = detail::for_lanes(
        n,
        [&](index_t i, auto count) TAMSEL_INLINE_BODY {
          typedef typename detail::Lanes<decltype(count)::value>::D V;
          V fv, wav, vv, L;
          next(i, fv, true);
          detail::store_lanes(f + i, fv);
          load_lanes(wa + i, wav);
          load_lanes(v + i, vv);
          detail::log1p_nonneg_lanes(vv * fv, L);
          detail::add_pairs(sum, wav * L);
        },
        lanes);
    if (i < n) {
      Double2 fv;
      next(i, fv, false);
      f[i] = fv[0];
      const Double2 x = {v[i] * fv[0], 0.0};
      sum[0] += wa[i] * detail::log1p_nonneg2(x)[0];
    }
    return sum[0] + sum[1];
  }

  // The split form needs non-negative weights and y + phi (so that the first sum bounds its
  // own terms), finite data, directions and D, and every v well inside the range of normal
  // doubles; otherwise each candidate is evaluated cell by cell, so that NaN and infinity
  // come out as the direct sum gives them. v is exp(x) for x = s - log(phi), from the
  // start's exp(-|x|).
  double first_pass(double t, const double* y, const double* w, const double* s, const double* d,
                    index_t n) {
    if (wa_.size() < n) wa_.resize(n);
    return detail::wide_lanes() ? first_pass_wide(t, y, w, s, d, n)
                                : first_pass_in(t, y, w, s, d, n, detail::LaneCount<2>());
  }
  TAMSEL_TARGET_WIDE double first_pass_wide(double t, const double* y, const double* w,
                                            const double* s, const double* d, index_t n) {
    return first_pass_in(t, y, w, s, d, n, detail::LaneCount<4>());
  }
  template <int kLanes>
  TAMSEL_ALWAYS_INLINE double first_pass_in(double t, const double* y, const double* w,
                                            const double* s, const double* d, index_t n,
                                            detail::LaneCount<kLanes> lanes) {
    using detail::Double2;
    using detail::Int2;
    using detail::load_lanes;
    const double *en = exp_neg_abs_.data(), *a = a_.data(), *lp = log_phi_.data(),
                 *dd = ratio_.data();
    double* v_out = this->w_exp_s_.data();
    double* wa_out = wa_.data();
    const double neg_t = -t;
    typename Line::SplitSums sums;
    Double2 wd_sum = {};
    Int2 bad = {};
    const double L = log_sum(
        n,
        [&](index_t i, auto& fv, bool whole) TAMSEL_INLINE_BODY {
          typedef std::decay_t<decltype(fv)> V;
          typedef typename detail::LanesOf<V>::I I;
          const V zero = {}, one = zero + 1.0;
          V yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, dv = {d[i], 0.0},
            env = {en[i], 1.0}, av = {a[i], 0.0}, lv = {lp[i], 0.0}, ddv = {dd[i], 0.0};
          if (whole) {
            load_lanes(y + i, yv);
            load_lanes(w + i, wv);
            load_lanes(s + i, sv);
            load_lanes(d + i, dv);
            load_lanes(en + i, env);
            load_lanes(a + i, av);
            load_lanes(lp + i, lv);
            load_lanes(dd + i, ddv);
          }
          V d_abs;
          add_split_sums(sums, yv, wv, sv, dv, d_abs);
          const V v = sv - lv >= zero ? one / env : env;
          const V wa = wv * av, wd = wv * ddv;
          detail::add_pairs(wd_sum, wd);
          // False for NaN: any NaN marks the pass as bad.
          detail::or_pairs(
              bad, (I) ~((wv >= zero) & (av >= zero) & (v > Line::kMinExp) & (v < Line::kMaxExp) &
                         (d_abs <= DBL_MAX) & (wd - wd == zero)));
          if (whole) {
            detail::store_lanes(v_out + i, v);
            detail::store_lanes(wa_out + i, wa);
          } else {
            v_out[i] = v[0];
            wa_out[i] = wa[0];
          }
          detail::exp_lanes(dv * neg_t, fv);
        },
        lanes);
    wd_sum_ = wd_sum[0] + wd_sum[1];
    this->take_split_sums(sums, bad, t);
    return L - wd_sum_;
  }
  // The line's split sums take two cells at a time, in order.
  static TAMSEL_ALWAYS_INLINE void add_split_sums(
      typename Line::SplitSums& sums, const detail::Double2& yv, const detail::Double2& wv,
      const detail::Double2& sv, const detail::Double2& dv, detail::Double2& d_abs) {
    d_abs = sums.add(yv, wv, sv, dv);
  }
  static TAMSEL_ALWAYS_INLINE void add_split_sums(
      typename Line::SplitSums& sums, const detail::Double4& yv, const detail::Double4& wv,
      const detail::Double4& sv, const detail::Double4& dv, detail::Double4& d_abs) {
    using detail::Double2;
    const Double2 y0 = {yv[0], yv[1]}, w0 = {wv[0], wv[1]}, s0 = {sv[0], sv[1]},
                  d0 = {dv[0], dv[1]}, y1 = {yv[2], yv[3]}, w1 = {wv[2], wv[3]},
                  s1 = {sv[2], sv[3]}, d1 = {dv[2], dv[3]};
    const Double2 low = sums.add(y0, w0, s0, d0), high = sums.add(y1, w1, s1, d1);
    d_abs = detail::Double4{low[0], low[1], high[0], high[1]};
  }
  // The factors at half the last step: their square roots.
  double chain(index_t n) {
    return detail::wide_lanes() ? chain_wide(n) : chain_in(n, detail::LaneCount<2>());
  }
  TAMSEL_TARGET_WIDE double chain_wide(index_t n) { return chain_in(n, detail::LaneCount<4>()); }
  template <int kLanes>
  TAMSEL_ALWAYS_INLINE double chain_in(index_t n, detail::LaneCount<kLanes> lanes) {
    const double* f = this->factor_.data();
    return log_sum(
               n,
               [f](index_t i, auto& fv, bool whole) TAMSEL_INLINE_BODY {
                 typedef std::decay_t<decltype(fv)> V;
                 V old = {f[i], 1.0};
                 if (whole) detail::load_lanes(f + i, old);
                 detail::sqrt_lanes(old, fv);
               },
               lanes) -
           wd_sum_;
  }
  // The factors exp(-t d) afresh.
  double fresh(double t, const double* d, index_t n) {
    return detail::wide_lanes() ? fresh_wide(t, d, n) : fresh_in(t, d, n, detail::LaneCount<2>());
  }
  TAMSEL_TARGET_WIDE double fresh_wide(double t, const double* d, index_t n) {
    return fresh_in(t, d, n, detail::LaneCount<4>());
  }
  template <int kLanes>
  TAMSEL_ALWAYS_INLINE double fresh_in(double t, const double* d, index_t n,
                                       detail::LaneCount<kLanes> lanes) {
    const double neg_t = -t;
    return log_sum(
               n,
               [d, neg_t](index_t i, auto& fv, bool whole) TAMSEL_INLINE_BODY {
                 typedef std::decay_t<decltype(fv)> V;
                 V dv = {d[i], 0.0};
                 if (whole) detail::load_lanes(d + i, dv);
                 detail::exp_lanes(dv * neg_t, fv);
               },
               lanes) -
           wd_sum_;
  }
  // The first sum less its D part bounds its terms and their errors; the D part's terms
  // count once in the bound's first sum, with their sign, and must count twice more.
  double line_scale(double bound) const { return bound + 2.0 * wd_sum_; }

  const Dispersion* sizes_;
  index_t row_ = 0;
  const int* index_ = nullptr;
  // Per cell of the bound row: y + phi, log(phi) and D(y, phi); the cells' terms; the
  // start's exp(-|s - log(phi)|); w (y + phi) along the line (v is kept in w_exp_s_).
  std::vector<double> a_, log_phi_, ratio_;
  mutable std::vector<double> terms_;
  std::vector<double> exp_neg_abs_, wa_;
  double wd_sum_ = 0.0;
};

using NegBinPersonLoss = NegBinLoss<false>;
using NegBinItemLoss = NegBinLoss<true>;

}  // namespace tamsel

#endif
