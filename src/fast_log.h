// log(1 + x) for any x >= 0, two at a time in vector registers, for the negative binomial
// model's lines and size steps: a candidate there costs one such logarithm per cell, where
// the standard library's log1p would stay scalar and cost several times as much.
#ifndef TAMSEL_FAST_LOG_H
#define TAMSEL_FAST_LOG_H

#include <cstdint>

#include "fast_exp.h"
#include "logistic_loss.h"

namespace tamsel {

namespace detail {

// log(1 + x) for finite x >= 0 to within about 2 units in the last place; NaN gives NaN,
// and infinity or a negative x a wrong value (callers check). It is log1p_unit2() taken to
// every binary exponent: u = 1 + x is rounded, but its error is exact (the smaller of 1 and x
// less what u kept of it) and enters to first order as that error / u; u = 2^k c (1 + r)
// with c = 1 + j / 128 from the leading bits of u's mantissa, so log(u) = k log(2) + log(c)
// + log(1 + r), log(c) from the same table and log(1 + r) from the same polynomial, evaluated in
// another order. For u
// below 1 + 2^-7, k and j are 0 and log(u) is the polynomial alone, so that a small x keeps
// every digit.
TAMSEL_ALWAYS_INLINE Double2 log1p_nonneg2(const Double2& x) {
  const Double2 zero = {}, one = zero + 1.0;
  const Double2 u = one + x;
  const auto x_larger = x > one;
  const Double2 larger = x_larger ? x : one, smaller = x_larger ? one : x;
  const Double2 rounding = smaller - (u - larger);
  const UInt2 bits = (UInt2)u;
  const UInt2 one_bits = (UInt2)one;
  const UInt2 biased = bits >> 52;
  // The exponent k of u as a double: 2^52 + its biased exponent, less 2^52 and the bias.
  const UInt2 two52_bits = (UInt2)(zero + 4503599627370496.0);
  const Double2 k = ((Double2)(biased | two52_bits) - 4503599627370496.0) - 1023.0;
  const UInt2 j = (bits >> 45) & 127;
  const Double2 m = (Double2)((bits & 0x000FFFFFFFFFFFFFull) | one_bits);
  const Double2 c = (Double2)((j << 45) | one_bits);
  const Double2 inverse = {kLog1pInverse[j[0]], kLog1pInverse[j[1]]};
  const Double2 log_hi = {kLog1pLogHi[j[0]], kLog1pLogHi[j[1]]};
  const Double2 log_lo = {kLog1pLogLo[j[0]], kLog1pLogLo[j[1]]};
  const Double2 r = (m - c) * inverse;
  // The polynomial -1/2 + r/3 - ... - r^6/8 by pairs of terms (Estrin's scheme): four short
  // chains instead of one of seven steps, which kept the loops that call this waiting.
  const Double2 r2 = r * r;
  const Double2 p01 = (zero - 1.0 / 2.0) + r * (1.0 / 3.0);
  const Double2 p23 = (zero - 1.0 / 4.0) + r * (1.0 / 5.0);
  const Double2 p45 = (zero - 1.0 / 6.0) + r * (1.0 / 7.0);
  const Double2 r4 = r2 * r2;
  const Double2 p = (p01 + r2 * p23) + r4 * (p45 + r2 * (-1.0 / 8.0));
  const Double2 log1p_r = r + r2 * p;
  // 1 / u to the few digits that the tiny correction needs: 1 / c times 2^-k, whose biased
  // exponent is 2046 less u's (0, a rounded 0 for the largest u, at the top of the range).
  const Double2 inverse_u = inverse * (Double2)((static_cast<std::uint64_t>(2046) - biased) << 52);
  // log(2) in two parts, the first with trailing zeros, so that k times it is exact.
  const Double2 small = log1p_r + (log_lo + k * 1.9082149292705877e-10) + rounding * inverse_u;
  return (log_hi + k * 0.6931471803691238) + small;
}

}  // namespace detail

// The scalar form, with the bits of either lane.
inline double log1p_nonneg(double x) {
  const detail::Double2 v = {x, 0.0};
  return detail::log1p_nonneg2(v)[0];
}

}  // namespace tamsel

#endif
