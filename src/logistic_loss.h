// The loss of the logistic factor model for binary data, for one person or one item: a cell
// whose linear predictor is s has P(y = 1) = 1 / (1 + exp(-s)) and contributes
// w * (log(1 + exp(s)) - y * s), its negative Bernoulli log-likelihood. The fit's row
// searches, the full objective and the model's named per-row functions all evaluate the
// model through this one policy (its interface is described with LinearLoss).
#ifndef TAMSEL_LOGISTIC_LOSS_H
#define TAMSEL_LOGISTIC_LOSS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fast_exp.h"
#include "kernels.h"

namespace tamsel {

// log(1 + exp(m)) = log1p(exp(-|m|)) + max(m, 0): the exponential is at most 1, so it never
// overflows, and log1p keeps every digit of a small argument, so that for very negative m
// the value is exp(m) rather than a rounded 0 of log(1 + tiny). e must be exp(-|m|).
inline double softplus_given(double m, double e) { return std::log1p(e) + (m > 0.0 ? m : 0.0); }
inline double softplus(double m) { return softplus_given(m, std::exp(-std::fabs(m))); }

// 1 / (1 + exp(-m)) from the same e = exp(-|m|), which keeps the denominator in [1, 2].
inline double logistic_given(double m, double e) {
  const double q = 1.0 / (1.0 + e);
  return m >= 0.0 ? q : e * q;
}
inline double logistic(double m) { return logistic_given(m, std::exp(-std::fabs(m))); }

namespace detail {

typedef std::uint64_t UInt2 __attribute__((vector_size(16)));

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
// next(i, pair) for even i, in vector registers. For an odd last cell `pair` is false and
// next() must not read past it; that cell is paired with element n of we and f, which the
// caller keeps (we[n] = 0, so that it adds log(1) = 0). we[i] * f[i] must be finite and >= 0.
template <class Next>
double sum_log1p_products(const double* we, double* f, index_t n, Next next) {
  LogSum sum;
  const Double2 one = {1.0, 1.0};
  auto step = [&](index_t i, bool pair) {
    const Double2 fv = next(i, pair);
    store2(f + i, fv);
    sum.add(one + load2(we + i) * fv);
  };
  const index_t pairs_end = n & ~static_cast<index_t>(1);
  index_t i = 0;
  while (i < pairs_end) {
    const index_t block_end =
        std::min<index_t>(pairs_end, i + 2 * static_cast<index_t>(LogSum::kBlock));
    for (; i < block_end; i += 2) step(i, true);
    sum.renormalise();
  }
  if (i < n) step(i, false);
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
class LogisticLoss {
 public:
  static constexpr const char* objective_data_check = "element-wise multiplication";
  static constexpr bool prediction_first_in_subtraction = true;

  double cell(double y, double w, double s) const { return w * (softplus(s) - y * s); }

  double start_sums(const double* y, const double* w, const double* s, index_t n, double* r) {
    exp_neg_abs_.resize(n);
    double* en = exp_neg_abs_.data();
    return sum_cells(n, [=](index_t i) {
      const double e = std::exp(-std::fabs(s[i]));
      en[i] = e;
      r[i] = w[i] * (logistic_given(s[i], e) - y[i]);
      return w[i] * (softplus_given(s[i], e) - y[i] * s[i]);
    }, start_scale_);
  }
  // The sum of |terms| at the p of the last start_sums().
  double start_scale() const { return start_scale_; }
  double direct_sum(const double* y, const double* w, const double* s, index_t n,
                    double& scale) const {
    return sum_cells(n, [=](index_t i) { return cell(y[i], w[i], s[i]); }, scale);
  }
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    if (q == nullptr) {
      for (index_t k = 0; k < K; ++k) g[k] = u[k] / n;
    } else {
      for (index_t k = 0; k < K; ++k) g[k] = (u[k] / n) * q[k];
    }
  }
  bool prepare_line(const double*, const double*, const double*, const double*, index_t n, double) {
    // One spare element, so that an odd last cell can be read as a pair.
    factor_.resize(n + 1);
    w_exp_s_.resize(n + 1);
    factor_[n] = 1.0;
    w_exp_s_[n] = 0.0;
    state_ = kUnprepared;
    last_t_ = 0.0;
    return true;
  }
  // S is the line's sum at t; scale bounds its terms and the error of its evaluation.
  bool line_sum(double t, const double* y, const double* w, const double* s, const double* d,
                index_t n, double& S, double& scale) {
    double L = 0.0;
    if (state_ == kUnprepared) {
      L = first_pass(t, y, w, s, d, n);
    } else if (state_ == kChain && t * 2.0 == last_t_) {
      L = chain(n);
    } else if (state_ != kUntrusted) {
      state_ = trusted_state(t);
      if (state_ == kChain) L = fresh(t, d, n);
    }
    last_t_ = t;
    if (state_ != kChain) return false;
    S = (L - ys_) + t * yd_;
    scale = L + ys_abs_ + t * yd_abs_ + w_sum_;
    return std::isfinite(S) && std::isfinite(scale);
  }

 private:
  // As in the Poisson model: kChain, the factors at last_t_ are in factor_; kNoChain, the
  // line is trusted but no factors are at hand; kUntrusted, every candidate of this step is
  // evaluated cell by cell.
  enum State { kUnprepared, kChain, kNoChain, kUntrusted };
  // Factors within exp(+-340) and exp(s) within 1e+-150 keep every product in the range of
  // normal doubles.
  static constexpr double kMaxExponent = 340.0;
  static constexpr double kMinExp = 1e-150, kMaxExp = 1e150;

  State trusted_state(double t) const { return t * d_abs_max_ < kMaxExponent ? kChain : kNoChain; }

  // The product form needs weights of 0 or 1 (the interface's only weights), finite data and
  // directions, and every exp(s) well inside the range of normal doubles; otherwise each
  // candidate is evaluated cell by cell, so that NaN and infinity come out as the direct sum
  // gives them. exp(s) is 1 / exp(-|s|) for s >= 0, from the start's exponentials.
  double first_pass(double t, const double* y, const double* w, const double* s, const double* d,
                    index_t n) {
    using detail::Double2;
    using detail::Int2;
    using detail::load2;
    const double* en = exp_neg_abs_.data();
    double* we = w_exp_s_.data();
    const Double2 zero = {}, one = zero + 1.0;
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    Double2 ys = zero, yd = zero, ys_abs = zero, yd_abs = zero, d_max = zero, w_sum = zero;
    Int2 bad = {};
    auto sums = [&](const Double2& yv, const Double2& wv, const Double2& sv, const Double2& dv,
                    const Double2& env, double* we_out, bool both) {
      const Double2 wy = wv * yv;
      const Double2 wys = wy * sv, wyd = wy * dv;
      ys += wys;
      yd += wyd;
      ys_abs += (Double2)((Int2)wys & ~sign_bits);
      yd_abs += (Double2)((Int2)wyd & ~sign_bits);
      w_sum += wv;
      const Double2 d_abs = (Double2)((Int2)dv & ~sign_bits);
      d_max = d_abs > d_max ? d_abs : d_max;
      const Double2 ex = sv >= zero ? one / env : env;
      // False for NaN: any NaN marks the pass as bad.
      bad |= ~(((wv == zero) | (wv == one)) & (ex > kMinExp) & (ex < kMaxExp) &
               (d_abs <= DBL_MAX));
      const Double2 wex = wv * ex;
      we_out[0] = wex[0];
      if (both) we_out[1] = wex[1];
    };
    index_t i = 0;
    for (; i + 2 <= n; i += 2) {
      sums(load2(y + i), load2(w + i), load2(s + i), load2(d + i), load2(en + i), we + i, true);
    }
    if (i < n) {
      const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, dv = {d[i], 0.0},
                    env = {en[i], 1.0};
      sums(yv, wv, sv, dv, env, we + i, false);
    }
    ys_ = ys[0] + ys[1];
    yd_ = yd[0] + yd[1];
    ys_abs_ = ys_abs[0] + ys_abs[1];
    yd_abs_ = yd_abs[0] + yd_abs[1];
    w_sum_ = w_sum[0] + w_sum[1];
    d_abs_max_ = std::max(d_max[0], d_max[1]);
    const bool trusted = (bad[0] | bad[1]) == 0 && std::isfinite(ys_) && std::isfinite(yd_) &&
                         std::isfinite(ys_abs_) && std::isfinite(yd_abs_);
    state_ = trusted ? trusted_state(t) : kUntrusted;
    return state_ == kChain ? fresh(t, d, n) : 0.0;
  }

  // The factors exp(-t d) afresh.
  double fresh(double t, const double* d, index_t n) {
    using detail::Double2;
    const double neg_t = -t;
    return detail::sum_log1p_products(w_exp_s_.data(), factor_.data(), n,
                                      [d, neg_t](index_t i, bool pair) {
                                        Double2 dv = {d[i], 0.0};
                                        if (pair) dv = detail::load2(d + i);
                                        Double2 fv;
                                        detail::exp_approx2(dv * neg_t, fv);
                                        return fv;
                                      });
  }

  // The factors at half the last step: their square roots (the spare element past an odd
  // last cell holds 1, which stays 1).
  double chain(index_t n) {
    using detail::Double2;
    double* f = factor_.data();
    return detail::sum_log1p_products(w_exp_s_.data(), f, n, [f](index_t i, bool) {
      const Double2 fv = detail::load2(f + i);
#if defined(__SSE2__)
      return (Double2)_mm_sqrt_pd((__m128d)fv);
#else
      const Double2 root = {std::sqrt(fv[0]), std::sqrt(fv[1])};
      return root;
#endif
    });
  }

  std::vector<double> exp_neg_abs_, w_exp_s_, factor_;
  double ys_ = 0.0, yd_ = 0.0, ys_abs_ = 0.0, yd_abs_ = 0.0, w_sum_ = 0.0, d_abs_max_ = 0.0;
  double last_t_ = 0.0, start_scale_ = 0.0;
  State state_ = kUnprepared;
};

}  // namespace tamsel

#endif
