// The gauge move of the exact-row fit (newton_fit.h). theta's latent columns times G plus a
// shift t, A's latent columns times G^-1 (G symmetric positive definite) and A's intercepts
// less their latent part times t leave theta A' as it is: k(k + 1)/2 + k directions (k
// latent columns) along which the objective is flat but the balls are not. Rotations leave
// every norm as it is and are left out. Where persons and items both sit on their bounds,
// alternating solves drift along these directions by small steps for hundreds of iterations;
// the move instead minimises over them the objective that the rows on the bounds (and those
// the transform carries outside) reach when solved again, every other row keeping its part of
// theta A'. Its few parameters are searched by quasi-Newton steps on central differences.
#ifndef TAMSEL_NEWTON_GAUGE_H
#define TAMSEL_NEWTON_GAUGE_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "arma_config.h"
#include "newton_rows.h"
#include "pattern.h"
#include "start_algebra.h"

namespace tamsel {
namespace newton_detail {

// The parameters of a gauge transform of k latent columns: the upper triangle of E (G = I +
// E), column by column, then, with a shift, t. With `diagonal` (an item pattern, whose zeros
// must stay zero) only E's diagonal, and no shift (the intercepts may be fixed too).
struct GaugeShape {
  index_t k = 0;
  bool diagonal = false;
  index_t size() const { return diagonal ? k : k * (k + 1) / 2 + k; }
};

// (theta, A) carried by the gauge parameters p into (theta_out, A_out); false when G is not
// positive definite. Plain loops, so that the bits do not depend on a library's threads.
inline bool gauge_transform(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                            const std::vector<double>& p, const GaugeShape& shape,
                            arma::Mat<double>& theta_out, arma::Mat<double>& A_out) {
  const index_t k = shape.k;
  std::vector<double> G(k * k, 0.0), t(k, 0.0);
  for (index_t a = 0; a < k; ++a) G[a + a * k] = 1.0;
  if (shape.diagonal) {
    for (index_t a = 0; a < k; ++a) G[a + a * k] += p[a];
  } else {
    index_t at = 0;
    for (index_t b = 0; b < k; ++b) {
      for (index_t a = 0; a <= b; ++a, ++at) {
        G[a + b * k] += p[at];
        if (a != b) G[b + a * k] += p[at];
      }
    }
    for (index_t a = 0; a < k; ++a) t[a] = p[at + a];
  }
  // G^-1 column by column; cholesky_solve() overwrites its matrix with the factor.
  std::vector<double> inv(k * k, 0.0), work;
  for (index_t c = 0; c < k; ++c) {
    work = G;
    inv[c + c * k] = 1.0;
    if (!cholesky_solve(work.data(), inv.data() + c * k, k)) return false;
  }
  theta_out = theta;
  A_out = A;
  std::vector<double> v(k);
  for (index_t i = 0; i < theta.n_rows; ++i) {
    for (index_t a = 0; a < k; ++a) v[a] = theta.at(i, a + 1);
    for (index_t b = 0; b < k; ++b) {
      double s = t[b];
      for (index_t a = 0; a < k; ++a) s += v[a] * G[a + b * k];
      theta_out.at(i, b + 1) = s;
    }
  }
  for (index_t j = 0; j < A.n_rows; ++j) {
    for (index_t a = 0; a < k; ++a) v[a] = A.at(j, a + 1);
    double shift = 0.0;
    for (index_t b = 0; b < k; ++b) {
      double s = 0.0;
      for (index_t a = 0; a < k; ++a) s += v[a] * inv[a + b * k];
      A_out.at(j, b + 1) = s;
      shift += s * t[b];
    }
    A_out.at(j, 0) = A.at(j, 0) - shift;
  }
  return std::isfinite(arma::accu(theta_out)) && std::isfinite(arma::accu(A_out));
}

// Quasi-Newton (BFGS) descent of f over a few parameters from 0, its gradient by central
// differences of step h: at most `max_steps` steps, each backtracking from the full step until
// f falls enough. The first step goes `first` along the steepest descent, as the gradient
// alone does not tell a length. Returns the lowest point found (0 when none is below f(0)) and
// its value in `best`.
template <class F>
std::vector<double> quasi_newton(const F& f, index_t d, double h, int max_steps, double first,
                                 double& best) {
  std::vector<double> x(d, 0.0), g(d), g_new(d), p(d), x_new(d), s(d), y(d), Hy(d);
  std::vector<double> H(d * d, 0.0);
  for (index_t a = 0; a < d; ++a) H[a + a * d] = 1.0;
  auto gradient = [&](const std::vector<double>& at, std::vector<double>& out) {
    std::vector<double> z = at;
    for (index_t a = 0; a < d; ++a) {
      z[a] = at[a] + h;
      const double up = f(z);
      z[a] = at[a] - h;
      const double down = f(z);
      z[a] = at[a];
      out[a] = (up - down) / (2.0 * h);
    }
  };
  double fx = f(x);
  best = fx;
  if (!std::isfinite(fx)) return x;
  gradient(x, g);
  for (int step = 0; step < max_steps; ++step) {
    double gg = 0.0, gp = 0.0;
    for (index_t a = 0; a < d; ++a) gg += g[a] * g[a];
    if (!(gg > 0.0) || !std::isfinite(gg)) break;
    for (index_t a = 0; a < d; ++a) {
      double v = 0.0;
      for (index_t b = 0; b < d; ++b) v -= H[a + b * d] * g[b];
      p[a] = v;
    }
    if (step == 0) {
      for (index_t a = 0; a < d; ++a) p[a] = -g[a] * first / std::sqrt(gg);
    }
    for (index_t a = 0; a < d; ++a) gp += g[a] * p[a];
    if (!(gp < 0.0)) {
      // The curvature learnt so far points uphill: start again from the steepest descent.
      std::fill(H.begin(), H.end(), 0.0);
      for (index_t a = 0; a < d; ++a) {
        H[a + a * d] = 1.0;
        p[a] = -g[a] * first / std::sqrt(gg);
      }
      gp = -first * std::sqrt(gg);
    }
    double t = 1.0, f_new = 0.0;
    bool accepted = false;
    for (int halving = 0; halving < 30; ++halving, t *= 0.5) {
      for (index_t a = 0; a < d; ++a) x_new[a] = x[a] + t * p[a];
      f_new = f(x_new);
      if (f_new <= fx + 1e-4 * t * gp) {
        accepted = true;
        break;
      }
    }
    if (!accepted || !(f_new < fx)) break;
    const double gain = fx - f_new;
    gradient(x_new, g_new);
    double sy = 0.0, yy = 0.0;
    for (index_t a = 0; a < d; ++a) {
      s[a] = x_new[a] - x[a];
      y[a] = g_new[a] - g[a];
      sy += s[a] * y[a];
      yy += y[a] * y[a];
    }
    if (sy > 0.0) {
      if (step == 0) {
        // The first curvature seen sets the scale of the inverse Hessian.
        std::fill(H.begin(), H.end(), 0.0);
        for (index_t a = 0; a < d; ++a) H[a + a * d] = sy / yy;
      }
      // H <- (I - r s y') H (I - r y s') + r s s', r = 1 / s'y.
      double yHy = 0.0;
      for (index_t a = 0; a < d; ++a) {
        double v = 0.0;
        for (index_t b = 0; b < d; ++b) v += H[a + b * d] * y[b];
        Hy[a] = v;
        yHy += y[a] * v;
      }
      const double r = 1.0 / sy;
      for (index_t a = 0; a < d; ++a) {
        for (index_t b = 0; b < d; ++b) {
          H[a + b * d] += -r * (Hy[a] * s[b] + s[a] * Hy[b]) + (r * r * yHy + r) * s[a] * s[b];
        }
      }
    }
    x.swap(x_new);
    g.swap(g_new);
    fx = f_new;
    best = fx;
    if (gain <= 1e-13 * std::fabs(fx)) break;
  }
  return x;
}

// What a gauge move gained (0 when it kept nothing) and what it cost, in cells of full rows
// solved again: a person's row has J cells, an item's N, whatever is missing, so that the
// cost compares with an iteration's 2 N J on any data.
struct GaugeOutcome {
  double gain = 0.0;
  double cells = 0.0;
};

// The gauge move at (theta, A), whose objective is `objective`, on the fit's blocks (see
// NewtonBlocks in newton_fit.h): the transform that the quasi-Newton search (at most
// `max_steps` steps) finds best, the rows on the bounds and those carried outside solved
// again (persons against the transformed items, then items against those persons). It
// replaces (theta, A, objective) only when the full objective there is lower.
template <class Blocks>
GaugeOutcome gauge_move(Blocks& blocks, arma::Mat<double>& theta, arma::Mat<double>& A,
                        double& objective, int max_steps) {
  GaugeOutcome outcome;
  const index_t N = theta.n_rows, J = A.n_rows, K = theta.n_cols;
  const double C = blocks.C();
  const Pattern& Q = blocks.pattern();
  if (K < 2 || !(C > 1.0)) return outcome;
  GaugeShape shape;
  shape.k = K - 1;
  shape.diagonal = Q.row(0) != nullptr;
  // A pattern's fixed loadings must stay where they are, which a scale does only for zeros.
  if (shape.diagonal && fixes_loading_off_zero(Q, A)) return outcome;
  const double person_room = C * C - 1.0, item_room = C * C;
  auto person_norm = [](const arma::Mat<double>& t, index_t i) {
    double s = 0.0;
    for (index_t k = 1; k < t.n_cols; ++k) s += t.at(i, k) * t.at(i, k);
    return s;
  };
  auto item_norm = [](const arma::Mat<double>& a, index_t j) {
    double s = 0.0;
    for (index_t k = 0; k < a.n_cols; ++k) s += a.at(j, k) * a.at(j, k);
    return s;
  };
  std::vector<unsigned char> person_bound(N), item_bound(J);
  bool any = false;
  for (index_t i = 0; i < N; ++i) {
    person_bound[i] = person_norm(theta, i) >= person_room * (1.0 - 1e-9);
    any |= person_bound[i] != 0;
  }
  for (index_t j = 0; j < J; ++j) {
    item_bound[j] = item_norm(A, j) >= item_room * (1.0 - 1e-9);
    any |= item_bound[j] != 0;
  }
  // Without a row on a bound the family is flat everywhere: nothing to gain.
  if (!any) return outcome;

  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> before(N, nan);  // the persons' objectives at (theta, A), as needed
  arma::Mat<double> t1, a1, t2, a2, scratch, best_theta, best_A;
  NewtonBlock persons_report, items_report, before_report;
  items_report.starts = true;
  std::vector<index_t> P, I, missing;
  double best_value = objective;
  auto value = [&](const std::vector<double>& p) {
    if (!gauge_transform(theta, A, p, shape, t1, a1)) return HUGE_VAL;
    P.clear();
    I.clear();
    missing.clear();
    for (index_t i = 0; i < N; ++i) {
      if (person_bound[i] || person_norm(t1, i) > person_room) {
        P.push_back(i);
        if (std::isnan(before[i])) missing.push_back(i);
      }
    }
    for (index_t j = 0; j < J; ++j) {
      if (item_bound[j] || item_norm(a1, j) > item_room) I.push_back(j);
    }
    outcome.cells += static_cast<double>(P.size()) * static_cast<double>(J) +
                     static_cast<double>(I.size()) * static_cast<double>(N);
    if (!missing.empty()) {
      blocks.persons(theta, A, false, RowStop(), &missing, scratch, before_report);
      for (index_t i : missing) before[i] = before_report.objective[i];
    }
    // The persons against the transformed items, then the items against those persons: each
    // change is that of the rows solved, every other row keeping its part of theta A'.
    blocks.persons(t1, a1, true, RowStop(), &P, t2, persons_report);
    double change_persons = 0.0, change_items = 0.0;
    for (index_t i : P) change_persons += persons_report.objective[i] - before[i];
    blocks.items(a1, t2, true, RowStop(), &I, a2, items_report);
    for (index_t j : I) change_items += items_report.objective[j] - items_report.start[j];
    const double v =
        objective + change_persons / static_cast<double>(N) + change_items / static_cast<double>(J);
    if (!std::isfinite(v)) return HUGE_VAL;
    if (v < best_value) {
      best_value = v;
      best_theta = t2;
      best_A = a2;
    }
    return v;
  };
  double found = objective;
  quasi_newton(value, shape.size(), 1e-5, max_steps, 0.05, found);
  if (!(best_value < objective) || best_theta.n_elem == 0) return outcome;
  const double full = blocks.objective(best_theta, best_A);
  if (!(full < objective)) return outcome;
  theta = std::move(best_theta);
  A = std::move(best_A);
  outcome.gain = objective - full;
  objective = full;
  return outcome;
}

}  // namespace newton_detail
}  // namespace tamsel

#endif
