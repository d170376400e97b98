// A row's first-order optimality residual in its ball: how far its gradient is from what
// an optimum on or inside the ball allows, relative to the row's objective.
#ifndef TAMSEL_NEWTON_ROW_RESIDUAL_H
#define TAMSEL_NEWTON_ROW_RESIDUAL_H

#include <algorithm>
#include <cmath>

#include "base/arma_config.h"
#include "linalg/projections.h"

namespace tamsel {

// The relative first-order optimality residual of a row (see row_residual()).
struct RowResidual {
  double relative = 0.0;
  bool on_bound = false;
};

// row_residual()'s relative residual, for a gradient whose squares overflow: every sum on g
// scaled by 1 / max |g_i|, so that none exceeds k times the square of the largest element of x.
// Infinite only where the gradient itself is.
inline double scaled_residual(const double* g, const double* x, index_t k, double nx,
                              bool less_projection, double f) {
  double big = 0.0;
  for (index_t i = 0; i < k; ++i) big = std::max(big, std::fabs(g[i]));
  if (!(big > 0.0) || !std::isfinite(big)) return big;
  double xx = 0.0, gx = 0.0, rr = 0.0;
  for (index_t i = 0; i < k; ++i) {
    xx += x[i] * x[i];
    gx += (g[i] / big) * x[i];
  }
  const double c = less_projection ? gx / xx : 0.0;
  for (index_t i = 0; i < k; ++i) {
    const double e = g[i] / big - c * x[i];
    rr += e * e;
  }
  return big * (std::sqrt(rr) / std::max(1.0, std::fabs(f))) * std::max(1.0, nx);
}

// g: the gradient of the free elements, x: their values, r: the radius left to them, f: the
// row's objective. Inside the ball the residual is g; on the bound (||x|| within 1e-9 of r)
// the part of g that is not a non-positive multiple of x, i.e. g less its projection on x
// when g'x < 0, else g. It is relative as ||residual|| max(1, ||x||) / max(1, |f|): a change
// of the objective per relative change of the vector, against the objective.
inline RowResidual row_residual(const double* g, const double* x, index_t k, double r, double f) {
  RowResidual out;
  double xx = 0.0, gx = 0.0, gg = 0.0;
  for (index_t i = 0; i < k; ++i) {
    xx += x[i] * x[i];
    gx += g[i] * x[i];
    gg += g[i] * g[i];
  }
  const double nx = std::sqrt(xx);
  out.on_bound = on_bound(nx, r);
  double rr = gg;
  if (out.on_bound && gx < 0.0) {
    // |g - (g'x / x'x) x|^2, formed element by element to avoid cancellation.
    const double c = gx / xx;
    rr = 0.0;
    for (index_t i = 0; i < k; ++i) {
      const double e = g[i] - c * x[i];
      rr += e * e;
    }
  }
  if (k == 0 || r <= 0.0) rr = 0.0;
  out.relative = std::sqrt(rr) * std::max(1.0, nx) / std::max(1.0, std::fabs(f));
  // Squares of a gradient beyond 1e154 (a count of 1e300) overflow although the gradient and
  // the objective are finite; the residual is then formed again on the gradient scaled by its
  // largest element, and divided by the objective before the norm of x multiplies it.
  if (!std::isfinite(out.relative) && std::isfinite(f) && rr > 0.0) {
    out.relative = scaled_residual(g, x, k, nx, out.on_bound && gx < 0.0, f);
  }
  return out;
}

}  // namespace tamsel

#endif
