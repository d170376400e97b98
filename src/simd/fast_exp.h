// An exponential that runs in vector registers, for values that only need to be accurate to
// a few units in the last place: within [-700, 700] its relative error stays below
// 4 * DBL_EPSILON. Outside that range the result is wrong but of the same magnitude as a huge
// or tiny value, and NaN stays NaN; callers check the range. And the search line that the
// Poisson and logistic losses build on it (ExpChainSplitLine). Beside it an exponential as
// accurate as the C library's (exp_accurate()), two cells at a time, for whole arrays.
#ifndef TAMSEL_SIMD_FAST_EXP_H
#define TAMSEL_SIMD_FAST_EXP_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "linalg/kernels.h"

// The per-cell functions and loop bodies of the losses run in the innermost loops; a call per
// pair, with the running sums kept in memory across it, would cost more than their arithmetic.
#if defined(__GNUC__)
#define TAMSEL_ALWAYS_INLINE inline __attribute__((always_inline))
#define TAMSEL_INLINE_BODY __attribute__((always_inline))
#else
#define TAMSEL_ALWAYS_INLINE inline
#define TAMSEL_INLINE_BODY
#endif

namespace tamsel {

namespace detail {

// Two doubles in one SSE2 register (element-wise arithmetic with the rounding of plain
// doubles). Passed by reference only, which keeps the calling convention out of it.
typedef double Double2 __attribute__((vector_size(16)));
typedef std::int64_t Int2 __attribute__((vector_size(16)));

// 2^(j / 64), j = 0 .. 63, each the double nearest to it.
alignas(64) constexpr double kExp2Table[64] = {
    1.0,
    1.0108892860517005,
    1.0218971486541166,
    1.0330248790212284,
    1.0442737824274138,
    1.0556451783605572,
    1.0671404006768237,
    1.0787607977571199,
    1.0905077326652577,
    1.102382583307841,
    1.1143867425958924,
    1.1265216186082418,
    1.1387886347566916,
    1.1511892299529827,
    1.1637248587775775,
    1.1763969916502812,
    1.189207115002721,
    1.202156731452703,
    1.215247359980469,
    1.22848053610687,
    1.241857812073484,
    1.255380757024691,
    1.2690509571917332,
    1.2828700160787783,
    1.2968395546510096,
    1.3109612115247644,
    1.3252366431597413,
    1.339667524053303,
    1.3542555469368927,
    1.3690024229745905,
    1.383909881963832,
    1.3989796725383112,
    1.4142135623730951,
    1.42961333839197,
    1.4451808069770467,
    1.460917794180647,
    1.4768261459394993,
    1.4929077282912648,
    1.5091644275934228,
    1.5255981507445384,
    1.5422108254079407,
    1.559004400237837,
    1.5759808451078865,
    1.593142151342267,
    1.6104903319492543,
    1.6280274218573478,
    1.645755478153965,
    1.6636765803267364,
    1.681792830507429,
    1.7001063537185235,
    1.718619298122478,
    1.7373338352737062,
    1.7562521603732995,
    1.7753764925265212,
    1.7947090750031072,
    1.8142521755003989,
    1.8340080864093424,
    1.8539791250833855,
    1.8741676341103,
    1.8945759815869656,
    1.9152065613971474,
    1.9360617934922943,
    1.9571441241754002,
    1.978456026387951,
};

// 2^(j / 64) less kExp2Table[j]: the parts of the powers that the doubles miss.
alignas(64) constexpr double kExp2TableLow[64] = {
    0.0,
    -1.5234778603368577e-17,
    5.109225028973444e-17,
    7.600838874027088e-18,
    8.551889705537965e-17,
    1.759325738772092e-18,
    -7.899853966841582e-17,
    -6.656660436056593e-17,
    -3.046782079812471e-17,
    5.2660368715706944e-17,
    1.0410278456845571e-16,
    5.165856758795457e-17,
    8.912812676025408e-17,
    3.250710218863827e-17,
    3.8292048369240935e-17,
    5.554203254218079e-17,
    3.982015231465646e-17,
    6.644981499252301e-17,
    -7.712630692681488e-17,
    -1.89878163130253e-17,
    4.658027591836937e-17,
    -6.7113898212968784e-18,
    2.667932131342186e-18,
    1.713594918243561e-17,
    2.5382502794888315e-17,
    -7.181536135519454e-17,
    -2.8587312100388614e-17,
    8.927282594831732e-17,
    7.70094837980299e-17,
    9.593797919118849e-17,
    -6.770511658794786e-17,
    -9.614213209051323e-17,
    -9.667293313452913e-17,
    -1.2031642489053655e-17,
    -3.0237581349939873e-17,
    -5.600377186075216e-17,
    -3.483994556892796e-17,
    1.4192920154284036e-17,
    -1.016455327754295e-16,
    -1.1024941712342561e-16,
    7.949834809697621e-17,
    3.7812070533575275e-17,
    -1.0136916471278304e-17,
    -1.0094406542311964e-16,
    2.4707192569797888e-17,
    -6.712955084707084e-17,
    -1.0125679913674773e-16,
    5.8909926967131e-17,
    8.199010020581497e-17,
    -8.0237193703977e-18,
    -1.851380418263111e-17,
    3.164389299292957e-17,
    2.960140695448873e-17,
    6.429731796556572e-17,
    1.8227458427912087e-17,
    -9.969531538920349e-17,
    3.283107224245627e-17,
    9.761887490727594e-17,
    -6.122763413004143e-17,
    3.4034035352165297e-17,
    -1.0619946056195963e-16,
    1.0332385960676326e-16,
    8.960767791036668e-17,
    4.0388753109278167e-17,
};

inline Double2 load2(const double* p) {
  Double2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, const Double2& v) {
  std::memcpy(p, &v, sizeof v);
}

// 1.5 * 2^52: added to a double of magnitude below 2^51, it rounds it to a whole number,
// which then sits in the low bits of the sum's mantissa.
constexpr double kExpShifter = 6755399441055744.0;

// The reduction x = k ln 2 / 64 + r, |r| <= ln 2 / 128: r, and k_shifted = k +
// kExpShifter, whose bits less the shifter's are k. ln 2 / 64 is in two parts whose first has
// trailing zeros, so that k times it is exact.
template <class V>
TAMSEL_ALWAYS_INLINE void exp_reduce(const V& x, V& k_shifted, V& r) {
  const V zero = {};
  const V shifter = zero + kExpShifter;
  k_shifted = x * (64.0 / 0.6931471805599453) + shifter;
  const V kd = k_shifted - shifter;
  r = (x - kd * (6.93147180369123816490e-01 / 64.0)) - kd * (1.90821492927058770002e-10 / 64.0);
}

// x = (64 m + j) ln 2 / 64 + r with |r| <= ln 2 / 128, so exp(x) = 2^m 2^(j/64) exp(r): a
// table entry, a power of two set in its exponent bits, and a polynomial of degree five whose
// remainder is below 4e-17 relative. V is a vector of doubles and I the vector of 64-bit
// integers of its size; every lane does the same operations in the same order, so a cell's
// exponential has the same bits whatever the width it is computed in.
template <class V, class I>
TAMSEL_ALWAYS_INLINE void exp_lanes_of(const V& in, V& out) {
  const V zero = {};
  const V lo = zero - 700.0, hi = zero + 700.0;
  // Comparisons that are false for NaN, which passes through.
  V x = in < lo ? lo : in;
  x = x > hi ? hi : x;
  V k_shifted, r;
  exp_reduce(x, k_shifted, r);
  V p = r * (1.0 / 120.0) + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // (Casts between vector types of one size keep the bits.)
  const I k = (I)k_shifted - (I)(zero + kExpShifter);
  const I j = k & 63;
  V entry;
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) entry[l] = kExp2Table[j[l]];
  // Adding m to the exponent bits of an entry in [1, 2) is exact for |x| <= 700.
  const I scaled_bits = (I)entry + ((k >> 6) << 52);
  out = p * (V)scaled_bits;
}

inline void exp_approx2(const Double2& in, Double2& out) {
  exp_lanes_of<Double2, Int2>(in, out);
}

// exp(x) for two x within [-700, 700], to within about half a unit in the last place, as a
// library's exponential is: the reduction of exp_lanes_of(), a polynomial of degree six
// (remainder below 3e-20 relative), and the table entry in two parts, T + (T_low + T q),
// so that the only error of note is the last addition's rounding.
inline void exp_accurate2(const Double2& x, Double2& out) {
  const Double2 zero = {};
  Double2 k_shifted, r;
  exp_reduce(x, k_shifted, r);
  Double2 p = r * (1.0 / 720.0) + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  const Double2 q = r + (r * r) * p;
  const Int2 k = (Int2)k_shifted - (Int2)(zero + kExpShifter);
  const Int2 j = k & 63;
  Double2 entry, low;
  for (int l = 0; l < 2; ++l) {
    entry[l] = kExp2Table[j[l]];
    low[l] = kExp2TableLow[j[l]];
  }
  const Double2 near = entry + (low + entry * q);
  // The sum lies in [0.99, 2.02): adding m to its exponent bits is exact for |x| <= 700.
  out = (Double2)((Int2)near + ((k >> 6) << 52));
}

}  // namespace detail

// out[i] = exp(scale * in[i]) to a few units in the last place, i < count; the product
// scale * in[i] is rounded as a double first. Returns the sum of weight[i] * out[i], even and
// odd i in two running sums.
inline double exp_approx_dot(const double* in, double scale, const double* weight, double* out,
                             std::size_t count) {
  detail::Double2 sum = {};
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    detail::Double2 e;
    detail::exp_approx2(detail::load2(in + i) * scale, e);
    detail::store2(out + i, e);
    sum += detail::load2(weight + i) * e;
  }
  if (i < count) {
    detail::Double2 v = {in[i] * scale, 0.0}, e;
    detail::exp_approx2(v, e);
    out[i] = e[0];
    sum[0] += weight[i] * e[0];
  }
  return sum[0] + sum[1];
}

// out[i] = exp(in[i]), i < count, to within about half a unit in the last place (not always
// the bits of std::exp, which is no more exact): two cells at a time in vector registers,
// and cells outside [-700, 700] (infinities and NaN among them) by std::exp.
inline void exp_accurate(const double* in, double* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const detail::Double2 x = detail::load2(in + i);
    if (std::fabs(x[0]) <= 700.0 && std::fabs(x[1]) <= 700.0) {
      detail::Double2 e;
      detail::exp_accurate2(x, e);
      detail::store2(out + i, e);
    } else {
      out[i] = std::exp(x[0]);
      out[i + 1] = std::exp(x[1]);
    }
  }
  if (i < count) {
    // The last cell in a lane of its own, so that its bits do not depend on its place.
    const detail::Double2 x = {in[i], 0.0};
    detail::Double2 e;
    detail::exp_accurate2(x, e);
    out[i] = std::fabs(in[i]) <= 700.0 ? e[0] : std::exp(in[i]);
  }
}

// x[i] = sqrt(x[i]), i < count, for x[i] >= 0; returns the sum of weight[i] * x[i] (new
// values), even and odd i in two running sums. (A loop of std::sqrt would stay scalar because
// of errno.)
inline double sqrt_dot_in_place(double* x, const double* weight, std::size_t count) {
  std::size_t i = 0;
  PairedSum sum;
#if defined(__SSE2__)
  __m128d lanes = _mm_setzero_pd();
  for (; i + 2 <= count; i += 2) {
    const __m128d root = _mm_sqrt_pd(_mm_loadu_pd(x + i));
    _mm_storeu_pd(x + i, root);
    lanes = _mm_add_pd(lanes, _mm_mul_pd(_mm_loadu_pd(weight + i), root));
  }
  _mm_storel_pd(&sum.even, lanes);
  _mm_storeh_pd(&sum.odd, lanes);
#endif
  for (; i < count; ++i) {
    x[i] = std::sqrt(x[i]);
    sum.add(weight[i] * x[i], (i & 1) != 0);
  }
  return sum.total();
}

// The states of a search line whose factors exp(-t d) are chained by square roots as the
// search halves t (the Poisson and logistic losses). kChain: the factors at the last t are
// at hand; kNoChain: the line is trusted, but no factors are at hand; kUntrusted: every
// candidate of this step is evaluated cell by cell. Factors within exp(+-340), and exp(s)
// within 1e+-150, keep every product of the two in the range of normal doubles.
struct ExpChainLine {
  enum State { kUnprepared, kChain, kNoChain, kUntrusted };
  static constexpr double kMaxExponent = 340.0;
  static constexpr double kMinExp = 1e-150, kMaxExp = 1e150;

  // A trusted line has factors at t only where they stay in that range; d_abs_max bounds |d|.
  static State trusted_state(double t, double d_abs_max) {
    return t * d_abs_max < kMaxExponent ? kChain : kNoChain;
  }
};

// The line of a loss whose cells contribute w (F(exp(s)) - y s), F(exp(s)) = exp(s) for
// counts and log(1 + exp(s)) for binary data. Along p - t d the line's sum splits into
//   sum w F(exp(s) exp(-t d))  -  sum w y s  +  t sum w y d,
// whose last two sums, with the bounds of their terms and of |d|, are formed once per
// gradient step in one pass with the first candidate. The search halves t from one
// candidate to the next, so each later factor exp(-t d) is the square root of the one
// before; a step that is not a halving takes the factors afresh.
//
// `Loss` derives from this and supplies, for the candidates of one step:
//   double first_pass(t, y, w, s, d, n);  the first sum at t, in the pass that forms the
//                                          split sums (ended by take_split_sums())
//   double chain(n);                       the first sum at half the last t
//   double fresh(t, d, n);                 the first sum at any other t
//   double line_scale(double bound) const; the bound of the line's terms from that of the
//                                          three sums, widened by the first sum's own error
// and the gradient is the mean of M' r, masked by the item's pattern.
template <class Loss>
class ExpChainSplitLine : protected ExpChainLine {
 public:
  void finish_gradient(const double* u, index_t K, double n, const double* q, double* g) const {
    mean_gradient(u, K, n, q, g);
  }
  bool prepare_line(const double*, const double*, const double*, const double*, index_t n, double) {
    factor_.resize(n);
    w_exp_s_.resize(n);
    state_ = kUnprepared;
    last_t_ = 0.0;
    return true;
  }
  // S is the line's sum at t; scale bounds its terms and the error of its evaluation.
  bool line_sum(double t, const double* y, const double* w, const double* s, const double* d,
                index_t n, double& S, double& scale) {
    Loss& loss = static_cast<Loss&>(*this);
    double first = 0.0;
    if (state_ == kUnprepared) {
      first = loss.first_pass(t, y, w, s, d, n);
    } else if (state_ == kChain && t * 2.0 == last_t_) {
      first = loss.chain(n);
    } else if (state_ != kUntrusted) {
      state_ = trusted_state(t);
      if (state_ == kChain) first = loss.fresh(t, d, n);
    }
    last_t_ = t;
    if (state_ != kChain) return false;
    S = (first - ys_) + t * yd_;
    scale = loss.line_scale(first + ys_abs_ + t * yd_abs_);
    return std::isfinite(S) && std::isfinite(scale);
  }
  // For a search whose cells are split between processes (collective_fit.h): whether
  // line_sum() at t needs nothing but the kept factors (it halves a chained step, so the cells
  // need not be read), and whether this process's cells leave the line trusted.
  bool chains_to(double t) const { return state_ == kChain && t * 2.0 == last_t_; }
  bool trusted() const { return state_ != kUntrusted; }

 protected:
  // The split sums of the first pass, even cells in the first lane and odd ones in the
  // second.
  struct SplitSums {
    detail::Double2 ys = {}, yd = {}, ys_abs = {}, yd_abs = {}, d_max = {};

    // Adds one pair of cells; returns |d|, which NaN keeps NaN.
    TAMSEL_ALWAYS_INLINE detail::Double2 add(const detail::Double2& yv, const detail::Double2& wv,
                                             const detail::Double2& sv, const detail::Double2& dv) {
      using detail::Double2;
      using detail::Int2;
      const Int2 sign_bits = {INT64_MIN, INT64_MIN};
      const Double2 wy = wv * yv;
      const Double2 wys = wy * sv, wyd = wy * dv;
      ys += wys;
      yd += wyd;
      ys_abs += (Double2)((Int2)wys & ~sign_bits);
      yd_abs += (Double2)((Int2)wyd & ~sign_bits);
      const Double2 d_abs = (Double2)((Int2)dv & ~sign_bits);
      d_max = d_abs > d_max ? d_abs : d_max;
      return d_abs;
    }
  };

  // Ends the first pass: keeps its sums and sets the line's state at t. A pass that found a
  // cell the split form cannot take (`bad`), or sums that are not finite, leaves every
  // candidate of the step to the direct evaluation.
  void take_split_sums(const SplitSums& sums, const detail::Int2& bad, double t) {
    ys_ = sums.ys[0] + sums.ys[1];
    yd_ = sums.yd[0] + sums.yd[1];
    ys_abs_ = sums.ys_abs[0] + sums.ys_abs[1];
    yd_abs_ = sums.yd_abs[0] + sums.yd_abs[1];
    d_abs_max_ = std::max(sums.d_max[0], sums.d_max[1]);
    const bool trusted = (bad[0] | bad[1]) == 0 && std::isfinite(ys_) && std::isfinite(yd_) &&
                         std::isfinite(ys_abs_) && std::isfinite(yd_abs_);
    state_ = trusted ? trusted_state(t) : kUntrusted;
  }

  State trusted_state(double t) const { return ExpChainLine::trusted_state(t, d_abs_max_); }

  // w exp(s) and the factors exp(-t d) of the last candidate, cell by cell.
  std::vector<double> w_exp_s_, factor_;
  double ys_ = 0.0, yd_ = 0.0, ys_abs_ = 0.0, yd_abs_ = 0.0, d_abs_max_ = 0.0;
  double last_t_ = 0.0, start_scale_ = 0.0;
  State state_ = kUnprepared;
};

}  // namespace tamsel

#endif
