// How each kind of cells hands its rows to the block updates: the persons (rows of Y, with
// the item parameters A on the other side) and the items (columns of Y, with the person
// parameters theta on the other side). A source offers
//   Buffers buffers() const;                   each thread's scratch
//   index_t max_cells() const;                 the most cells a row will have
//   template <class F> void rows(Buffers&, index_t begin, index_t end, F f) const;
//                                              f(r, cells) for every row r in [begin, end)
// and each row comes as RowCells: the rows of the other side that its cells need, its data,
// weights and positions, and the count of cells of its full row.
//
// Dense cells hand over every cell; so do sparse cells whose unstored cells are observed
// zeros when the loss must see them all (`scatter`: the Poisson and logistic models, which
// sum every cell's rate or log(1 + exp(m))). Otherwise a sparse row is its stored cells only,
// with the parities of their positions, so that its sums are those of the full row with its
// unused cells (see sum_cells): the other side's rows for those cells are gathered into a
// small matrix.
//
// A source joins the cells to the other side's parameters and hands over rows in the form
// that LineRow takes (line_row.h), scattered or not as the loss needs: it belongs with the
// row view, not with the cells, which know nothing of parameters or losses.
#ifndef TAMSEL_ROWS_ROW_SOURCES_H
#define TAMSEL_ROWS_ROW_SOURCES_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/arma_config.h"
#include "base/parallel.h"
#include "data/cells.h"
#include "linalg/kernels.h"
#include "base/large_array.h"
#include "rows/line_row.h"
#include "data/sparse_cells.h"

namespace tamsel {

// Persons are taken in blocks whose rows of Y and Omega are first gathered into contiguous
// buffers: a row of a column-major matrix is strided, a block of rows is not.
constexpr index_t kPersonBlock = 64;
constexpr index_t kItemChunk = 4;

class DensePersonRows {
 public:
  DensePersonRows(const DenseCells& cells, const arma::Mat<double>& A) : cells_(cells), A_(A) {}
  struct Buffers {
    std::vector<double> y, w;
  };
  Buffers buffers() const {
    return Buffers{std::vector<double>(A_.n_rows * kPersonBlock),
                   std::vector<double>(A_.n_rows * kPersonBlock)};
  }
  index_t max_cells() const { return A_.n_rows; }

  template <class F>
  void rows(Buffers& b, index_t begin, index_t end, F f) const {
    const index_t J = A_.n_rows;
    cells_.gather_rows(begin, end, J, b.y.data(), b.w.data());
    for (index_t r = 0; r < end - begin; ++r) {
      RowCells row;
      row.M = A_.memptr();
      row.y = b.y.data() + r * J;
      row.w = b.w.data() + r * J;
      row.n = J;
      row.divisor = static_cast<double>(J);
      row.row = begin + r;
      f(begin + r, row);
    }
  }

 private:
  const DenseCells& cells_;
  const arma::Mat<double>& A_;
};

class DenseItemColumns {
 public:
  DenseItemColumns(const DenseCells& cells, const arma::Mat<double>& theta)
      : cells_(cells), theta_(theta) {}
  struct Buffers {
    std::vector<double> y, w;
  };
  Buffers buffers() const {
    return Buffers{std::vector<double>(theta_.n_rows), std::vector<double>(theta_.n_rows)};
  }
  index_t max_cells() const { return theta_.n_rows; }

  template <class F>
  void rows(Buffers& b, index_t begin, index_t end, F f) const {
    const index_t N = theta_.n_rows;
    for (index_t j = begin; j < end; ++j) {
      RowCells item;
      cells_.column(j, N, b.y.data(), b.w.data(), item.y, item.w);
      item.M = theta_.memptr();
      item.n = N;
      item.divisor = static_cast<double>(N);
      item.row = j;
      f(j, item);
    }
  }

 private:
  const DenseCells& cells_;
  const arma::Mat<double>& theta_;
};

// The rows of a matrix (n x m), each in a whole number of cache lines of its own, or, when
// short, in a part of one that divides the line: rows read one at a time from all over a
// large matrix then cost one fetch from memory each, not two when a row straddles a line.
// A first column of ones (the persons' intercepts, pinned at 1) is not stored: the persons'
// rows of a fit with 4 factors then take 32 bytes instead of 64, two to a line, and the
// gathers from all over them fetch half as much.
class AlignedRows {
 public:
  AlignedRows() = default;
  explicit AlignedRows(const arma::Mat<double>& M) { assign(M); }

  // Keeps its storage when it is large enough: refilled in every iteration of a fit, it
  // would otherwise be memory new to the process each time, and so paid for again.
  void assign(const arma::Mat<double>& M) {
    skip_ = M.n_cols > 1 && all_ones(M.colptr(0), M.n_rows) ? 1 : 0;
    const index_t stored = M.n_cols - skip_;
    stride_ = stored <= 2 ? stored : stored <= 4 ? 4 : ((stored + 7) / 8) * 8;
    const index_t needed = M.n_rows * stride_;
    if (needed > capacity_ || storage_.get() == nullptr) {
      storage_.reset(needed);
      capacity_ = needed;
    }
    for (index_t c = skip_; c < M.n_cols; ++c) {
      for (index_t i = 0; i < M.n_rows; ++i) storage_[i * stride_ + c - skip_] = M(i, c);
    }
  }
  // Columns first() .. m - 1 of row i; the columns before first() are ones.
  const double* row(index_t i) const { return storage_.get() + i * stride_; }
  index_t first() const { return skip_; }

 private:
  static bool all_ones(const double* x, index_t n) {
    bool ones = true;
    for (index_t i = 0; i < n; ++i) ones &= x[i] == 1.0;
    return ones;
  }
  index_t stride_ = 0, capacity_ = 0, skip_ = 0;
  LargeArray<double> storage_;
};

// What the block updates of one fit keep from one iteration to the next (see BlockModel).
struct Workspace {
  AlignedRows other_rows;  // the other side's rows, for sparse rows' gathers
};

// Rows (or columns) of sparse cells. `other` is the other side's parameters (A for persons,
// theta for items); `length` gives the number of cells of the full row.
class SparseRowsBase {
 public:
  struct Buffers {
    std::vector<double> M, y, w;
    std::vector<unsigned char> odd;
  };

 protected:
  // `rows` holds the other side's rows; it belongs to the caller, who keeps it.
  SparseRowsBase(const arma::Mat<double>& other, bool scatter, AlignedRows& rows)
      : other_(other), other_rows_(rows), scatter_(scatter), K_(other.n_cols) {
    if (!scatter_) other_rows_.assign(other);
  }

  Buffers make_buffers(index_t longest) const {
    const index_t n = scatter_ ? other_.n_rows : longest;
    return Buffers{std::vector<double>(scatter_ ? 0 : n * K_), std::vector<double>(n),
                   std::vector<double>(n), std::vector<unsigned char>(scatter_ ? 0 : n)};
  }

  // The stored cells at `index` (positions in the full row) with values `value`, count of
  // them; the full row has `length` cells.
  template <class F>
  void one_row(Buffers& b, index_t r, const int* index, const double* value, index_t count,
               index_t length, F& f) const {
    RowCells row;
    row.divisor = static_cast<double>(length);
    row.row = r;
    if (scatter_) {
      std::fill(b.y.begin(), b.y.begin() + length, 0.0);
      std::fill(b.w.begin(), b.w.begin() + length, 1.0);
      for (index_t k = 0; k < count; ++k) {
        const index_t at = static_cast<index_t>(index[k]);
        stored_cell(value[k], b.y[at], b.w[at]);
      }
      row.M = other_.memptr();
      row.y = b.y.data();
      row.w = b.w.data();
      row.n = length;
    } else {
      if (b.y.size() < count) {
        b.M.resize(count * K_);
        b.y.resize(count);
        b.w.resize(count);
        b.odd.resize(count);
      }
      const index_t first = other_rows_.first();
      if (first > 0) std::fill(b.M.begin(), b.M.begin() + count, 1.0);
      for (index_t k = 0; k < count; ++k) {
        const index_t at = static_cast<index_t>(index[k]);
        // The other side's rows come from all over a large matrix: ask for them ahead.
        if (k + kAhead < count) prefetch(other_rows_.row(static_cast<index_t>(index[k + kAhead])));
        const double* source = other_rows_.row(at);
        for (index_t c = first; c < K_; ++c) b.M[k + c * count] = source[c - first];
        stored_cell(value[k], b.y[k], b.w[k]);
        b.odd[k] = static_cast<unsigned char>(at & 1);
      }
      row.M = b.M.data();
      row.y = b.y.data();
      row.w = b.w.data();
      row.odd = b.odd.data();
      row.index = index;
      row.n = count;
    }
    f(r, row);
  }

  static constexpr index_t kAhead = 48;
  const arma::Mat<double>& other_;
  AlignedRows& other_rows_;
  bool scatter_;
  index_t K_;
};

class SparsePersonRows : SparseRowsBase {
 public:
  SparsePersonRows(const SparseCells& cells, const arma::Mat<double>& A, bool scatter,
                   AlignedRows& rows)
      : SparseRowsBase(A, scatter, rows), cells_(cells) {}
  using SparseRowsBase::Buffers;
  Buffers buffers() const { return make_buffers(max_cells()); }
  index_t max_cells() const { return scatter_ ? other_.n_rows : cells_.longest_row(); }

  template <class F>
  void rows(Buffers& b, index_t begin, index_t end, F f) const {
    for (index_t i = begin; i < end; ++i) {
      const index_t first = cells_.row_begin(i);
      one_row(b, i, cells_.row_columns() + first, cells_.row_values() + first, cells_.row_length(i),
              cells_.y_cols(), f);
    }
  }

 private:
  const SparseCells& cells_;
};

class SparseItemColumns : SparseRowsBase {
 public:
  SparseItemColumns(const SparseCells& cells, const arma::Mat<double>& theta, bool scatter,
                    AlignedRows& rows)
      : SparseRowsBase(theta, scatter, rows), cells_(cells) {}
  using SparseRowsBase::Buffers;
  Buffers buffers() const { return make_buffers(max_cells()); }
  index_t max_cells() const { return scatter_ ? other_.n_rows : cells_.longest_column(); }

  // Column j's stored cells, and the cells of a full column.
  index_t stored(index_t j) const { return cells_.col_end(j) - cells_.col_begin(j); }
  index_t length() const { return cells_.y_rows(); }

  template <class F>
  void rows(Buffers& b, index_t begin, index_t end, F f) const {
    const SparseMatrix& Y = cells_.by_column();
    for (index_t j = begin; j < end; ++j) {
      const index_t first = cells_.col_begin(j);
      one_row(b, j, Y.row_index + first, Y.value + first, cells_.col_end(j) - first,
              cells_.y_rows(), f);
    }
  }

 private:
  const SparseCells& cells_;
};

// The sources of each kind of cells. A sparse source scatters the stored cells over the full
// row when its unstored cells are observed zeros and the loss has no other way of counting
// them (a quadratic term, see HasQuadratic).
template <class Loss>
DensePersonRows person_rows(const DenseCells& cells, const arma::Mat<double>& A, Workspace&) {
  return DensePersonRows(cells, A);
}
template <class Loss>
DenseItemColumns item_columns(const DenseCells& cells, const arma::Mat<double>& theta, Workspace&) {
  return DenseItemColumns(cells, theta);
}
template <class Loss>
bool scatter_rows(const SparseCells& cells) {
  return cells.absent() == Absent::kZero && !HasQuadratic<Loss>::value;
}
template <class Loss>
SparsePersonRows person_rows(const SparseCells& cells, const arma::Mat<double>& A, Workspace& ws) {
  return SparsePersonRows(cells, A, scatter_rows<Loss>(cells), ws.other_rows);
}
template <class Loss>
SparseItemColumns item_columns(const SparseCells& cells, const arma::Mat<double>& theta,
                               Workspace& ws) {
  return SparseItemColumns(cells, theta, scatter_rows<Loss>(cells), ws.other_rows);
}

// Every item's cells, as the item loss `Loss` sees them, with its linear predictors p = M a_j:
// f(j, cells, p, scratch) on the threads, items in chunks; `scratch` is a vector of the
// thread's own, kept from one item to the next. For the steps of the items' own parameters
// (the negative binomial sizes, the ordinal cut points), taken with A fixed.
template <class Loss, class Cells, class F>
void for_each_item(const Cells& cells, const arma::Mat<double>& theta, const arma::Mat<double>& A,
                   int n_threads, F f) {
  Workspace ws;
  const auto source = item_columns<Loss>(cells, theta, ws);
  using Buffers = typename decltype(source)::Buffers;
  const index_t J = A.n_rows, K = A.n_cols;
  struct State {
    Buffers buffers;
    std::vector<double> a, p, scratch;
  };
  parallel_chunks(
      J, kItemChunk, n_threads,
      [&]() {
        return State{source.buffers(), std::vector<double>(K), std::vector<double>(),
                     std::vector<double>()};
      },
      [&](State& s, index_t begin, index_t end) {
        source.rows(s.buffers, begin, end, [&](index_t j, const RowCells& item) {
          for (index_t k = 0; k < K; ++k) s.a[k] = A.at(j, k);
          if (s.p.size() < item.n) s.p.resize(item.n);
          mat_vec(item.M, item.n, K, s.a.data(), s.p.data());
          f(j, item, s.p.data(), s.scratch);
        });
      });
}

}  // namespace tamsel

#endif
