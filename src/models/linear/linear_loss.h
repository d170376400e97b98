// The loss of the linear (Gaussian) factor model for one person or one item: the cells of a
// row whose prediction vector is p (length n) contribute their squared residuals, weighted
// by w and divided by the variance. The fit's row searches, the full objective and the
// model's named per-row functions all evaluate the model through this one policy.
#ifndef TAMSEL_MODELS_LINEAR_LINEAR_LOSS_H
#define TAMSEL_MODELS_LINEAR_LINEAR_LOSS_H

#include <cmath>
#include <vector>

#include "base/arma_compat.h"
#include "base/arma_config.h"
#include "linalg/kernels.h"

namespace tamsel {

// Along a line the residual is e + t d, so the weighted sum of squares is a quadratic in t:
// S0 + 2 t s1 + t^2 s2, whose two new coefficients take one pass per gradient step. s0abs
// and s2abs, the same sums over absolute terms, bound the size of the terms at any t.
struct QuadraticLine {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s0abs = 0.0, s2abs = 0.0;

  // The coefficients only decide clear comparisons, so they are summed plainly, in two
  // halves that run side by side, and divided by the variance once.
  bool prepare(const double* y, const double* w, const double* p, const double* d, index_t n,
               double S0, double sigma_square) {
    s0 = S0;
    PairedSum cross, square, abs_square;
    in_pairs(n, [&](index_t i, auto half) {
      const double dw = d[i] * w[i];
      cross.at(half) += (y[i] - p[i]) * dw;
      square.at(half) += d[i] * dw;
      abs_square.at(half) += std::fabs(d[i] * dw);
    });
    s1 = cross.total() / sigma_square;
    s2 = square.total() / sigma_square;
    s2abs = abs_square.total() / sigma_square;
    // Non-finite data or predictions are left to the direct evaluation, so that NaN and
    // infinity come out exactly as the cell-by-cell sum gives them.
    return std::isfinite(s0) && std::isfinite(s1) && std::isfinite(s2) && std::isfinite(s0abs) &&
           std::isfinite(s2abs);
  }
  bool value(double t, double& S, double& scale) const {
    S = s0 + t * (2.0 * s1 + t * s2);
    scale = s0abs + t * (2.0 * std::sqrt(s0abs * s2abs) + t * s2abs);
    return std::isfinite(S) && std::isfinite(scale);
  }
};

// The gradient of a person or an item from u = M' r (see LinearLoss for r):
//   person: g = -2 u / n;  item: g = -((2 / sigma_square) u / n) * q.
// Without a pattern every element is free: the factor 1 it would bring changes no bit.
template <bool kItem>
void linear_gradient(const double* u, index_t K, double n, const double* q, double sigma_square,
                     double* g) {
  if (kItem) {
    const double c = 2.0 / sigma_square;
    for (index_t k = 0; k < K; ++k) {
      const double gk = -((c * u[k]) / n);
      g[k] = q == nullptr ? gk : gk * q[k];
    }
  } else {
    for (index_t k = 0; k < K; ++k) g[k] = (-2.0 * u[k]) / n;
  }
}

// The cells of a person or an item, and the weights r of the gradient M' r:
//   person: ((y - p)^2 * w) / sigma_square,  r = ((y - p) / sigma_square) * w,  g = -2 u / J;
//   item:   ((y - p)^2 / sigma_square) * w,  r = (y - p) * w,  g = -((2 / sigma_square) u / N) * q.
// The two orders of the operations differ only in rounding, but each is kept to the letter.
//
// A division by a power of two gives the same bits as a multiplication by its inverse, which
// is much faster; the default variance 1 is one.
//
// The interface every loss offers the row search (see LineRow), for the n cells of a row
// (odd: the parities of their positions in the full row, or null when they are the full
// row; sums follow them, see sum_cells):
//   double cell(y, w, p) const;                 one cell's term
//   double start_sums(y, w, p, n, r, odd);      objective sum at p; fills r, the weights of M' r
//   double start_scale() const;                 the sum of |terms| behind that sum
//   double direct_sum(y, w, p, n, scale, odd) const; objective sum at p, and the sum of |terms|
//   void finish_gradient(u, K, n, q, g) const;  gradient from u = M' r (q: pattern or null)
//   bool prepare_line(y, w, p, d, n, S0);       readies sums along p - t d; false if the line
//                                               cannot be trusted
//   bool line_sum(t, y, w, p, d, n, S, scale);  sum at p - t d and a bound of its |terms|;
//                                               false if it must be computed directly
//   bool start_exact() const;                   optional: false when start_sums() gave the
//                                               sum from a fast form, whose error start_scale()
//                                               then bounds (see LineRow); without it, true
// and, for the size checks, the operation that compares the data with the predictions in
// the objective (objective_data_check) and whether the gradient's subtraction names the
// prediction first (prediction_first_in_subtraction).
template <bool kItem>
struct LinearLoss {
  static constexpr const char* objective_data_check = kSubtraction;
  static constexpr bool prediction_first_in_subtraction = false;
  double sigma_square;
  QuadraticLine line;
  bool power_of_two;
  double inverse;

  explicit LinearLoss(double variance)
      : sigma_square(variance), line(), power_of_two(is_power_of_two(variance)),
        inverse(1.0 / variance) {}

  static bool is_power_of_two(double v) {
    int exponent = 0;
    return std::isfinite(v) && v > 0.0 && std::frexp(v, &exponent) == 0.5 && std::isnormal(1.0 / v);
  }
  double over_variance(double x) const { return power_of_two ? x * inverse : x / sigma_square; }
  double cell(double y, double w, double p) const {
    const double e = y - p;
    return kItem ? over_variance(e * e) * w : over_variance(e * e * w);
  }
  // The sum of |terms| at p bounds the size of the terms along the line (s0abs).
  double start_sums(const double* y, const double* w, const double* p, index_t n, double* r,
                    const unsigned char* odd) {
    return sum_cells(
        n,
        [=](index_t i) {
          const double e = y[i] - p[i];
          r[i] = kItem ? e * w[i] : over_variance(e) * w[i];
          return cell(y[i], w[i], p[i]);
        },
        line.s0abs, odd);
  }
  double start_scale() const { return line.s0abs; }
  double direct_sum(const double* y, const double* w, const double* p, index_t n, double& scale,
                    const unsigned char* odd) const {
    return direct_cell_sum(*this, y, w, p, n, scale, odd);
  }
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    linear_gradient<kItem>(u, K, n, q, sigma_square, g);
  }
  bool prepare_line(const double* y, const double* w, const double* p, const double* d, index_t n,
                    double S0) {
    return line.prepare(y, w, p, d, n, S0, sigma_square);
  }
  bool line_sum(double t, const double*, const double*, const double*, const double*, index_t,
                double& S, double& scale) {
    return line.value(t, S, scale);
  }
};

using LinearPersonLoss = LinearLoss<false>;
using LinearItemLoss = LinearLoss<true>;

// The linear loss of a sparse row whose unstored cells are observed zeros. The row's cells
// are its stored ones; each unstored cell adds its prediction squared, and those are summed
// without visiting them: the squared predictions of all cells of the row are v'Gv, G being
// the Gram matrix of the other side's parameters (A'A for a person, theta'theta for an
// item), and each stored cell takes its own back. So a stored cell contributes
// (w (y - p)^2 - p^2) / sigma_square, a stored NA (w = 0) just -p^2 / sigma_square, and the
// row adds v'Gv / sigma_square. The gradient and the line along v - t g follow the same
// split; the orders of the operations are the plain ones, as no other code path has to be
// matched bit for bit.
template <bool kItem>
struct LinearZeroLoss {
  static constexpr const char* objective_data_check = kSubtraction;
  static constexpr bool prediction_first_in_subtraction = false;
  double sigma_square;
  std::vector<double> G;  // K x K, set by bind()
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s0abs = 0.0, s2abs = 0.0;

  explicit LinearZeroLoss(double variance) : sigma_square(variance) {}

  void bind(const arma::Mat<double>& other) {
    const arma::Mat<double> gram = other.t() * other;
    G.assign(gram.begin(), gram.end());
  }

  double cell(double y, double w, double p) const {
    const double e = y - p;
    return (w * e * e - p * p) / sigma_square;
  }
  double start_sums(const double* y, const double* w, const double* p, index_t n, double* r,
                    const unsigned char* odd) {
    // Items keep the variance out of r, as the linear item gradient does.
    const double c = kItem ? 1.0 : 1.0 / sigma_square;
    return sum_cells(
        n,
        [=](index_t i) {
          r[i] = (w[i] * (y[i] - p[i]) + p[i]) * c;
          return cell(y[i], w[i], p[i]);
        },
        s0abs, odd);
  }
  double start_scale() const { return s0abs; }
  double direct_sum(const double* y, const double* w, const double* p, index_t n, double& scale,
                    const unsigned char* odd) const {
    return direct_cell_sum(*this, y, w, p, n, scale, odd);
  }
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    linear_gradient<kItem>(u, K, n, q, sigma_square, g);
  }

  // v'Gv / sigma_square.
  double quadratic(const double* v, index_t K) const {
    double s = 0.0;
    for (index_t c = 0; c < K; ++c) {
      double gv = 0.0;
      for (index_t r = 0; r < K; ++r) gv += G[r + c * K] * v[r];
      s += v[c] * gv;
    }
    return s / sigma_square;
  }
  // The gradient of v'Gv is 2 G v; in the units of u (the weights r carry the variance for
  // persons, not for items) it takes G v off u.
  void quadratic_gradient(const double* v, index_t K, double* u) const {
    const double c = kItem ? 1.0 : 1.0 / sigma_square;
    for (index_t k = 0; k < K; ++k) {
      double gv = 0.0;
      for (index_t r = 0; r < K; ++r) gv += G[k + r * K] * v[r];
      u[k] -= gv * c;
    }
  }

  // Along p - t d a stored cell gives w (e + t d)^2 - (p - t d)^2, and the quadratic form
  // (v - t g)'G(v - t g): the line is S0 + 2 t s1 + t^2 s2.
  bool prepare_line(const double* y, const double* w, const double* p, const double* d, index_t n,
                    double S0) {
    s0 = S0;
    double cross = 0.0, square = 0.0, abs_square = 0.0;
    for (index_t i = 0; i < n; ++i) {
      cross += (w[i] * (y[i] - p[i]) + p[i]) * d[i];
      square += (w[i] - 1.0) * d[i] * d[i];
      abs_square += d[i] * d[i];
    }
    s1 = cross / sigma_square;
    s2 = square / sigma_square;
    s2abs = abs_square / sigma_square;
    return std::isfinite(s1) && std::isfinite(s2);
  }
  void quadratic_line(const double* v, const double* g, index_t K) {
    double gGv = 0.0, gGg = 0.0, vGv = 0.0;
    for (index_t c = 0; c < K; ++c) {
      for (index_t r = 0; r < K; ++r) {
        const double Grc = G[r + c * K];
        gGv += g[r] * Grc * v[c];
        gGg += g[r] * Grc * g[c];
        vGv += v[r] * Grc * v[c];
      }
    }
    s1 -= gGv / sigma_square;
    s2 += gGg / sigma_square;
    s0abs += std::fabs(vGv) / sigma_square;
    s2abs += std::fabs(gGg) / sigma_square;
  }
  bool line_sum(double t, const double*, const double*, const double*, const double*, index_t,
                double& S, double& scale) {
    S = s0 + t * (2.0 * s1 + t * s2);
    scale = s0abs + t * (2.0 * std::sqrt(s0abs * s2abs) + t * s2abs);
    return std::isfinite(S) && std::isfinite(scale);
  }
};

using LinearZeroPersonLoss = LinearZeroLoss<false>;
using LinearZeroItemLoss = LinearZeroLoss<true>;

}  // namespace tamsel

#endif
