// The gamma-function pieces of the negative binomial model: digamma and trigamma, which the
// standard library lacks, and the log of a ratio of gamma functions, stably where the
// difference of two log-gammas would lose its digits; and log(1 - exp(-d)), the width of an
// ordinal model's middle category.
#ifndef TAMSEL_SIMD_SPECIAL_FUNCTIONS_H
#define TAMSEL_SIMD_SPECIAL_FUNCTIONS_H

#include <cmath>

namespace tamsel {

// Below this, the recurrences step x up before the asymptotic series, whose next term there
// is below 1e-16 of the sum.
constexpr double kSeriesFrom = 10.0;

// psi(x) for x > 0: psi(x) = psi(x + 1) - 1 / x up to x >= 10, then
// log x - 1 / (2x) - sum B_2k / (2k x^2k).
inline double digamma(double x) {
  if (!(x > 0.0) || std::isinf(x)) return x == INFINITY ? INFINITY : NAN;
  double shift = 0.0;
  while (x < kSeriesFrom) {
    shift -= 1.0 / x;
    x += 1.0;
  }
  const double z = 1.0 / (x * x);
  const double series =
      z * (1.0 / 12 -
           z * (1.0 / 120 -
                z * (1.0 / 252 -
                     z * (1.0 / 240 - z * (1.0 / 132 - z * (691.0 / 32760 - z * (1.0 / 12)))))));
  return shift + std::log(x) - 0.5 / x - series;
}

// psi'(x) for x > 0: psi'(x) = psi'(x + 1) + 1 / x^2 up to x >= 10, then
// 1 / x + 1 / (2x^2) + sum B_2k / x^(2k + 1).
inline double trigamma(double x) {
  if (!(x > 0.0) || std::isinf(x)) return x == INFINITY ? 0.0 : NAN;
  double shift = 0.0;
  while (x < kSeriesFrom) {
    shift += 1.0 / (x * x);
    x += 1.0;
  }
  const double z = 1.0 / (x * x);
  const double series =
      z *
      (1.0 / 6 -
       z * (1.0 / 30 -
            z * (1.0 / 42 - z * (1.0 / 30 - z * (5.0 / 66 - z * (691.0 / 2730 - z * (7.0 / 6)))))));
  return shift + (1.0 + (0.5 + series * x) / x) / x;
}

// Counts below this are whole-number sums in the functions below (and in the tables of
// their values that a model keeps per item); above, they take the closed forms.
constexpr int kSmallCount = 64;

inline bool small_count(double y) {
  return y >= 0.0 && y < kSmallCount && y == std::floor(y);
}

// lgamma(x) - (x - 1/2) log x + x - log(2 pi) / 2 for x >= 10, from Stirling's series.
inline double stirling_rest(double x) {
  const double z = 1.0 / (x * x);
  return (1.0 / 12 - z * (1.0 / 360 - z * (1.0 / 1260 - z * (1.0 / 1680 - z * (1.0 / 1188))))) / x;
}

// D(y, phi) = lgamma(y + phi) - lgamma(phi) - y log(phi), for y >= 0 and phi > 0. For a small
// whole y it is the sum over k < y of log1p(k / phi), added in order of k; for a large y and
// phi from Stirling's series, (y + phi - 1/2) log1p(y / phi) - y and the series' remainders,
// which loses nothing when phi is far larger than y; else the log-gammas themselves.
inline double log_gamma_ratio(double y, double phi) {
  if (small_count(y)) {
    double s = 0.0;
    for (int k = 1; k < static_cast<int>(y); ++k) s += std::log1p(k / phi);
    return s;
  }
  if (phi >= kSeriesFrom) {
    return (y + phi - 0.5) * std::log1p(y / phi) - y +
           (stirling_rest(y + phi) - stirling_rest(phi));
  }
  return std::lgamma(y + phi) - std::lgamma(phi) - y * std::log(phi);
}

// psi(y + phi) - psi(phi): for a small whole y the sum over k < y of 1 / (phi + k).
inline double digamma_step(double y, double phi) {
  if (small_count(y)) {
    double s = 0.0;
    for (int k = 0; k < static_cast<int>(y); ++k) s += 1.0 / (phi + k);
    return s;
  }
  return digamma(y + phi) - digamma(phi);
}

// psi'(phi) - psi'(y + phi): for a small whole y the sum over k < y of 1 / (phi + k)^2.
inline double trigamma_step(double y, double phi) {
  if (small_count(y)) {
    double s = 0.0;
    for (int k = 0; k < static_cast<int>(y); ++k) s += 1.0 / ((phi + k) * (phi + k));
    return s;
  }
  return trigamma(phi) - trigamma(y + phi);
}

// log(1 - exp(-d)) for d >= 0 (-infinity at 0): log1p(-exp(-d)) above log 2, where exp(-d)
// is small, and log(-expm1(-d)) below, where 1 - exp(-d) is; each keeps every digit.
inline double log1mexp(double d) {
  return d > 0.6931471805599453 ? std::log1p(-std::exp(-d)) : std::log(-std::expm1(-d));
}

}  // namespace tamsel

#endif
