// Data stored sparse, as the Matrix package's dgCMatrix holds them: by column, the row index
// and value of every stored cell. What an unstored cell means is the caller's to say: a cell
// that is not used at all (absent = missing), or an observed 0 (absent = zero). A stored NA
// or NaN is always unused.
//
// The columns are read where R keeps them. The person updates need the cells row by row, so
// one row-major copy is made (SparseRows), the only copy of the data a fit makes.
#ifndef TAMSEL_DATA_SPARSE_CELLS_H
#define TAMSEL_DATA_SPARSE_CELLS_H

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/kernels.h"
#include "base/large_array.h"
#include "base/parallel.h"

namespace tamsel {

// Compressed sparse columns: rows (n_rows) x columns (n_cols); the cells of column j are
// col_ptr[j] .. col_ptr[j + 1] - 1 of row_index and value.
struct SparseMatrix {
  const int* col_ptr = nullptr;
  const int* row_index = nullptr;
  const double* value = nullptr;
  index_t n_rows = 0, n_cols = 0;

  index_t stored() const { return n_cols == 0 ? 0 : static_cast<index_t>(col_ptr[n_cols]); }

  // Every index in range, rows increasing within each column: what the rest relies on to
  // read only memory it was given. `stored_count` is the length of row_index and value.
  void check(index_t stored_count) const {
    if (col_ptr[0] != 0) throw std::invalid_argument("the first column pointer must be 0");
    for (index_t j = 0; j < n_cols; ++j) {
      if (col_ptr[j + 1] < col_ptr[j]) {
        throw std::invalid_argument("the column pointers must not decrease");
      }
    }
    if (static_cast<index_t>(col_ptr[n_cols]) != stored_count) {
      throw std::invalid_argument("the last column pointer must be the number of stored cells");
    }
    for (index_t j = 0; j < n_cols; ++j) {
      for (int k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
        const int i = row_index[k];
        if (i < 0 || static_cast<index_t>(i) >= n_rows ||
            (k > col_ptr[j] && i <= row_index[k - 1])) {
          throw std::invalid_argument("row indices must lie within the rows and increase within "
                                      "each column (column " +
                                      std::to_string(j + 1) + ")");
        }
      }
    }
  }
};

enum class Absent { kMissing, kZero };

// The stored cells of a sparse matrix row by row: the one copy of the data a fit makes, for
// the person updates, which need each person's cells together. Made once per data set and
// shared by the start and every fit of them.
class SparseRows {
 public:
  // Built in bands of rows, each band's cells placed column after column, so that the
  // cells being written lie close together whatever the size of Y, and every row lists its
  // cells in the order of their columns. Threads take ranges of bands of their own.
  explicit SparseRows(const SparseMatrix& Y, int n_threads = 1)
      : n_rows_(Y.n_rows), n_cols_(Y.n_cols), stored_(Y.stored()) {
    const index_t N = Y.n_rows, J = Y.n_cols, S = stored_;
    // Every element is written below, so the large arrays are left uninitialised: zeroing
    // them first would cost a pass over memory the size of the data.
    row_ptr_.reset(N + 1);
    col_index_.reset(S);
    value_.reset(S);
    row_ptr_[0] = 0;
    if (N == 0) return;
    // About 64K cells to a band.
    const index_t per_row = std::max<index_t>(1, S / N);
    const index_t band = std::max<index_t>(64, std::min<index_t>(N, (index_t(1) << 16) / per_row));
    const index_t bands = (N + band - 1) / band;
    // For each column, its first cell at or below row `from`.
    auto cursors = [&](index_t from, std::vector<index_t>& at) {
      at.resize(J);
      for (index_t j = 0; j < J; ++j) {
        const int* begin = Y.row_index + Y.col_ptr[j];
        const int* end = Y.row_index + Y.col_ptr[j + 1];
        at[j] = static_cast<index_t>(std::lower_bound(begin, end, static_cast<int>(from)) -
                                     Y.row_index);
      }
    };
    // For each band b of first_band .. last_band - 1, enter(b), then f(k, j) for every cell k
    // of the band, column by column.
    auto visit = [&](index_t first_band, index_t last_band, auto enter, auto f) {
      std::vector<index_t> at;
      cursors(first_band * band, at);
      for (index_t b = first_band; b < last_band; ++b) {
        enter(b);
        const int to = static_cast<int>(std::min(N, (b + 1) * band));
        for (index_t j = 0; j < J; ++j) {
          const index_t end = static_cast<index_t>(Y.col_ptr[j + 1]);
          index_t k = at[j];
          for (; k < end && Y.row_index[k] < to; ++k) f(k, j);
          at[j] = k;
        }
      }
    };
    const index_t threads = std::max<index_t>(1, std::min<index_t>(n_threads, bands));
    auto by_threads = [&](auto body) {
      parallel_chunks(
          threads, 1, static_cast<int>(threads), []() { return 0; },
          [&](int, index_t t0, index_t t1) {
            for (index_t t = t0; t < t1; ++t) {
              body(bands * t / threads, bands * (t + 1) / threads);
            }
          });
    };
    // The count of each row's cells, in row_ptr_[i + 1], then their running sum.
    by_threads([&](index_t b0, index_t b1) {
      const index_t from = b0 * band, to = std::min(N, b1 * band);
      std::fill(row_ptr_.get() + from + 1, row_ptr_.get() + to + 1, 0);
      visit(
          b0, b1, [](index_t) {},
          [&](index_t k, index_t) { ++row_ptr_[static_cast<index_t>(Y.row_index[k]) + 1]; });
    });
    for (index_t i = 0; i < N; ++i) row_ptr_[i + 1] += row_ptr_[i];
    // Each cell goes to the next free place of its row; the band's places are kept apart,
    // indexed from the band's first row.
    by_threads([&](index_t b0, index_t b1) {
      std::vector<std::uint64_t> next(band);
      index_t first = 0;
      visit(
          b0, b1,
          [&](index_t b) {
            first = b * band;
            std::copy(row_ptr_.get() + first, row_ptr_.get() + std::min(N, first + band),
                      next.begin());
          },
          [&](index_t k, index_t j) {
            const std::uint64_t a = next[static_cast<index_t>(Y.row_index[k]) - first]++;
            col_index_[a] = static_cast<int>(j);
            value_[a] = Y.value[k];
          });
    });
  }

  // Whether these are the rows of Y: the same shape and number of stored cells.
  bool fits(const SparseMatrix& Y) const {
    return Y.n_rows == n_rows_ && Y.n_cols == n_cols_ && Y.stored() == stored_;
  }

  index_t begin(index_t i) const { return row_ptr_[i]; }
  index_t end(index_t i) const { return row_ptr_[i + 1]; }
  const int* columns() const { return col_index_.get(); }
  const double* values() const { return value_.get(); }

 private:
  index_t n_rows_, n_cols_, stored_;
  LargeArray<std::uint64_t> row_ptr_;
  LargeArray<int> col_index_;
  LargeArray<double> value_;
};

class SparseCells {
 public:
  // Y must have passed SparseMatrix::check(); `rows`, if given, must be Y's (see
  // SparseRows::fits) and outlive the cells. Without them, only the columns can be read.
  SparseCells(const SparseMatrix& Y, Absent absent, const SparseRows* rows)
      : Y_(Y), absent_(absent), rows_(rows) {}

  index_t y_rows() const { return Y_.n_rows; }
  index_t y_cols() const { return Y_.n_cols; }
  index_t omega_rows() const { return Y_.n_rows; }
  index_t omega_cols() const { return Y_.n_cols; }
  Absent absent() const { return absent_; }
  const SparseMatrix& by_column() const { return Y_; }
  bool has_rows() const { return rows_ != nullptr; }

  // The stored cells of row i: columns and values of positions begin .. end - 1.
  index_t row_begin(index_t i) const { return rows_->begin(i); }
  index_t row_end(index_t i) const { return rows_->end(i); }
  index_t row_length(index_t i) const { return rows_->end(i) - rows_->begin(i); }
  const int* row_columns() const { return rows_->columns(); }
  const double* row_values() const { return rows_->values(); }

  // The stored cells of column j.
  index_t col_begin(index_t j) const { return static_cast<index_t>(Y_.col_ptr[j]); }
  index_t col_end(index_t j) const { return static_cast<index_t>(Y_.col_ptr[j + 1]); }

  index_t longest_row() const {
    index_t m = 0;
    for (index_t i = 0; i < Y_.n_rows; ++i) m = std::max(m, row_length(i));
    return m;
  }
  index_t longest_column() const {
    index_t m = 0;
    for (index_t j = 0; j < Y_.n_cols; ++j) m = std::max(m, col_end(j) - col_begin(j));
    return m;
  }

 private:
  SparseMatrix Y_;
  Absent absent_;
  const SparseRows* rows_;
};

// A stored cell as datum and weight: NA and NaN are unused.
inline void stored_cell(double v, double& y, double& w) {
  const bool present = v == v;
  y = present ? v : 0.0;
  w = present ? 1.0 : 0.0;
}

}  // namespace tamsel

#endif
