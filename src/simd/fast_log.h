// log(1 + x) two at a time in vector registers, from one table of 128 points: for x in
// [0, 1], the logistic model's log(1 + exp(-|m|)), and for any x >= 0, the negative binomial
// model's lines and size steps, where a candidate costs one such logarithm per cell and the
// standard library's log1p would stay scalar and cost several times as much. The negative
// binomial kernels run four at a time where the processor has AVX2 (wide_lanes()), with the
// exponential, logarithm and logistic of their cells written once for any number of lanes,
// each lane computing what the two-lane forms compute.
#ifndef TAMSEL_SIMD_FAST_LOG_H
#define TAMSEL_SIMD_FAST_LOG_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "simd/fast_exp.h"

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

// Four doubles in one AVX register, for the negative binomial kernels' wide path (see
// wide_lanes()). Like Double2, passed by reference only: a function without AVX that took or
// returned one by value would change the calling convention.
typedef double Double4 __attribute__((vector_size(32)));
typedef std::int64_t Int4 __attribute__((vector_size(32)));
typedef std::uint64_t UInt4 __attribute__((vector_size(32)));

// The kernels below are written once for any number of lanes: each lane computes what the
// two-lane forms compute, operation for operation, so that a cell has the same bits in either
// width.
template <int kLanes>
struct Lanes;
template <>
struct Lanes<2> {
  typedef Double2 D;
  typedef Int2 I;
  typedef UInt2 U;
};
template <>
struct Lanes<4> {
  typedef Double4 D;
  typedef Int4 I;
  typedef UInt4 U;
};
template <class V>
struct LanesOf;
template <>
struct LanesOf<Double2> {
  static constexpr int n = 2;
  typedef Int2 I;
  typedef UInt2 U;
};
template <>
struct LanesOf<Double4> {
  static constexpr int n = 4;
  typedef Int4 I;
  typedef UInt4 U;
};

template <class V>
TAMSEL_ALWAYS_INLINE void load_lanes(const double* p, V& v) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
TAMSEL_ALWAYS_INLINE void store_lanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
template <class V, class J>
TAMSEL_ALWAYS_INLINE void gather_lanes(const double* table, const J& j, V& out) {
  for (int l = 0; l < LanesOf<V>::n; ++l) out[l] = table[j[l]];
}
// Running sums of even and odd cells: four lanes add as two pairs, one after the other, as
// the two-lane loops add them.
TAMSEL_ALWAYS_INLINE void add_pairs(Double2& sum, const Double2& x) {
  sum += x;
}
TAMSEL_ALWAYS_INLINE void add_pairs(Double2& sum, const Double4& x) {
  const Double2 low = {x[0], x[1]}, high = {x[2], x[3]};
  sum += low;
  sum += high;
}
TAMSEL_ALWAYS_INLINE void or_pairs(Int2& flags, const Int2& x) {
  flags |= x;
}
TAMSEL_ALWAYS_INLINE void or_pairs(Int2& flags, const Int4& x) {
  const Int2 low = {x[0], x[1]}, high = {x[2], x[3]};
  flags |= low | high;
}

// Cells [0, n) in chunks of kLanes, then pairs: step(i, LaneCount<lanes>()) for each chunk.
// Returns where the chunks end (n - 1 when one cell is left over).
template <int kLanes>
struct LaneCount {
  static constexpr int value = kLanes;
};
template <class Step>
TAMSEL_ALWAYS_INLINE index_t for_lanes(index_t n, Step step, LaneCount<4>) {
  index_t i = 0;
  for (; i + 4 <= n; i += 4) step(i, LaneCount<4>());
  for (; i + 2 <= n; i += 2) step(i, LaneCount<2>());
  return i;
}
template <class Step>
TAMSEL_ALWAYS_INLINE index_t for_lanes(index_t n, Step step, LaneCount<2>) {
  index_t i = 0;
  for (; i + 2 <= n; i += 2) step(i, LaneCount<2>());
  return i;
}

// Square roots lane by lane (a loop of std::sqrt would stay scalar because of errno); four
// lanes as two pairs, which needs no instruction beyond SSE2.
TAMSEL_ALWAYS_INLINE void sqrt_lanes(const Double2& x, Double2& out) {
#if defined(__SSE2__)
  out = (Double2)_mm_sqrt_pd((__m128d)x);
#else
  out = Double2{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}
TAMSEL_ALWAYS_INLINE void sqrt_lanes(const Double4& x, Double4& out) {
  const Double2 low = {x[0], x[1]}, high = {x[2], x[3]};
  Double2 low_root, high_root;
  sqrt_lanes(low, low_root);
  sqrt_lanes(high, high_root);
  out = Double4{low_root[0], low_root[1], high_root[0], high_root[1]};
}

// Whether this processor runs the four-lane forms (AVX2, and an operating system that keeps
// its registers), unless a test has asked for the two-lane ones. Both give the same bits.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TAMSEL_WIDE_LANES 1
#define TAMSEL_TARGET_WIDE __attribute__((target("avx2")))
#else
#define TAMSEL_WIDE_LANES 0
#define TAMSEL_TARGET_WIDE
#endif
inline bool& wide_lanes_allowed() {
  static bool allowed = true;
  return allowed;
}
inline bool wide_lanes() {
#if TAMSEL_WIDE_LANES
  static const bool supported = []() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported && wide_lanes_allowed();
#else
  return false;
#endif
}

// exp_approx2() in any number of lanes, operation for operation.
template <class V>
TAMSEL_ALWAYS_INLINE void exp_lanes(const V& in, V& out) {
  exp_lanes_of<V, typename LanesOf<V>::I>(in, out);
}

// exp(x) lane by lane: exp_lanes() within [-700, 700], and std::exp outside it (infinities
// and NaN among them), so that a lane's value depends on its own x alone.
template <class V>
TAMSEL_ALWAYS_INLINE void exp_lanes_whole_range(const V& x, V& out) {
  typedef typename LanesOf<V>::I I;
  const I none = {};
  const I sign_bits = none | INT64_MIN;
  exp_lanes(x, out);
  // False for NaN.
  const I inside = (V)((I)x & ~sign_bits) <= 700.0;
  I all = inside;
  for (int l = 1; l < LanesOf<V>::n; ++l) all[0] &= inside[l];
  if (all[0] != 0) return;
  for (int l = 0; l < LanesOf<V>::n; ++l) {
    if (inside[l] == 0) out[l] = std::exp(x[l]);
  }
}
// exp(-|m|), as the logistic model's exp_neg_abs2() gives it: an argument below -700 is
// moved into the exponential's range and the result scaled back.
template <class V>
TAMSEL_ALWAYS_INLINE void exp_neg_abs_lanes(const V& m, V& out) {
  typedef typename LanesOf<V>::I I;
  const V zero = {};
  const I none = {};
  const I sign_bits = none | INT64_MIN;
  const V x = (V)((I)m | sign_bits);
  const auto far = x < -700.0;
  V e;
  exp_lanes(far ? x + 700.0 : x, e);
  out = e * (far ? zero + 9.85967654375977e-305 : zero + 1.0);
}

// 1 / (1 + exp(-m)) from e = exp(-|m|), as the logistic model's logistic_given2().
template <class V>
TAMSEL_ALWAYS_INLINE void logistic_given_lanes(const V& m, const V& e, V& out) {
  const V zero = {};
  const V q = (zero + 1.0) / (1.0 + e);
  out = m >= zero ? q : e * q;
}

// u = 2^k c (1 + r), for the logarithms below: k u's binary exponent (as a double, from
// 2^52 + its biased exponent less 2^52 and the bias), c = 1 + j / 128 from the leading bits
// of u's mantissa m, so that m - c is exact and 0 <= r < 2^-7, and the table's 1 / c and
// log(c) for that j.
template <class V>
struct LogSplitLanes {
  typedef typename LanesOf<V>::U U;
  U biased;
  V k, inverse, log_hi, log_lo, r;

  TAMSEL_ALWAYS_INLINE explicit LogSplitLanes(const V& u) {
    const V zero = {}, one = zero + 1.0;
    const U bits = (U)u;
    const U one_bits = (U)one;
    biased = bits >> 52;
    const U two52_bits = (U)(zero + 4503599627370496.0);
    k = ((V)(biased | two52_bits) - 4503599627370496.0) - 1023.0;
    const U j = (bits >> 45) & 127;
    const V m = (V)((bits & 0x000FFFFFFFFFFFFFull) | one_bits);
    const V c = (V)((j << 45) | one_bits);
    gather_lanes(kLog1pInverse, j, inverse);
    gather_lanes(kLog1pLogHi, j, log_hi);
    gather_lanes(kLog1pLogLo, j, log_lo);
    r = (m - c) * inverse;
  }
};
typedef LogSplitLanes<Double2> LogSplit;

// log(1 + x) for x in [0, 1] (NaN gives NaN), in any number of lanes, to within about 1.5
// units in the last place. u = 1 + x is rounded, but its error x - (u - 1) is exact and enters to
// first order as (x - (u - 1)) / u. u = c (1 + r) with c = 1 + j / 128 from the leading bits
// of u, so that u - c is exact and 0 <= r < 2^-7, and log(u) = log(c) + log(1 + r) by a
// polynomial of degree 8 whose remainder is below 2^-63 / 9. For u below 1 + 2^-7, c is 1
// and log(u) is that polynomial alone, so a small x keeps every digit.
template <class V>
TAMSEL_ALWAYS_INLINE void log1p_unit_lanes(const V& x, V& out) {
  const V zero = {}, one = zero + 1.0;
  const V u = one + x;
  const V rounding = x - (u - one);
  // k is 0, or 1 for u = 2.
  const LogSplitLanes<V> split(u);
  const V &k = split.k, &inverse = split.inverse, &log_hi = split.log_hi, &log_lo = split.log_lo,
          &r = split.r;
  V p = zero - 1.0 / 8.0;
  p = p * r + 1.0 / 7.0;
  p = p * r - 1.0 / 6.0;
  p = p * r + 1.0 / 5.0;
  p = p * r - 1.0 / 4.0;
  p = p * r + 1.0 / 3.0;
  p = p * r - 1.0 / 2.0;
  const V log1p_r = r + (r * r) * p;
  // 1 / u to the few digits that the tiny correction needs.
  const V inverse_u = inverse * (k > zero ? zero + 0.5 : one);
  // log(2) in two parts, the first with trailing zeros, so that k times it is exact.
  const V small = log1p_r + (log_lo + k * 1.9082149292705877e-10) + rounding * inverse_u;
  out = (log_hi + k * 0.6931471803691238) + small;
}
TAMSEL_ALWAYS_INLINE Double2 log1p_unit2(const Double2& x) {
  Double2 out;
  log1p_unit_lanes(x, out);
  return out;
}

// log(1 + x) for finite x >= 0 to within about 2 units in the last place; NaN gives NaN,
// and infinity or a negative x a wrong value (callers check). It is log1p_unit2() taken to
// every binary exponent: u = 1 + x is rounded, but its error is exact (the smaller of 1 and x
// less what u kept of it) and enters to first order as that error / u; u = 2^k c (1 + r)
// with c = 1 + j / 128 from the leading bits of u's mantissa, so log(u) = k log(2) + log(c)
// + log(1 + r), log(c) from the same table and log(1 + r) from the same polynomial, evaluated in
// another order. For u
// below 1 + 2^-7, k and j are 0 and log(u) is the polynomial alone, so that a small x keeps
// every digit.
template <class V>
TAMSEL_ALWAYS_INLINE void log1p_nonneg_lanes(const V& x, V& out) {
  typedef typename LanesOf<V>::U U;
  const V zero = {}, one = zero + 1.0;
  const V u = one + x;
  const auto x_larger = x > one;
  const V larger = x_larger ? x : one, smaller = x_larger ? one : x;
  const V rounding = smaller - (u - larger);
  const LogSplitLanes<V> split(u);
  const V &k = split.k, &inverse = split.inverse, &log_hi = split.log_hi, &log_lo = split.log_lo,
          &r = split.r;
  const U& biased = split.biased;
  // The polynomial -1/2 + r/3 - ... - r^6/8 by pairs of terms (Estrin's scheme): four short
  // chains instead of one of seven steps, which kept the loops that call this waiting.
  const V r2 = r * r;
  const V p01 = (zero - 1.0 / 2.0) + r * (1.0 / 3.0);
  const V p23 = (zero - 1.0 / 4.0) + r * (1.0 / 5.0);
  const V p45 = (zero - 1.0 / 6.0) + r * (1.0 / 7.0);
  const V r4 = r2 * r2;
  const V p = (p01 + r2 * p23) + r4 * (p45 + r2 * (-1.0 / 8.0));
  const V log1p_r = r + r2 * p;
  // 1 / u to the few digits that the tiny correction needs: 1 / c times 2^-k, whose biased
  // exponent is 2046 less u's (0, a rounded 0 for the largest u, at the top of the range).
  const V inverse_u = inverse * (V)((static_cast<std::uint64_t>(2046) - biased) << 52);
  // log(2) in two parts, the first with trailing zeros, so that k times it is exact.
  const V small = log1p_r + (log_lo + k * 1.9082149292705877e-10) + rounding * inverse_u;
  out = (log_hi + k * 0.6931471803691238) + small;
}
TAMSEL_ALWAYS_INLINE Double2 log1p_nonneg2(const Double2& x) {
  Double2 out;
  log1p_nonneg_lanes(x, out);
  return out;
}

}  // namespace detail

// The scalar form, with the bits of either lane.
inline double log1p_nonneg(double x) {
  const detail::Double2 v = {x, 0.0};
  return detail::log1p_nonneg2(v)[0];
}

}  // namespace tamsel

#endif
