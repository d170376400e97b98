// The loss of the negative binomial (NB2) factor model for one person or one item: the count
// in a cell has mean mu = exp(s), s being its linear predictor, and variance
// mu + mu^2 / phi, phi being its item's size. Without log(y!), a cell contributes
//   w * ((y + phi) log1p(mu / phi) - y s - D(y, phi)),
// D(y, phi) = lgamma(y + phi) - lgamma(phi) - y log(phi) (see log_gamma_ratio), which tends to
// the Poisson cell w * (mu - y s) as phi grows. The sizes are the model's own parameters,
// held by the fit (Dispersion) and read by its losses where they lie.
#ifndef TAMSEL_NEGBIN_LOSS_H
#define TAMSEL_NEGBIN_LOSS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "arma_compat.h"
#include "fast_exp.h"
#include "fast_log.h"
#include "kernels.h"
#include "line_row.h"
#include "logistic_loss.h"
#include "special_functions.h"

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
  // The slopes and curvatures in s of the bound row's cells at s, for the exact row solves:
  // with a = y + phi and x = s - log(phi), the slope w (a sigma(x) - y) and the curvature
  // w a sigma(x) (1 - sigma(x)), i.e. w phi mu (phi + y) / (phi + mu)^2; sigma(x) and
  // 1 - sigma(x) come from one e = exp(-|x|), as the terms' slopes do.
  void derivatives(const double* y, const double* w, const double* s, index_t n, double* slope,
                   double* curvature) const {
    using detail::Double2;
    using detail::load2;
    const double *a = a_.data(), *lp = log_phi_.data();
    auto pair = [](const Double2& yv, const Double2& wv, const Double2& sv, const Double2& av,
                   const Double2& lv, Double2& r, Double2& c) TAMSEL_INLINE_BODY {
      const Double2 zero = {};
      const Double2 x = sv - lv;
      const Double2 e = detail::exp_neg_abs2(x);
      const Double2 q = (zero + 1.0) / (1.0 + e);
      const Double2 share = x >= zero ? q : e * q;
      const Double2 rest = x >= zero ? e * q : q;
      r = wv * (av * share - yv);
      c = wv * (av * share * rest);
    };
    index_t i = 0;
    Double2 r, c;
    for (; i + 2 <= n; i += 2) {
      pair(load2(y + i), load2(w + i), load2(s + i), load2(a + i), load2(lp + i), r, c);
      detail::store2(slope + i, r);
      detail::store2(curvature + i, c);
    }
    if (i < n) {
      const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, av = {a[i], 0.0},
                    lv = {lp[i], 0.0};
      pair(yv, wv, sv, av, lv, r, c);
      slope[i] = r[0];
      curvature[i] = c[0];
    }
  }

 private:
  friend Line;

  // Cell i of the bound row: an item's cells share its size, a person's are in item order
  // or at their positions.
  index_t item(index_t i) const {
    if (kItem) return row_;
    return index_ == nullptr ? i : static_cast<index_t>(index_[i]);
  }
  // The terms of the bound row's cells at s into terms_, their slopes into r and their
  // exp(-|s - log(phi)|) into e_out unless these are null: two cells at a time, each with
  // the bits that negbin_cell() gives it.
  void terms(const double* y, const double* w, const double* s, index_t n, double* r,
             double* e_out) const {
    if (terms_.size() < n) terms_.resize(n);
    double* t = terms_.data();
    const double *a = a_.data(), *lp = log_phi_.data(), *d = ratio_.data();
    using detail::Double2;
    using detail::load2;
    // One pass with the slopes, one without: the search's candidates need the terms only.
    auto pass = [&](auto with_slopes) TAMSEL_INLINE_BODY {
      auto pair = [&](const Double2& yv, const Double2& wv, const Double2& sv, const Double2& av,
                      const Double2& lv, const Double2& dv, Double2& term, Double2& slope,
                      Double2& e) TAMSEL_INLINE_BODY {
        const Double2 x = sv - lv;
        e = detail::exp_neg_abs2(x);
        term = wv * (av * negbin_softplus2(x, e) - yv * sv - dv);
        if (with_slopes) slope = wv * (av * detail::logistic_given2(x, e) - yv);
      };
      index_t i = 0;
      Double2 term, slope, e;
      for (; i + 2 <= n; i += 2) {
        pair(load2(y + i), load2(w + i), load2(s + i), load2(a + i), load2(lp + i), load2(d + i),
             term, slope, e);
        detail::store2(t + i, term);
        if (with_slopes) {
          detail::store2(r + i, slope);
          detail::store2(e_out + i, e);
        }
      }
      if (i < n) {
        const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, av = {a[i], 0.0},
                      lv = {lp[i], 0.0}, dv = {d[i], 0.0};
        pair(yv, wv, sv, av, lv, dv, term, slope, e);
        t[i] = term[0];
        if (with_slopes) {
          r[i] = slope[0];
          e_out[i] = e[0];
        }
      }
    };
    if (r != nullptr) {
      pass(std::true_type());
    } else {
      pass(std::false_type());
    }
  }

  // Sum over the cells of wa[i] log1p(v[i] f[i]), the pair f[i], f[i + 1] first replaced by
  // next(i, pair) for even i (an odd last cell: `pair` false), even cells in the first lane.
  template <class Next>
  TAMSEL_ALWAYS_INLINE double log_sum(index_t n, Next next) {
    using detail::Double2;
    using detail::load2;
    const double *wa = wa_.data(), *v = this->w_exp_s_.data();
    double* f = this->factor_.data();
    Double2 sum = {};
    index_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const Double2 fv = next(i, true);
      detail::store2(f + i, fv);
      sum += load2(wa + i) * detail::log1p_nonneg2(load2(v + i) * fv);
    }
    if (i < n) {
      const Double2 fv = next(i, false);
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
    using detail::Double2;
    using detail::Int2;
    using detail::load2;
    if (wa_.size() < n) wa_.resize(n);
    const double *en = exp_neg_abs_.data(), *a = a_.data(), *lp = log_phi_.data(),
                 *dd = ratio_.data();
    double* v_out = this->w_exp_s_.data();
    double* wa_out = wa_.data();
    const Double2 zero = {}, one = zero + 1.0;
    const double neg_t = -t;
    typename Line::SplitSums sums;
    Double2 wd_sum = zero, wd_abs = zero;
    Int2 bad = {};
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    const double L = log_sum(n, [&](index_t i, bool pair) TAMSEL_INLINE_BODY {
      Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, dv = {d[i], 0.0},
              env = {en[i], 1.0}, av = {a[i], 0.0}, lv = {lp[i], 0.0}, ddv = {dd[i], 0.0};
      if (pair) {
        yv = load2(y + i);
        wv = load2(w + i);
        sv = load2(s + i);
        dv = load2(d + i);
        env = load2(en + i);
        av = load2(a + i);
        lv = load2(lp + i);
        ddv = load2(dd + i);
      }
      const Double2 d_abs = sums.add(yv, wv, sv, dv);
      const Double2 v = sv - lv >= zero ? one / env : env;
      const Double2 wa = wv * av, wd = wv * ddv;
      wd_sum += wd;
      wd_abs += (Double2)((Int2)wd & ~sign_bits);
      // False for NaN: any NaN marks the pass as bad.
      bad |= ~((wv >= zero) & (av >= zero) & (v > Line::kMinExp) & (v < Line::kMaxExp) &
               (d_abs <= DBL_MAX) & (wd - wd == zero));
      v_out[i] = v[0];
      wa_out[i] = wa[0];
      if (pair) {
        v_out[i + 1] = v[1];
        wa_out[i + 1] = wa[1];
      }
      Double2 fv;
      detail::exp_approx2(dv * neg_t, fv);
      return fv;
    });
    wd_sum_ = wd_sum[0] + wd_sum[1];
    wd_abs_sum_ = wd_abs[0] + wd_abs[1];
    this->take_split_sums(sums, bad, t);
    return L - wd_sum_;
  }
  // The factors at half the last step: their square roots.
  double chain(index_t n) {
    using detail::Double2;
    const double* f = this->factor_.data();
    return log_sum(n,
                   [f](index_t i, bool pair) TAMSEL_INLINE_BODY {
                     Double2 fv = {f[i], 1.0};
                     if (pair) fv = detail::load2(f + i);
#if defined(__SSE2__)
                     return (Double2)_mm_sqrt_pd((__m128d)fv);
#else
      const Double2 root = {std::sqrt(fv[0]), std::sqrt(fv[1])};
      return root;
#endif
                   }) -
           wd_sum_;
  }
  // The factors exp(-t d) afresh.
  double fresh(double t, const double* d, index_t n) {
    using detail::Double2;
    const double neg_t = -t;
    return log_sum(n,
                   [d, neg_t](index_t i, bool pair) TAMSEL_INLINE_BODY {
                     Double2 dv = {d[i], 0.0};
                     if (pair) dv = detail::load2(d + i);
                     Double2 fv;
                     detail::exp_approx2(dv * neg_t, fv);
                     return fv;
                   }) -
           wd_sum_;
  }
  // The first sum less its D part bounds its terms and their errors; the D part's terms
  // count once in the bound's first sum, with their sign, and must count twice more.
  double line_scale(double bound) const {
    return bound + 2.0 * wd_sum_;
  }

  const Dispersion* sizes_;
  index_t row_ = 0;
  const int* index_ = nullptr;
  // Per cell of the bound row: y + phi, log(phi) and D(y, phi); the cells' terms; the
  // start's exp(-|s - log(phi)|); w (y + phi) along the line (v is kept in w_exp_s_).
  std::vector<double> a_, log_phi_, ratio_;
  mutable std::vector<double> terms_;
  std::vector<double> exp_neg_abs_, wa_;
  double wd_sum_ = 0.0, wd_abs_sum_ = 0.0;
};

using NegBinPersonLoss = NegBinLoss<false>;
using NegBinItemLoss = NegBinLoss<true>;

}  // namespace tamsel

#endif
