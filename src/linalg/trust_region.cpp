#include "linalg/trust_region.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "linalg/small_algebra.h"

namespace tamsel {

void TrustRegionWork::reserve(index_t k) {
  values.resize(k);
  vectors.resize(k * k);
  q.resize(k);
  y.resize(k);
}

void symmetric_eigen(const double* H, index_t k, double* values, double* vectors) {
  std::vector<double> a(H, H + k * k);
  for (index_t i = 0; i < k * k; ++i) vectors[i] = 0.0;
  for (index_t i = 0; i < k; ++i) vectors[i + i * k] = 1.0;
  auto at = [&](index_t r, index_t c) -> double& { return a[r + c * k]; };
  double total = 0.0;
  for (double v : a) total += v * v;
  // Converges quadratically; the cap only guards against a NaN that never settles.
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0;
    for (index_t c = 0; c < k; ++c) {
      for (index_t r = 0; r < c; ++r) off += at(r, c) * at(r, c);
    }
    if (!(off > 1e-32 * total)) break;
    for (index_t p = 0; p < k; ++p) {
      for (index_t q = p + 1; q < k; ++q) {
        const double apq = at(p, q);
        if (apq == 0.0) continue;
        const double theta = (at(q, q) - at(p, p)) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::hypot(theta, 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (index_t r = 0; r < k; ++r) {
          const double arp = at(r, p), arq = at(r, q);
          at(r, p) = c * arp - s * arq;
          at(r, q) = s * arp + c * arq;
        }
        for (index_t r = 0; r < k; ++r) {
          const double apr = at(p, r), aqr = at(q, r);
          at(p, r) = c * apr - s * aqr;
          at(q, r) = s * apr + c * aqr;
        }
        for (index_t r = 0; r < k; ++r) {
          double* v = vectors;
          const double vrp = v[r + p * k], vrq = v[r + q * k];
          v[r + p * k] = c * vrp - s * vrq;
          v[r + q * k] = s * vrp + c * vrq;
        }
      }
    }
  }
  for (index_t i = 0; i < k; ++i) values[i] = at(i, i);
}

namespace {

// ||y(lambda)|| with y_i = q_i / (l_i + lambda) over the indices not skipped.
double norm_at(const std::vector<double>& l, const std::vector<double>& q, index_t k, double lambda,
               double* derivative) {
  double s = 0.0, d = 0.0;
  for (index_t i = 0; i < k; ++i) {
    if (q[i] == 0.0) continue;
    const double denom = l[i] + lambda;
    const double yi = q[i] / denom;
    s += yi * yi;
    d += yi * yi / denom;
  }
  if (derivative != nullptr) *derivative = d;
  return std::sqrt(s);
}

// The plain Newton point: x solves H x = b by a Cholesky factor of H (into L, k x k). False
// when a pivot is not clearly positive, relative to the largest diagonal element, or the point
// lies outside the ball (or is not finite): the eigendecomposition then decides. A clearly
// positive factor means H is positive definite, and then a Newton point inside the ball is
// the subproblem's solution with lambda = 0.
bool newton_point_inside(const double* H, const double* b, index_t k, double r, double* L,
                         double* x) {
  double largest = 0.0;
  for (index_t i = 0; i < k; ++i) largest = std::max(largest, std::fabs(H[i + i * k]));
  const double tiny = 64.0 * std::numeric_limits<double>::epsilon() * largest;
  std::copy(H, H + k * k, L);
  std::copy(b, b + k, x);
  if (!cholesky_solve(L, x, k, tiny)) return false;
  double n = 0.0;
  for (index_t i = k; i-- > 0;) n += x[i] * x[i];
  return n <= r * r;
}

}  // namespace

TrustRegionResult trust_region_solve(const double* H, const double* b, index_t k, double r,
                                     double* x, TrustRegionWork& work, bool newton_first) {
  TrustRegionResult result;
  if (k == 0) return result;
  work.reserve(k);
  // Nearly every step of a scored row's solve is a Newton step from inside the ball: a
  // Cholesky solve settles it, where the eigendecomposition would cost several times more.
  if (newton_first && r > 0.0 && newton_point_inside(H, b, k, r, work.vectors.data(), x)) {
    return result;
  }
  std::vector<double>& l = work.values;
  std::vector<double>& V = work.vectors;
  std::vector<double>& q = work.q;
  std::vector<double>& y = work.y;
  symmetric_eigen(H, k, l.data(), V.data());
  double b_norm = 0.0, l_min = l[0], l_max = 0.0;
  index_t i_min = 0;
  for (index_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (index_t j = 0; j < k; ++j) s += V[j + i * k] * b[j];
    q[i] = s;
    b_norm += b[i] * b[i];
    if (l[i] < l_min) {
      l_min = l[i];
      i_min = i;
    }
    l_max = std::max(l_max, std::fabs(l[i]));
  }
  b_norm = std::sqrt(b_norm);
  auto finish = [&](double lambda) {
    for (index_t j = 0; j < k; ++j) {
      double s = 0.0;
      for (index_t i = 0; i < k; ++i) s += V[j + i * k] * y[i];
      x[j] = s;
    }
    // Rounding may leave the solution a hair outside; the ball is a hard constraint.
    double n = 0.0;
    for (index_t j = 0; j < k; ++j) n += x[j] * x[j];
    n = std::sqrt(n);
    if (n > r) {
      for (index_t j = 0; j < k; ++j) x[j] *= n > 0.0 ? r / n : 0.0;
    }
    result.lambda = lambda;
    return result;
  };
  if (r <= 0.0 || b_norm == 0.0) {
    // No room, or the origin is a stationary point: the origin, or the way along the most
    // negative curvature to the boundary.
    std::fill(y.begin(), y.end(), 0.0);
    if (r > 0.0 && l_min < 0.0) {
      y[i_min] = r;
      result.on_boundary = result.hard_case = true;
      return finish(-l_min);
    }
    return finish(std::max(0.0, -l_min));
  }
  // Eigenvalues within rounding of the smallest count as equal to it.
  const double tiny = 64.0 * std::numeric_limits<double>::epsilon() * std::max(l_max, 1e-300);
  // Interior: H positive definite and its Newton point inside the ball.
  if (l_min > tiny) {
    if (norm_at(l, q, k, 0.0, nullptr) <= r) {
      for (index_t i = 0; i < k; ++i) y[i] = q[i] / l[i];
      return finish(0.0);
    }
  }
  const double lo0 = std::max(0.0, -l_min);
  // The hard case: q has nothing along the smallest eigenvalue's vectors.
  double q_near = 0.0, y_perp = 0.0;
  for (index_t i = 0; i < k; ++i) {
    if (l[i] <= l_min + tiny) {
      q_near += q[i] * q[i];
    } else {
      const double yi = q[i] / (l[i] + lo0);
      y_perp += yi * yi;
    }
  }
  if (std::sqrt(q_near) <= 64.0 * std::numeric_limits<double>::epsilon() * b_norm &&
      std::sqrt(y_perp) <= r) {
    for (index_t i = 0; i < k; ++i) y[i] = l[i] <= l_min + tiny ? 0.0 : q[i] / (l[i] + lo0);
    if (l_min < -tiny) {
      y[i_min] = std::sqrt(std::max(r * r - y_perp, 0.0));
      result.on_boundary = true;
    }
    result.hard_case = true;
    return finish(lo0);
  }
  // lambda > lo0 with ||y(lambda)|| = r; the norm falls as lambda grows, and at hi it is at
  // most ||b|| / (l_min + hi) = r.
  double lo = lo0, hi = lo0 + b_norm / r + std::fabs(l_min);
  double lambda = lo;
  for (int it = 0; it < 200; ++it) {
    double derivative = 0.0;
    const double n = norm_at(l, q, k, lambda, &derivative);
    if (!std::isfinite(n) || n > r) {
      lo = lambda;
    } else {
      hi = lambda;
    }
    if (std::isfinite(n) && std::fabs(n - r) <= 1e-15 * r) break;
    double next = 0.5 * (lo + hi);
    // Newton's method on 1/||y|| - 1/r, whose derivative in lambda is
    // sum(y_i^2 / (l_i + lambda)) / ||y||^3.
    if (std::isfinite(n) && n > 0.0 && derivative > 0.0) {
      const double step = (1.0 / n - 1.0 / r) * n * n * n / derivative;
      const double candidate = lambda + step;
      if (candidate > lo && candidate < hi) next = candidate;
    }
    if (next == lambda || !(hi > lo)) break;
    lambda = next;
  }
  for (index_t i = 0; i < k; ++i) y[i] = q[i] == 0.0 ? 0.0 : q[i] / (l[i] + lambda);
  result.on_boundary = true;
  return finish(lambda);
}

}  // namespace tamsel
