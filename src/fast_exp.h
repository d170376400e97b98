// An exponential that runs in vector registers, for values that only need to be accurate to
// a few units in the last place: within [-700, 700] its relative error stays below
// 4 * DBL_EPSILON. Outside that range the result is wrong but of the same magnitude as a huge
// or tiny value, and NaN stays NaN; callers check the range.
#ifndef TAMSEL_FAST_EXP_H
#define TAMSEL_FAST_EXP_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamsel {

namespace detail {

// Two doubles in one SSE2 register (element-wise arithmetic with the rounding of plain
// doubles). Passed by reference only, which keeps the calling convention out of it.
typedef double Double2 __attribute__((vector_size(16)));
typedef std::int64_t Int2 __attribute__((vector_size(16)));

inline void exp_approx2(const Double2& in, Double2& out) {
  const Double2 zero = {};
  const Double2 lo = zero - 700.0, hi = zero + 700.0;
  // Comparisons that are false for NaN, which passes through.
  Double2 x = in < lo ? lo : in;
  x = x > hi ? hi : x;
  // x = k ln 2 + r with |r| <= ln 2 / 2: k rounded by adding 1.5 * 2^52, ln 2 in two parts
  // whose first has trailing zeros, so that k * ln2_hi is exact.
  const Double2 shifter = zero + 6755399441055744.0;
  const Double2 kd_shifted = x * 1.4426950408889634 + shifter;
  const Double2 kd = kd_shifted - shifter;
  const Double2 r = (x - kd * 6.93147180369123816490e-01) - kd * 1.90821492927058770002e-10;
  // Taylor series to degree 13: the remainder is below 1e-17 relative for |r| <= 0.35.
  Double2 p = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // 2^k from the low bits of kd_shifted, which hold k. (Casts between vector types of one
  // size keep the bits.)
  const Int2 k = (Int2)kd_shifted - (Int2)shifter;
  const Int2 scale_bits = (k + 1023) << 52;
  out = p * (Double2)scale_bits;
}

}  // namespace detail

// out[i] = exp(scale * in[i]) to a few units in the last place, i < count; the product
// scale * in[i] is rounded as a double first.
inline void exp_approx(const double* in, double scale, double* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    detail::Double2 v, e;
    std::memcpy(&v, in + i, sizeof v);
    v = v * scale;
    detail::exp_approx2(v, e);
    std::memcpy(out + i, &e, sizeof e);
  }
  if (i < count) {
    detail::Double2 v = {in[i] * scale, 0.0}, e;
    detail::exp_approx2(v, e);
    out[i] = e[0];
  }
}

// x[i] = sqrt(x[i]), i < count, for x[i] >= 0 (as a loop of std::sqrt, which the compiler
// keeps scalar because of errno, but two at a time).
inline void sqrt_in_place(double* x, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= count; i += 2) _mm_storeu_pd(x + i, _mm_sqrt_pd(_mm_loadu_pd(x + i)));
#endif
  for (; i < count; ++i) x[i] = std::sqrt(x[i]);
}

}  // namespace tamsel

#endif
