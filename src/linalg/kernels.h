// Small dense kernels on raw column-major storage, used by the row searches. Each sums in
// a fixed order that depends only on the sizes, so a row's arithmetic is the same whichever
// thread runs it, and in the order of the matrix library and BLAS calls that the
// straightforward form of these computations makes, so that it gives the same bits.
#ifndef TAMSEL_LINALG_KERNELS_H
#define TAMSEL_LINALG_KERNELS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tamsel {

using index_t = std::size_t;

// x where `keep`, else +0, without a branch: the parities of a sparse row's cells come at
// random, and a mispredicted branch per cell would cost more than the cell. (+0 added to a
// sum leaves it as it is, and an infinite or NaN term stays out of the other sum.)
inline double kept_or_zero(double x, bool keep) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= ~static_cast<std::uint64_t>(0) * static_cast<std::uint64_t>(keep);
  std::memcpy(&x, &bits, sizeof bits);
  return x;
}

// A sum in the same order as the matrix library's own reductions: the terms at even and at
// odd positions in two running sums, added at the end, so that a directly evaluated
// objective reproduces its value to the last bit. A sum that only serves as a scale may use
// the same two halves simply to run them side by side.
//
// Neither running sum can become -0 (both start at +0), so the +0 that add() gives the other
// sum leaves its bits as they are: add() gives the sums that adding each term to its own
// sum alone would give.
struct PairedSum {
  double even = 0.0, odd = 0.0;

  // The running sum of a parity known when compiling (see in_pairs).
  double& at(std::false_type) { return even; }
  double& at(std::true_type) { return odd; }
  // A term whose position's parity is known only at run time, added without a branch (see
  // kept_or_zero).
  void add(double t, bool at_odd) {
    even += kept_or_zero(t, !at_odd);
    odd += kept_or_zero(t, at_odd);
  }
  // Terms t[0 .. n - 1] at consecutive positions, the first of them at an odd one if
  // `first_at_odd`.
  void add_run(const double* t, index_t n, bool first_at_odd) {
    // In locals: t could alias the members, which would send both sums through memory on
    // every term.
    double e = even, o = odd;
    index_t i = 0;
    if (first_at_odd && n > 0) o += t[i++];
    for (; i + 2 <= n; i += 2) {
      e += t[i];
      o += t[i + 1];
    }
    if (i < n) e += t[i];
    even = e;
    odd = o;
  }
  double total() const { return even + odd; }
};

// f(i, parity) for i = 0 .. n - 1 in order, parity being std::false_type at even positions
// and std::true_type at odd ones, so that PairedSum::at() picks a named sum in registers.
template <class F>
inline void in_pairs(index_t n, F f) {
  index_t i = 0;
  for (; i + 2 <= n; i += 2) {
    f(i, std::false_type());
    f(i + 1, std::true_type());
  }
  if (i < n) f(i, std::false_type());
}

// The sum of term(i), i < n, in the matrix library's order, each term also handed to
// also(term, parity) (the parity as in in_pairs).
//
// A row may also come as only some of its cells, the others adding exactly 0: then odd[i]
// tells whether cell i sits at an odd position of the full row, and the cell goes to that
// position's running sum, which gives the full row's sums to the last bit; also() then sees
// every term as even.
template <class Term, class Also>
inline double paired_sum(index_t n, Term term, const unsigned char* odd, Also also) {
  PairedSum sum;
  if (odd != nullptr) {
    for (index_t i = 0; i < n; ++i) {
      const double t = term(i);
      sum.add(t, odd[i] != 0);
      also(t, std::false_type());
    }
  } else {
    in_pairs(n, [&](index_t i, auto parity) {
      const double t = term(i);
      sum.at(parity) += t;
      also(t, parity);
    });
  }
  return sum.total();
}

template <class Term>
inline double sum_terms(index_t n, Term term, const unsigned char* odd = nullptr) {
  return paired_sum(n, term, odd, [](double, auto) {});
}

// The same sum of term(i), also reporting the sum of the terms' absolute values. That one
// only serves as a scale, so it is summed in any order, here in two halves that run side by
// side (one, for the cells of a partial row).
template <class Term>
inline double sum_cells(index_t n, Term term, double& abs_sum, const unsigned char* odd = nullptr) {
  PairedSum abs;
  const double total =
      paired_sum(n, term, odd, [&](double t, auto parity) { abs.at(parity) += std::fabs(t); });
  abs_sum = abs.total();
  return total;
}

// A loss's objective sum over n cells at the predictions p, and the sum of |terms|, each term
// from the loss's cell(y, w, p) (see LinearLoss).
template <class Loss>
inline double direct_cell_sum(const Loss& loss, const double* y, const double* w, const double* p,
                              index_t n, double& abs_sum, const unsigned char* odd) {
  return sum_cells(
      n, [&](index_t i) { return loss.cell(y[i], w[i], p[i]); }, abs_sum, odd);
}

inline double dot(const double* a, const double* b, index_t n) {
  return sum_terms(n, [=](index_t i) { return a[i] * b[i]; });
}

// f(std::integral_constant<index_t, n>()) for the small sizes a fit meets (1 to 10), else
// f(std::integral_constant<index_t, 0>()): loops over a size known when compiling become
// straight vector code, element by element the same arithmetic. Returns what f returns.
template <class F>
inline auto with_small_size(index_t n, F f) {
  switch (n) {
    case 1: return f(std::integral_constant<index_t, 1>());
    case 2: return f(std::integral_constant<index_t, 2>());
    case 3: return f(std::integral_constant<index_t, 3>());
    case 4: return f(std::integral_constant<index_t, 4>());
    case 5: return f(std::integral_constant<index_t, 5>());
    case 6: return f(std::integral_constant<index_t, 6>());
    case 7: return f(std::integral_constant<index_t, 7>());
    case 8: return f(std::integral_constant<index_t, 8>());
    case 9: return f(std::integral_constant<index_t, 9>());
    case 10: return f(std::integral_constant<index_t, 10>());
    default: return f(std::integral_constant<index_t, 0>());
  }
}

// out = M v, M being rows x cols. Each element sums over the columns in order, as a
// reference BLAS does, with the running sums of four rows held in registers. For up to eight
// columns the loop over them is unrolled (cols == W); W == 0 serves any number.
template <index_t W>
inline void mat_vec_block(const double* __restrict M, index_t rows, index_t cols,
                          const double* __restrict v, double* __restrict out) {
  const index_t K = W == 0 ? cols : W;
  index_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const double* __restrict m = M + r;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (index_t k = 0; k < K; ++k) {
      const double vk = v[k];
      s0 += m[k * rows] * vk;
      s1 += m[k * rows + 1] * vk;
      s2 += m[k * rows + 2] * vk;
      s3 += m[k * rows + 3] * vk;
    }
    out[r] = s0;
    out[r + 1] = s1;
    out[r + 2] = s2;
    out[r + 3] = s3;
  }
  for (; r < rows; ++r) {
    double s = 0.0;
    for (index_t k = 0; k < K; ++k) s += M[r + k * rows] * v[k];
    out[r] = s;
  }
}

inline void mat_vec(const double* __restrict M, index_t rows, index_t cols,
                    const double* __restrict v, double* __restrict out) {
  switch (cols) {
    case 1: mat_vec_block<1>(M, rows, cols, v, out); break;
    case 2: mat_vec_block<2>(M, rows, cols, v, out); break;
    case 3: mat_vec_block<3>(M, rows, cols, v, out); break;
    case 4: mat_vec_block<4>(M, rows, cols, v, out); break;
    case 5: mat_vec_block<5>(M, rows, cols, v, out); break;
    case 6: mat_vec_block<6>(M, rows, cols, v, out); break;
    case 7: mat_vec_block<7>(M, rows, cols, v, out); break;
    case 8: mat_vec_block<8>(M, rows, cols, v, out); break;
    default: mat_vec_block<0>(M, rows, cols, v, out); break;
  }
}

// out = M' r, M being rows x cols. Each element is one running sum down its column, the
// order of a reference BLAS. Up to eight columns are summed in one pass over the rows: their
// sums do not depend on each other, so the additions overlap instead of waiting in turn.
template <index_t W>
inline void mat_t_vec_block(const double* __restrict M, index_t rows, const double* __restrict r,
                            double* __restrict out) {
  // Unrolled, so that the sums live in registers.
  double s[W] = {};
  for (index_t i = 0; i < rows; ++i) {
    const double ri = r[i];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (index_t b = 0; b < W; ++b) s[b] += M[i + b * rows] * ri;
  }
  for (index_t b = 0; b < W; ++b) out[b] = s[b];
}

inline void mat_t_vec(const double* __restrict M, index_t rows, index_t cols,
                      const double* __restrict r, double* __restrict out) {
  for (index_t k = 0; k < cols; k += 8) {
    const double* block = M + k * rows;
    switch (cols - k < 8 ? cols - k : 8) {
      case 1: mat_t_vec_block<1>(block, rows, r, out + k); break;
      case 2: mat_t_vec_block<2>(block, rows, r, out + k); break;
      case 3: mat_t_vec_block<3>(block, rows, r, out + k); break;
      case 4: mat_t_vec_block<4>(block, rows, r, out + k); break;
      case 5: mat_t_vec_block<5>(block, rows, r, out + k); break;
      case 6: mat_t_vec_block<6>(block, rows, r, out + k); break;
      case 7: mat_t_vec_block<7>(block, rows, r, out + k); break;
      default: mat_t_vec_block<8>(block, rows, r, out + k); break;
    }
  }
}

// A row's gradient from u = M' r over its n cells: the mean u / n, with the elements the
// pattern q fixes (q[k] = 0) at 0; q null frees them all.
inline void mean_gradient(const double* u, index_t K, double n, const double* q, double* g) {
  if (q == nullptr) {
    for (index_t k = 0; k < K; ++k) g[k] = u[k] / n;
  } else {
    for (index_t k = 0; k < K; ++k) g[k] = (u[k] / n) * q[k];
  }
}

}  // namespace tamsel

#endif
