// The item update of the Poisson and logistic fits across processes: every item's line search
// in lock-step rounds, a few items at a time, each process keeping its part of each searching
// item's line between rounds (see collective_fit.h for the fit around it).
//
// Candidates are evaluated as one process's search evaluates them (see LineRow): from the
// item's line, each process moving its own cells along it, where every process's line is
// trusted and the value is clear of what it is compared with; otherwise cell by cell. The
// sums over processes run in another order than one process's sums over the stacked rows,
// so the estimates agree with that fit to rounding.
#ifndef TAMSEL_COLLECTIVE_COLLECTIVE_ITEMS_H
#define TAMSEL_COLLECTIVE_COLLECTIVE_ITEMS_H

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "rows/block_updates.h"
#include "gradient/gradient_fit.h"
#include "base/collective.h"
#include "simd/fast_exp.h"
#include "linalg/kernels.h"
#include "rows/line_row.h"
#include "models/linear/linear_loss.h"
#include "models/model_functions.h"
#include "base/parallel.h"
#include "data/pattern.h"
#include "linalg/projections.h"
#include "rows/row_search.h"
#include "rows/row_sources.h"

namespace tamsel {

// One item's search (search_row's steps on a LineRow) as a state between rounds, alike on
// every process. kStart: the value and gradient at x are due; kCandidate: the candidate's value
// from the line, and those of the next `levels` - 1 halvings; kDirect: the candidate's value
// cell by cell; kStartDirect: x's value cell by cell (the start's value came from a fast form,
// and a decision needs the exact one).
struct ItemSearch {
  enum Phase { kStart, kCandidate, kDirect, kStartDirect, kDone };
  Phase phase = kStart;
  index_t levels = 1;
  // The line's combined values (value, bound, count of processes that could not give it) of
  // the halvings that the last round evaluated ahead, from ahead_next on.
  std::vector<double> ahead;
  std::size_t ahead_next = 0;
  // The candidates decided on in this update.
  int candidates = 0;
  // After kStartDirect: whether a candidate's value waits for the decision (otherwise the
  // first candidate is yet to be made).
  bool candidate_waits = false;
  // Whether the candidates may come from the line: the loss has one, and no process's cells
  // have made it untrusted.
  bool line_ok = false;
  bool fx_direct = true;
  double t = 0.0, fx = 0.0, fx_error = 0.0, fz = 0.0, scale = 0.0, cells = 0.0;
  std::vector<double> x, z, g;
  std::size_t slot = 0;
};

// This process's part of an item's line, kept between the rounds of its search: the loss
// (which holds the line's factors and w exp(s) per cell, and its split sums), the predictions
// at x and the direction d = M g of this process's cells.
template <class Loss>
struct ItemLine {
  Loss loss;
  std::vector<double> p, d;
  bool prepared = false;
};

// Whether a loss moves along its lines by chained factors (ExpChainSplitLine): its
// candidates are then evaluated from its line, the line's sum of each process's cells added
// over the processes. Other losses' candidates go cell by cell.
template <class Loss>
using HasChainLine = std::is_base_of<ExpChainSplitLine<Loss>, Loss>;

// The line's questions, asked only of a loss that has one.
template <class Loss>
bool chains_to(const Loss& loss, double t, std::true_type) {
  return loss.chains_to(t);
}
template <class Loss>
bool chains_to(const Loss&, double, std::false_type) {
  return false;
}
template <class Loss>
bool line_trusted(const Loss& loss, std::true_type) {
  return loss.trusted();
}
template <class Loss>
bool line_trusted(const Loss&, std::false_type) {
  return false;
}

// What a process sends per item and round. At a start: the value and the bound of its terms,
// the count of processes whose value came from a fast form, the cells and the K numbers of the
// gradient. For the line's candidates: the count of processes whose cells make the line
// untrusted, then per halving the value, the bound and the count of processes whose line
// cannot give it. For a direct evaluation: the value and the bound.
inline std::size_t round_slot(const ItemSearch& s, index_t K) {
  switch (s.phase) {
    case ItemSearch::kStart: return 4 + static_cast<std::size_t>(K);
    case ItemSearch::kCandidate: return 1 + 3 * static_cast<std::size_t>(s.levels);
    default: return 2;
  }
}

// The halvings evaluated ahead in one round: as many as the item's search took the last time,
// and one more, within these bounds. A round costs every process a latency, and the values
// of an item's halvings one after the other find its line in the processor's caches; a
// halving not needed costs a square root per cell.
constexpr int kFewestLevels = 2, kMostLevels = 16, kFirstGuess = 4;

// A process keeps the lines of this many bytes at most (about five numbers per cell of an
// item). Rounds are fewer the more items search at once, and each round costs every process
// a latency and a wait for the slowest; the memory stays a small part of a block's.
constexpr double kLineBytes = 16.0 * 1024 * 1024;

// Items searched at once, the same on every process: as many as the budget allows on the
// process with the longest items, at least one per thread and at most J.
inline index_t items_at_once(index_t J, index_t max_cells, int n_threads, const Collective& comm) {
  const double per_item =
      5.0 * sizeof(double) * static_cast<double>(std::max<index_t>(max_cells, 1));
  double G = std::floor(kLineBytes / per_item);
  G = std::max(G, static_cast<double>(std::max(n_threads, 1)));
  G = std::min(G, static_cast<double>(J));
  return static_cast<index_t>(comm.min(static_cast<int>(G)));
}

// The item update across processes; `persons` is the number of persons of all processes.
// The new vectors go to `out`; `objective` gets the mean over items of their kept
// candidates' values, combined.
//
// At most `at_once` items search at a time (0: as items_at_once() says), each keeping its
// line between rounds, so that a halving of the step costs a square root per cell, as on
// one process; an item that is done hands its place to the next. Every round combines the
// numbers of all searching items in one sum. Each decision of LineRow is taken on combined
// values: a line's value stands only where every process's line could give it and it is not
// within a margin of what it is compared with; otherwise the candidate is evaluated cell by
// cell in the next round, and so is the start's value when a direct candidate comes within a
// margin of a fast one. The kept candidates are therefore those of the direct search.
// `steps` (null: none) holds each item's count of candidates in its last update, which
// guides how many halvings a round evaluates ahead, and is updated.
template <class Loss, class Cells>
void update_items_across(const arma::Mat<double>& A, const Pattern& Q, const Cells& cells,
                         const arma::Mat<double>& theta, double C, const Loss& loss,
                         const LineSearchRule& rule, int n_threads, const Collective& comm,
                         double persons, BlockObjective* objective, arma::Mat<double>& out,
                         Workspace& ws, index_t at_once = 0, std::vector<int>* steps = nullptr) {
  check_item_shapes<Loss>(A, Q, cells, theta);
  const index_t J = A.n_rows, K = A.n_cols;
  out.set_size(J, K);
  const auto source = item_columns<Loss>(cells, theta, ws);
  const Loss& row_loss = bound_to(loss, theta, HasQuadratic<Loss>());
  using Buffers = typename decltype(source)::Buffers;
  using kQuadratic = HasQuadratic<Loss>;
  constexpr bool kChain = HasChainLine<Loss>::value;
  const double further = further_gain(rule);

  if (steps != nullptr && steps->size() != J) steps->assign(J, kFirstGuess);
  std::vector<ItemSearch> items(J);
  for (index_t j = 0; j < J; ++j) {
    ItemSearch& s = items[j];
    s.t = rule.first_step;
    s.x.resize(K);
    s.z.resize(K);
    s.g.resize(K);
    for (index_t k = 0; k < K; ++k) s.x[k] = A.at(j, k);
  }

  const index_t G =
      at_once > 0 ? std::min(at_once, J) : items_at_once(J, source.max_cells(), n_threads, comm);
  std::vector<ItemLine<Loss>> lines(G, ItemLine<Loss>{row_loss, {}, {}, false});
  std::vector<std::size_t> free_slots;
  for (std::size_t l = G; l-- > 0;) free_slots.push_back(l);

  // Each thread's scratch, kept over the rounds.
  struct Scratch {
    Buffers buffers;
    std::vector<double> r, u, pz;
  };
  std::vector<Scratch> scratch;
  for (int h = 0; h < std::max(n_threads, 1); ++h) {
    scratch.push_back(Scratch{source.buffers(), std::vector<double>(source.max_cells()),
                              std::vector<double>(K), std::vector<double>(source.max_cells())});
  }

  // This process's share of item j in the round, written to `to`.
  auto share = [&](Scratch& st, index_t j, double* to) {
    ItemSearch& s = items[j];
    ItemLine<Loss>& line = lines[s.slot];
    std::fill(to, to + round_slot(s, K), 0.0);
    // The line's values at t and its next halvings; the cells (null: not read) serve a step's
    // first pass only.
    auto line_values = [&](const RowCells* c) {
      double t = s.t;
      for (index_t k = 0; k < s.levels; ++k, t *= 0.5) {
        double S = 0.0, scale = 0.0;
        const bool ok =
            line.loss.line_sum(t, c != nullptr ? c->y : nullptr, c != nullptr ? c->w : nullptr,
                               line.p.data(), line.d.data(), line.p.size(), S, scale);
        double* level = to + 1 + 3 * k;
        level[0] = ok ? S : 0.0;
        level[1] = ok ? scale : 0.0;
        level[2] = ok ? 0.0 : 1.0;
      }
      to[0] = line_trusted(line.loss, HasChainLine<Loss>()) ? 0.0 : 1.0;
    };
    // A halving of a chained step reads none of the cells.
    if (s.phase == ItemSearch::kCandidate && line.prepared &&
        chains_to(line.loss, s.t, HasChainLine<Loss>())) {
      line_values(nullptr);
      return;
    }
    source.rows(st.buffers, j, j + 1, [&](index_t, const RowCells& c) {
      if (st.pz.size() < c.n) {
        st.r.resize(c.n);
        st.pz.resize(c.n);
      }
      switch (s.phase) {
        case ItemSearch::kStart: {
          line.p.resize(c.n);
          mat_vec(c.M, c.n, K, s.x.data(), line.p.data());
          const double quadratic = quadratic_value(line.loss, s.x.data(), K, kQuadratic());
          to[0] =
              line.loss.start_sums(c.y, c.w, line.p.data(), c.n, st.r.data(), c.odd) + quadratic;
          to[1] = line.loss.start_scale() + std::fabs(quadratic);
          to[2] = start_is_exact(line.loss, 0) ? 0.0 : 1.0;
          to[3] = static_cast<double>(c.n);
          mat_t_vec(c.M, c.n, K, st.r.data(), st.u.data());
          quadratic_gradient(line.loss, s.x.data(), K, st.u.data(), kQuadratic());
          std::copy(st.u.begin(), st.u.end(), to + 4);
          line.prepared = false;
          break;
        }
        case ItemSearch::kCandidate: {
          if (!line.prepared) {
            line.d.resize(c.n);
            mat_vec(c.M, c.n, K, s.g.data(), line.d.data());
            // A chained line does not read the start's value.
            if (!line.loss.prepare_line(c.y, c.w, line.p.data(), line.d.data(), c.n, 0.0)) {
              to[0] = 1.0;
              for (index_t k = 0; k < s.levels; ++k) to[3 + 3 * k] = 1.0;
              break;
            }
            line.prepared = true;
          }
          line_values(&c);
          break;
        }
        case ItemSearch::kDirect:
        case ItemSearch::kStartDirect: {
          const bool at_x = s.phase == ItemSearch::kStartDirect;
          const double* v = at_x ? s.x.data() : s.z.data();
          if (!at_x) mat_vec(c.M, c.n, K, v, st.pz.data());
          const double quadratic = quadratic_value(line.loss, v, K, kQuadratic());
          double scale = 0.0;
          to[0] = line.loss.direct_sum(c.y, c.w, at_x ? line.p.data() : st.pz.data(), c.n, scale,
                                       c.odd) +
                  quadratic;
          to[1] = scale + std::fabs(quadratic);
          break;
        }
        case ItemSearch::kDone: break;
      }
    });
  };

  // LineRow's margin: the sums are off by at most about (cells + 1) units of rounding times
  // the sums of |terms|, and the processes' parts add a few more roundings.
  auto margin = [&](const ItemSearch& s, double candidate_scale, double fz) {
    const double start_error = s.fx_direct ? 0.0 : s.fx_error;
    return 4.0 * (s.cells + 64.0) * DBL_EPSILON *
           (candidate_scale + start_error + std::fabs(fz) + std::fabs(s.fx));
  };
  std::function<void(ItemSearch&, index_t)> propose;
  // The candidate at t from the line's value that the last round gave for it: it stands if
  // every process's line gave it and it is clear of what it is compared with.
  auto judge = [&](ItemSearch& s) {
    const double* level = s.ahead.data() + s.ahead_next;
    s.ahead_next += 3;
    const double S = level[0], scale = level[1];
    if (level[2] == 0.0 && std::isfinite(S) && std::isfinite(scale)) {
      const double fz = S / persons, m = margin(s, scale / persons, fz);
      const bool near_tie = std::fabs(fz - s.fx) <= m || std::fabs((s.fx - fz) - further) <= m;
      if (!near_tie) {
        s.fz = fz;
        s.scale = scale / persons;
        return true;
      }
    }
    s.phase = ItemSearch::kDirect;
    return false;
  };
  // search_row's decision on the candidate's value.
  auto decide = [&](ItemSearch& s, index_t j) {
    ++s.candidates;
    // Strict comparisons: a NaN value ends the halving at once.
    if (s.fz > s.fx && s.t > rule.min_step) {
      s.t *= 0.5;
      propose(s, j);
    } else if (rule.further_steps && s.fx - s.fz > rule.further_gain) {
      // The step length carries over to the further step.
      s.x = s.z;
      s.phase = ItemSearch::kStart;
    } else {
      s.phase = ItemSearch::kDone;
    }
  };
  // The candidate of the current step, and how it is to be evaluated: from a value the last
  // round gave ahead, else in the next round, from the line (with the halvings after it that
  // the search may want, up to the first the projection rescales) or cell by cell.
  std::vector<double> probe(K);
  propose = [&](ItemSearch& s, index_t j) {
    for (index_t k = 0; k < K; ++k) s.z[k] = s.x[k] - s.g[k] * s.t;
    const bool rescaled = project_ball(s.z.data(), K, C);
    if (s.ahead_next < s.ahead.size()) {
      if (judge(s)) decide(s, j);
      return;
    }
    if (!s.line_ok || rescaled) {
      s.phase = ItemSearch::kDirect;
      return;
    }
    s.phase = ItemSearch::kCandidate;
    const int guess = steps != nullptr ? (*steps)[j] : kFirstGuess;
    const index_t want = static_cast<index_t>(
        std::min(kMostLevels, std::max(kFewestLevels, guess - s.candidates + 1)));
    s.levels = 1;
    double t = s.t;
    while (s.levels < want && t > rule.min_step) {
      t *= 0.5;
      for (index_t k = 0; k < K; ++k) probe[k] = s.x[k] - s.g[k] * t;
      if (project_ball(probe.data(), K, C)) break;
      ++s.levels;
    }
  };
  auto take = [&](ItemSearch& s, index_t j, const double* from) {
    switch (s.phase) {
      case ItemSearch::kStart: {
        s.fx = from[0] / persons;
        s.fx_error = from[1] / persons;
        s.fx_direct = from[2] == 0.0;
        s.cells = from[3];
        s.ahead.clear();
        s.ahead_next = 0;
        std::vector<double> q(K);
        const double* q_row = Q.row(j);
        if (q_row != nullptr) {
          for (index_t k = 0; k < K; ++k) q[k] = q_row[k * Q.n_rows];
        }
        row_loss.finish_gradient(from + 4, K, persons, q_row != nullptr ? q.data() : nullptr,
                                 s.g.data());
        s.line_ok = kChain;
        // Further steps weigh a difference of two values against a gain: they start from the
        // direct value.
        if (!s.fx_direct && !std::isnan(further)) {
          s.phase = ItemSearch::kStartDirect;
          s.candidate_waits = false;
        } else {
          propose(s, j);
        }
        break;
      }
      case ItemSearch::kCandidate:
        if (from[0] != 0.0) s.line_ok = false;
        s.ahead.assign(from + 1, from + 1 + 3 * s.levels);
        s.ahead_next = 0;
        if (judge(s)) decide(s, j);
        break;
      case ItemSearch::kDirect:
        s.fz = from[0] / persons;
        s.scale = from[1] / persons;
        if (!s.fx_direct && std::fabs(s.fz - s.fx) <= margin(s, 0.0, s.fz)) {
          s.phase = ItemSearch::kStartDirect;
          s.candidate_waits = true;
        } else {
          decide(s, j);
        }
        break;
      case ItemSearch::kStartDirect:
        s.fx = from[0] / persons;
        s.fx_error = from[1] / persons;
        s.fx_direct = true;
        if (s.candidate_waits) {
          decide(s, j);
        } else {
          propose(s, j);
        }
        break;
      case ItemSearch::kDone: break;
    }
  };

  std::vector<index_t> searching;
  std::vector<std::size_t> offset;
  std::vector<double> sums;
  index_t next = 0;
  for (;;) {
    // Items done hand their places to the next ones.
    while (searching.size() < G && next < J) {
      items[next].slot = free_slots.back();
      free_slots.pop_back();
      searching.push_back(next++);
    }
    if (searching.empty()) break;
    offset.resize(searching.size() + 1);
    offset[0] = 0;
    for (std::size_t a = 0; a < searching.size(); ++a) {
      offset[a + 1] = offset[a] + round_slot(items[searching[a]], K);
    }
    sums.assign(offset.back(), 0.0);
    std::atomic<int> thread_number{0};
    parallel_chunks(
        searching.size(), 1, n_threads, [&]() { return &scratch[thread_number++]; },
        [&](Scratch* st, index_t begin, index_t end) {
          for (index_t a = begin; a < end; ++a) share(*st, searching[a], sums.data() + offset[a]);
        });
    comm.sum(sums.data(), sums.size());

    // Every item's next step, alike on every process.
    std::size_t kept = 0;
    for (std::size_t a = 0; a < searching.size(); ++a) {
      const index_t j = searching[a];
      ItemSearch& s = items[j];
      take(s, j, sums.data() + offset[a]);
      if (s.phase == ItemSearch::kDone) {
        free_slots.push_back(s.slot);
      } else {
        searching[kept++] = j;
      }
    }
    searching.resize(kept);
  }

  std::vector<double> values(J), scales(J);
  for (index_t j = 0; j < J; ++j) {
    if (steps != nullptr) (*steps)[j] = items[j].candidates;
    put_row(items[j].z.data(), K, out, j);
    values[j] = items[j].fz;
    scales[j] = items[j].scale;
  }
  if (objective != nullptr) average_rows(values, scales, objective);
}

}  // namespace tamsel

#endif
