// The gauge move of the exact-row fit (newton_fit.h). theta's latent columns times G plus a
// shift t, A's latent columns times G^-1 (G symmetric positive definite) and A's intercepts
// less their latent part times t leave theta A' as it is: k(k + 1)/2 + k directions (k
// latent columns) along which the objective is flat but the balls are not. Rotations leave
// every norm as it is and are left out. Where persons and items both sit on their bounds,
// alternating solves drift along these directions by small steps for hundreds of iterations;
// the move instead minimises over them the objective that the rows on the bounds (and those
// the transform carries outside) reach when solved again, every other row keeping its part of
// theta A'. Its few parameters are searched by quasi-Newton steps, the gradient of the
// objective in them following from the solved rows' multipliers on their bounds.
#ifndef TAMSEL_NEWTON_NEWTON_GAUGE_H
#define TAMSEL_NEWTON_NEWTON_GAUGE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "base/arma_config.h"
#include "newton/newton_rows.h"
#include "data/pattern.h"
#include "linalg/small_algebra.h"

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

// G = I + E and t from the gauge parameters p (see GaugeShape), G column-major.
inline void gauge_parts(const std::vector<double>& p, const GaugeShape& shape,
                        std::vector<double>& G, std::vector<double>& t) {
  const index_t k = shape.k;
  G.assign(k * k, 0.0);
  t.assign(k, 0.0);
  for (index_t a = 0; a < k; ++a) G[a + a * k] = 1.0;
  if (shape.diagonal) {
    for (index_t a = 0; a < k; ++a) G[a + a * k] += p[a];
    return;
  }
  index_t at = 0;
  for (index_t b = 0; b < k; ++b) {
    for (index_t a = 0; a <= b; ++a, ++at) {
      G[a + b * k] += p[at];
      if (a != b) G[b + a * k] += p[at];
    }
  }
  for (index_t a = 0; a < k; ++a) t[a] = p[at + a];
}

// (theta, A) carried by the gauge parameters p into (theta_out, A_out); false when G is not
// positive definite. Plain loops, so that the bits do not depend on a library's threads.
inline bool gauge_transform(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                            const std::vector<double>& p, const GaugeShape& shape,
                            arma::Mat<double>& theta_out, arma::Mat<double>& A_out) {
  const index_t k = shape.k;
  std::vector<double> G, t;
  gauge_parts(p, shape, G, t);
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

// Quasi-Newton (BFGS) descent of f over a few parameters from 0: f(x, g) returns the value
// at x and puts its gradient into g. At most `max_steps` steps, each backtracking from the
// full step until f falls enough; every trial point's gradient comes with its value, so a
// step that is taken costs one evaluation. The first step goes `first` along the steepest
// descent, as the gradient alone does not tell a length. Returns the lowest point found (0
// when none is below f(0)) and its value in `best`.
template <class F>
std::vector<double> quasi_newton(F&& f, index_t d, int max_steps, double first, double& best) {
  std::vector<double> x(d, 0.0), g(d), g_new(d), p(d), x_new(d), s(d), y(d), Hy(d);
  std::vector<double> H(d * d, 0.0);
  for (index_t a = 0; a < d; ++a) H[a + a * d] = 1.0;
  double fx = f(x, g);
  best = fx;
  if (!std::isfinite(fx)) return x;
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
      f_new = f(x_new, g_new);
      if (f_new <= fx + 1e-4 * t * gp) {
        accepted = true;
        break;
      }
    }
    if (!accepted || !(f_new < fx)) break;
    const double gain = fx - f_new;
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

// The gradient in the gauge parameters p of the objective the rows reach when solved again,
// at the transform p whose rows are (theta, A): a row on its bound with multiplier mu (its
// objective's gradient is -2 mu x there) changes the objective, to first order, by mu times
// the change of its squared norm, which a further transform moves and the objective does
// not. Each multiplier is in the full objective's units (a person's divided by N, an item's
// by J). A further transform (E, s) near the identity takes a person's latent part u to
// u (I + E) + s, an item's latent part z to z (I + E)^-1 and its intercept a0 to a0 - z s,
// so its squared norms change by 2 u'Eu + 2 u's and -2 z'Ez - 2 a0 z's; the gradient in E is
// S = sum_i 2 mu_i u_i u_i' - sum_j 2 nu_j z_j z_j', and in s, sum_i 2 mu_i u_i - sum_j 2 nu_j
// a0_j z_j. Composed with p's transform, E = G^-1 dG and s = dt - t G^-1 dG, so the gradient
// in dG is W = G^-1 S - (t G^-1)' g_s', which each of p's elements collects from the entries
// of G it moves.
// `sum_persons(x, n)` adds up the persons' parts over the processes that hold persons (on
// one process: nothing to add).
struct OwnPersons {
  void operator()(double*, std::size_t) const {}
};
template <class SumPersons = OwnPersons>
void gauge_gradient(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                    const std::vector<double>& person_mu, const std::vector<double>& item_nu,
                    const std::vector<double>& p, const GaugeShape& shape,
                    std::vector<double>& gradient, SumPersons sum_persons = SumPersons()) {
  const index_t k = shape.k;
  // S's k x k, then gs's k.
  std::vector<double> parts(k * k + k, 0.0);
  double* S = parts.data();
  double* gs = S + k * k;
  for (index_t i = 0; i < theta.n_rows; ++i) {
    const double mu = person_mu[i];
    if (mu == 0.0) continue;
    for (index_t b = 0; b < k; ++b) {
      const double ub = theta.at(i, b + 1);
      gs[b] += 2.0 * mu * ub;
      for (index_t a = 0; a < k; ++a) S[a + b * k] += 2.0 * mu * theta.at(i, a + 1) * ub;
    }
  }
  sum_persons(parts.data(), parts.size());
  for (index_t j = 0; j < A.n_rows; ++j) {
    const double nu = item_nu[j];
    if (nu == 0.0) continue;
    for (index_t b = 0; b < k; ++b) {
      const double zb = A.at(j, b + 1);
      gs[b] -= 2.0 * nu * A.at(j, 0) * zb;
      for (index_t a = 0; a < k; ++a) S[a + b * k] -= 2.0 * nu * A.at(j, a + 1) * zb;
    }
  }
  std::vector<double> G, t, inv(k * k, 0.0), work;
  gauge_parts(p, shape, G, t);
  for (index_t c = 0; c < k; ++c) {
    work = G;
    inv[c + c * k] = 1.0;
    cholesky_solve(work.data(), inv.data() + c * k, k);
  }
  // W = G^-1 S - (t G^-1)' gs'.
  std::vector<double> W(k * k), tg(k, 0.0);
  for (index_t c = 0; c < k; ++c) {
    for (index_t a = 0; a < k; ++a) tg[c] += t[a] * inv[a + c * k];
  }
  for (index_t b = 0; b < k; ++b) {
    for (index_t c = 0; c < k; ++c) {
      double v = 0.0;
      for (index_t a = 0; a < k; ++a) v += inv[c + a * k] * S[a + b * k];
      W[c + b * k] = v - tg[c] * gs[b];
    }
  }
  gradient.assign(shape.size(), 0.0);
  if (shape.diagonal) {
    for (index_t a = 0; a < k; ++a) gradient[a] = W[a + a * k];
    return;
  }
  index_t at = 0;
  for (index_t b = 0; b < k; ++b) {
    for (index_t a = 0; a <= b; ++a, ++at) {
      gradient[at] = a == b ? W[a + a * k] : W[a + b * k] + W[b + a * k];
    }
  }
  for (index_t a = 0; a < k; ++a) gradient[at + a] = gs[a];
}

// What a gauge move gained (0 when it kept nothing) and what it cost, in the passes over
// cells of its rows' solves (see NewtonBlock::work), which compare with an iteration's own.
struct GaugeOutcome {
  double gain = 0.0;
  double work = 0.0;
};

// The objective that the rows on the bounds (and those a transform carries outside) reach
// when solved again after the gauge transform p of (theta, A), whose objective is
// `objective`: the persons against the transformed items, then the items against those
// persons; each change is that of the rows solved, every other row keeping its part of
// theta A'. With its gradient in p (gauge_gradient()) from the solved rows' multipliers.
// The lowest point seen is kept.
template <class Blocks>
class GaugeSearch {
 public:
  GaugeSearch(Blocks& blocks, const arma::Mat<double>& theta, const arma::Mat<double>& A,
              double objective, const GaugeShape& shape)
      : blocks_(blocks), theta_(theta), A_(A), objective_(objective), shape_(shape),
        N_(theta.n_rows), J_(A.n_rows), persons_(blocks.persons_count(theta)),
        person_room_(blocks.C() * blocks.C() - 1.0), item_room_(blocks.C() * blocks.C()),
        person_bound_(N_), item_bound_(J_), before_(N_, std::numeric_limits<double>::quiet_NaN()),
        best_value_(objective) {
    for (index_t i = 0; i < N_; ++i) {
      person_bound_[i] = on_bound(std::sqrt(person_norm(theta, i)), std::sqrt(person_room_));
      any_ |= person_bound_[i] != 0;
    }
    any_ = blocks.any_person(any_);
    for (index_t j = 0; j < J_; ++j) {
      item_bound_[j] = on_bound(std::sqrt(item_norm(A, j)), std::sqrt(item_room_));
      any_ |= item_bound_[j] != 0;
    }
    items_report_.starts = true;
    persons_report_.multipliers = true;
    items_report_.multipliers = true;
  }

  // Whether a row sits on a bound: without one the family is flat everywhere.
  bool any_bound() const { return any_; }

  double operator()(const std::vector<double>& p, std::vector<double>& gradient) {
    gradient.assign(shape_.size(), 0.0);
    // A transform that fails on one process's persons fails for all.
    if (blocks_.any_person(!gauge_transform(theta_, A_, p, shape_, t1_, a1_))) return HUGE_VAL;
    P_.clear();
    I_.clear();
    missing_.clear();
    for (index_t i = 0; i < N_; ++i) {
      if (person_bound_[i] || person_norm(t1_, i) > person_room_) {
        P_.push_back(i);
        if (std::isnan(before_[i])) missing_.push_back(i);
      }
    }
    for (index_t j = 0; j < J_; ++j) {
      if (item_bound_[j] || item_norm(a1_, j) > item_room_) I_.push_back(j);
    }
    // Every process solves its missing persons, or none does: the block combines its work.
    if (blocks_.any_person(!missing_.empty())) {
      blocks_.persons(theta_, A_, false, RowStop(), &missing_, scratch_, before_report_);
      for (index_t i : missing_) before_[i] = before_report_.objective[i];
      work_ += before_report_.work;
    }
    blocks_.persons(t1_, a1_, true, RowStop(), &P_, t2_, persons_report_);
    double change_persons = 0.0, change_items = 0.0;
    for (index_t i : P_) change_persons += persons_report_.objective[i] - before_[i];
    blocks_.sum_persons(&change_persons, 1);
    blocks_.items(a1_, t2_, true, RowStop(), &I_, a2_, items_report_);
    work_ += persons_report_.work + items_report_.work;
    for (index_t j : I_) change_items += items_report_.objective[j] - items_report_.start[j];
    const double v =
        objective_ + change_persons / persons_ + change_items / static_cast<double>(J_);
    if (!std::isfinite(v)) return HUGE_VAL;
    mu_.assign(N_, 0.0);
    nu_.assign(J_, 0.0);
    for (index_t i : P_) mu_[i] = persons_report_.multiplier[i] / persons_;
    for (index_t j : I_) nu_[j] = items_report_.multiplier[j] / static_cast<double>(J_);
    gauge_gradient(t2_, a2_, mu_, nu_, p, shape_, gradient,
                   [&](double* x, std::size_t n) { blocks_.sum_persons(x, n); });
    if (v < best_value_) {
      best_value_ = v;
      best_theta_ = t2_;
      best_A_ = a2_;
    }
    return v;
  }

  double best_value() const { return best_value_; }
  double work() const { return work_; }
  arma::Mat<double>& best_theta() { return best_theta_; }
  arma::Mat<double>& best_A() { return best_A_; }

 private:
  static double person_norm(const arma::Mat<double>& t, index_t i) {
    double s = 0.0;
    for (index_t k = 1; k < t.n_cols; ++k) s += t.at(i, k) * t.at(i, k);
    return s;
  }
  static double item_norm(const arma::Mat<double>& a, index_t j) {
    double s = 0.0;
    for (index_t k = 0; k < a.n_cols; ++k) s += a.at(j, k) * a.at(j, k);
    return s;
  }

  Blocks& blocks_;
  const arma::Mat<double>& theta_;
  const arma::Mat<double>& A_;
  double objective_;
  GaugeShape shape_;
  index_t N_, J_;
  // The persons of every process, whose mean is the objective.
  double persons_;
  double person_room_, item_room_;
  std::vector<unsigned char> person_bound_, item_bound_;
  bool any_ = false;
  // The persons' objectives at (theta, A), as they are needed.
  std::vector<double> before_;
  arma::Mat<double> t1_, a1_, t2_, a2_, scratch_, best_theta_, best_A_;
  NewtonBlock persons_report_, items_report_, before_report_;
  std::vector<index_t> P_, I_, missing_;
  std::vector<double> mu_, nu_;
  double best_value_, work_ = 0.0;
};

// The shape of the gauge family of a fit at (theta, A) on `blocks`; false where it has
// nothing to search (no latent column, no room, or a pattern's fixed loadings off zero,
// which only a scale of zero keeps where they are).
template <class Blocks>
bool gauge_shape_of(const Blocks& blocks, const arma::Mat<double>& A, index_t K,
                    GaugeShape& shape) {
  const Pattern& Q = blocks.pattern();
  if (K < 2 || !(blocks.C() > 1.0)) return false;
  shape.k = K - 1;
  shape.diagonal = Q.row(0) != nullptr;
  return !(shape.diagonal && fixes_loading_off_zero(Q, A));
}

// The gauge move at (theta, A), whose objective is `objective`, on the fit's blocks (see
// NewtonBlocks in newton_fit.h): the transform that the quasi-Newton search (at most
// `max_steps` steps) finds best. It replaces (theta, A, objective) only when the full
// objective there is lower.
template <class Blocks>
GaugeOutcome gauge_move(Blocks& blocks, arma::Mat<double>& theta, arma::Mat<double>& A,
                        double& objective, int max_steps) {
  GaugeOutcome outcome;
  GaugeShape shape;
  if (!gauge_shape_of(blocks, A, theta.n_cols, shape)) return outcome;
  GaugeSearch<Blocks> search(blocks, theta, A, objective, shape);
  if (!search.any_bound()) return outcome;
  double found = objective;
  quasi_newton(search, shape.size(), max_steps, 0.05, found);
  outcome.work = search.work();
  if (!(search.best_value() < objective) || search.best_theta().n_elem == 0) return outcome;
  const double full = blocks.objective(search.best_theta(), search.best_A());
  outcome.work += blocks.persons_count(theta) * static_cast<double>(A.n_rows);
  if (!(full < objective)) return outcome;
  theta = std::move(search.best_theta());
  A = std::move(search.best_A());
  outcome.gain = objective - full;
  objective = full;
  return outcome;
}

}  // namespace newton_detail
}  // namespace tamsel

#endif
