// Exact solves of one row's problem inside its ball, the other side fixed: a person's vector
// with the items fixed, or an item's with the persons fixed. Each Newton step is the
// trust-region subproblem of the row's quadratic model in the ball (trust_region.h), and is
// taken only as far as the row's true objective falls (backtracking), so that a solve never
// raises it. The person intercept stays at 1 and the pattern's zeros of an item stay at
// their start: only the free elements move, in the ball that the fixed ones leave them.
//
// The row's objective is evaluated as the gradient search evaluates it (the loss's direct
// sum over the row's cells, divided by the cells of its full row), so the row sources of the
// block updates hand rows over here unchanged, dense or sparse; the slopes and curvatures of
// the cells come from the model's traits.
#ifndef TAMSEL_NEWTON_NEWTON_ROWS_H
#define TAMSEL_NEWTON_NEWTON_ROWS_H

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <type_traits>
#include <vector>

#include "base/arma_config.h"
#include "rows/block_updates.h"
#include "simd/fast_exp.h"
#include "linalg/kernels.h"
#include "rows/line_row.h"
#include "base/parallel.h"
#include "data/pattern.h"
#include "rows/penalty.h"
#include "rows/row_sources.h"
#include "linalg/trust_region.h"

namespace tamsel {

// The Hessian of a loss's quadratic form in the row's vector (K x K, column-major), which is
// the same for every row of a block: the form is v'Bv, so 2B_kl is its value at e_k + e_l
// less those at e_k and e_l. Empty for a loss without one.
template <class Loss>
std::vector<double> quadratic_hessian(const Loss& loss, index_t K, std::true_type) {
  std::vector<double> H(K * K), v(K, 0.0), at(K);
  for (index_t k = 0; k < K; ++k) {
    v[k] = 1.0;
    at[k] = loss.quadratic(v.data(), K);
    v[k] = 0.0;
  }
  for (index_t k = 0; k < K; ++k) {
    H[k + k * K] = 2.0 * at[k];
    for (index_t l = k + 1; l < K; ++l) {
      v[k] = v[l] = 1.0;
      const double both = loss.quadratic(v.data(), K);
      v[k] = v[l] = 0.0;
      H[k + l * K] = H[l + k * K] = both - at[k] - at[l];
    }
  }
  return H;
}
template <class Loss>
std::vector<double> quadratic_hessian(const Loss&, index_t, std::false_type) {
  return std::vector<double>();
}

// The slope and curvature of a cell as the loss sees it: the model's plain ones, or those of
// a stored cell whose row's unstored zeros come back through a quadratic form.
template <class Model, bool kQuadratic>
struct CellCurvature {
  static void of(double y, double w, double s, double sigma_square, double& slope, double& c) {
    Model::cell_derivatives(y, w, s, sigma_square, slope, c);
  }
};
template <class Model>
struct CellCurvature<Model, true> {
  static void of(double y, double w, double s, double sigma_square, double& slope, double& c) {
    Model::zero_cell_derivatives(y, w, s, sigma_square, slope, c);
  }
};

// The relative first-order optimality residual of a row (see row_residual()).
struct RowResidual {
  double relative = 0.0;
  bool on_bound = false;
};

// Whether a vector of norm `norm` sits on the bound of its ball of radius r: within 1e-9 of
// it, relative.
inline bool on_ball_bound(double norm, double r) {
  return r > 0.0 && norm >= r * (1.0 - 1e-9);
}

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
  out.on_bound = on_ball_bound(nx, r);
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

// H (k x k, column-major, both triangles) = sum_i c_i m_a(i) m_b(i) over the n cells, for the
// k columns m_a of `cols`: one pass over the cells with the k(k + 1)/2 running sums side by
// side, where a pass per sum would wait on each addition. Each sum adds its cells in order,
// so a row's dense cells and its used cells alone give the same bits.
template <index_t W>
inline void weighted_gram_block(const double* const* cols, index_t k, const double* c, index_t n,
                                double* H) {
  constexpr index_t kPairs = W * (W + 1) / 2;
  double s[kPairs] = {};
  double m[W];
  // Unrolled in full, so that the sums stay in registers: a loop left rolled keeps them in
  // memory, each addition then waiting on the last one's store.
  for (index_t i = 0; i < n; ++i) {
    const double ci = c[i];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (index_t a = 0; a < W; ++a) m[a] = cols[a][i];
    index_t at = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (index_t a = 0; a < W; ++a) {
      const double u = ci * m[a];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (index_t b = a; b < W; ++b) s[at++] += u * m[b];
    }
  }
  index_t at = 0;
  for (index_t a = 0; a < W; ++a) {
    for (index_t b = a; b < W; ++b, ++at) H[a + b * k] = H[b + a * k] = s[at];
  }
}
inline void weighted_gram(const double* const* cols, index_t k, const double* c, index_t n,
                          double* H) {
  switch (k) {
    case 1: return weighted_gram_block<1>(cols, k, c, n, H);
    case 2: return weighted_gram_block<2>(cols, k, c, n, H);
    case 3: return weighted_gram_block<3>(cols, k, c, n, H);
    case 4: return weighted_gram_block<4>(cols, k, c, n, H);
    case 5: return weighted_gram_block<5>(cols, k, c, n, H);
    case 6: return weighted_gram_block<6>(cols, k, c, n, H);
    default: break;
  }
  // More columns than a fit usually has: one pass per pair.
  for (index_t a = 0; a < k; ++a) {
    for (index_t b = a; b < k; ++b) {
      double h = 0.0;
      for (index_t i = 0; i < n; ++i) h += c[i] * cols[a][i] * cols[b][i];
      H[a + b * k] = H[b + a * k] = h;
    }
  }
}

// How far a row's Newton steps go. By default to the objective's rounding; early in a fit,
// while the outer iterations still move far, a row stops after the step that promises at
// most `gain` (in the row's objective, a mean over its cells as the full objective is), or
// after `max_steps` steps: solving it to rounding would be undone by the other side's next
// update.
struct RowStop {
  double gain = 0.0;
  int max_steps = kExactSteps;
  // Whether the last step may be taken unevaluated, once a bound shows that it gains less
  // than the objective's rounding (see NewtonRow::solve()): the objective returned is then
  // that of the point before it. Scores need only the vectors; a fit sums the rows'
  // objectives into its trace and its moves' comparisons, and keeps every step evaluated.
  bool unevaluated_last = false;
  static constexpr int kExactSteps = 100;
  bool exact() const { return gain == 0.0 && max_steps >= kExactSteps; }
};

// One row's exact solve. `Model` gives the cells' slopes and curvatures, `Loss` (bound to the
// other side, as the block updates bind it) the row's objective. A thread keeps one and
// solves row after row with it; its buffers hold one row's cells and a K x K Hessian.
// With kOwnRounding, for solves whose results are not a fit's (scoring), the arithmetic may
// differ from a fit's by rounding: a model that shares its cells' means computes them for
// the whole row at once (Model::cell_means()), as accurately but not to the bits of the
// loss's own, and a Newton point inside the ball comes from a Cholesky solve. A fit's
// iterations, the logistic ones above all, depend on every bit of its rows' steps.
template <class Model, class Loss, bool kOwnRounding = false>
class NewtonRow {
 public:
  static constexpr bool kQuadratic = HasQuadratic<Loss>::value;
  // A loss whose cells read their item's parameter learns the row's items before its sums
  // (bind_row()), so each thread's row keeps a loss of its own; it then gives the cells'
  // slopes and curvatures itself.
  static constexpr bool kBinds = HasItemParameter<Loss>::value;
  // The cells' means come out of the objective's evaluation and serve the derivatives at
  // the same point.
  static constexpr bool kMeans = !kQuadratic && !kBinds && Model::template shares_cell_mean<Loss>();
  using Means = std::integral_constant<bool, kMeans>;
  // Where the cells' slopes and curvatures come from: the model's traits (0), from the
  // shared means (1), or the bound loss (2).
  using Derivatives = std::integral_constant<int, kBinds ? 2 : (kMeans ? 1 : 0)>;

  // ridge: the penalty's lambda of the row's side (see penalty.h), 0 for none; it adds
  // lambda ||x||^2 to the row's sum, 2 lambda x to its gradient and 2 lambda to its Hessian's
  // diagonal, every element but the first.
  NewtonRow(const Loss& loss, const std::vector<double>& quadratic, double sigma_square, index_t K,
            double C, double ridge = 0.0)
      : loss_(loss), quadratic_(quadratic), sigma_square_(sigma_square), K_(K), C_(C),
        ridge_(ridge), x_(K), z_(K), g_(K), free_(), gF_(K), HF_(K * K), xF_(K), zF_(K), bF_(K),
        cols_(K) {}

  // The row's vector x (read with stride), and which elements are fixed: a person's first
  // element (person true), or an item's elements whose pattern (q, may be null) is 0.
  void reset(const RowCells& cells, const double* x, index_t x_stride, bool person, const double* q,
             index_t q_stride) {
    row_ = cells;
    bind_row(loss_, row_, HasItemParameter<Loss>());
    if (p_.size() < row_.n) {
      p_.resize(row_.n);
      pz_.resize(row_.n);
      slope_.resize(row_.n);
      curvature_.resize(row_.n);
      if (kMeans) {
        mu_.resize(row_.n);
        muz_.resize(row_.n);
      }
    }
    free_.clear();
    double fixed = 0.0;
    for (index_t k = 0; k < K_; ++k) {
      x_[k] = x[k * x_stride];
      const bool is_fixed = person ? k == 0 : (q != nullptr && q[k * q_stride] == 0.0);
      if (is_fixed) {
        fixed += x_[k] * x_[k];
      } else {
        free_.push_back(k);
      }
    }
    radius_ = std::sqrt(std::max(C_ * C_ - fixed, 0.0));
    // A start outside the room the fixed elements leave is brought onto its edge first.
    double nx = 0.0;
    for (index_t k : free_) nx += x_[k] * x_[k];
    nx = std::sqrt(nx);
    start_moved_ = nx > radius_;
    if (start_moved_) {
      given_start_ = x_;
      for (index_t k : free_) x_[k] *= nx > 0.0 ? radius_ / nx : 0.0;
    }
    evaluated_ = false;
  }

  // Newton steps until the quadratic model promises no gain above the rounding of the
  // objective (or, with an inexact `stop`, above its bound), then one last full step; returns
  // the objective at the solution. With `stop.unevaluated_last`, once a bound on the next
  // step's gain (next_gain_bound()) is below the rounding, that last step needs no new
  // Hessian and no evaluation: it is taken on the Hessian at hand and the new gradient.
  double solve(const RowStop& stop = RowStop()) {
    if (!evaluated_) evaluate();
    const index_t k = free_.size();
    if (k == 0) return f_;
    int steps = RowStop::kExactSteps;
    if (stop.max_steps < steps) steps = stop.max_steps;
    // Set once the next step can gain nothing the objective would show.
    bool settled = false;
    for (int it = 0; it < steps; ++it) {
      derivatives(!settled);
      for (index_t i = 0; i < k; ++i) {
        xF_[i] = x_[free_[i]];
        double b = -gF_[i];
        for (index_t j = 0; j < k; ++j) b += HF_[i + j * k] * x_[free_[j]];
        bF_[i] = b;
      }
      const TrustRegionResult region =
          trust_region_solve(HF_.data(), bF_.data(), k, radius_, zF_.data(), tr_, kOwnRounding);
      // zF_ becomes the step d; its slope g'd and the model's promised gain.
      double slope = 0.0, curve = 0.0;
      for (index_t i = 0; i < k; ++i) zF_[i] -= xF_[i];
      for (index_t i = 0; i < k; ++i) {
        slope += gF_[i] * zF_[i];
        double hd = 0.0;
        for (index_t j = 0; j < k; ++j) hd += HF_[i + j * k] * zF_[j];
        curve += zF_[i] * hd;
      }
      const double promised = -(slope + 0.5 * curve);
      const double noise = noise_at(f_, scale_);
      if (!(slope < 0.0) || !(promised > 0.0)) break;
      if (settled) {
        // The step on the last Hessian and the new gradient: it differs from the Newton
        // step by the Hessian's change over a step too short to show in the objective, and
        // is taken unevaluated; the objective stays that of the last evaluation, which this
        // step lowers by less than its rounding.
        for (index_t i = 0; i < k; ++i) x_[free_[i]] = xF_[i] + zF_[i];
        evaluated_ = false;
        break;
      }
      // Below the objective's rounding a decrease cannot be seen, but the gradient still
      // steers: the last full step is taken unless the objective visibly rises, and the
      // solve ends with it.
      const bool last = !(promised > noise);
      // A row solved only roughly takes this step as its last one, as far as it gains.
      const bool enough = last || !(promised > stop.gain);
      double t = 1.0, fz = 0.0, scale = 0.0;
      bool accepted = false;
      for (int halving = 0; halving < (last ? 1 : kMaxHalvings); ++halving, t *= 0.5) {
        z_ = x_;
        for (index_t i = 0; i < k; ++i) z_[free_[i]] = xF_[i] + t * zF_[i];
        fz = value_at(z_.data(), pz_.data(), muz_.data(), scale);
        if (last ? fz <= f_ : (fz < f_ && fz <= f_ + 1e-4 * t * slope)) {
          accepted = true;
          break;
        }
      }
      if (!accepted) break;
      // A full step to the model's minimum inside the ball is a plain Newton step.
      const bool newton =
          stop.unevaluated_last && t == 1.0 && region.lambda == 0.0 && !region.on_boundary;
      const Spread spread = newton ? step_spread() : Spread{kUnbounded, kUnbounded};
      take_candidate(fz, scale);
      if (enough) break;
      settled = next_gain_bound(spread) <= noise_at(f_, scale_);
    }
    return f_;
  }

  // The relative optimality residual at the row's current vector (see row_residual()).
  RowResidual residual() {
    evaluate();
    const index_t k = free_.size();
    if (k == 0) return RowResidual();
    derivatives(false);
    for (index_t i = 0; i < k; ++i) xF_[i] = x_[free_[i]];
    return row_residual(gF_.data(), xF_.data(), k, radius_, f_);
  }

  const double* solution() const { return x_.data(); }
  double objective() const { return f_; }

  // The multiplier mu of the row's bound after a solve, in its objective's units: the
  // gradient of its free elements is -2 mu x on the bound (mu = -g'x / 2x'x, 0 inside or
  // where g points out). The gradient is the last one the solve formed, before its last
  // step, which moved the row by less than the objective's rounding shows.
  double bound_multiplier() const {
    const index_t k = free_.size();
    if (k == 0 || !(radius_ > 0.0)) return 0.0;
    double xx = 0.0, gx = 0.0;
    for (index_t i = 0; i < k; ++i) {
      const double x = x_[free_[i]];
      xx += x * x;
      gx += gF_[i] * x;
    }
    return on_ball_bound(std::sqrt(xx), radius_) && gx < 0.0 ? -gx / (2.0 * xx) : 0.0;
  }

  // The row's objective at its start as reset() was given it, not brought into the ball: the
  // gauge move (newton_gauge.h) needs it where its transform carried an item outside. A start
  // inside the ball is the row's vector, whose evaluation the solve then reuses.
  double start_value() {
    if (!start_moved_) {
      if (!evaluated_) evaluate();
      return f_;
    }
    double scale = 0.0;
    return value_at(given_start_.data(), pz_.data(), muz_.data(), scale);
  }

  // The curvature of the row's loss in its free elements at its current vector, summed over
  // the cells rather than averaged (k x k, column-major, k the free elements in order): for a
  // negative log-likelihood, the information matrix given the other side, with the penalty's
  // curvature where there is one.
  const double* summed_curvature() {
    if (!evaluated_) evaluate();
    cell_derivatives(Derivatives());
    summed_hessian();
    return HF_.data();
  }
  index_t free_count() const { return free_.size(); }

  // The passes over cells this row has made since the last call: each evaluation, gradient
  // and Hessian counts its cells. A whole number, so that sums of it do not depend on their
  // order (nor on the threads).
  double take_work() {
    const double w = work_;
    work_ = 0.0;
    return w;
  }

 private:
  static constexpr int kMaxHalvings = 40;
  static constexpr double kUnbounded = HUGE_VAL;

  // The rounding of an objective f whose terms' absolute values sum to `scale`.
  static double noise_at(double f, double scale) {
    return 64.0 * 2.220446049250313e-16 * (std::fabs(f) + scale);
  }

  // How far a step moved the cells that count (weight not 0): the largest change of a
  // prediction from x_ to the candidate z_, and the sum of the cells' curvatures at x_ times
  // the changes' fourth powers. The largest is infinite when a weight is negative, which the
  // bound below does not cover, or a change is not finite.
  struct Spread {
    double largest, quartic;
  };
  // Pairs of cells go through vector registers; a NaN change is never taken as the largest
  // (its candidate's objective is NaN and is not accepted; the quartic sum is then NaN, which
  // no bound passes), so the lanes' order is immaterial to it.
  Spread step_spread() const {
    using detail::Double2;
    using detail::Int2;
    const RowCells& c = row_;
    const double* curvature = curvature_.data();
    const Double2 zero = {};
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    Double2 most2 = zero, quartic2 = zero;
    Int2 negative2 = {};
    index_t i = 0;
    for (; i + 2 <= c.n; i += 2) {
      const Double2 w = detail::load2(c.w + i);
      const Double2 change = detail::load2(pz_.data() + i) - detail::load2(p_.data() + i);
      const Double2 u = (Double2)((Int2)change & ~sign_bits & (w != zero));
      const Double2 cu = (Double2)((Int2)detail::load2(curvature + i) & ~sign_bits);
      const Double2 uu = u * u;
      quartic2 += cu * (uu * uu);
      most2 = u > most2 ? u : most2;
      negative2 |= w < zero;
    }
    double most = most2[0] > most2[1] ? most2[0] : most2[1];
    double quartic = quartic2[0] + quartic2[1];
    bool negative = (negative2[0] | negative2[1]) != 0;
    for (; i < c.n; ++i) {
      const double u = c.w[i] != 0.0 ? std::fabs(pz_[i] - p_[i]) : 0.0;
      quartic += std::fabs(curvature[i]) * (u * u) * (u * u);
      most = u > most ? u : most;
      negative |= c.w[i] < 0.0;
    }
    if (negative || !(most <= DBL_MAX)) most = kUnbounded;
    return Spread{most, quartic};
  }

  // A bound on the gain that the step after a plain Newton step d (H d = -g) can promise,
  // from how far d moved the cells (step_spread(): no prediction by more than delta, each
  // cell's h_i). It rests on the cells' curvature changing at most by the factor
  // exp(|change|) of the prediction's change (|c'(s)| <= c(s): Poisson exp(s), logistic
  // mu(1 - mu), negative binomial and the linear model's constant all have it). The gradient
  // after the step is then the integral of (H(x + t d) - H(x)) d, M' C u with u_i = psi_i h_i,
  // each cell's curvature c_i off by at most the share psi_i <= (exp(|h_i|) - 1 - |h_i|) /
  // |h_i| <= |h_i| exp(delta) / 2; as H >= M'CM, its squared norm in H^-1 is at most u'Cu
  // (the rest is a projection), sum c_i h_i^4 exp(2 delta) / 4 over the cells' divisor. The
  // new Hessian is at least exp(-delta) H, and the next step's gain at most half the
  // gradient's squared norm in its inverse: exp(3 delta) sum c_i h_i^4 / 8, no more than the
  // exp(3 delta) delta^2 P / 4 of the largest change alone (P = d'Hd / 2). A constant
  // curvature (the linear model's, whose stored cells of sparse rows may have a negative
  // one) leaves no gain at all, so the curvatures' absolute values serve.
  double next_gain_bound(const Spread& spread) const {
    if (!(spread.largest < 1.0)) return kUnbounded;
    return std::exp(3.0 * spread.largest) * 0.125 * spread.quartic / row_.divisor;
  }

  void evaluate() {
    f_ = value_at(x_.data(), p_.data(), mu_.data(), scale_);
    evaluated_ = true;
  }
  // The candidate in z_ (predictions pz_, means muz_) becomes the row's vector.
  void take_candidate(double fz, double scale) {
    x_.swap(z_);
    p_.swap(pz_);
    if (kMeans) mu_.swap(muz_);
    f_ = fz;
    scale_ = scale;
  }

  // The row's objective at v, as the gradient search evaluates it; p gets M v, and mu the
  // cells' means when the model shares them.
  double value_at(const double* v, double* p, double* mu, double& scale) const {
    const RowCells& c = row_;
    work_ += static_cast<double>(c.n);
    mat_vec(c.M, c.n, K_, v, p);
    const double quadratic =
        quadratic_value(loss_, v, K_, std::integral_constant<bool, kQuadratic>());
    double sum = cell_sum(p, mu, scale, Means()) + quadratic;
    // Added as the gradient search adds it (see LineRow), so both solvers see one objective.
    if (ridge_ > 0.0) {
      const double ridge = ridge_value(ridge_, v, K_);
      sum += ridge;
      scale += ridge;
    }
    scale = (scale + std::fabs(quadratic)) / c.divisor;
    return sum / c.divisor;
  }
  // The loss's direct sum; with shared means, the same terms in the same order, each from
  // the mean it keeps.
  double cell_sum(const double* p, double*, double& scale, std::false_type) const {
    const RowCells& c = row_;
    return loss_.direct_sum(c.y, c.w, p, c.n, scale, c.odd);
  }
  double cell_sum(const double* p, double* mu, double& scale, std::true_type) const {
    return mean_cell_sum(p, mu, scale, std::integral_constant<bool, kOwnRounding>());
  }
  double mean_cell_sum(const double* p, double* mu, double& scale, std::true_type) const {
    const RowCells& c = row_;
    const double* y = c.y;
    const double* w = c.w;
    Model::cell_means(p, c.n, mu);
    return sum_cells(
        c.n, [=](index_t i) { return Model::cell_term_given(y[i], w[i], p[i], mu[i]); }, scale,
        c.odd);
  }
  double mean_cell_sum(const double* p, double* mu, double& scale, std::false_type) const {
    const RowCells& c = row_;
    const double* y = c.y;
    const double* w = c.w;
    return sum_cells(
        c.n,
        [=](index_t i) {
          const double m = Model::cell_mean(p[i]);
          mu[i] = m;
          return Model::cell_term_given(y[i], w[i], p[i], m);
        },
        scale, c.odd);
  }
  void cell_derivatives(std::integral_constant<int, 0>) {
    const RowCells& c = row_;
    for (index_t i = 0; i < c.n; ++i) {
      CellCurvature<Model, kQuadratic>::of(c.y[i], c.w[i], p_[i], sigma_square_, slope_[i],
                                           curvature_[i]);
    }
  }
  // Pairs of cells in vector registers, each lane the scalar arithmetic.
  void cell_derivatives(std::integral_constant<int, 1>) {
    using detail::load2;
    using detail::store2;
    const RowCells& c = row_;
    index_t i = 0;
    for (; i + 2 <= c.n; i += 2) {
      detail::Double2 slope, curvature;
      Model::derivatives_given(load2(c.y + i), load2(c.w + i), load2(mu_.data() + i), slope,
                               curvature);
      store2(slope_.data() + i, slope);
      store2(curvature_.data() + i, curvature);
    }
    for (; i < c.n; ++i) {
      Model::derivatives_given(c.y[i], c.w[i], mu_[i], slope_[i], curvature_[i]);
    }
  }
  void cell_derivatives(std::integral_constant<int, 2>) {
    const RowCells& c = row_;
    loss_.derivatives(c.y, c.w, p_.data(), c.n, slope_.data(), curvature_.data());
  }

  // The gradient of the free elements at x_ (whose predictions are in p_), and their
  // Hessian when `hessian`: a residual needs only the gradient, and the Hessian's pass over
  // the row would cost most of it.
  void derivatives(bool hessian) {
    const RowCells& c = row_;
    const index_t n = c.n;
    work_ += static_cast<double>(hessian ? 2 * n : n);
    cell_derivatives(Derivatives());
    // One pass for all K sums, each in its own running sum down its column.
    mat_t_vec(c.M, n, K_, slope_.data(), g_.data());
    if (!quadratic_.empty()) {
      for (index_t a = 0; a < K_; ++a) {
        double s = 0.0;
        for (index_t b = 0; b < K_; ++b) s += quadratic_[a + b * K_] * x_[b];
        g_[a] += s;
      }
    }
    // The penalty's gradient in the summed units of g_; only the free elements are read.
    if (ridge_ > 0.0) add_ridge_gradient(ridge_, x_.data(), K_, 1.0, nullptr, g_.data());
    const index_t k = free_.size();
    for (index_t i = 0; i < k; ++i) gF_[i] = g_[free_[i]] / c.divisor;
    if (!hessian) return;
    summed_hessian();
    for (index_t i = 0; i < k * k; ++i) HF_[i] /= c.divisor;
  }
  // The free elements' curvature summed over the cells (with the quadratic form's), from the
  // cells' curvatures at x_, into HF_.
  void summed_hessian() {
    const RowCells& c = row_;
    const index_t k = free_.size();
    for (index_t i = 0; i < k; ++i) cols_[i] = c.M + free_[i] * c.n;
    weighted_gram(cols_.data(), k, curvature_.data(), c.n, HF_.data());
    if (ridge_ > 0.0) {
      for (index_t i = 0; i < k; ++i) {
        if (free_[i] > 0) HF_[i + i * k] += 2.0 * ridge_;
      }
    }
    if (quadratic_.empty()) return;
    for (index_t i = 0; i < k; ++i) {
      for (index_t j = 0; j < k; ++j) HF_[i + j * k] += quadratic_[free_[i] + free_[j] * K_];
    }
  }

  std::conditional_t<kBinds, Loss, const Loss&> loss_;
  const std::vector<double>& quadratic_;
  double sigma_square_;
  index_t K_;
  double C_, ridge_, radius_ = 0.0, f_ = 0.0, scale_ = 0.0;
  bool evaluated_ = false, start_moved_ = false;
  mutable double work_ = 0.0;
  RowCells row_;
  std::vector<double> x_, z_, g_, given_start_;
  std::vector<index_t> free_;
  std::vector<double> gF_, HF_, xF_, zF_, bF_;
  std::vector<const double*> cols_;
  std::vector<double> p_, pz_, slope_, curvature_, mu_, muz_;
  TrustRegionWork tr_;
};

// What a block of exact solves reports: every row's objective at its new vector, and its
// relative optimality residual when asked for instead of a solve.
struct NewtonBlock {
  std::vector<double> objective;
  std::vector<double> residual;
  // With `starts` set, each solved row's objective at its start as given (see
  // NewtonRow::start_value()), in `start`.
  bool starts = false;
  std::vector<double> start;
  // With `multipliers` set, each solved row's bound multiplier (see
  // NewtonRow::bound_multiplier()), in `multiplier`.
  bool multipliers = false;
  std::vector<double> multiplier;
  // The passes over cells the block's rows made (see NewtonRow::take_work()).
  double work = 0.0;
};

// The persons (person = true; `rows` are A's rows) or the items of a block, each solved
// exactly from its vector in `start` and written to `out`, or, with `solve` false, only
// measured, each row solved as far as `stop` asks. `only`, when not null, lists the rows to
// visit (in order); the others are copied. Rows are independent and each one's arithmetic is
// its own, so the results are the same bits whatever the number of threads.
// `ridge` is the penalty of the block's side (see penalty.h).
template <class Model, class Loss, class Source>
void newton_block(const arma::Mat<double>& start, const Source& source, const Loss& loss,
                  double sigma_square, const Pattern& Q, bool person, double C, int n_threads,
                  bool solve, const RowStop& stop, const std::vector<index_t>* only,
                  arma::Mat<double>& out, NewtonBlock& report, double ridge = 0.0) {
  const index_t n = start.n_rows, K = start.n_cols;
  out = start;
  report.objective.assign(n, 0.0);
  report.residual.assign(solve ? 0 : n, 0.0);
  report.start.assign(solve && report.starts ? n : 0, 0.0);
  report.multiplier.assign(solve && report.multipliers ? n : 0, 0.0);
  std::vector<double> work(n, 0.0);
  const std::vector<double> quadratic =
      quadratic_hessian(loss, K, std::integral_constant<bool, HasQuadratic<Loss>::value>());
  using Buffers = typename Source::Buffers;
  struct State {
    NewtonRow<Model, Loss> row;
    Buffers buffers;
  };
  const index_t count = only != nullptr ? only->size() : n;
  const index_t chunk = person ? kPersonBlock : kItemChunk;
  parallel_chunks(
      count, chunk, n_threads,
      [&]() {
        return State{NewtonRow<Model, Loss>(loss, quadratic, sigma_square, K, C, ridge),
                     source.buffers()};
      },
      [&](State& s, index_t begin, index_t end) {
        auto on_row = [&](index_t r, const RowCells& cells) {
          s.row.reset(cells, row_start(start, r), n, person, person ? nullptr : Q.row(r), Q.n_rows);
          if (solve) {
            if (report.starts) report.start[r] = s.row.start_value();
            report.objective[r] = s.row.solve(stop);
            if (report.multipliers) report.multiplier[r] = s.row.bound_multiplier();
            put_row(s.row.solution(), K, out, r);
          } else {
            report.residual[r] = s.row.residual().relative;
            report.objective[r] = s.row.objective();
          }
          work[r] = s.row.take_work();
        };
        if (only == nullptr) {
          source.rows(s.buffers, begin, end, on_row);
        } else {
          for (index_t i = begin; i < end; ++i) {
            const index_t r = (*only)[i];
            source.rows(s.buffers, r, r + 1, on_row);
          }
        }
      });
  report.work = 0.0;
  for (double w : work) report.work += w;
}

}  // namespace tamsel

#endif
