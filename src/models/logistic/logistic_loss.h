// The loss of the logistic factor model for binary data, for one person or one item: a cell
// whose linear predictor is s has P(y = 1) = 1 / (1 + exp(-s)) and contributes
// w * (log(1 + exp(s)) - y * s), its negative Bernoulli log-likelihood. The fit's row
// searches, the full objective and the model's named per-row functions all evaluate the
// model through this one policy (its interface is described with LinearLoss).
#ifndef TAMSEL_MODELS_LOGISTIC_LOGISTIC_LOSS_H
#define TAMSEL_MODELS_LOGISTIC_LOGISTIC_LOSS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/arma_compat.h"
#include "simd/fast_exp.h"
#include "simd/fast_log.h"
#include "linalg/kernels.h"

namespace tamsel {

namespace detail {

// exp(-|m|), two at a time, accurate to a few units in the last place (see fast_exp.h).
// Below -700 the table-driven exponential stops; exp(x + 700) exp(-700) carries on into the
// subnormal range and to 0.
TAMSEL_ALWAYS_INLINE Double2 exp_neg_abs2(const Double2& m) {
  const Double2 zero = {};
  const Int2 sign_bits = {INT64_MIN, INT64_MIN};
  const Double2 x = (Double2)((Int2)m | sign_bits);
  const auto far = x < -700.0;
  Double2 e;
  exp_approx2(far ? x + 700.0 : x, e);
  return e * (far ? zero + 9.85967654375977e-305 : zero + 1.0);
}

// log(1 + exp(m)) = log1p(exp(-|m|)) + max(m, 0): the exponential is at most 1, so it never
// overflows, and log1p keeps every digit of a small argument, so that for very negative m
// the value is exp(m) rather than a rounded 0 of log(1 + tiny). e must be exp(-|m|).
TAMSEL_ALWAYS_INLINE Double2 softplus_given2(const Double2& m, const Double2& e) {
  const Double2 zero = {};
  return log1p_unit2(e) + (m > zero ? m : zero);
}

// 1 / (1 + exp(-m)) from the same e = exp(-|m|), which keeps the denominator in [1, 2].
TAMSEL_ALWAYS_INLINE Double2 logistic_given2(const Double2& m, const Double2& e) {
  const Double2 zero = {};
  const Double2 q = (zero + 1.0) / (1.0 + e);
  return m >= zero ? q : e * q;
}

}  // namespace detail

// The model's functions of one predictor. Each cell's value comes from the two-at-a-time
// forms above, whose lanes compute alike, so that a cell has the same bits whether it is
// evaluated alone or as one of a pair.
inline double softplus(double m) {
  const detail::Double2 v = {m, 0.0};
  return detail::softplus_given2(v, detail::exp_neg_abs2(v))[0];
}
inline double logistic(double m) {
  const detail::Double2 v = {m, 0.0};
  return detail::logistic_given2(v, detail::exp_neg_abs2(v))[0];
}

namespace detail {

// A sum of logarithms taken as the logarithm of a product: each positive finite u is split
// into its binary exponent, added as an integer, and its mantissa in [1, 2), multiplied into
// a running product; once per block the product gives its exponent up as well, so that it
// never overflows. One logarithm at the end replaces one per term. Each product rounds by
// half a unit, so n terms are off by at most about n / 2 units of rounding in all, the same
// as the rounding of a plain sum of n logarithms.
class LogSum {
 public:
  // Terms between two renormalisations, per lane: the product stays below 2^kBlock.
  static constexpr int kBlock = 512;

  void add(const Double2& u) {
    const UInt2 bits = (UInt2)u;
    exponents_ += bits >> 52;
    product_ *= (Double2)((bits & kMantissaBits) | kOneBits);
    terms_ += 2;
  }
  void renormalise() {
    const UInt2 bits = (UInt2)product_;
    // The product's own exponent; its bias is taken off with that of the terms at the end.
    exponents_ += bits >> 52;
    product_ = (Double2)((bits & kMantissaBits) | kOneBits);
    terms_ += 2;
  }
  double value() {
    renormalise();
    const double exponent = static_cast<double>(static_cast<std::int64_t>(
        exponents_[0] + exponents_[1] - static_cast<std::uint64_t>(1023) * terms_));
    return exponent * 0.6931471805599453 + std::log(product_[0] * product_[1]);
  }

 private:
  static constexpr UInt2 kMantissaBits = {0x000FFFFFFFFFFFFFull, 0x000FFFFFFFFFFFFFull};
  static constexpr UInt2 kOneBits = {0x3FF0000000000000ull, 0x3FF0000000000000ull};
  Double2 product_ = {1.0, 1.0};
  UInt2 exponents_ = {};
  std::uint64_t terms_ = 0;
};

// Sum over i < n of log(1 + we[i] * f[i]), the pair f[i], f[i + 1] first replaced by
// next(i, pair) for even i, in vector registers. For an odd last cell `pair` is false, and
// neither next() nor this reads past it. next() may write the we[i] it is about to be read
// with. we[i] * f[i] must be finite and >= 0 for the sum to mean anything.
template <class Next>
TAMSEL_ALWAYS_INLINE double sum_log1p_products(const double* we, double* f, index_t n, Next next) {
  LogSum sum;
  const Double2 one = {1.0, 1.0};
  const index_t pairs_end = n & ~static_cast<index_t>(1);
  index_t i = 0;
  while (i < pairs_end) {
    const index_t block_end =
        std::min<index_t>(pairs_end, i + 2 * static_cast<index_t>(LogSum::kBlock));
    for (; i < block_end; i += 2) {
      const Double2 fv = next(i, true);
      store2(f + i, fv);
      sum.add(one + load2(we + i) * fv);
    }
    sum.renormalise();
  }
  if (i < n) {
    const Double2 fv = next(i, false);
    f[i] = fv[0];
    const Double2 u = {1.0 + we[i] * fv[0], 1.0};
    sum.add(u);
  }
  return sum.value();
}

}  // namespace detail

// The cells of a person or an item: w * (log(1 + exp(s)) - y * s); the gradient is M' r / n
// with r = w * (1 / (1 + exp(-s)) - y), masked by the item's loading pattern when there is
// one.
//
// Along a line the linear predictor is s - t d, so the line's sum splits, as the Poisson
// model's does, into
//   sum w log(1 + exp(s) exp(-t d))  -  sum w y s  +  t sum w y d,
// whose last two sums are formed once per gradient step, in one pass with the first
// candidate. The search halves t from one candidate to the next, so each factor exp(-t d)
// after the first is the square root of the one before. What is left per cell is a
// logarithm, and the logarithm of a sum of terms is the sum of logarithms of a product:
// with weights of 0 and 1 the first sum is the logarithm of the product of the
// 1 + w exp(s) exp(-t d), taken with LogSum. A candidate therefore costs a square root, two
// products and a few integer operations per cell, and one logarithm in all.
//
// The line's values decide clear comparisons only. The first factor comes from an
// exponential accurate to a few units in the last place, exp(s) from a division, and each
// cell's logarithm is then off by a few units of rounding in absolute terms, whatever its
// size; the bound of the terms that the line reports adds the sum of the weights to cover
// that.
class LogisticLoss : public ExpChainSplitLine<LogisticLoss> {
 public:
  static constexpr const char* objective_data_check = kElementWise;
  static constexpr bool prediction_first_in_subtraction = true;

  double cell(double y, double w, double s) const { return w * (softplus(s) - y * s); }

  // The gradient's weights, and the objective at p from its product form when that applies
  // (the same conditions as the line's: weights of 0 and 1, finite data and predictors),
  // else cell by cell. The product form spares the logarithm per cell that is most of the
  // cost of a direct evaluation; the search evaluates the objective at p directly whenever a
  // decision against it is close (see LineRow).
  double start_sums(const double* y, const double* w, const double* s, index_t n, double* r,
                    const unsigned char* odd) {
    using detail::Double2;
    using detail::Int2;
    using detail::load2;
    exp_neg_abs_.resize(n);
    double* en = exp_neg_abs_.data();
    const Double2 zero = {}, one = zero + 1.0;
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    Double2 positive = zero, ys = zero, ys_abs = zero, w_sum = zero;
    Int2 bad = {};
    const double L =
        detail::sum_log1p_products(w, en, n, [&](index_t i, bool pair) TAMSEL_INLINE_BODY {
          Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0};
          if (pair) {
            yv = load2(y + i);
            wv = load2(w + i);
            sv = load2(s + i);
          }
          const Double2 e = detail::exp_neg_abs2(sv);
          const Double2 rv = wv * (detail::logistic_given2(sv, e) - yv);
          if (pair) {
            detail::store2(r + i, rv);
          } else {
            r[i] = rv[0];
          }
          const Double2 wys = wv * yv * sv;
          positive += wv * (sv > zero ? sv : zero);
          ys += wys;
          ys_abs += (Double2)((Int2)wys & ~sign_bits);
          w_sum += wv;
          // False for NaN (and infinite s gives a NaN product): any marks the form as unusable.
          bad |= ~(((wv == zero) | (wv == one)) & (wys - wys == zero));
          return e;
        });
    const double positive_sum = positive[0] + positive[1], ys_sum = ys[0] + ys[1];
    const double scale = L + positive_sum + (ys_abs[0] + ys_abs[1]) + (w_sum[0] + w_sum[1]);
    const double S = (L + positive_sum) - ys_sum;
    start_exact_ = (bad[0] | bad[1]) != 0 || !std::isfinite(S) || !std::isfinite(scale);
    if (start_exact_) return direct_sum(y, w, s, n, start_scale_, odd);
    start_scale_ = scale;
    return S;
  }
  // Whether the last start_sums() evaluated the objective cell by cell.
  bool start_exact() const { return start_exact_; }
  // The sum of |terms| at the p of the last start_sums(); after the product form, a bound of
  // it that also covers that form's error (as a line's scale does).
  double start_scale() const { return start_scale_; }
  double direct_sum(const double* y, const double* w, const double* s, index_t n, double& scale,
                    const unsigned char* odd) const {
    return sum_pairs(y, w, s, n, scale, odd);
  }

 private:
  friend class ExpChainSplitLine<LogisticLoss>;

  // The cells' terms w (softplus(s) - y s), a pair at a time. Without parities, even cells in
  // the first lane and odd ones in the second: the order of sum_cells(), which gives the same
  // bits as the matrix library's sum of the cells. With them, each pair's two terms go to the
  // running sums of their positions' parities, as sum_cells() adds them.
  static double sum_pairs(const double* y, const double* w, const double* s, index_t n,
                          double& abs_sum, const unsigned char* odd) {
    using detail::Double2;
    using detail::Int2;
    using detail::load2;
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    auto term = [](const Double2& yv, const Double2& wv, const Double2& sv) TAMSEL_INLINE_BODY {
      const Double2 e = detail::exp_neg_abs2(sv);
      return wv * (detail::softplus_given2(sv, e) - yv * sv);
    };
    index_t i = 0;
    if (odd != nullptr) {
      double even = 0.0, odd_sum = 0.0, abs = 0.0;
      auto add = [&](double a, unsigned char at_odd) TAMSEL_INLINE_BODY {
        even += kept_or_zero(a, at_odd == 0);
        odd_sum += kept_or_zero(a, at_odd != 0);
        abs += std::fabs(a);
      };
      for (; i + 2 <= n; i += 2) {
        const Double2 t = term(load2(y + i), load2(w + i), load2(s + i));
        add(t[0], odd[i]);
        add(t[1], odd[i + 1]);
      }
      if (i < n) {
        const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0};
        add(term(yv, wv, sv)[0], odd[i]);
      }
      abs_sum = abs;
      return even + odd_sum;
    }
    Double2 sum = {}, abs = {};
    for (; i + 2 <= n; i += 2) {
      const Double2 t = term(load2(y + i), load2(w + i), load2(s + i));
      sum += t;
      abs += (Double2)((Int2)t & ~sign_bits);
    }
    double even = sum[0], odd_sum = sum[1], abs_even = abs[0], abs_odd = abs[1];
    if (i < n) {
      const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0};
      const double a = term(yv, wv, sv)[0];
      even += a;
      abs_even += std::fabs(a);
    }
    abs_sum = abs_even + abs_odd;
    return even + odd_sum;
  }

  // The product form needs weights of 0 or 1 (the interface's only weights), finite data and
  // directions, and every exp(s) well inside the range of normal doubles; otherwise each
  // candidate is evaluated cell by cell, so that NaN and infinity come out as the direct sum
  // gives them. exp(s) is 1 / exp(-|s|) for s >= 0, from the start's exponentials. The sums
  // of the split form, the checks and the first candidate's factors and logarithms are one
  // pass over the cells; what it found decides afterwards whether the candidate stands.
  double first_pass(double t, const double* y, const double* w, const double* s, const double* d,
                    index_t n) {
    using detail::Double2;
    using detail::Int2;
    using detail::load2;
    const double* en = exp_neg_abs_.data();
    double* we = w_exp_s_.data();
    const Double2 zero = {}, one = zero + 1.0;
    const double neg_t = -t;
    SplitSums sums;
    Double2 w_sum = zero;
    Int2 bad = {};
    const double L = detail::sum_log1p_products(
        we, factor_.data(), n, [&](index_t i, bool pair) TAMSEL_INLINE_BODY {
          Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, dv = {d[i], 0.0},
                  env = {en[i], 1.0};
          if (pair) {
            yv = load2(y + i);
            wv = load2(w + i);
            sv = load2(s + i);
            dv = load2(d + i);
            env = load2(en + i);
          }
          const Double2 d_abs = sums.add(yv, wv, sv, dv);
          w_sum += wv;
          const Double2 ex = sv >= zero ? one / env : env;
          // False for NaN: any NaN marks the pass as bad.
          bad |= ~(((wv == zero) | (wv == one)) & (ex > kMinExp) & (ex < kMaxExp) &
                   (d_abs <= DBL_MAX));
          const Double2 wex = wv * ex;
          we[i] = wex[0];
          if (pair) we[i + 1] = wex[1];
          Double2 fv;
          detail::exp_approx2(dv * neg_t, fv);
          return fv;
        });
    w_sum_ = w_sum[0] + w_sum[1];
    take_split_sums(sums, bad, t);
    return L;
  }

  // The factors exp(-t d) afresh.
  double fresh(double t, const double* d, index_t n) {
    using detail::Double2;
    const double neg_t = -t;
    return detail::sum_log1p_products(w_exp_s_.data(), factor_.data(), n,
                                      [d, neg_t](index_t i, bool pair) TAMSEL_INLINE_BODY {
                                        Double2 dv = {d[i], 0.0};
                                        if (pair) dv = detail::load2(d + i);
                                        Double2 fv;
                                        detail::exp_approx2(dv * neg_t, fv);
                                        return fv;
                                      });
  }

  // The factors at half the last step: their square roots.
  double chain(index_t n) {
    using detail::Double2;
    double* f = factor_.data();
    return detail::sum_log1p_products(w_exp_s_.data(), f, n,
                                      [f](index_t i, bool pair) TAMSEL_INLINE_BODY {
                                        Double2 fv = {f[i], 1.0};
                                        if (pair) fv = detail::load2(f + i);
#if defined(__SSE2__)
                                        return (Double2)_mm_sqrt_pd((__m128d)fv);
#else
      const Double2 root = {std::sqrt(fv[0]), std::sqrt(fv[1])};
      return root;
#endif
                                      });
  }

  // Each cell's logarithm is off by a few units of rounding in absolute terms, whatever its
  // size: the sum of the weights covers that.
  double line_scale(double bound) const {
    return bound + w_sum_;
  }

  std::vector<double> exp_neg_abs_;
  double w_sum_ = 0.0;
  bool start_exact_ = true;
};

}  // namespace tamsel

#endif
