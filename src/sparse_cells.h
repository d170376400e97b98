// Data stored sparse, as the Matrix package's dgCMatrix holds them: by column, the row index
// and value of every stored cell. What an unstored cell means is the caller's to say: a cell
// that is not used at all (absent = missing), or an observed 0 (absent = zero). A stored NA
// or NaN is always unused.
//
// The columns are read where R keeps them. The person updates need the cells row by row, so
// one row-major copy is made, the only copy of the data a fit makes.
#ifndef TAMSEL_SPARSE_CELLS_H
#define TAMSEL_SPARSE_CELLS_H

#include <cmath>
#include <cstdint>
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
        if (i < 0 || static_cast<index_t>(i) >= n_rows || (k > col_ptr[j] && i <= row_index[k - 1])) {
          throw std::invalid_argument("row indices must lie within the rows and increase within "
                                      "each column (column " + std::to_string(j + 1) + ")");
        }
      }
    }
  }
};

enum class Absent { kMissing, kZero };

class SparseCells {
 public:
  // Y must have passed SparseMatrix::check(). Builds the row-major copy.
  SparseCells(const SparseMatrix& Y, Absent absent) : Y_(Y), absent_(absent) {
    const index_t N = Y.n_rows, J = Y.n_cols, S = Y.stored();
    row_ptr_.assign(N + 1, 0);
    for (index_t k = 0; k < S; ++k) ++row_ptr_[static_cast<index_t>(Y.row_index[k]) + 1];
    for (index_t i = 0; i < N; ++i) row_ptr_[i + 1] += row_ptr_[i];
    col_index_.resize(S);
    row_value_.resize(S);
    std::vector<std::uint64_t> next(row_ptr_.begin(), row_ptr_.end() - 1);
    for (index_t j = 0; j < J; ++j) {
      for (int k = Y.col_ptr[j]; k < Y.col_ptr[j + 1]; ++k) {
        const std::uint64_t at = next[static_cast<index_t>(Y.row_index[k])]++;
        col_index_[at] = static_cast<int>(j);
        row_value_[at] = Y.value[k];
      }
    }
  }

  index_t y_rows() const { return Y_.n_rows; }
  index_t y_cols() const { return Y_.n_cols; }
  index_t omega_rows() const { return Y_.n_rows; }
  index_t omega_cols() const { return Y_.n_cols; }
  Absent absent() const { return absent_; }
  const SparseMatrix& by_column() const { return Y_; }

  // The stored cells of row i: columns and values of positions begin .. end - 1.
  index_t row_begin(index_t i) const { return row_ptr_[i]; }
  index_t row_end(index_t i) const { return row_ptr_[i + 1]; }
  index_t row_length(index_t i) const { return row_ptr_[i + 1] - row_ptr_[i]; }
  const int* row_columns() const { return col_index_.data(); }
  const double* row_values() const { return row_value_.data(); }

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
  std::vector<std::uint64_t> row_ptr_;
  std::vector<int> col_index_;
  std::vector<double> row_value_;
};

// A stored cell as datum and weight: NA and NaN are unused.
inline void stored_cell(double v, double& y, double& w) {
  const bool present = v == v;
  y = present ? v : 0.0;
  w = present ? 1.0 : 0.0;
}

}  // namespace tamsel

#endif
