// The loss of the Poisson factor model for one person or one item: the count in
// a cell has rate exp(s), s being its linear predictor, and the cell contributes
// w * (exp(s) - y * s). The fit's row searches, the full objective and the model's named
// per-row functions all evaluate the model through this one policy (its interface is
// described with LinearLoss).
#ifndef TAMSEL_MODELS_POISSON_POISSON_LOSS_H
#define TAMSEL_MODELS_POISSON_POISSON_LOSS_H

#include <cfloat>
#include <cmath>
#include <vector>

#include "base/arma_compat.h"
#include "simd/fast_exp.h"
#include "linalg/kernels.h"

namespace tamsel {

// The cells of a person or an item: w * (exp(s) - y * s); the gradient is M' r / n, masked by
// the item's loading pattern when there is one.
//
// Along a line (see ExpChainSplitLine) a candidate costs one factor exp(-t d) and one
// product per cell: after the first candidate each factor is a square root instead of an
// exponential. The line's values decide clear comparisons only, so the first factor may come
// from an exponential accurate to a few units in the last place; square roots halve relative
// errors, so they stay that accurate.
class PoissonLoss : public ExpChainSplitLine<PoissonLoss> {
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

 private:
  friend class ExpChainSplitLine<PoissonLoss>;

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
    Double2 e_sum = zero;
    SplitSums sums;
    Int2 bad = {};
    auto pass = [&](const Double2& yv, const Double2& wv, const Double2& sv, const Double2& dv,
                    const Double2& exv, double* we_out, double* f_out, bool both) {
      const Double2 d_abs = sums.add(yv, wv, sv, dv);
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
    take_split_sums(sums, bad, t);
    return e_sum[0] + e_sum[1];
  }
  double chain(index_t n) { return sqrt_dot_in_place(factor_.data(), w_exp_s_.data(), n); }
  double fresh(double t, const double* d, index_t n) {
    return exp_approx_dot(d, -t, w_exp_s_.data(), factor_.data(), n);
  }
  // The sum of exponentials bounds its own terms and, accurate to a few units, its error.
  static double line_scale(double bound) { return bound; }

  std::vector<double> exp_s_;
};

}  // namespace tamsel

#endif
