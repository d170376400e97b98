// The weighted Gram matrix of a row's cells: the Hessian sums of the exact row solves.
#ifndef TAMSEL_LINALG_GRAM_H
#define TAMSEL_LINALG_GRAM_H

#include "linalg/kernels.h"

namespace tamsel {

// H (k x k, column-major, both triangles) = sum_i c_i m_a(i) m_b(i) over the n cells, for the
// k columns m_a of `cols`: one pass over the cells with the k(k + 1)/2 running sums side by
// side, where a pass per sum would wait on each addition. Each sum adds its cells in order,
// so a row's dense cells and its used cells alone give the same bits.
template <index_t W>
inline void weighted_gram_block(const double* const* cols, index_t k, const double* c, index_t n,
                                double* H) {
  constexpr index_t kPairs = W * (W + 1) / 2;
  double s[kPairs] = {};
  double m[W];
  // Unrolled in full, so that the sums stay in registers: a loop left rolled keeps them in
  // memory, each addition then waiting on the last one's store.
  for (index_t i = 0; i < n; ++i) {
    const double ci = c[i];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (index_t a = 0; a < W; ++a) m[a] = cols[a][i];
    index_t at = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (index_t a = 0; a < W; ++a) {
      const double u = ci * m[a];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
      for (index_t b = a; b < W; ++b) s[at++] += u * m[b];
    }
  }
  index_t at = 0;
  for (index_t a = 0; a < W; ++a) {
    for (index_t b = a; b < W; ++b, ++at) H[a + b * k] = H[b + a * k] = s[at];
  }
}
inline void weighted_gram(const double* const* cols, index_t k, const double* c, index_t n,
                          double* H) {
  switch (k) {
    case 1: return weighted_gram_block<1>(cols, k, c, n, H);
    case 2: return weighted_gram_block<2>(cols, k, c, n, H);
    case 3: return weighted_gram_block<3>(cols, k, c, n, H);
    case 4: return weighted_gram_block<4>(cols, k, c, n, H);
    case 5: return weighted_gram_block<5>(cols, k, c, n, H);
    case 6: return weighted_gram_block<6>(cols, k, c, n, H);
    default: break;
  }
  // More columns than a fit usually has: one pass per pair.
  for (index_t a = 0; a < k; ++a) {
    for (index_t b = a; b < k; ++b) {
      double h = 0.0;
      for (index_t i = 0; i < n; ++i) h += c[i] * cols[a][i] * cols[b][i];
      H[a + b * k] = H[b + a * k] = h;
    }
  }
}

}  // namespace tamsel

#endif
