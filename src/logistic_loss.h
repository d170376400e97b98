// The loss of the logistic factor model for binary data, for one person or one item: a cell
// whose linear predictor is s has P(y = 1) = 1 / (1 + exp(-s)) and contributes
// w * (log(1 + exp(s)) - y * s), its negative Bernoulli log-likelihood. The fit's row
// searches, the full objective and the model's named per-row functions all evaluate the
// model through this one policy (its interface is described with LinearLoss).
#ifndef TAMSEL_LOGISTIC_LOSS_H
#define TAMSEL_LOGISTIC_LOSS_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arma_compat.h"
#include "fast_exp.h"
#include "kernels.h"

namespace tamsel {

namespace detail {

typedef std::uint64_t UInt2 __attribute__((vector_size(16)));

// For the 128 points c = 1 + j / 128 that split [1, 2): 1 / c, and log(c) as the double
// nearest to it (hi) plus the double nearest to the rest (lo), worked out to 50 digits.
// clang-format off
alignas(64) constexpr double kLog1pInverse[128] = {
    1.0, 0.9922480620155039, 0.9846153846153847, 0.9770992366412213, 0.9696969696969697,
    0.9624060150375939, 0.9552238805970149, 0.9481481481481482, 0.9411764705882353,
    0.9343065693430657, 0.927536231884058, 0.920863309352518, 0.9142857142857143,
    0.9078014184397163, 0.9014084507042254, 0.8951048951048951, 0.8888888888888888,
    0.8827586206896552, 0.8767123287671232, 0.8707482993197279, 0.8648648648648649,
    0.8590604026845637, 0.8533333333333334, 0.847682119205298, 0.8421052631578947,
    0.8366013071895425, 0.8311688311688312, 0.8258064516129032, 0.8205128205128205,
    0.8152866242038217, 0.810126582278481, 0.8050314465408805, 0.8, 0.7950310559006211,
    0.7901234567901234, 0.7852760736196319, 0.7804878048780488, 0.7757575757575758,
    0.7710843373493976, 0.7664670658682635, 0.7619047619047619, 0.757396449704142,
    0.7529411764705882, 0.7485380116959064, 0.7441860465116279, 0.7398843930635838,
    0.735632183908046, 0.7314285714285714, 0.7272727272727273, 0.7231638418079096,
    0.7191011235955056, 0.7150837988826816, 0.7111111111111111, 0.7071823204419889,
    0.7032967032967034, 0.6994535519125683, 0.6956521739130435, 0.6918918918918919,
    0.6881720430107527, 0.6844919786096256, 0.6808510638297872, 0.6772486772486772,
    0.6736842105263158, 0.6701570680628273, 0.6666666666666666, 0.6632124352331606,
    0.6597938144329897, 0.6564102564102564, 0.6530612244897959, 0.649746192893401,
    0.6464646464646465, 0.6432160804020101, 0.64, 0.6368159203980099, 0.6336633663366337,
    0.6305418719211823, 0.6274509803921569, 0.624390243902439, 0.6213592233009708,
    0.6183574879227053, 0.6153846153846154, 0.6124401913875598, 0.6095238095238096,
    0.6066350710900474, 0.6037735849056604, 0.6009389671361502, 0.5981308411214953,
    0.5953488372093023, 0.5925925925925926, 0.5898617511520737, 0.5871559633027523,
    0.5844748858447488, 0.5818181818181818, 0.579185520361991, 0.5765765765765766,
    0.5739910313901345, 0.5714285714285714, 0.5688888888888889, 0.5663716814159292,
    0.5638766519823789, 0.5614035087719298, 0.5589519650655022, 0.5565217391304348,
    0.5541125541125541, 0.5517241379310345, 0.5493562231759657, 0.5470085470085471,
    0.5446808510638298, 0.5423728813559322, 0.540084388185654, 0.5378151260504201,
    0.5355648535564853, 0.5333333333333333, 0.5311203319502075, 0.5289256198347108,
    0.5267489711934157, 0.5245901639344263, 0.5224489795918368, 0.5203252032520326,
    0.5182186234817814, 0.5161290322580645, 0.5140562248995983, 0.512, 0.5099601593625498,
    0.5079365079365079, 0.5059288537549407, 0.5039370078740157, 0.5019607843137255,
};
alignas(64) constexpr double kLog1pLogHi[128] = {
    0.0, 0.007782140442054949, 0.015504186535965254, 0.02316705928153438, 0.030771658666753687,
    0.0383188643021366, 0.0458095360312942, 0.053244514518812285, 0.06062462181643484,
    0.06795066190850775, 0.07522342123758753, 0.08244366921107459, 0.08961215868968714,
    0.09672962645855111, 0.10379679368164356, 0.11081436634029011, 0.11778303565638346,
    0.12470347850095724, 0.13157635778871926, 0.13840232285911913, 0.1451820098444979,
    0.15191604202584197, 0.15860503017663857, 0.16524957289530717, 0.17185025692665923,
    0.1784076574728183, 0.184922338494012, 0.19139485299962947, 0.19782574332991987,
    0.2042155414286909, 0.21056476910734964, 0.21687393830061436, 0.22314355131420976,
    0.22937410106484582, 0.2355660713127669, 0.24171993688714516, 0.24783616390458127,
    0.25391520998096345, 0.25995752443692605, 0.26596354849713794, 0.27193371548364176,
    0.2778684510034563, 0.2837681731306446, 0.28963329258304266, 0.2954642128938359,
    0.3012613305781618, 0.3070250352949119, 0.3127557100038969, 0.3184537311185346,
    0.324119468654212, 0.329753286372468, 0.3353555419211378, 0.3409265869705932,
    0.34646676734620857, 0.3519764231571782, 0.3574558889218038, 0.3629054936893685,
    0.3683255611587076, 0.37371640979358406, 0.37907835293496944, 0.38441169891033206,
    0.3897167511400252, 0.394993808240869, 0.4002431641270127, 0.4054651081081644,
    0.4106599249852684, 0.415827895143711, 0.42096929464412963, 0.4260843953109001,
    0.4311734648183713, 0.43623676677491807, 0.4412745608048752, 0.44628710262841953,
    0.45127464413945856, 0.4562374334815876, 0.46117571512217015, 0.46608972992459924,
    0.470979715218791, 0.4758459048699639, 0.4806885293457519, 0.4855078157817008,
    0.4903039880451938, 0.4950772667978515, 0.4998278695564493, 0.5045560107523953,
    0.5092619017898079, 0.5139457511022343, 0.5186077642080457, 0.5232481437645479,
    0.5278670896208424, 0.5324647988694718, 0.5370414658968836, 0.5415972824327444,
    0.5461324375981357, 0.5506471179526623, 0.5551415075405016, 0.5596157879354227,
    0.564070138284803, 0.5685047353526688, 0.5729197535617855, 0.5773153650348236,
    0.5816917396346225, 0.5860490450035782, 0.5903874466021763, 0.5947071077466928,
    0.5990081896460834, 0.6032908514380843, 0.6075552502245418, 0.6118015411059929,
    0.616029877215514, 0.6202404097518576, 0.6244332880118935, 0.6286086594223741,
    0.6327666695710378, 0.6369074622370692, 0.6410311794209312, 0.6451379613735847,
    0.6492279466251099, 0.6533012720127457, 0.65735807270836, 0.661398482245365, 0.6654226325450905,
    0.6694306539426292, 0.6734226752121667, 0.6773988235918061, 0.6813592248079031,
    0.6853040030989194, 0.689233281238809,
};
alignas(64) constexpr double kLog1pLogLo[128] = {
    0.0, -1.2819179123343845e-20, -3.278321022892429e-19, -1.1769544932063305e-18,
    1.0431732029005968e-18, -2.357996157351286e-18, 1.902959866474257e-18, -1.665575816973663e-18,
    2.6424025938726934e-18, -1.2802141240611733e-18, -5.930604196293241e-18, 5.700437773813987e-18,
    -5.4268129336647135e-18, -5.597397486289965e-19, 5.47772415726659e-18, 1.183748342825649e-18,
    -1.1971685747593677e-18, -4.6522609636496624e-18, 1.1123000879729588e-17, 4.447777301357527e-18,
    8.242418783022475e-18, 6.4838631244022194e-18, 1.1257003872182592e-17, -1.0094935622322628e-17,
    -6.0224538210113705e-18, -1.2432553788701131e-17, 3.0236614153574064e-18,
    -1.2129496905792884e-17, 1.2821194372980142e-17, 2.7338281018722773e-18, -4.249405314729895e-18,
    4.551026193234283e-18, -9.091270597324799e-18, 9.927671823978025e-18, -2.3943371495187355e-18,
    8.900990022166643e-18, -1.2432209578702523e-17, -8.048097394424201e-18, 2.069806938978935e-17,
    5.3393802761314314e-18, 7.83319637697442e-19, -9.16018294909263e-19, -2.032665581126656e-17,
    2.0535953219858174e-17, -2.16461086040599e-17, -9.048511144048564e-18, -1.2319916200101964e-17,
    -1.451808353098951e-17, 2.7114779367326236e-17, -7.958214381893813e-18, 2.122020616196946e-18,
    1.834564437059473e-17, 1.7467136443544747e-17, 1.028583585496265e-17, -1.2953893030191963e-17,
    -2.5136910072413547e-17, -2.1492361455310972e-17, 2.690672380132659e-17, 2.1836211281198184e-17,
    1.587939415338447e-17, -1.612149700764673e-17, 2.734172667856699e-17, -1.5113724418336168e-17,
    -1.1349239205188711e-17, -2.8811380259626426e-18, 9.53814259997222e-18, -2.48753990369597e-17,
    3.729923775655343e-18, -2.499176776547466e-17, 1.9420511053537492e-17, -1.8379648230620457e-18,
    2.5088908423700173e-17, -1.8182541194649598e-17, 2.6777397456140527e-17, 2.122222784062318e-17,
    1.741614762798376e-17, -1.4116523239904406e-17, 6.232095439601591e-18, -6.181952722542219e-18,
    5.0660455855585734e-18, -1.6618350693852048e-17, 2.1092325546314864e-17, -8.307950959627356e-18,
    1.8560027823355852e-17, -2.4888518873597905e-17, 4.4229949554747315e-17, 3.397548559332142e-17,
    -3.07373792013847e-17, -3.1833882216350925e-17, -3.938876121973919e-18, -9.149239241180804e-19,
    3.599743846939586e-17, -3.748764246125639e-17, -2.785373590779381e-17, -2.239429485856908e-17,
    -2.9237930089834585e-17, 2.685492580212308e-17, -4.713528538503788e-17, -5.4267346029482773e-17,
    2.6028017871307396e-17, -8.903591846974013e-18, -2.4128853204003212e-17, -3.058363205263577e-17,
    2.789809900502368e-17, 1.3751689964323675e-17, 2.169308759646737e-17, 9.9400563470175e-18,
    -2.5212767604971525e-17, -3.7397759448726e-17, -3.488611895632145e-17, -3.989161064307651e-17,
    3.9598137234402294e-17, 4.3538742607970387e-17, 5.3103007491432875e-17, 5.422955873465247e-17,
    5.023567605577645e-17, 9.346960920120906e-19, -3.408303836279946e-17, -4.306892322029408e-17,
    3.287034671639441e-17, -7.603333785634003e-18, -3.769421986743112e-17, 2.823733943928343e-17,
    2.1065619172826132e-17, -2.0978183882652005e-18, -4.9888733319242566e-17, 4.893484946270261e-17,
    -2.3207793837229205e-17,
};
// clang-format on

// log(1 + x) for x in [0, 1] (NaN gives NaN), two at a time, to within about 1.5 units in
// the last place. u = 1 + x is rounded, but its error x - (u - 1) is exact and enters to
// first order as (x - (u - 1)) / u. u = c (1 + r) with c = 1 + j / 128 from the leading bits
// of u, so that u - c is exact and 0 <= r < 2^-7, and log(u) = log(c) + log(1 + r) by a
// polynomial of degree 8 whose remainder is below 2^-63 / 9. For u below 1 + 2^-7, c is 1
// and log(u) is that polynomial alone, so a small x keeps every digit.
TAMSEL_ALWAYS_INLINE Double2 log1p_unit2(const Double2& x) {
  const Double2 zero = {}, one = zero + 1.0;
  const Double2 u = one + x;
  const Double2 rounding = x - (u - one);
  const UInt2 bits = (UInt2)u;
  const UInt2 one_bits = (UInt2)one;
  // The exponent k of u (0, or 1 for u = 2) as a double: 2^52 + k, less 2^52.
  const UInt2 two52_bits = (UInt2)(zero + 4503599627370496.0);
  const Double2 k = ((Double2)((bits >> 52) | two52_bits) - 4503599627370496.0) - 1023.0;
  const UInt2 j = (bits >> 45) & 127;
  const Double2 m = (Double2)((bits & 0x000FFFFFFFFFFFFFull) | one_bits);
  const Double2 c = (Double2)((j << 45) | one_bits);
  const Double2 inverse = {kLog1pInverse[j[0]], kLog1pInverse[j[1]]};
  const Double2 log_hi = {kLog1pLogHi[j[0]], kLog1pLogHi[j[1]]};
  const Double2 log_lo = {kLog1pLogLo[j[0]], kLog1pLogLo[j[1]]};
  const Double2 r = (m - c) * inverse;
  Double2 p = zero - 1.0 / 8.0;
  p = p * r + 1.0 / 7.0;
  p = p * r - 1.0 / 6.0;
  p = p * r + 1.0 / 5.0;
  p = p * r - 1.0 / 4.0;
  p = p * r + 1.0 / 3.0;
  p = p * r - 1.0 / 2.0;
  const Double2 log1p_r = r + (r * r) * p;
  // 1 / u to the few digits that the tiny correction needs.
  const Double2 inverse_u = inverse * (k > zero ? zero + 0.5 : one);
  // log(2) in two parts, the first with trailing zeros, so that k times it is exact.
  const Double2 small = log1p_r + (log_lo + k * 1.9082149292705877e-10) + rounding * inverse_u;
  return (log_hi + k * 0.6931471803691238) + small;
}

// exp(-|m|), two at a time, accurate to a few units in the last place (see fast_exp.h).
// Below -700 the table-driven exponential stops; exp(x + 700) exp(-700) carries on into the
// subnormal range and to 0.
TAMSEL_ALWAYS_INLINE Double2 exp_neg_abs2(const Double2& m) {
  const Double2 zero = {};
  const Int2 sign_bits = {INT64_MIN, INT64_MIN};
  const Double2 x = (Double2)((Int2)m | sign_bits);
  const auto far = x < -700.0;
  Double2 e;
  exp_approx2(far ? x + 700.0 : x, e);
  return e * (far ? zero + 9.85967654375977e-305 : zero + 1.0);
}

// log(1 + exp(m)) = log1p(exp(-|m|)) + max(m, 0): the exponential is at most 1, so it never
// overflows, and log1p keeps every digit of a small argument, so that for very negative m
// the value is exp(m) rather than a rounded 0 of log(1 + tiny). e must be exp(-|m|).
TAMSEL_ALWAYS_INLINE Double2 softplus_given2(const Double2& m, const Double2& e) {
  const Double2 zero = {};
  return log1p_unit2(e) + (m > zero ? m : zero);
}

// 1 / (1 + exp(-m)) from the same e = exp(-|m|), which keeps the denominator in [1, 2].
TAMSEL_ALWAYS_INLINE Double2 logistic_given2(const Double2& m, const Double2& e) {
  const Double2 zero = {};
  const Double2 q = (zero + 1.0) / (1.0 + e);
  return m >= zero ? q : e * q;
}

}  // namespace detail

// The model's functions of one predictor. Each cell's value comes from the two-at-a-time
// forms above, whose lanes compute alike, so that a cell has the same bits whether it is
// evaluated alone or as one of a pair.
inline double softplus(double m) {
  const detail::Double2 v = {m, 0.0};
  return detail::softplus_given2(v, detail::exp_neg_abs2(v))[0];
}
inline double logistic(double m) {
  const detail::Double2 v = {m, 0.0};
  return detail::logistic_given2(v, detail::exp_neg_abs2(v))[0];
}

namespace detail {

// A sum of logarithms taken as the logarithm of a product: each positive finite u is split
// into its binary exponent, added as an integer, and its mantissa in [1, 2), multiplied into
// a running product; once per block the product gives its exponent up as well, so that it
// never overflows. One logarithm at the end replaces one per term. Each product rounds by
// half a unit, so n terms are off by at most about n / 2 units of rounding in all, the same
// as the rounding of a plain sum of n logarithms.
class LogSum {
 public:
  // Terms between two renormalisations, per lane: the product stays below 2^kBlock.
  static constexpr int kBlock = 512;

  void add(const Double2& u) {
    const UInt2 bits = (UInt2)u;
    exponents_ += bits >> 52;
    product_ *= (Double2)((bits & kMantissaBits) | kOneBits);
    terms_ += 2;
  }
  void renormalise() {
    const UInt2 bits = (UInt2)product_;
    // The product's own exponent; its bias is taken off with that of the terms at the end.
    exponents_ += bits >> 52;
    product_ = (Double2)((bits & kMantissaBits) | kOneBits);
    terms_ += 2;
  }
  double value() {
    renormalise();
    const double exponent = static_cast<double>(static_cast<std::int64_t>(
        exponents_[0] + exponents_[1] - static_cast<std::uint64_t>(1023) * terms_));
    return exponent * 0.6931471805599453 + std::log(product_[0] * product_[1]);
  }

 private:
  static constexpr UInt2 kMantissaBits = {0x000FFFFFFFFFFFFFull, 0x000FFFFFFFFFFFFFull};
  static constexpr UInt2 kOneBits = {0x3FF0000000000000ull, 0x3FF0000000000000ull};
  Double2 product_ = {1.0, 1.0};
  UInt2 exponents_ = {};
  std::uint64_t terms_ = 0;
};

// Sum over i < n of log(1 + we[i] * f[i]), the pair f[i], f[i + 1] first replaced by
// next(i, pair) for even i, in vector registers. For an odd last cell `pair` is false, and
// neither next() nor this reads past it. next() may write the we[i] it is about to be read
// with. we[i] * f[i] must be finite and >= 0 for the sum to mean anything.
template <class Next>
TAMSEL_ALWAYS_INLINE double sum_log1p_products(const double* we, double* f, index_t n, Next next) {
  LogSum sum;
  const Double2 one = {1.0, 1.0};
  const index_t pairs_end = n & ~static_cast<index_t>(1);
  index_t i = 0;
  while (i < pairs_end) {
    const index_t block_end =
        std::min<index_t>(pairs_end, i + 2 * static_cast<index_t>(LogSum::kBlock));
    for (; i < block_end; i += 2) {
      const Double2 fv = next(i, true);
      store2(f + i, fv);
      sum.add(one + load2(we + i) * fv);
    }
    sum.renormalise();
  }
  if (i < n) {
    const Double2 fv = next(i, false);
    f[i] = fv[0];
    const Double2 u = {1.0 + we[i] * fv[0], 1.0};
    sum.add(u);
  }
  return sum.value();
}

}  // namespace detail

// The cells of a person or an item: w * (log(1 + exp(s)) - y * s); the gradient is M' r / n
// with r = w * (1 / (1 + exp(-s)) - y), masked by the item's loading pattern when there is
// one.
//
// Along a line the linear predictor is s - t d, so the line's sum splits, as the Poisson
// model's does, into
//   sum w log(1 + exp(s) exp(-t d))  -  sum w y s  +  t sum w y d,
// whose last two sums are formed once per gradient step, in one pass with the first
// candidate. The search halves t from one candidate to the next, so each factor exp(-t d)
// after the first is the square root of the one before. What is left per cell is a
// logarithm, and the logarithm of a sum of terms is the sum of logarithms of a product:
// with weights of 0 and 1 the first sum is the logarithm of the product of the
// 1 + w exp(s) exp(-t d), taken with LogSum. A candidate therefore costs a square root, two
// products and a few integer operations per cell, and one logarithm in all.
//
// The line's values decide clear comparisons only. The first factor comes from an
// exponential accurate to a few units in the last place, exp(s) from a division, and each
// cell's logarithm is then off by a few units of rounding in absolute terms, whatever its
// size; the bound of the terms that the line reports adds the sum of the weights to cover
// that.
class LogisticLoss : public ExpChainSplitLine<LogisticLoss> {
 public:
  static constexpr const char* objective_data_check = kElementWise;
  static constexpr bool prediction_first_in_subtraction = true;

  double cell(double y, double w, double s) const { return w * (softplus(s) - y * s); }

  // The gradient's weights, and the objective at p from its product form when that applies
  // (the same conditions as the line's: weights of 0 and 1, finite data and predictors),
  // else cell by cell. The product form spares the logarithm per cell that is most of the
  // cost of a direct evaluation; the search evaluates the objective at p directly whenever a
  // decision against it is close (see LineRow).
  double start_sums(const double* y, const double* w, const double* s, index_t n, double* r,
                    const unsigned char* odd) {
    using detail::Double2;
    using detail::Int2;
    using detail::load2;
    exp_neg_abs_.resize(n);
    double* en = exp_neg_abs_.data();
    const Double2 zero = {}, one = zero + 1.0;
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    Double2 positive = zero, ys = zero, ys_abs = zero, w_sum = zero;
    Int2 bad = {};
    const double L =
        detail::sum_log1p_products(w, en, n, [&](index_t i, bool pair) TAMSEL_INLINE_BODY {
          Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0};
          if (pair) {
            yv = load2(y + i);
            wv = load2(w + i);
            sv = load2(s + i);
          }
          const Double2 e = detail::exp_neg_abs2(sv);
          const Double2 rv = wv * (detail::logistic_given2(sv, e) - yv);
          if (pair) {
            detail::store2(r + i, rv);
          } else {
            r[i] = rv[0];
          }
          const Double2 wys = wv * yv * sv;
          positive += wv * (sv > zero ? sv : zero);
          ys += wys;
          ys_abs += (Double2)((Int2)wys & ~sign_bits);
          w_sum += wv;
          // False for NaN (and infinite s gives a NaN product): any marks the form as unusable.
          bad |= ~(((wv == zero) | (wv == one)) & (wys - wys == zero));
          return e;
        });
    const double positive_sum = positive[0] + positive[1], ys_sum = ys[0] + ys[1];
    const double scale = L + positive_sum + (ys_abs[0] + ys_abs[1]) + (w_sum[0] + w_sum[1]);
    const double S = (L + positive_sum) - ys_sum;
    start_exact_ = (bad[0] | bad[1]) != 0 || !std::isfinite(S) || !std::isfinite(scale);
    if (start_exact_) return direct_sum(y, w, s, n, start_scale_, odd);
    start_scale_ = scale;
    return S;
  }
  // Whether the last start_sums() evaluated the objective cell by cell.
  bool start_exact() const { return start_exact_; }
  // The sum of |terms| at the p of the last start_sums(); after the product form, a bound of
  // it that also covers that form's error (as a line's scale does).
  double start_scale() const { return start_scale_; }
  double direct_sum(const double* y, const double* w, const double* s, index_t n, double& scale,
                    const unsigned char* odd) const {
    return sum_pairs(y, w, s, n, scale, odd);
  }

 private:
  friend class ExpChainSplitLine<LogisticLoss>;

  // The cells' terms w (softplus(s) - y s), a pair at a time. Without parities, even cells in
  // the first lane and odd ones in the second: the order of sum_cells(), which gives the same
  // bits as the matrix library's sum of the cells. With them, each pair's two terms go to the
  // running sums of their positions' parities, as sum_cells() adds them.
  static double sum_pairs(const double* y, const double* w, const double* s, index_t n,
                          double& abs_sum, const unsigned char* odd) {
    using detail::Double2;
    using detail::Int2;
    using detail::load2;
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    auto term = [](const Double2& yv, const Double2& wv, const Double2& sv) TAMSEL_INLINE_BODY {
      const Double2 e = detail::exp_neg_abs2(sv);
      return wv * (detail::softplus_given2(sv, e) - yv * sv);
    };
    index_t i = 0;
    if (odd != nullptr) {
      double even = 0.0, odd_sum = 0.0, abs = 0.0;
      auto add = [&](double a, unsigned char at_odd) TAMSEL_INLINE_BODY {
        even += kept_or_zero(a, at_odd == 0);
        odd_sum += kept_or_zero(a, at_odd != 0);
        abs += std::fabs(a);
      };
      for (; i + 2 <= n; i += 2) {
        const Double2 t = term(load2(y + i), load2(w + i), load2(s + i));
        add(t[0], odd[i]);
        add(t[1], odd[i + 1]);
      }
      if (i < n) {
        const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0};
        add(term(yv, wv, sv)[0], odd[i]);
      }
      abs_sum = abs;
      return even + odd_sum;
    }
    Double2 sum = {}, abs = {};
    for (; i + 2 <= n; i += 2) {
      const Double2 t = term(load2(y + i), load2(w + i), load2(s + i));
      sum += t;
      abs += (Double2)((Int2)t & ~sign_bits);
    }
    double even = sum[0], odd_sum = sum[1], abs_even = abs[0], abs_odd = abs[1];
    if (i < n) {
      const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0};
      const double a = term(yv, wv, sv)[0];
      even += a;
      abs_even += std::fabs(a);
    }
    abs_sum = abs_even + abs_odd;
    return even + odd_sum;
  }

  // The product form needs weights of 0 or 1 (the interface's only weights), finite data and
  // directions, and every exp(s) well inside the range of normal doubles; otherwise each
  // candidate is evaluated cell by cell, so that NaN and infinity come out as the direct sum
  // gives them. exp(s) is 1 / exp(-|s|) for s >= 0, from the start's exponentials. The sums
  // of the split form, the checks and the first candidate's factors and logarithms are one
  // pass over the cells; what it found decides afterwards whether the candidate stands.
  double first_pass(double t, const double* y, const double* w, const double* s, const double* d,
                    index_t n) {
    using detail::Double2;
    using detail::Int2;
    using detail::load2;
    const double* en = exp_neg_abs_.data();
    double* we = w_exp_s_.data();
    const Double2 zero = {}, one = zero + 1.0;
    const double neg_t = -t;
    SplitSums sums;
    Double2 w_sum = zero;
    Int2 bad = {};
    const double L = detail::sum_log1p_products(
        we, factor_.data(), n, [&](index_t i, bool pair) TAMSEL_INLINE_BODY {
          Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {s[i], 0.0}, dv = {d[i], 0.0},
                  env = {en[i], 1.0};
          if (pair) {
            yv = load2(y + i);
            wv = load2(w + i);
            sv = load2(s + i);
            dv = load2(d + i);
            env = load2(en + i);
          }
          const Double2 d_abs = sums.add(yv, wv, sv, dv);
          w_sum += wv;
          const Double2 ex = sv >= zero ? one / env : env;
          // False for NaN: any NaN marks the pass as bad.
          bad |= ~(((wv == zero) | (wv == one)) & (ex > kMinExp) & (ex < kMaxExp) &
                   (d_abs <= DBL_MAX));
          const Double2 wex = wv * ex;
          we[i] = wex[0];
          if (pair) we[i + 1] = wex[1];
          Double2 fv;
          detail::exp_approx2(dv * neg_t, fv);
          return fv;
        });
    w_sum_ = w_sum[0] + w_sum[1];
    take_split_sums(sums, bad, t);
    return L;
  }

  // The factors exp(-t d) afresh.
  double fresh(double t, const double* d, index_t n) {
    using detail::Double2;
    const double neg_t = -t;
    return detail::sum_log1p_products(w_exp_s_.data(), factor_.data(), n,
                                      [d, neg_t](index_t i, bool pair) TAMSEL_INLINE_BODY {
                                        Double2 dv = {d[i], 0.0};
                                        if (pair) dv = detail::load2(d + i);
                                        Double2 fv;
                                        detail::exp_approx2(dv * neg_t, fv);
                                        return fv;
                                      });
  }

  // The factors at half the last step: their square roots.
  double chain(index_t n) {
    using detail::Double2;
    double* f = factor_.data();
    return detail::sum_log1p_products(w_exp_s_.data(), f, n,
                                      [f](index_t i, bool pair) TAMSEL_INLINE_BODY {
                                        Double2 fv = {f[i], 1.0};
                                        if (pair) fv = detail::load2(f + i);
#if defined(__SSE2__)
                                        return (Double2)_mm_sqrt_pd((__m128d)fv);
#else
      const Double2 root = {std::sqrt(fv[0]), std::sqrt(fv[1])};
      return root;
#endif
                                      });
  }

  // Each cell's logarithm is off by a few units of rounding in absolute terms, whatever its
  // size: the sum of the weights covers that.
  double line_scale(double bound) const {
    return bound + w_sum_;
  }

  std::vector<double> exp_neg_abs_;
  double w_sum_ = 0.0;
  bool start_exact_ = true;
};

}  // namespace tamsel

#endif
