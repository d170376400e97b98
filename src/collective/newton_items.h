// The items' exact solves when the persons are split between processes (see collective.h):
// each item's solve (NewtonSolve, newton_solve.h) is advanced one round at a time, every
// process giving its persons' share of the sums the solve asks for (NewtonCells) and one
// combined sum giving every process the item's totals. The decisions are the solve's own,
// taken on the same totals everywhere, so every process takes the same steps; with one
// process the totals are that process's sums and the solves are those of newton_block().
//
// Items are solved a group at a time, each keeping its cells' predictions between rounds; an
// item that is done hands its place to the next, in an order that is the same everywhere.
// Every round combines the numbers of all the group's items in one sum: two for a value, K
// for a gradient and k x k more for a Hessian, whatever the number of persons.
#ifndef TAMSEL_COLLECTIVE_NEWTON_ITEMS_H
#define TAMSEL_COLLECTIVE_NEWTON_ITEMS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/parallel.h"
#include "base/collective.h"
#include "data/pattern.h"
#include "newton/newton_cells.h"
#include "newton/newton_rows.h"
#include "newton/newton_solve.h"
#include "rows/block_updates.h"

namespace tamsel {

// A process keeps the cells of this many bytes at most for the items of a group (about
// eight numbers per cell of an item, with the item's cells themselves where they are
// copied). Rounds are fewer the more items solve at once, and each round costs every process
// a latency and a wait for the slowest.
constexpr double kNewtonGroupBytes = 16.0 * 1024 * 1024;

// Items solved at once, the same on every process: as many as the budget allows on the
// process with the longest items, at least one per thread and at most `count`.
inline index_t newton_group(index_t count, index_t max_cells, index_t K, int n_threads,
                            const Collective& comm) {
  const double per_item = (8.0 + static_cast<double>(K)) * sizeof(double) *
                          static_cast<double>(std::max<index_t>(max_cells, 1));
  double G = std::floor(kNewtonGroupBytes / per_item);
  G = std::max(G, static_cast<double>(std::max(n_threads, 1)));
  G = std::min(G, static_cast<double>(std::max<index_t>(count, 1)));
  return static_cast<index_t>(comm.min(static_cast<int>(G)));
}

// The numbers a solve's question takes in a round.
inline std::size_t ask_size(const RowAsk& ask, index_t K, index_t free) {
  switch (ask.kind) {
    case RowAsk::kValue: return 2;
    case RowAsk::kDerivatives: return K + (ask.hessian ? free * free : 0);
    default: return 0;
  }
}

// newton_block() for the items (`start` is A), across processes: `persons` is the number of
// persons of all processes, whose mean is each item's objective. The same arguments and
// report; every process must call it alike. The report's objectives, residuals, starts and
// multipliers are the items' own, alike everywhere; its work is this process's.
template <class Model, class Loss, class Source>
void newton_items_across(const arma::Mat<double>& start, const Source& source, const Loss& loss,
                         double sigma_square, const Pattern& Q, double C, int n_threads, bool solve,
                         const RowStop& stop, const std::vector<index_t>* only,
                         arma::Mat<double>& out, NewtonBlock& report, double ridge,
                         const Collective& comm, double persons) {
  // The bound on the next step's gain reads how far a step moved the cells, a maximum over
  // the processes that the combined sums do not give; scores, which take it, are one
  // process's.
  if (stop.unevaluated_last) {
    throw std::logic_error("an unevaluated last step is not taken across processes");
  }
  const index_t J = start.n_rows, K = start.n_cols;
  out = start;
  report.prepare(J, solve);
  const std::vector<double> quadratic =
      quadratic_hessian(loss, K, std::integral_constant<bool, HasQuadratic<Loss>::value>());
  const index_t count = only != nullptr ? only->size() : J;
  // Every process lists the same items.
  if (count == 0) return;

  using Buffers = typename Source::Buffers;
  using Cells = NewtonCells<Model, Loss>;
  // An item in its slot: its cells on this process, its solve, and where it stands: 0 its
  // start's value (with `starts`), 1 its solve or its residual, 2 done.
  struct Slot {
    Buffers buffers;
    Cells cells;
    NewtonSolve solve;
    std::vector<double> g, H;
    index_t item = 0;
    int stage = 2;
    std::size_t offset = 0, size = 0;
  };
  const index_t G = newton_group(count, source.max_cells(), K, n_threads, comm);
  std::vector<Slot> slots;
  slots.reserve(G);
  for (index_t s = 0; s < G; ++s) {
    slots.push_back(Slot{source.buffers(), Cells(loss, quadratic, sigma_square, K),
                         NewtonSolve(K, C, ridge, false), std::vector<double>(K),
                         std::vector<double>(K * K), 0, 2, 0, 0});
  }
  std::vector<double> work(J, 0.0);

  // The item's next stage, as far as it goes without the other processes: a stage whose
  // solve asks nothing more gives way to the next one.
  auto advance = [&](Slot& s) {
    while (s.stage < 2 && s.solve.ask().kind == RowAsk::kDone) {
      const index_t j = s.item;
      if (s.stage == 0) {
        report.start[j] = s.solve.start_value();
        s.solve.begin_solve(stop);
        s.stage = 1;
        continue;
      }
      report.record(j, s.solve, solve, out);
      work[j] = s.cells.take_work();
      s.stage = 2;
    }
  };
  auto begin = [&](Slot& s) {
    const index_t j = s.item;
    source.rows(s.buffers, j, j + 1, [&](index_t, const RowCells& cells) {
      s.cells.reset(cells);
      s.solve.reset(row_start(start, j), J, false, Q.row(j), Q.n_rows, persons);
    });
    if (!solve) {
      s.stage = 1;
      s.solve.begin_residual();
    } else if (report.starts) {
      s.stage = 0;
      s.solve.begin_start_value();
    } else {
      s.stage = 1;
      s.solve.begin_solve(stop);
    }
    advance(s);
  };

  index_t next = 0;
  std::vector<double> round;
  std::vector<index_t> fresh, active;
  for (;;) {
    // Items into the free slots, in the same order everywhere; then their first questions.
    fresh.clear();
    for (index_t s = 0; s < G && next < count; ++s) {
      if (slots[s].stage == 2) {
        slots[s].item = only != nullptr ? (*only)[next] : next;
        slots[s].stage = 1;
        ++next;
        fresh.push_back(s);
      }
    }
    parallel_chunks(
        fresh.size(), 1, n_threads, [] { return 0; },
        [&](int, index_t b, index_t e) {
          for (index_t i = b; i < e; ++i) begin(slots[fresh[i]]);
        });
    active.clear();
    std::size_t size = 0;
    for (index_t s = 0; s < G; ++s) {
      Slot& slot = slots[s];
      if (slot.stage == 2) continue;
      slot.offset = size;
      slot.size = ask_size(slot.solve.ask(), K, slot.solve.free_count());
      size += slot.size;
      active.push_back(s);
    }
    if (active.empty()) {
      if (next >= count) break;
      continue;
    }
    round.assign(size, 0.0);
    // This process's shares, each item's in its place.
    parallel_chunks(
        active.size(), 1, n_threads, [] { return 0; },
        [&](int, index_t b, index_t e) {
          for (index_t i = b; i < e; ++i) {
            Slot& s = slots[active[i]];
            const RowAsk ask = s.solve.ask();
            double* to = round.data() + s.offset;
            if (ask.kind == RowAsk::kValue) {
              double scale = 0.0;
              to[0] = s.cells.value(ask.at, ask.candidate, scale);
              to[1] = scale;
            } else {
              s.cells.derivatives(ask.at, s.solve.free(), s.solve.free_count(), ask.hessian, to,
                                  to + K);
            }
          }
        });
    comm.sum(round.data(), round.size());
    parallel_chunks(
        active.size(), 1, n_threads, [] { return 0; },
        [&](int, index_t b, index_t e) {
          for (index_t i = b; i < e; ++i) {
            Slot& s = slots[active[i]];
            const RowAsk ask = s.solve.ask();
            const double* from = round.data() + s.offset;
            if (ask.kind == RowAsk::kValue) {
              if (s.solve.give_value(from[0], from[1])) s.cells.take_candidate();
            } else {
              s.solve.give_derivatives(from, from + K);
            }
            advance(s);
          }
        });
  }
  report.work = 0.0;
  for (double w : work) report.work += w;
}

}  // namespace tamsel

#endif
