// The loading pattern, read where it lies, and forms of a matrix that are safe when it has
// no elements: what the block updates, the start and the folds share.
#ifndef TAMSEL_DATA_PATTERN_H
#define TAMSEL_DATA_PATTERN_H

#include "base/arma_config.h"
#include "linalg/kernels.h"

namespace tamsel {

// A loading pattern: J x K doubles in column-major storage, or none, every element free.
struct Pattern {
  const double* data = nullptr;
  index_t n_rows = 0, n_cols = 0;
  bool present = false;

  static Pattern of(const arma::Mat<double>& Q) {
    return Pattern{Q.n_elem == 0 ? nullptr : Q.memptr(), Q.n_rows, Q.n_cols, true};
  }
  static Pattern none() { return Pattern{}; }
  // Element (j, 0), the start of row j read with a stride of the row count.
  const double* row(index_t j) const { return present && data != nullptr ? data + j : nullptr; }
};

// Whether the pattern fixes a latent loading of A (columns 1 on) away from zero: the moves
// that scale A's columns would then carry it off its fixed value.
inline bool fixes_loading_off_zero(const Pattern& Q, const arma::Mat<double>& A) {
  for (index_t j = 0; j < A.n_rows; ++j) {
    const double* q = Q.row(j);
    if (q == nullptr) continue;
    for (index_t k = 1; k < A.n_cols; ++k) {
      if (q[k * Q.n_rows] == 0.0 && A.at(j, k) != 0.0) return true;
    }
  }
  return false;
}

// A matrix without elements has no storage: Armadillo's transpose and colptr() of one form
// a reference through a null pointer, undefined behaviour that is harmless in practice but
// reported by the sanitizers. These forms never touch the storage of an empty matrix.
inline arma::Mat<double> transposed(const arma::Mat<double>& m) {
  if (m.n_elem == 0) return arma::Mat<double>(m.n_cols, m.n_rows);
  return m.t();
}
inline const double* column_of(const arma::Mat<double>& m, index_t j) {
  return m.n_elem == 0 ? nullptr : m.colptr(j);
}
// Element (j, 0), the start of row j read with a stride of the row count.
inline const double* row_start(const arma::Mat<double>& m, index_t j) {
  return m.n_elem == 0 ? nullptr : m.memptr() + j;
}

}  // namespace tamsel

#endif
