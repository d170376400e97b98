// Small dense kernels on raw column-major storage, used by the row searches. Each sums in
// a fixed order that depends only on the sizes, so a row's arithmetic is the same whichever
// thread runs it, and in the order of the matrix library and BLAS calls that the
// straightforward form of these computations makes, so that it gives the same bits.
#ifndef TAMSEL_KERNELS_H
#define TAMSEL_KERNELS_H

#include <cmath>
#include <cstddef>

namespace tamsel {

using index_t = std::size_t;

// Sums in the same order as the matrix library's own reductions (even and odd elements in
// two running sums, added at the end), so that a directly evaluated objective reproduces its
// value to the last bit.
template <class Term>
inline double sum_terms(index_t n, Term term) {
  double even = 0.0, odd = 0.0;
  index_t i = 0, j = 1;
  for (; j < n; i += 2, j += 2) {
    even += term(i);
    odd += term(j);
  }
  if (i < n) even += term(i);
  return even + odd;
}

// The same sum, also reporting the sum of the terms' absolute values.
template <class Term>
inline double sum_cells(index_t n, Term term, double& abs_sum) {
  double a = 0.0;
  const double total = sum_terms(n, [&](index_t i) {
    const double v = term(i);
    a += std::fabs(v);
    return v;
  });
  abs_sum = a;
  return total;
}

inline double dot(const double* a, const double* b, index_t n) {
  return sum_terms(n, [=](index_t i) { return a[i] * b[i]; });
}

// out = M v, M being rows x cols. Each element sums over the columns in order, as a
// reference BLAS does, with the running sums of four rows held in registers.
inline void mat_vec(const double* __restrict M, index_t rows, index_t cols,
                    const double* __restrict v, double* __restrict out) {
  index_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const double* __restrict m = M + r;
    for (index_t k = 0; k < cols; ++k, m += rows) {
      const double vk = v[k];
      s0 += m[0] * vk;
      s1 += m[1] * vk;
      s2 += m[2] * vk;
      s3 += m[3] * vk;
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < rows; ++r) {
    double s = 0.0;
    for (index_t k = 0; k < cols; ++k) s += M[r + k * rows] * v[k];
    out[r] = s;
  }
}

// out = M' r, M being rows x cols. Each element is one running sum down its column, the
// order of a reference BLAS.
inline void mat_t_vec(const double* __restrict M, index_t rows, index_t cols,
                      const double* __restrict r, double* __restrict out) {
  for (index_t k = 0; k < cols; ++k) {
    const double* __restrict col = M + k * rows;
    double s = 0.0;
    for (index_t i = 0; i < rows; ++i) s += col[i] * r[i];
    out[k] = s;
  }
}

}  // namespace tamsel

#endif
