// The alternating fit whose every person and item is solved exactly inside its ball
// (newton_rows.h), with two moves for the valley between the two balls, where alternating
// exact solves crawl:
//   - balancing: theta's latent columns times s and A's divided by s leave theta A' as it is
//     but trade room between the balls; a search over s re-solves the persons that were on
//     the bound, which the smaller s frees;
//   - extrapolation of the outer iteration, projected back into the balls, kept only when
//     its objective is below the plain iteration's, its step doubled while the objective
//     falls and the longest such step tried first next time, halved after a failure
//     (newton_moves.h).
// Every accepted move lowers the objective, so the trace never rises.
#ifndef TAMSEL_NEWTON_NEWTON_FIT_H
#define TAMSEL_NEWTON_NEWTON_FIT_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "rows/block_updates.h"
#include "gradient/gradient_fit.h"
#include "models/model_functions.h"
#include "newton/newton_blocks.h"
#include "newton/newton_gauge.h"
#include "newton/newton_moves.h"
#include "newton/newton_ridge.h"
#include "newton/newton_rows.h"
#include "newton/optimality.h"
#include "linalg/projections.h"

namespace tamsel {

struct NewtonMoves {
  bool balance = true;
  bool accelerate = true;
  bool gauge = true;
};

namespace newton_detail {

constexpr int kFirstSteps = 2;
constexpr double kGainFraction = 1e-3;
constexpr double kExactWithin = 100.0;
constexpr double kExactRelative = 1e-6;
constexpr double kCrawlRatio = 0.1;
constexpr int kGaugeSteps = 6;
constexpr double kGaugeShare = 0.4;
constexpr double kRemeasure = 10.0;

// Every person vector into its anchored ball, every item vector into its ball, the item's
// fixed elements (its pattern's zeros) left as they are. Returns whether a row was moved.
inline bool project_rows(arma::Mat<double>& theta, arma::Mat<double>& A, const Pattern& Q,
                         double C) {
  bool moved = false;
  std::vector<double> v(theta.n_cols);
  for (index_t i = 0; i < theta.n_rows; ++i) {
    for (index_t k = 0; k < theta.n_cols; ++k) v[k] = theta.at(i, k);
    v[0] = 1.0;
    moved |= project_anchored(v.data(), v.size(), C);
    for (index_t k = 0; k < theta.n_cols; ++k) theta.at(i, k) = v[k];
  }
  for (index_t j = 0; j < A.n_rows; ++j) {
    const double* q = Q.row(j);
    double fixed = 0.0, free = 0.0;
    for (index_t k = 0; k < A.n_cols; ++k) {
      const double a = A.at(j, k);
      (q != nullptr && q[k * Q.n_rows] == 0.0 ? fixed : free) += a * a;
    }
    const double room = std::max(C * C - fixed, 0.0);
    if (!(free > room)) continue;
    const double f = std::sqrt(room / free);
    for (index_t k = 0; k < A.n_cols; ++k) {
      if (!(q != nullptr && q[k * Q.n_rows] == 0.0)) A.at(j, k) *= f;
    }
    moved = true;
  }
  return moved;
}

// The range [lo, hi] of s for which theta's latent columns times s and A's divided by s stay
// in the balls; empty (lo > hi) when an item's fixed loadings are not 0 or its intercept
// leaves no room.
inline void balance_range(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          const Pattern& Q, double C, double& lo, double& hi) {
  const index_t K = theta.n_cols;
  lo = 0.0;
  hi = std::numeric_limits<double>::infinity();
  for (index_t i = 0; i < theta.n_rows; ++i) {
    double s = 0.0;
    for (index_t k = 1; k < K; ++k) s += theta.at(i, k) * theta.at(i, k);
    if (s > 0.0) hi = std::min(hi, std::sqrt((C * C - 1.0) / s));
  }
  if (fixes_loading_off_zero(Q, A)) {
    lo = std::numeric_limits<double>::infinity();
    return;
  }
  for (index_t j = 0; j < A.n_rows; ++j) {
    double s = 0.0;
    for (index_t k = 1; k < K; ++k) s += A.at(j, k) * A.at(j, k);
    const double room = C * C - A.at(j, 0) * A.at(j, 0);
    if (s > 0.0) lo = std::max(lo, room > 0.0 ? std::sqrt(s / room) : INFINITY);
  }
}

// The rows of the first iteration start far from their optimum, typically at the default
// start, and would take many steps to solve to rounding only for the other side to move
// them again: they take a few steps.
inline RowStop first_stop() {
  RowStop stop;
  stop.max_steps = kFirstSteps;
  return stop;
}

// The rows of the next iteration, after one that lowered the objective to `objective` by
// `decrease`: while the fit still moves by more than a hundred times tol and more than a
// millionth of the objective, each row stops after the step that promises less than a
// thousandth of that decrease (row objectives being means over cells, as the full objective
// is, what the rows leave behind is then a small part of the next iteration's progress).
// From there on, and once exact, every row is solved exactly, so that the fit ends on exact
// solves and its convergence test means what it does for them; a fit that crawls (binary
// data along the valley) is exact for most of its way.
inline RowStop next_stop(const RowStop& last, double decrease, double tol, double objective,
                         Criterion criterion) {
  RowStop stop;
  // A tol on the residual is no measure of the objective's decrease.
  const double within = criterion == Criterion::kDecrease ? kExactWithin * tol : 0.0;
  const double exact_below = std::max(within, kExactRelative * std::fabs(objective));
  if (last.exact() || !(decrease > exact_below)) return stop;
  stop.gain = kGainFraction * decrease;
  return stop;
}

}  // namespace newton_detail

// The fit by exact row solves from the starting theta and A, with the driver's stopping
// rule: it goes on while an iteration lowers the objective by more than tol, and at most
// max_iterations. An iteration solves every person, then every item, then tries the moves.
// Its first iterations solve the rows roughly (first_stop(), next_stop()); only an iteration
// of exact solves may end it.
// `blocks` (NewtonBlocks, or a form of it across processes) solve the rows and measure the
// objective.
template <class Model, class Blocks>
FitResult newton_fit_on(Blocks& blocks, arma::Mat<double> theta, arma::Mat<double> A,
                        const FitControl& control, const NewtonMoves& moves) {
  const Pattern& Q = blocks.pattern();
  const double C = blocks.C();
  const index_t N = theta.n_rows, K = theta.n_cols;
  FitResult result;
  result.start_obj = blocks.objective(theta, A);
  double prev = result.start_obj, decrease = 0.0, beta = 0.5, residual = kUnmeasured;
  // The objective at (theta, A), and whether it has the bits of a full pass there (the full
  // objective is summed by items, as an items' block update sums it, so that after one the
  // rows' values are the full pass): the fit's last objective then needs no pass of its own.
  double current = result.start_obj;
  bool current_known = true;
  // A model's step after the items that moves no parameters of its own leaves the items'
  // objective as it is.
  constexpr bool kItemsKnow = std::is_empty<typename Model::Nuisance>::value;
  int gauge_wait = 0, gauge_pause = 0, flat = 0;
  double solve_work = 0.0, gauge_work = 0.0;
  const bool optimal = control.on_optimality();
  RowStop stop = newton_detail::first_stop();
  arma::Mat<double> theta_new, A_new, theta_x;
  NewtonBlock persons, items, bound_report;
  for (;;) {
    if (result.iterations > 0 && control.check_interrupt) control.check_interrupt();
    blocks.persons(theta, A, true, stop, nullptr, theta_new, persons);
    blocks.items(A, theta_new, true, stop, nullptr, A_new, items);
    double next = blocks.from_items(items, theta_new);
    blocks.after_items(theta_new, A_new, next);
    bool known = kItemsKnow;

    // On optimality, an iteration of exact solves measures the residual where its solves
    // left the rows, before any move: the moves jump along the valley and leave the rows a
    // little off their solutions, which the residual would show, so a fit that the solves
    // have brought to its optimum ends there.
    // A residual at most tol is an optimum however the rows were solved, so an iteration of
    // rough solves is measured too once it moves the objective by no more than the exact
    // solves' threshold: the linear model's rows, whose first two steps solve them, and a
    // start that is already close end after one iteration.
    residual = kUnmeasured;
    const bool settled =
        stop.exact() || !(prev - next > newton_detail::kExactRelative * std::fabs(next));
    if (optimal && settled && std::isfinite(next)) {
      residual = blocks.residual(control, theta_new, A_new);
      if (residual <= control.tol) {
        ++result.iterations;
        decrease = prev - next;
        result.trace.push_back(next);
        std::swap(theta, theta_new);
        std::swap(A, A_new);
        current = next;
        current_known = known;
        result.converged = true;
        break;
      }
    }

    // Every move that is kept lowers the objective: whether one was kept shows in it.
    const double solved = next;

    // The balancing and gauge moves count only the rows they re-solve, every other row
    // keeping its part of theta A' and so its objective: a penalty, which every row's
    // transform changes, breaks that, and makes the trade of scale they search no longer
    // flat. A penalised fit goes without them.
    const bool penalised = blocks.penalty().any();
    if (moves.balance && penalised) {
      // The scale and the rotation between the sides that the penalty prefers, in closed form
      // (newton_ridge.h): every cell keeps its prediction, so the objective changes by the
      // penalty's change alone, unless a row left its ball and came back to its bound.
      arma::Mat<double> theta_b, A_b;
      if (newton_detail::ridge_balance(theta_new, A_new, Q, blocks.penalty(), theta_b, A_b)) {
        const bool projected = newton_detail::project_rows(theta_b, A_b, Q, C);
        const double at = projected ? blocks.objective(theta_b, A_b)
                                    : next + penalty_objective(blocks.penalty(), theta_b, A_b) -
                                          penalty_objective(blocks.penalty(), theta_new, A_new);
        if (at < next) {
          theta_new = std::move(theta_b);
          A_new = std::move(A_b);
          next = at;
          known = projected;
        }
      }
    }
    if (moves.balance && !penalised && K > 1 && C > 1.0) {
      // The persons on the bound are the ones a smaller s frees.
      std::vector<index_t> bound;
      for (index_t i = 0; i < N; ++i) {
        double s = 0.0;
        for (index_t k = 0; k < K; ++k) s += theta_new.at(i, k) * theta_new.at(i, k);
        if (on_bound(std::sqrt(s), C)) bound.push_back(i);
      }
      double lo = 0.0, hi = 0.0;
      newton_detail::balance_range(theta_new, A_new, Q, C, lo, hi);
      hi = blocks.least_person(hi);
      if (blocks.any_person(!bound.empty()) && lo < 1.0 && hi >= 1.0) {
        // The objective's change is that of the re-solved persons: the others keep theta A'.
        blocks.persons(theta_new, A_new, false, stop, &bound, theta_x, bound_report);
        double before = 0.0;
        for (index_t i : bound) before += bound_report.objective[i];
        blocks.sum_persons(&before, 1);
        const double persons = blocks.persons_count(theta_new);
        auto at = [&](double s, arma::Mat<double>& t, arma::Mat<double>& a) {
          t = theta_new;
          a = A_new;
          for (index_t k = 1; k < K; ++k) {
            t.col(k) *= s;
            a.col(k) /= s;
          }
          arma::Mat<double> solved;
          blocks.persons(t, a, true, stop, &bound, solved, bound_report);
          t = std::move(solved);
          double after = 0.0;
          for (index_t i : bound) after += bound_report.objective[i];
          blocks.sum_persons(&after, 1);
          return next + (after - before) / persons;
        };
        // Golden-section search of s on [max(lo, 0.3), 1], its ends included.
        const double g = 0.5 * (std::sqrt(5.0) - 1.0);
        double a_end = std::max(lo * (1.0 + 1e-12), 0.3), b_end = 1.0;
        arma::Mat<double> t1, a1, t2, a2, t_best, a_best;
        double best = next;
        double x1 = b_end - g * (b_end - a_end), x2 = a_end + g * (b_end - a_end);
        double f1 = at(x1, t1, a1), f2 = at(x2, t2, a2);
        auto keep = [&](double f, const arma::Mat<double>& t, const arma::Mat<double>& a) {
          if (f < best) {
            best = f;
            t_best = t;
            a_best = a;
          }
        };
        keep(f1, t1, a1);
        keep(f2, t2, a2);
        for (int it = 0; it < 8; ++it) {
          if (f1 < f2) {
            b_end = x2;
            x2 = x1;
            f2 = f1;
            x1 = b_end - g * (b_end - a_end);
            f1 = at(x1, t1, a1);
            keep(f1, t1, a1);
          } else {
            a_end = x1;
            x1 = x2;
            f1 = f2;
            x2 = a_end + g * (b_end - a_end);
            f2 = at(x2, t2, a2);
            keep(f2, t2, a2);
          }
        }
        if (best < next) {
          theta_new = std::move(t_best);
          A_new = std::move(a_best);
          next = best;
          known = false;
        }
      }
    }

    // The gauge move only where the fit crawls: an iteration of exact solves that lowered the
    // objective by more than a tenth of what the last one did. Fits that converge fast never
    // pay for it. A move that gained less per pass over cells than the iteration's own solves
    // did is not tried again for a while, twice as long after each such move: on small data,
    // where many of the rows sit on their bounds, a search costs many iterations. And the
    // gauge moves make at most 0.4 of the passes over cells that the iterations' solves make,
    // so that a fit spends under a third of its time in them, whatever they gain.
    const double iteration_work = persons.work + items.work;
    solve_work += iteration_work;
    bool gauge_ran = false;
    if (gauge_wait > 0) {
      --gauge_wait;
    } else if (moves.gauge && !penalised && stop.exact() && result.iterations > 0 &&
               decrease > 0.0 && prev - next > newton_detail::kCrawlRatio * decrease &&
               gauge_work <= newton_detail::kGaugeShare * solve_work) {
      const double plain = prev - next;
      gauge_ran = true;
      const newton_detail::GaugeOutcome gauge =
          newton_detail::gauge_move(blocks, theta_new, A_new, next, newton_detail::kGaugeSteps);
      gauge_work += gauge.work;
      // A move that was kept took its objective from a full pass.
      if (gauge.gain > 0.0) known = true;
      if (gauge.gain * iteration_work < plain * gauge.work) {
        gauge_pause = std::max(1, 2 * gauge_pause);
        gauge_wait = gauge_pause;
      } else {
        gauge_pause = 0;
      }
    }

    if (moves.accelerate) {
      known |= newton_detail::extrapolate(
          theta, A, theta_new, A_new, next, beta,
          [&](arma::Mat<double>& t, arma::Mat<double>& a) {
            newton_detail::project_rows(t, a, Q, C);
          },
          [&](const arma::Mat<double>& t, const arma::Mat<double>& a) {
            return blocks.objective(t, a);
          });
    }
    ++result.iterations;
    decrease = prev - next;
    result.trace.push_back(next);
    std::swap(theta, theta_new);
    std::swap(A, A_new);
    prev = next;
    current = next;
    current_known = known;
    if (optimal) {
      // Two iterations of exact solves in a row that do not lower the objective end the fit
      // as stalled. Where a move was kept after a residual within kRemeasure of tol, the
      // estimates moved, and their own residual may already be at most tol (a pass over the
      // data, spent only near the end); otherwise the caller measures it where the fit ends.
      if (!std::isfinite(next)) break;
      if (residual <= newton_detail::kRemeasure * control.tol && next < solved) {
        residual = blocks.residual(control, theta, A);
        if (residual <= control.tol) {
          result.converged = true;
          break;
        }
      }
      if (stop.exact()) {
        flat = decrease > 0.0 ? 0 : flat + 1;
        if (flat >= 2) {
          result.stalled = true;
          residual = kUnmeasured;
          break;
        }
      }
      if (static_cast<double>(result.iterations) >= control.max_iterations) {
        // A cap still asks whether the fit is there.
        residual = blocks.residual(control, theta, A);
        result.converged = residual <= control.tol;
        break;
      }
      stop = newton_detail::next_stop(stop, decrease, control.tol, next, control.criterion);
      if (control.progress) control.progress(result.iterations, next, decrease, residual, false);
      continue;
    }
    bool small = !(decrease > control.tol);
    if (small && stop.exact() && !std::isnan(decrease) && moves.gauge && !gauge_ran && !penalised) {
      // An exact iteration that gains less than tol may still lie in the valley, the crawl
      // test having let it pass (or a pause): the gauge move has a last look before the fit
      // ends, and the fit goes on if it gains more than tol.
      const newton_detail::GaugeOutcome gauge =
          newton_detail::gauge_move(blocks, theta, A, next, newton_detail::kGaugeSteps);
      gauge_work += gauge.work;
      if (gauge.gain > 0.0) {
        decrease += gauge.gain;
        result.trace.back() = next;
        prev = next;
        current = next;
        current_known = true;
        small = !(decrease > control.tol);
        gauge_wait = 0;
        gauge_pause = 0;
      }
    }
    // Only an iteration of exact solves may end the fit: one of rough solves that gains
    // little may have stopped its rows short.
    if (small && (stop.exact() || std::isnan(decrease))) {
      result.converged = !std::isnan(decrease);
      break;
    }
    if (static_cast<double>(result.iterations) >= control.max_iterations) break;
    stop = newton_detail::next_stop(stop, decrease, control.tol, next, control.criterion);
    if (control.progress) control.progress(result.iterations, next, decrease, kUnmeasured, false);
  }
  result.optimality = residual;
  result.obj = current_known ? current : blocks.objective(theta, A);
  result.trace.back() = result.obj;
  if (control.progress) control.progress(result.iterations, result.obj, decrease, residual, true);
  result.theta = std::move(theta);
  result.A = std::move(A);
  result.item_parameters = Model::item_parameters(blocks.nuisance());
  return result;
}

template <class Model, class PersonLoss, class ItemLoss, class Cells>
FitResult newton_fit_with(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                          arma::Mat<double> A, double sigma_square, double C,
                          const FitControl& control, int n_threads, const NewtonMoves& moves,
                          const arma::Mat<double>& given) {
  NewtonBlocks<Model, PersonLoss, ItemLoss, Cells> blocks(
      cells, Q, C, sigma_square, n_threads,
      fit_nuisance<Model>(given, C, cells, theta, A, n_threads), control.penalty);
  return newton_fit_on<Model>(blocks, std::move(theta), std::move(A), control, moves);
}

// The fit of a model by exact row solves, on dense or sparse cells. `given`: the model's
// per-item parameters held fixed (the negative binomial sizes), or empty to estimate them.
template <class Model>
FitResult newton_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                     arma::Mat<double> A, double sigma_square, double C, const FitControl& control,
                     int n_threads, const NewtonMoves& moves = NewtonMoves(),
                     const arma::Mat<double>& given = arma::Mat<double>()) {
  return newton_fit_with<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, moves, given);
}
template <class Model>
FitResult newton_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                     arma::Mat<double> A, double sigma_square, double C, const FitControl& control,
                     int n_threads, const NewtonMoves& moves = NewtonMoves(),
                     const arma::Mat<double>& given = arma::Mat<double>()) {
  if (cells.absent() == Absent::kZero) {
    return newton_fit_with<Model, typename Model::ZeroPersonLoss, typename Model::ZeroItemLoss>(
        cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, moves,
        given);
  }
  return newton_fit_with<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, moves, given);
}

// The largest relative optimality residual over every row at (theta, A) (see row_residual()),
// row by row; `given` the model's per-item parameters at the estimates. The residual is that
// of the problem with `penalty`.
template <class Model, class PersonLoss, class ItemLoss, class Cells>
double rows_optimality(const Cells& cells, const Pattern& Q, const arma::Mat<double>& theta,
                       const arma::Mat<double>& A, double sigma_square, double C, int n_threads,
                       const arma::Mat<double>& given, const Penalty& penalty) {
  NewtonBlocks<Model, PersonLoss, ItemLoss, Cells> blocks(cells, Q, C, sigma_square, n_threads,
                                                          Model::nuisance_given(given, C), penalty);
  return blocks.optimality(theta, A);
}

// The same on dense cells: in one pass over the cells for a model whose cells are alike in
// every item, row by row for one whose cells read their item's parameter.
template <class Model>
double dense_fit_optimality(const DenseCells& cells, const Pattern& Q,
                            const arma::Mat<double>& theta, const arma::Mat<double>& A,
                            double sigma_square, double C, int n_threads,
                            const arma::Mat<double>& given, const Penalty& penalty,
                            std::true_type) {
  return rows_optimality<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, theta, A, sigma_square, C, n_threads, given, penalty);
}
template <class Model>
double dense_fit_optimality(const DenseCells& cells, const Pattern& Q,
                            const arma::Mat<double>& theta, const arma::Mat<double>& A,
                            double sigma_square, double C, int n_threads, const arma::Mat<double>&,
                            const Penalty& penalty, std::false_type) {
  return dense_optimality<Model>(cells, Q, theta, A, sigma_square, C, n_threads, penalty);
}
template <class Model>
double fit_optimality(const DenseCells& cells, const Pattern& Q, const arma::Mat<double>& theta,
                      const arma::Mat<double>& A, double sigma_square, double C, int n_threads,
                      const arma::Mat<double>& given = arma::Mat<double>(),
                      const Penalty& penalty = Penalty()) {
  return dense_fit_optimality<Model>(cells, Q, theta, A, sigma_square, C, n_threads, given, penalty,
                                     HasItemParameter<typename Model::PersonLoss>());
}
template <class Model>
double fit_optimality(const SparseCells& cells, const Pattern& Q, const arma::Mat<double>& theta,
                      const arma::Mat<double>& A, double sigma_square, double C, int n_threads,
                      const arma::Mat<double>& given = arma::Mat<double>(),
                      const Penalty& penalty = Penalty()) {
  if (cells.absent() == Absent::kZero) {
    return rows_optimality<Model, typename Model::ZeroPersonLoss, typename Model::ZeroItemLoss>(
        cells, Q, theta, A, sigma_square, C, n_threads, given, penalty);
  }
  return rows_optimality<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, theta, A, sigma_square, C, n_threads, given, penalty);
}

}  // namespace tamsel

#endif
