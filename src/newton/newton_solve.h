// The decisions of one row's exact solve inside its ball, the other side fixed: a person's
// vector with the items fixed, or an item's with the persons fixed. Each Newton step is the
// trust-region subproblem of the row's quadratic model in the ball (trust_region.h), and is
// taken only as far as the row's true objective falls (backtracking), so that a solve never
// raises it. The person intercept stays at 1 and the pattern's zeros of an item stay at
// their start: only the free elements move, in the ball that the fixed ones leave them.
//
// The solve is a state machine that a driver advances: it asks for the row's sums at a point
// (ask()), and the driver hands back the totals over the row's cells (give_value(),
// give_derivatives(), give_spread()). A row of one process has its totals from its own cells
// (NewtonRow, newton_rows.h); an item of a fit across processes from every process's cells,
// added up (newton_across.h). Either way every decision is this class's, taken on the totals
// it is given, so both drivers take the same steps.
#ifndef TAMSEL_NEWTON_NEWTON_SOLVE_H
#define TAMSEL_NEWTON_NEWTON_SOLVE_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "linalg/kernels.h"
#include "linalg/projections.h"
#include "linalg/trust_region.h"
#include "newton/newton_cells.h"
#include "newton/row_residual.h"
#include "rows/penalty.h"

namespace tamsel {

// How far a row's Newton steps go. By default to the objective's rounding; early in a fit,
// while the outer iterations still move far, a row stops after the step that promises at
// most `gain` (in the row's objective, a mean over its cells as the full objective is), or
// after `max_steps` steps: solving it to rounding would be undone by the other side's next
// update.
struct RowStop {
  double gain = 0.0;
  int max_steps = kExactSteps;
  // Whether the last step may be taken unevaluated, once a bound shows that it gains less
  // than the objective's rounding (see NewtonSolve::give_spread()): the objective returned is
  // then that of the point before it. Scores need only the vectors; a fit sums the rows'
  // objectives into its trace and its moves' comparisons, and keeps every step evaluated.
  bool unevaluated_last = false;
  static constexpr int kExactSteps = 100;
  bool exact() const { return gain == 0.0 && max_steps >= kExactSteps; }
};

// What a solve asks of its driver next: the sums at `at` (value(): the objective's sum and
// scale, the predictions kept as the candidate's when `candidate`; derivatives(): the
// gradient, and the free elements' Hessian when `hessian`), the spread of the step just
// evaluated, or nothing more.
struct RowAsk {
  enum Kind { kValue, kDerivatives, kSpread, kDone };
  Kind kind = kDone;
  const double* at = nullptr;
  bool candidate = false;
  bool hessian = false;
};

class NewtonSolve {
 public:
  // ridge: the penalty's lambda of the row's side (see penalty.h), 0 for none; it adds
  // lambda ||x||^2 to the row's sum, 2 lambda x to its gradient and 2 lambda to its Hessian's
  // diagonal, every element but the first. `own_rounding`: see NewtonCells; a Newton point
  // inside the ball then comes from a Cholesky solve.
  NewtonSolve(index_t K, double C, double ridge, bool own_rounding)
      : K_(K), C_(C), ridge_(ridge), own_rounding_(own_rounding), x_(K), z_(K), g_(K), gF_(K),
        HF_(K * K), xF_(K), zF_(K), bF_(K) {}

  // The row's vector x (read with stride), and which elements are fixed: a person's first
  // element (person true), or an item's elements whose pattern (q, may be null) is 0.
  // `divisor`: the cells of the row's full row, whose mean is its objective.
  void reset(const double* x, index_t x_stride, bool person, const double* q, index_t q_stride,
             double divisor) {
    divisor_ = divisor;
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
    phase_ = kIdle;
  }

  // Newton steps until the quadratic model promises no gain above the rounding of the
  // objective (or, with an inexact `stop`, above its bound), then one last full step; the
  // objective at the solution is objective() once ask() says kDone. With
  // `stop.unevaluated_last`, once a bound on the next step's gain is below the rounding, that
  // last step needs no new Hessian and no evaluation: it is taken on the Hessian at hand and
  // the new gradient.
  void begin_solve(const RowStop& stop) {
    stop_ = stop;
    steps_ = std::min(RowStop::kExactSteps, stop.max_steps);
    settled_ = false;
    step_ = 0;
    mode_ = kSolve;
    if (!evaluated_) {
      phase_ = kValue;
    } else if (free_.empty()) {
      phase_ = kIdle;
    } else {
      next_step();
    }
  }
  // The relative optimality residual at the row's vector (residual() once done), from a new
  // evaluation there.
  void begin_residual() {
    mode_ = kResidual;
    phase_ = kValue;
  }
  // The row's objective at its start as reset() was given it, not brought into the ball
  // (start_value() once done): the gauge move (newton_gauge.h) needs it where its transform
  // carried an item outside. A start inside the ball is the row's vector, whose evaluation a
  // solve then reuses.
  void begin_start_value() {
    mode_ = kStartValue;
    if (start_moved_) {
      phase_ = kGivenStart;
    } else if (!evaluated_) {
      phase_ = kValue;
    } else {
      start_value_ = f_;
      phase_ = kIdle;
    }
  }

  // An evaluation at the row's vector, where the last one was elsewhere (a solve's
  // unevaluated last step): the cells' predictions are then the vector's.
  void begin_evaluation() {
    mode_ = kStartValue;
    phase_ = evaluated_ ? kIdle : kValue;
  }

  RowAsk ask() const {
    RowAsk a;
    switch (phase_) {
      case kValue:
        a.kind = RowAsk::kValue;
        a.at = x_.data();
        break;
      case kGivenStart:
        a.kind = RowAsk::kValue;
        a.at = given_start_.data();
        a.candidate = true;
        break;
      case kDerivatives:
        a.kind = RowAsk::kDerivatives;
        a.at = x_.data();
        a.hessian = hessian_;
        break;
      case kCandidate:
        a.kind = RowAsk::kValue;
        a.at = z_.data();
        a.candidate = true;
        break;
      case kSpread: a.kind = RowAsk::kSpread; break;
      case kIdle: break;
    }
    return a;
  }
  // The free elements in order, whose Hessian derivatives() sums.
  const index_t* free() const { return free_.data(); }
  index_t free_count() const { return free_.size(); }

  // The totals of value() at the point asked. Returns whether the candidate became the row's
  // vector: the driver then makes the candidate's predictions the row's.
  bool give_value(double sum, double scale) {
    const double f = finish_value(sum, scale);
    switch (phase_) {
      case kValue:
        f_ = f;
        scale_ = scale;
        evaluated_ = true;
        if (mode_ == kSolve) {
          if (free_.empty()) {
            phase_ = kIdle;
          } else {
            next_step();
          }
        } else if (mode_ == kResidual) {
          if (free_.empty()) {
            residual_ = RowResidual();
            phase_ = kIdle;
          } else {
            hessian_ = false;
            phase_ = kDerivatives;
          }
        } else {
          start_value_ = f_;
          phase_ = kIdle;
        }
        return false;
      case kGivenStart:
        start_value_ = f;
        phase_ = kIdle;
        return false;
      case kCandidate: return candidate_value(f, scale);
      default: phase_ = kIdle; return false;
    }
  }
  // The totals of derivatives() at the row's vector: g all K elements, H the free ones'.
  void give_derivatives(const double* g, const double* H) {
    const index_t k = free_.size();
    for (index_t a = 0; a < K_; ++a) g_[a] = g[a];
    // The penalty's gradient in the summed units of g_; only the free elements are read.
    if (ridge_ > 0.0) add_ridge_gradient(ridge_, x_.data(), K_, 1.0, nullptr, g_.data());
    for (index_t i = 0; i < k; ++i) gF_[i] = g_[free_[i]] / divisor_;
    if (mode_ == kResidual) {
      for (index_t i = 0; i < k; ++i) xF_[i] = x_[free_[i]];
      residual_ = row_residual(gF_.data(), xF_.data(), k, radius_, f_);
      phase_ = kIdle;
      return;
    }
    if (hessian_) {
      for (index_t i = 0; i < k * k; ++i) HF_[i] = H[i];
      add_ridge_curvature(HF_.data());
      for (index_t i = 0; i < k * k; ++i) HF_[i] /= divisor_;
    }
    newton_step();
  }
  // The totals of the spread of the candidate just evaluated (see StepSpread); returns, as
  // give_value() does, whether the candidate became the row's vector (it always does).
  bool give_spread(const StepSpread& spread) {
    take_candidate();
    if (enough_) {
      phase_ = kIdle;
    } else {
      settled_ = next_gain_bound(spread) <= noise_at(f_, scale_);
      ++step_;
      next_step();
    }
    return true;
  }

  const double* solution() const { return x_.data(); }
  double objective() const { return f_; }
  const RowResidual& residual() const { return residual_; }
  double start_value() const { return start_value_; }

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
    return on_bound(std::sqrt(xx), radius_) && gx < 0.0 ? -gx / (2.0 * xx) : 0.0;
  }

  // The penalty's curvature added to a Hessian of the free elements (k x k, summed).
  void add_ridge_curvature(double* H) const {
    if (!(ridge_ > 0.0)) return;
    const index_t k = free_.size();
    for (index_t i = 0; i < k; ++i) {
      if (free_[i] > 0) H[i + i * k] += 2.0 * ridge_;
    }
  }

 private:
  enum Mode { kSolve, kResidual, kStartValue };
  enum Phase { kIdle, kValue, kGivenStart, kDerivatives, kCandidate, kSpread };
  static constexpr int kMaxHalvings = 40;

  // The rounding of an objective f whose terms' absolute values sum to `scale`.
  static double noise_at(double f, double scale) {
    return 64.0 * 2.220446049250313e-16 * (std::fabs(f) + scale);
  }

  // A row's objective from its cells' sum and scale, the penalty added as the gradient search
  // adds it (see LineRow), so both solvers see one objective; `scale` becomes its units.
  double finish_value(double sum, double& scale) const {
    const double* v = at_point();
    if (ridge_ > 0.0) {
      const double ridge = ridge_value(ridge_, v, K_);
      sum += ridge;
      scale += ridge;
    }
    scale /= divisor_;
    return sum / divisor_;
  }
  const double* at_point() const {
    switch (phase_) {
      case kGivenStart: return given_start_.data();
      case kCandidate: return z_.data();
      default: return x_.data();
    }
  }

  // The next Newton step of the solve, or its end.
  void next_step() {
    if (step_ >= steps_) {
      phase_ = kIdle;
      return;
    }
    hessian_ = !settled_;
    phase_ = kDerivatives;
  }

  // A bound on the gain that the step after a plain Newton step d (H d = -g) can promise,
  // from how far d moved the cells (no prediction by more than delta, each cell's h_i). It
  // rests on the cells' curvature changing at most by the factor exp(|change|) of the
  // prediction's change (|c'(s)| <= c(s): Poisson exp(s), logistic mu(1 - mu), negative
  // binomial and the linear model's constant all have it). The gradient after the step is
  // then the integral of (H(x + t d) - H(x)) d, M' C u with u_i = psi_i h_i, each cell's
  // curvature c_i off by at most the share psi_i <= (exp(|h_i|) - 1 - |h_i|) / |h_i| <= |h_i|
  // exp(delta) / 2; as H >= M'CM, its squared norm in H^-1 is at most u'Cu (the rest is a
  // projection), sum c_i h_i^4 exp(2 delta) / 4 over the cells' divisor. The new Hessian is
  // at least exp(-delta) H, and the next step's gain at most half the gradient's squared norm
  // in its inverse: exp(3 delta) sum c_i h_i^4 / 8, no more than the exp(3 delta) delta^2 P
  // / 4 of the largest change alone (P = d'Hd / 2). A constant curvature (the linear model's,
  // whose stored cells of sparse rows may have a negative one) leaves no gain at all, so the
  // curvatures' absolute values serve.
  double next_gain_bound(const StepSpread& spread) const {
    if (!(spread.largest < 1.0)) return StepSpread::kUnbounded;
    return std::exp(3.0 * spread.largest) * 0.125 * spread.quartic / divisor_;
  }

  // The step from the gradient and Hessian at hand: the trust region's point, then its
  // first candidate, or the end of the solve.
  void newton_step() {
    const index_t k = free_.size();
    for (index_t i = 0; i < k; ++i) {
      xF_[i] = x_[free_[i]];
      double b = -gF_[i];
      for (index_t j = 0; j < k; ++j) b += HF_[i + j * k] * x_[free_[j]];
      bF_[i] = b;
    }
    region_ =
        trust_region_solve(HF_.data(), bF_.data(), k, radius_, zF_.data(), tr_, own_rounding_);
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
    if (!(slope < 0.0) || !(promised > 0.0)) {
      phase_ = kIdle;
      return;
    }
    if (settled_) {
      // The step on the last Hessian and the new gradient: it differs from the Newton step
      // by the Hessian's change over a step too short to show in the objective, and is taken
      // unevaluated; the objective stays that of the last evaluation, which this step lowers
      // by less than its rounding.
      for (index_t i = 0; i < k; ++i) x_[free_[i]] = xF_[i] + zF_[i];
      evaluated_ = false;
      phase_ = kIdle;
      return;
    }
    slope_ = slope;
    // Below the objective's rounding a decrease cannot be seen, but the gradient still
    // steers: the last full step is taken unless the objective visibly rises, and the solve
    // ends with it.
    last_ = !(promised > noise);
    // A row solved only roughly takes this step as its last one, as far as it gains.
    enough_ = last_ || !(promised > stop_.gain);
    t_ = 1.0;
    halving_ = 0;
    make_candidate();
  }
  void make_candidate() {
    const index_t k = free_.size();
    z_ = x_;
    for (index_t i = 0; i < k; ++i) z_[free_[i]] = xF_[i] + t_ * zF_[i];
    phase_ = kCandidate;
  }
  bool candidate_value(double fz, double scale) {
    if (last_ ? fz <= f_ : (fz < f_ && fz <= f_ + 1e-4 * t_ * slope_)) {
      fz_ = fz;
      fz_scale_ = scale;
      // A full step to the model's minimum inside the ball is a plain Newton step, whose
      // spread bounds the next step's gain.
      const bool newton =
          stop_.unevaluated_last && t_ == 1.0 && region_.lambda == 0.0 && !region_.on_boundary;
      if (newton) {
        phase_ = kSpread;
        return false;
      }
      return give_spread(StepSpread{StepSpread::kUnbounded, StepSpread::kUnbounded});
    }
    ++halving_;
    t_ *= 0.5;
    if (halving_ < (last_ ? 1 : kMaxHalvings)) {
      make_candidate();
    } else {
      phase_ = kIdle;
    }
    return false;
  }
  // The candidate in z_ becomes the row's vector.
  void take_candidate() {
    x_.swap(z_);
    f_ = fz_;
    scale_ = fz_scale_;
  }

  index_t K_;
  double C_, ridge_;
  bool own_rounding_;
  double divisor_ = 1.0, radius_ = 0.0, f_ = 0.0, scale_ = 0.0, start_value_ = 0.0;
  bool evaluated_ = false, start_moved_ = false;
  std::vector<double> x_, z_, g_, given_start_;
  std::vector<index_t> free_;
  std::vector<double> gF_, HF_, xF_, zF_, bF_;
  TrustRegionWork tr_;
  RowResidual residual_;
  // The solve's state between the driver's answers.
  Mode mode_ = kSolve;
  Phase phase_ = kIdle;
  RowStop stop_;
  int steps_ = 0, step_ = 0, halving_ = 0;
  bool settled_ = false, hessian_ = true, last_ = false, enough_ = false;
  double t_ = 1.0, slope_ = 0.0, fz_ = 0.0, fz_scale_ = 0.0;
  TrustRegionResult region_;
};

}  // namespace tamsel

#endif
