// Data stored sparse, as the Matrix package's dgCMatrix holds them: by column, the row index
// and value of every stored cell. What an unstored cell means is the caller's to say: a cell
// that is not used at all (absent = missing), or an observed 0 (absent = zero). A stored NA
// or NaN is always unused.
//
// The columns are read where R keeps them. The person updates need the cells row by row, so
// one row-major copy is made (SparseRows), the only copy of the data a fit makes.
#ifndef TAMSEL_SPARSE_CELLS_H
#define TAMSEL_SPARSE_CELLS_H

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels.h"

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
  explicit SparseRows(const SparseMatrix& Y)
      : n_rows_(Y.n_rows), n_cols_(Y.n_cols), stored_(Y.stored()) {
    const index_t N = Y.n_rows, J = Y.n_cols, S = stored_;
    // Every element is written below, so the large arrays are left uninitialised: zeroing
    // them first would cost a pass over memory the size of the data.
    row_ptr_.reset(new std::uint64_t[N + 1]);
    col_index_.reset(new int[S > 0 ? S : 1]);
    value_.reset(new double[S > 0 ? S : 1]);
    std::fill(row_ptr_.get(), row_ptr_.get() + N + 1, 0);
    for (index_t k = 0; k < S; ++k) ++row_ptr_[static_cast<index_t>(Y.row_index[k]) + 1];
    for (index_t i = 0; i < N; ++i) row_ptr_[i + 1] += row_ptr_[i];
    std::vector<std::uint64_t> next(row_ptr_.get(), row_ptr_.get() + N);
    for (index_t j = 0; j < J; ++j) {
      for (int k = Y.col_ptr[j]; k < Y.col_ptr[j + 1]; ++k) {
        const std::uint64_t at = next[static_cast<index_t>(Y.row_index[k])]++;
        col_index_[at] = static_cast<int>(j);
        value_[at] = Y.value[k];
      }
    }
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
  std::unique_ptr<std::uint64_t[]> row_ptr_;
  std::unique_ptr<int[]> col_index_;
  std::unique_ptr<double[]> value_;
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
