// How the fitting code reads the data. Every cell (i, j) is a datum y and a weight w: the
// objective of a cell is w times its loss at y. The data stay where the caller keeps them,
// in R's column-major storage, whatever their type; a cell is converted to doubles only when
// it is read, into small buffers that are reused.
//
// A registered routine hands over Y and Omega as double matrices whose every value counts,
// NaN included (a NaN datum spoils the sums even where its weight is 0). The package's own
// interface hands over Y as R holds it (double, integer or logical), with NA or NaN marking a
// missing cell, and Omega as given or absent. A missing cell reads as y = 0, w = 0 and an
// absent Omega as w = 1: exactly the cells of the cleaned double matrices that the routines
// would be given, so a fit reads the same bits either way.
#ifndef TAMSEL_DATA_CELLS_H
#define TAMSEL_DATA_CELLS_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/arma_config.h"
#include "linalg/kernels.h"

namespace tamsel {

// R's NA for integer and logical vectors.
constexpr int kNaInteger = INT_MIN;

// A dense matrix where R keeps it: doubles, or R's 32-bit integers (integer and logical
// vectors; TRUE and FALSE are 1 and 0). Absent when it has neither.
struct DenseMatrix {
  const double* real = nullptr;
  const int* integer = nullptr;
  index_t n_rows = 0, n_cols = 0;

  static DenseMatrix of(const arma::Mat<double>& m) {
    return DenseMatrix{m.n_elem == 0 ? nullptr : m.memptr(), nullptr, m.n_rows, m.n_cols};
  }
  bool is_integer() const { return integer != nullptr; }
};

// Weight of every cell when there is no Omega: a tag, never dereferenced.
struct UnitWeight {};

inline double cell_value(const double* p, index_t k) {
  return p[k];
}
inline double cell_value(const int* p, index_t k) {
  return p[k] == kNaInteger ? std::numeric_limits<double>::quiet_NaN() : p[k];
}
inline double cell_value(const UnitWeight*, index_t) {
  return 1.0;
}

// One cell: the datum at Y[yk] and the weight at W[wk].
template <bool kMissing, class YT, class WT>
inline void read_cell(const YT* Y, index_t yk, const WT* W, index_t wk, double& y, double& w) {
  const double v = cell_value(Y, yk);
  if (kMissing) {
    // Without a branch (see kept_or_zero): missing cells come at random.
    const bool present = v == v;  // false for NaN, and so for NA
    y = kept_or_zero(v, present);
    w = kept_or_zero(cell_value(W, wk), present);
  } else {
    y = v;
    w = cell_value(W, wk);
  }
}

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

class DenseCells {
 public:
  // Y and Omega of a registered routine: every value is read as it is.
  static DenseCells raw(const arma::Mat<double>& Y, const arma::Mat<double>& Omega) {
    return DenseCells(DenseMatrix::of(Y), DenseMatrix::of(Omega), true, false, nullptr);
  }
  // Y with NA or NaN in its missing cells; Omega, if given, of Y's shape. `complete`, if not
  // null, flags (J entries) the columns of a double Y that have no missing cell, which are
  // then read in place; null means any column may have one.
  static DenseCells with_missing(const DenseMatrix& Y, const DenseMatrix* Omega,
                                 const unsigned char* complete) {
    return DenseCells(Y, Omega ? *Omega : DenseMatrix{}, Omega != nullptr, true, complete);
  }

  index_t y_rows() const { return Y_.n_rows; }
  index_t y_cols() const { return Y_.n_cols; }
  // Without Omega, the weights have Y's shape.
  index_t omega_rows() const { return has_omega_ ? W_.n_rows : Y_.n_rows; }
  index_t omega_cols() const { return has_omega_ ? W_.n_cols : Y_.n_cols; }

  // Rows [begin, end) and columns [0, n_cols) into row-major buffers: cell (begin + b, j)
  // goes to y[b * n_cols + j] and w[b * n_cols + j].
  void gather_rows(index_t begin, index_t end, index_t n_cols, double* y, double* w) const {
    visit([&](auto Yp, auto Wp, auto missing) {
      gather_rows_impl<decltype(missing)::value>(Yp, Wp, begin, end, n_cols, y, w);
    });
  }

  // Cells 0 .. n - 1 of column j. Where they can be read as they are, y and w point into the
  // caller's storage; otherwise the buffers (n elements each) are filled and pointed to.
  void column(index_t j, index_t n, double* y_buf, double* w_buf, const double*& y,
              const double*& w) const {
    column_range(j, 0, n, y_buf, w_buf, y, w);
  }

  // The same for cells begin .. begin + n - 1 of column j.
  void column_range(index_t j, index_t begin, index_t n, double* y_buf, double* w_buf,
                    const double*& y, const double*& w) const {
    if (n == 0) {
      y = y_buf;
      w = w_buf;
      return;
    }
    const bool y_in_place =
        Y_.real != nullptr && (!missing_ || (complete_ != nullptr && complete_[j] != 0));
    const bool w_in_place = !has_omega_ || W_.real != nullptr;
    if (y_in_place && w_in_place) {
      y = Y_.real + y_offset(begin, j);
      w = has_omega_ ? W_.real + w_offset(begin, j) : ones_.data() + begin;
      return;
    }
    visit([&](auto Yp, auto Wp, auto missing) {
      constexpr bool kMissing = decltype(missing)::value;
      const index_t yo = y_offset(begin, j), wo = has_omega_ ? w_offset(begin, j) : 0;
      for (index_t i = 0; i < n; ++i)
        read_cell<kMissing>(Yp, yo + i, Wp, wo + i, y_buf[i], w_buf[i]);
    });
    y = y_buf;
    w = w_buf;
  }

  // Calls f(Y, W, missing) with Y and W typed by their storage (W a UnitWeight pointer when
  // there is no Omega) and `missing` a std::integral_constant<bool, ...>, so that a pass over
  // the cells is compiled once per kind of storage instead of testing it cell by cell.
  template <class F>
  void visit(F&& f) const {
    if (missing_) {
      visit_typed(std::forward<F>(f), std::true_type());
    } else {
      visit_typed(std::forward<F>(f), std::false_type());
    }
  }

  // Offsets of cell (i, j) in Y's and in Omega's storage.
  index_t y_offset(index_t i, index_t j) const { return i + j * Y_.n_rows; }
  index_t w_offset(index_t i, index_t j) const { return i + j * W_.n_rows; }

 private:
  DenseCells(const DenseMatrix& Y, const DenseMatrix& W, bool has_omega, bool missing,
             const unsigned char* complete)
      : Y_(Y), W_(W), has_omega_(has_omega), missing_(missing), complete_(complete) {
    if (!has_omega_) ones_.assign(Y_.n_rows, 1.0);
  }

  template <class F, class M>
  void visit_typed(F&& f, M missing) const {
    static const UnitWeight* const kUnit = nullptr;
    if (Y_.is_integer()) {
      if (!has_omega_) return f(Y_.integer, kUnit, missing);
      if (W_.is_integer()) return f(Y_.integer, W_.integer, missing);
      return f(Y_.integer, W_.real, missing);
    }
    if (!has_omega_) return f(Y_.real, kUnit, missing);
    if (W_.is_integer()) return f(Y_.real, W_.integer, missing);
    return f(Y_.real, W_.real, missing);
  }

  template <bool kMissing, class YT, class WT>
  void gather_rows_impl(const YT* Yp, const WT* Wp, index_t begin, index_t end, index_t n_cols,
                        double* y, double* w) const {
    const index_t nb = end - begin;
    // Eight columns at a time, so that each row of the buffers is written a cache line at a
    // time; the next eight columns are requested from memory meanwhile.
    for (index_t j0 = 0; j0 < n_cols; j0 += 8) {
      const index_t width = std::min<index_t>(8, n_cols - j0);
      for (index_t c = j0 + 8; c < std::min<index_t>(j0 + 16, n_cols); ++c) {
        for (index_t b = 0; b < nb; b += 8) {
          prefetch(Yp + y_offset(begin + b, c));
          if (has_omega_) prefetch(Wp + w_offset(begin + b, c));
        }
      }
      for (index_t c = 0; c < width; ++c) {
        const index_t yo = y_offset(begin, j0 + c), wo = w_offset(begin, j0 + c);
        for (index_t b = 0; b < nb; ++b) {
          read_cell<kMissing>(Yp, yo + b, Wp, wo + b, y[b * n_cols + j0 + c],
                              w[b * n_cols + j0 + c]);
        }
      }
    }
  }

  DenseMatrix Y_, W_;
  bool has_omega_, missing_;
  const unsigned char* complete_;
  std::vector<double> ones_;
};

}  // namespace tamsel

#endif
