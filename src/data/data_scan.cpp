#include "data/data_scan.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "base/parallel.h"

namespace tamsel {

namespace {

// log(y!) for whole y >= 0, from a table for the small counts that make up most data.
class LogFactorial {
 public:
  LogFactorial() : table_(kTableSize) {
    for (int c = 0; c < kTableSize; ++c) table_[c] = std::lgamma(c + 1.0);
  }
  double operator()(double y) const {
    return y < kTableSize ? table_[static_cast<int>(y)] : std::lgamma(y + 1.0);
  }

 private:
  static constexpr int kTableSize = 4096;
  std::vector<double> table_;
};

// A whole number >= 0. Doubles from 2^52 on are all whole; below, truncation tells.
bool is_count(double y) {
  return y >= 0.0 &&
         (y >= 4503599627370496.0 || static_cast<double>(static_cast<std::int64_t>(y)) == y);
}

// Whether a finite datum is of the kind (binary data are checked apart).
bool kind_takes(DataKind kind, double y) {
  if (kind == DataKind::kCounts) return is_count(y);
  if (kind == DataKind::kCategories) return y >= 1.0 && is_count(y);
  return true;
}

const index_t kNone = std::numeric_limits<index_t>::max();

// The first problem row of each kind in one column, or kNone.
struct ColumnProblems {
  index_t infinite = kNone, unfit = kNone, bad_weight = kNone;
};

void keep_first(CellProblem& problem, index_t row, index_t col, double value) {
  if (row == kNone || problem.found) return;
  problem = CellProblem{true, row, col, value};
}

// A scan of J columns before any cell: no used cells, zero sums, every column complete.
DataScan column_sums(index_t J) {
  DataScan scan;
  scan.col_used.assign(J, 0.0);
  scan.col_sum.assign(J, 0.0);
  scan.col_square_sum.assign(J, 0.0);
  scan.col_scaled_sum.assign(J, 0.0);
  scan.complete.assign(J, 1);
  return scan;
}

}  // namespace

DataScan scan_data(const DenseCells& cells, DataKind kind, const StartScale& scale, int n_threads) {
  const index_t N = cells.y_rows(), J = cells.y_cols();
  DataScan scan = column_sums(J);
  std::vector<ColumnProblems> problems(J);
  std::vector<double> log_factorials(J, 0.0);
  const LogFactorial log_factorial;

  // Columns are shared out, so each column's sums run down its rows in order whatever the
  // number of threads; the used cells of the rows are counted per thread and added up after.
  struct State {
    std::vector<double> row_used;
  };
  std::mutex states_mutex;
  std::vector<std::unique_ptr<State>> owned;
  cells.visit([&](auto Yp, auto Wp, auto) {
    parallel_chunks(
        J, 4, n_threads,
        [&]() {
          std::lock_guard<std::mutex> lock(states_mutex);
          owned.emplace_back(new State{std::vector<double>(N, 0.0)});
          return owned.back().get();
        },
        [&](State* s, index_t begin, index_t end) {
          for (index_t j = begin; j < end; ++j) {
            ColumnProblems& p = problems[j];
            double used = 0.0, sum = 0.0, square = 0.0, scaled = 0.0, log_fact = 0.0;
            bool complete = true;
            const index_t yo = cells.y_offset(0, j), wo = cells.w_offset(0, j);
            for (index_t i = 0; i < N; ++i) {
              const double y = cell_value(Yp, yo + i);
              const double w = cell_value(Wp, wo + i);
              if (!(w == 0.0 || w == 1.0) && p.bad_weight == kNone) p.bad_weight = i;
              if (std::isnan(y)) {
                complete = false;
                continue;
              }
              // For binary data an infinite value is just another value that is not 0 or 1,
              // so that the first offending cell is the one reported.
              if (kind == DataKind::kBinary && !(y == 0.0 || y == 1.0)) {
                if (p.unfit == kNone) p.unfit = i;
                continue;
              }
              if (std::isinf(y)) {
                if (p.infinite == kNone) p.infinite = i;
                continue;
              }
              if (!kind_takes(kind, y)) {
                if (p.unfit == kNone) p.unfit = i;
                continue;
              }
              if (w != 1.0) continue;
              used += 1.0;
              s->row_used[i] += 1.0;
              sum += y;
              square += y * y;
              scaled += scale(y);
              if (kind == DataKind::kCounts) log_fact += log_factorial(y);
            }
            scan.col_used[j] = used;
            scan.col_sum[j] = sum;
            scan.col_square_sum[j] = square;
            scan.col_scaled_sum[j] = scaled;
            scan.complete[j] = complete ? 1 : 0;
            log_factorials[j] = log_fact;
          }
        });
  });

  scan.row_used.assign(N, 0.0);
  for (const auto& s : owned) {
    for (index_t i = 0; i < N; ++i) scan.row_used[i] += s->row_used[i];
  }
  for (index_t j = 0; j < J; ++j) {
    scan.n_used += scan.col_used[j];
    scan.log_factorial_sum += log_factorials[j];
    const ColumnProblems& p = problems[j];
    const index_t yo = cells.y_offset(0, j), wo = cells.w_offset(0, j);
    cells.visit([&](auto Yp, auto Wp, auto) {
      if (p.infinite != kNone)
        keep_first(scan.infinite, p.infinite, j, cell_value(Yp, yo + p.infinite));
      if (p.unfit != kNone) keep_first(scan.unfit, p.unfit, j, cell_value(Yp, yo + p.unfit));
      if (p.bad_weight != kNone) {
        keep_first(scan.bad_weight, p.bad_weight, j, cell_value(Wp, wo + p.bad_weight));
      }
    });
  }
  return scan;
}

DataScan scan_data(const SparseCells& cells, DataKind kind, const StartScale& scale,
                   int n_threads) {
  const SparseMatrix& Y = cells.by_column();
  if (!cells.has_rows()) {
    const SparseRows rows(Y, n_threads);
    return scan_data(SparseCells(Y, cells.absent(), &rows), kind, scale, n_threads);
  }
  const index_t N = cells.y_rows(), J = cells.y_cols();
  const bool zero = cells.absent() == Absent::kZero;
  DataScan scan = column_sums(J);
  std::vector<ColumnProblems> problems(J);
  std::vector<double> log_factorials(J, 0.0);
  const LogFactorial log_factorial;
  // A row's used cells are its stored ones (or, with unstored zeros, all J) less its unused
  // stored ones: missing or unfit. The rows' lengths give the first; the second are rare, so
  // a thread only counts them by row once it meets one, and the pass reads the values alone,
  // in order, without writing all over a vector of the rows.
  std::mutex states_mutex;
  std::vector<std::unique_ptr<std::vector<double>>> owned;
  parallel_chunks(
      J, 4, n_threads, []() { return static_cast<std::vector<double>*>(nullptr); },
      [&](std::vector<double>*& unused_in_row, index_t begin, index_t end) {
        for (index_t j = begin; j < end; ++j) {
          ColumnProblems& p = problems[j];
          double used = 0.0, unused = 0.0, sum = 0.0, square = 0.0, scaled = 0.0, log_fact = 0.0;
          for (index_t k = cells.col_begin(j); k < cells.col_end(j); ++k) {
            const double y = Y.value[k];
            bool use = !std::isnan(y);
            // As for dense data, an infinite binary datum is reported as unfit.
            if (use && kind == DataKind::kBinary && !(y == 0.0 || y == 1.0)) {
              if (p.unfit == kNone) p.unfit = static_cast<index_t>(Y.row_index[k]);
              use = false;
            } else if (std::isinf(y)) {
              if (p.infinite == kNone) p.infinite = static_cast<index_t>(Y.row_index[k]);
              use = false;
            } else if (use && !kind_takes(kind, y)) {
              if (p.unfit == kNone) p.unfit = static_cast<index_t>(Y.row_index[k]);
              use = false;
            }
            if (!use) {
              unused += 1.0;
              if (unused_in_row == nullptr) {
                std::lock_guard<std::mutex> lock(states_mutex);
                owned.emplace_back(new std::vector<double>(N, 0.0));
                unused_in_row = owned.back().get();
              }
              (*unused_in_row)[static_cast<index_t>(Y.row_index[k])] += 1.0;
              continue;
            }
            used += 1.0;
            sum += y;
            square += y * y;
            scaled += scale(y);
            if (kind == DataKind::kCounts) log_fact += log_factorial(y);
          }
          if (zero) {
            const double unstored =
                static_cast<double>(N) - static_cast<double>(cells.col_end(j) - cells.col_begin(j));
            scaled += unstored * scale(0.0);
            used += unstored;
          }
          scan.col_used[j] = used;
          scan.col_sum[j] = sum;
          scan.col_square_sum[j] = square;
          scan.col_scaled_sum[j] = scaled;
          scan.complete[j] = unused == 0.0 ? 1 : 0;
          log_factorials[j] = log_fact;
        }
      });
  scan.row_used.resize(N);
  for (index_t i = 0; i < N; ++i) {
    scan.row_used[i] = zero ? static_cast<double>(J) : static_cast<double>(cells.row_length(i));
  }
  for (const auto& counts : owned) {
    for (index_t i = 0; i < N; ++i) scan.row_used[i] -= (*counts)[i];
  }
  for (index_t j = 0; j < J; ++j) {
    scan.n_used += scan.col_used[j];
    scan.log_factorial_sum += log_factorials[j];
    const ColumnProblems& p = problems[j];
    // The value of a problem cell: the first stored cell of the column at that row.
    auto value_at = [&](index_t row) {
      for (index_t k = cells.col_begin(j); k < cells.col_end(j); ++k) {
        if (static_cast<index_t>(Y.row_index[k]) == row) return Y.value[k];
      }
      return 0.0;
    };
    if (p.infinite != kNone) keep_first(scan.infinite, p.infinite, j, value_at(p.infinite));
    if (p.unfit != kNone) keep_first(scan.unfit, p.unfit, j, value_at(p.unfit));
  }
  return scan;
}

}  // namespace tamsel
