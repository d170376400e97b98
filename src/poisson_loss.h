// The loss of the confirmatory Poisson factor model for one person or one item: the count in
// a cell has rate exp(s), s being its linear predictor, and the cell contributes
// w * (exp(s) - y * s). The fit's row searches, the full objective and the model's named
// per-row functions all evaluate the model through this one policy (its interface is
// described with LinearLoss).
#ifndef TAMSEL_POISSON_LOSS_H
#define TAMSEL_POISSON_LOSS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "arma_compat.h"
#include "fast_exp.h"
#include "kernels.h"

namespace tamsel {

// The cells of a person or an item: w * (exp(s) - y * s); the gradient is M' r / n, masked by
// the item's loading pattern when there is one.
//
// Along a line the linear predictor is s - t d, so the line's sum splits into
//   sum w exp(s) exp(-t d)  -  sum w y s  +  t sum w y d,
// whose last two sums are formed once per gradient step, in one pass with the first
// candidate; a candidate then costs one factor exp(-t d) and one product per cell. The search
// halves t from one candidate to the next, so after the first candidate each factor is the
// square root of the one before: a square root instead of an exponential. The line's values
// decide clear comparisons only, so the first factor may come from an exponential accurate to
// a few units in the last place; square roots halve relative errors, so they stay that
// accurate.
class PoissonLoss : private ExpChainLine {
 public:
  static constexpr const char* objective_data_check = kElementWise;
  static constexpr bool prediction_first_in_subtraction = true;

  double start_sums(const double* y, const double* w, const double* s, index_t n, double* r,
                    const unsigned char* odd) {
    exp_s_.resize(n);
    double* ex = exp_s_.data();
    return sum_cells(
        n,
        [=](index_t i) {
          const double e = std::exp(s[i]);
          ex[i] = e;
          r[i] = w[i] * (e - y[i]);
          return term(y[i], w[i], s[i], e);
        },
        start_scale_, odd);
  }
  // The sum of |terms| at the p of the last start_sums().
  double start_scale() const { return start_scale_; }
  // A cell's term, its exponential exp_s = exp(s) already at hand.
  static double term(double y, double w, double s, double exp_s) { return w * (exp_s - y * s); }
  double cell(double y, double w, double s) const { return term(y, w, s, std::exp(s)); }
  double direct_sum(const double* y, const double* w, const double* s, index_t n, double& scale,
                    const unsigned char* odd) const {
    return direct_cell_sum(*this, y, w, s, n, scale, odd);
  }
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    mean_gradient(u, K, n, q, g);
  }
  bool prepare_line(const double*, const double*, const double*, const double*, index_t n, double) {
    factor_.resize(n);
    w_exp_s_.resize(n);
    state_ = kUnprepared;
    last_t_ = 0.0;
    return true;
  }
  // S is the line's sum at t; scale bounds its terms and the error that rounding in the split
  // form can bring.
  bool line_sum(double t, const double* y, const double* w, const double* s, const double* d,
                index_t n, double& S, double& scale) {
    double e = 0.0;
    if (state_ == kUnprepared) {
      e = first_pass(t, y, w, s, d, n);
    } else if (state_ == kChain && t * 2.0 == last_t_) {
      e = sqrt_dot_in_place(factor_.data(), w_exp_s_.data(), n);
    } else if (state_ != kUntrusted) {
      state_ = trusted_state(t);
      if (state_ == kChain) e = exp_approx_dot(d, -t, w_exp_s_.data(), factor_.data(), n);
    }
    last_t_ = t;
    if (state_ != kChain) return false;
    S = (e - ys_) + t * yd_;
    scale = e + ys_abs_ + t * yd_abs_;
    return std::isfinite(S) && std::isfinite(scale);
  }

 private:
  State trusted_state(double t) const { return ExpChainLine::trusted_state(t, d_abs_max_); }

  // The split form needs non-negative weights (so that its first sum bounds its own terms),
  // finite data and directions, and every exp(s) well inside the range of normal doubles;
  // otherwise each candidate is evaluated cell by cell, so that NaN and infinity come out as
  // the direct sum gives them. Pairs of cells go through vector registers, even and odd cells
  // in the two lanes; an odd last cell is paired with one that adds nothing.
  double first_pass(double t, const double* y, const double* w, const double* s, const double* d,
                    index_t n) {
    using detail::Double2;
    using detail::Int2;
    const double* ex = exp_s_.data();
    double* we = w_exp_s_.data();
    double* f = factor_.data();
    const Double2 zero = {};
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    Double2 e_sum = zero, ys = zero, yd = zero, ys_abs = zero, yd_abs = zero, d_max = zero;
    Int2 bad = {};
    auto pass = [&](const Double2& yv, const Double2& wv, const Double2& sv, const Double2& dv,
                    const Double2& exv, double* we_out, double* f_out, bool both) {
      const Double2 wy = wv * yv;
      const Double2 wys = wy * sv, wyd = wy * dv;
      ys += wys;
      yd += wyd;
      ys_abs += (Double2)((Int2)wys & ~sign_bits);
      yd_abs += (Double2)((Int2)wyd & ~sign_bits);
      const Double2 d_abs = (Double2)((Int2)dv & ~sign_bits);
      d_max = d_abs > d_max ? d_abs : d_max;
      // False for NaN: any NaN marks the pass as bad.
      bad |= ~((wv >= zero) & (exv > kMinExp) & (exv < kMaxExp) & (d_abs <= DBL_MAX));
      const Double2 wex = wv * exv;
      Double2 fv;
      detail::exp_approx2(dv * -t, fv);
      e_sum += wex * fv;
      we_out[0] = wex[0];
      f_out[0] = fv[0];
      if (both) {
        we_out[1] = wex[1];
        f_out[1] = fv[1];
      }
    };
    using detail::load2;
    index_t i = 0;
    for (; i + 2 <= n; i += 2) {
      pass(load2(y + i), load2(w + i), load2(s + i), load2(d + i), load2(ex + i), we + i, f + i,
           true);
    }
    if (i < n) {
      const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, dv = {d[i], 0.0},
                    exv = {ex[i], 1.0};
      pass(yv, wv, sv, dv, exv, we + i, f + i, false);
    }
    ys_ = ys[0] + ys[1];
    yd_ = yd[0] + yd[1];
    ys_abs_ = ys_abs[0] + ys_abs[1];
    yd_abs_ = yd_abs[0] + yd_abs[1];
    d_abs_max_ = std::max(d_max[0], d_max[1]);
    const bool trusted = (bad[0] | bad[1]) == 0 && std::isfinite(ys_) && std::isfinite(yd_) &&
                         std::isfinite(ys_abs_) && std::isfinite(yd_abs_);
    state_ = trusted ? trusted_state(t) : kUntrusted;
    return e_sum[0] + e_sum[1];
  }

  std::vector<double> exp_s_, w_exp_s_, factor_;
  double ys_ = 0.0, yd_ = 0.0, ys_abs_ = 0.0, yd_abs_ = 0.0, d_abs_max_ = 0.0;
  double last_t_ = 0.0, start_scale_ = 0.0;
  State state_ = kUnprepared;
};

}  // namespace tamsel

#endif
