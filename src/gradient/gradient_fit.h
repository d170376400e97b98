// The alternating fit shared by every model.
#ifndef TAMSEL_GRADIENT_GRADIENT_FIT_H
#define TAMSEL_GRADIENT_GRADIENT_FIT_H

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "base/arma_config.h"
#include "rows/block_updates.h"

namespace tamsel {

struct FitResult {
  arma::Mat<double> A;
  arma::Mat<double> theta;
  double obj;
  // Iterations made; whether the last one lowered the objective by no more than tol (so
  // the fit stopped on its own, not at the cap); the objective at the estimates of each
  // iteration, the last entry being obj; the objective at the starting values.
  std::size_t iterations = 0;
  bool converged = false;
  std::vector<double> trace;
  double start_obj = 0.0;
  // The model's own parameters of the items at the estimates, J x P (one row per item, a
  // column per parameter; empty when the model has none).
  arma::Mat<double> item_parameters;
  // The largest relative optimality residual at the estimates, where the fit's stopping rule
  // measured it there (NaN otherwise); and whether a fit that stops on it ended because an
  // iteration no longer lowered the objective while the residual was above tol.
  double optimality = std::numeric_limits<double>::quiet_NaN();
  bool stalled = false;
};

// Called once before every further iteration; it may throw to abandon the fit.
using InterruptCheck = std::function<void()>;

// Called after every iteration with its number (from 1), the objective at its estimates,
// the decrease it brought and the optimality residual there (NaN where it was not measured);
// `last` marks the call after the final iteration, whose objective is the returned one. It
// runs on the calling thread and may throw to abandon the fit.
using ProgressHook = std::function<void(std::size_t iteration, double objective, double decrease,
                                        double residual, bool last)>;

// What ends a fit. kDecrease: an iteration lowers the objective by no more than tol.
// kOptimality: the largest relative optimality residual of the rows (see row_residual()) is
// at most tol.
enum class Criterion { kDecrease, kOptimality };

// The largest relative optimality residual over every row at (theta, A), the model's own
// parameters of the items at `item_parameters` (empty when it has none).
using OptimalityCheck =
    std::function<double(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                         const arma::Mat<double>& item_parameters)>;

constexpr double kUnmeasured = std::numeric_limits<double>::quiet_NaN();

struct FitControl {
  double tol = 0.0;
  // The fit stops after this many iterations, converged or not.
  double max_iterations = std::numeric_limits<double>::infinity();
  InterruptCheck check_interrupt;
  ProgressHook progress;
  // Whether the returned objective must be the full evaluation. Without, it may be the one
  // the last item update tracked, equal up to rounding: enough for a caller that only needs
  // the estimates, and one pass over the data less.
  bool exact_objective = true;
  // With kOptimality, `optimality` measures the residual; without it the fit falls back on
  // the decrease.
  Criterion criterion = Criterion::kDecrease;
  OptimalityCheck optimality;
  // The problem's ridge penalty (see penalty.h); none by default. A fit across processes
  // takes none.
  Penalty penalty;
  bool on_optimality() const { return criterion == Criterion::kOptimality && optimality; }
};

// An objective value, exact or from a block update (see BlockObjective).
struct TrackedObjective {
  double value;
  double scale;
  bool exact;
};

// `Model` supplies the two block updates and the full objective:
//   void update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A,
//                     arma::Mat<double>& out, BlockObjective* before) const;
//                                               // before: objective at (theta, A)
//   void update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta,
//                 arma::Mat<double>& out, BlockObjective* objective) const;
//                                               // objective: at (theta, new A)
// (the new estimates go to `out`, whose memory is used again from one iteration to the next)
//   void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
//   double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const;
// At least one iteration is made; the loop goes on only while an iteration lowers the
// objective by strictly more than tol, so a NaN decrease or NaN tol ends it, and never
// beyond max_iterations. The estimates of the last iteration are returned even when that
// iteration raised the objective.
//
// The objective at the previous estimates is the new one of the iteration before; at the
// start, it comes from the first person update, which evaluates every person at its
// starting vector. The new one comes from the item update, which has just evaluated every
// item at its kept vector. Either can differ from the full evaluation in the last bits, so
// whenever the decrease lies within a margin of tol that such bits might cross (or is not
// finite), both objectives are evaluated in full and decide. The returned objective is
// the full evaluation unless the control waives it.
template <class Model>
FitResult alternate_to_optimality(const Model& model, arma::Mat<double> theta, arma::Mat<double> A,
                                  const FitControl& control);

namespace driver_detail {

// The estimates of an alternation: the last iteration's (theta_new, A_new) and those before
// it (theta, A), whose memory takes the next ones; the first iteration's objectives at the
// start (`persons`) and after it, and each iteration's after it (`items`).
struct Alternation {
  arma::Mat<double> theta, A, theta_new, A_new;
  BlockObjective persons, items;

  template <class Model>
  void first(const Model& model, FitResult& result) {
    model.update_theta(theta, A, theta_new, &persons);
    model.update_A(A, theta_new, A_new, &items);
    model.check_objective_shapes(theta, A);
    result.start_obj = persons.value;
    result.iterations = 1;
    result.trace.push_back(items.value);
  }
  template <class Model>
  void next(const Model& model, FitResult& result) {
    std::swap(theta, theta_new);
    std::swap(A, A_new);
    model.update_theta(theta, A, theta_new, nullptr);
    model.update_A(A, theta_new, A_new, &items);
    ++result.iterations;
    result.trace.push_back(items.value);
  }
};

}  // namespace driver_detail

template <class Model>
FitResult alternate_until_converged(const Model& model, arma::Mat<double> theta,
                                    arma::Mat<double> A, const FitControl& control) {
  if (control.on_optimality()) {
    return alternate_to_optimality(model, std::move(theta), std::move(A), control);
  }
  auto from_block = [](const BlockObjective& o) {
    return TrackedObjective{o.value, o.scale, false};
  };
  auto full = [&](const arma::Mat<double>& t, const arma::Mat<double>& a) {
    return TrackedObjective{model.objective(t, a), 0.0, true};
  };

  FitResult result;
  driver_detail::Alternation at{std::move(theta), std::move(A), {}, {}, {}, {}};
  at.first(model, result);
  TrackedObjective prev = from_block(at.persons);
  TrackedObjective next = from_block(at.items);

  double decrease = 0.0;
  for (;;) {
    decrease = prev.value - next.value;
    const double margin =
        1e-9 * (std::fabs(prev.value) + std::fabs(next.value) + prev.scale + next.scale);
    const bool undecided = !std::isfinite(decrease) || std::fabs(decrease - control.tol) <= margin;
    if (undecided && !(prev.exact && next.exact)) {
      if (!prev.exact) prev = full(at.theta, at.A);
      if (!next.exact) next = full(at.theta_new, at.A_new);
      decrease = prev.value - next.value;
      result.trace.back() = next.value;
      if (result.trace.size() >= 2) result.trace[result.trace.size() - 2] = prev.value;
      if (result.iterations == 1) result.start_obj = prev.value;
    }
    if (!(decrease > control.tol)) {
      result.converged = !std::isnan(decrease);
      break;
    }
    if (static_cast<double>(result.iterations) >= control.max_iterations) break;
    if (control.progress)
      control.progress(result.iterations, next.value, decrease, kUnmeasured, false);

    if (control.check_interrupt) control.check_interrupt();
    prev = next;
    at.next(model, result);
    next = from_block(at.items);
  }

  result.obj =
      next.exact || !control.exact_objective ? next.value : model.objective(at.theta_new, at.A_new);
  result.trace.back() = result.obj;
  if (control.progress)
    control.progress(result.iterations, result.obj, decrease, kUnmeasured, true);
  result.A = std::move(at.A_new);
  result.theta = std::move(at.theta_new);
  result.item_parameters = model.item_parameters();
  return result;
}

// The alternation that stops on optimality: once the residual at an iteration's estimates
// is at most tol. It also ends, unconverged, when the objective is not finite, at
// max_iterations, and when two iterations in a row did not lower the objective while the
// residual stayed above tol (stalled: a row that no step improves stays where it is, so the
// next iteration would repeat this one). The residual costs a pass over the data, about half
// an iteration of this solver, so it is measured after the first iteration and then at gaps
// of an eighth of the iterations made: at most an eighth more iterations than needed, for
// about a sixteenth more time.
template <class Model>
FitResult alternate_to_optimality(const Model& model, arma::Mat<double> theta, arma::Mat<double> A,
                                  const FitControl& control) {
  FitResult result;
  driver_detail::Alternation at{std::move(theta), std::move(A), {}, {}, {}, {}};
  at.first(model, result);
  double prev = at.persons.value, next = at.items.value;
  std::size_t check_at = 1;
  int flat = 0;
  double decrease = 0.0, residual = kUnmeasured;
  for (;;) {
    decrease = prev - next;
    residual = kUnmeasured;
    if (!std::isfinite(next)) break;
    flat = decrease > 0.0 ? 0 : flat + 1;
    const bool capped = static_cast<double>(result.iterations) >= control.max_iterations;
    if (result.iterations >= check_at || flat > 0 || capped) {
      residual = control.optimality(at.theta_new, at.A_new, model.item_parameters());
      if (residual <= control.tol) {
        result.converged = true;
        break;
      }
      check_at = result.iterations + std::max<std::size_t>(1, result.iterations / 8);
    }
    if (flat >= 2) {
      result.stalled = true;
      break;
    }
    if (capped) break;
    if (control.progress) control.progress(result.iterations, next, decrease, residual, false);
    if (control.check_interrupt) control.check_interrupt();
    prev = next;
    at.next(model, result);
    next = at.items.value;
  }
  result.optimality = residual;
  result.obj = control.exact_objective ? model.objective(at.theta_new, at.A_new) : next;
  result.trace.back() = result.obj;
  if (control.progress) control.progress(result.iterations, result.obj, decrease, residual, true);
  result.A = std::move(at.A_new);
  result.theta = std::move(at.theta_new);
  result.item_parameters = model.item_parameters();
  return result;
}

}  // namespace tamsel

#endif
