// One row's cells in an exact solve (newton_solve.h): what this process holds of the row,
// and its share of the sums that the solve's decisions take: the objective's sum and scale
// at a point, the gradient and the Hessian at the row's vector. A row of one process has all
// its cells here, and its shares are the row's sums; an item of a fit across processes has
// its persons' cells on each process, and the shares add up over them.
//
// The row's objective is summed as the gradient search sums it (the loss's direct sum over
// the row's cells), so the row sources of the block updates hand rows over here unchanged,
// dense or sparse; the slopes and curvatures of the cells come from the model's traits.
#ifndef TAMSEL_NEWTON_NEWTON_CELLS_H
#define TAMSEL_NEWTON_NEWTON_CELLS_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "linalg/gram.h"
#include "linalg/kernels.h"
#include "rows/block_updates.h"
#include "rows/line_row.h"
#include "simd/fast_exp.h"
#include "simd/fast_log.h"

namespace tamsel {

// The Hessian of a loss's quadratic form in the row's vector (K x K, column-major), which is
// the same for every row of a block: the form is v'Bv, so 2B_kl is its value at e_k + e_l
// less those at e_k and e_l. Empty for a loss without one.
template <class Loss>
std::vector<double> quadratic_hessian(const Loss& loss, index_t K, std::true_type) {
  std::vector<double> H(K * K), v(K, 0.0), at(K);
  for (index_t k = 0; k < K; ++k) {
    v[k] = 1.0;
    at[k] = loss.quadratic(v.data(), K);
    v[k] = 0.0;
  }
  for (index_t k = 0; k < K; ++k) {
    H[k + k * K] = 2.0 * at[k];
    for (index_t l = k + 1; l < K; ++l) {
      v[k] = v[l] = 1.0;
      const double both = loss.quadratic(v.data(), K);
      v[k] = v[l] = 0.0;
      H[k + l * K] = H[l + k * K] = both - at[k] - at[l];
    }
  }
  return H;
}
template <class Loss>
std::vector<double> quadratic_hessian(const Loss&, index_t, std::false_type) {
  return std::vector<double>();
}

// The slope and curvature of a cell as the loss sees it: the model's plain ones, or those of
// a stored cell whose row's unstored zeros come back through a quadratic form.
template <class Model, bool kQuadratic>
struct CellCurvature {
  static void of(double y, double w, double s, double sigma_square, double& slope, double& c) {
    Model::cell_derivatives(y, w, s, sigma_square, slope, c);
  }
};
template <class Model>
struct CellCurvature<Model, true> {
  static void of(double y, double w, double s, double sigma_square, double& slope, double& c) {
    Model::zero_cell_derivatives(y, w, s, sigma_square, slope, c);
  }
};

// Whether a loss bound to its row keeps, in its direct sum, what its slopes and curvatures at
// the same point need (direct_sum_keeping() and derivatives_kept(), as the negative binomial
// loss does), so that an exact solve computes each cell's exponential once per point.
template <class Loss, class = void>
struct KeepsDerivatives : std::false_type {};
template <class Loss>
struct KeepsDerivatives<Loss,
                        decltype(void(std::declval<const Loss&>().derivatives_kept(
                            nullptr, nullptr, nullptr, nullptr, index_t(0), nullptr, nullptr)))>
    : std::true_type {};

// How far a step moved the cells that count (weight not 0): the largest change of a
// prediction from the row's vector to the candidate, and the sum of the cells' curvatures at
// the vector times the changes' fourth powers (see NewtonSolve's bound on the next gain).
// The largest is infinite when a weight is negative, which that bound does not cover, or a
// change is not finite.
struct StepSpread {
  double largest, quartic;
  static constexpr double kUnbounded = HUGE_VAL;
};

// With kOwnRounding, for solves whose results are not a fit's (scoring), the arithmetic may
// differ from a fit's by rounding: a model that shares its cells' means computes them for
// the whole row at once (Model::cell_means()), as accurately but not to the bits of the
// loss's own. A fit's iterations, the logistic ones above all, depend on every bit of its
// rows' steps.
template <class Model, class Loss, bool kOwnRounding = false>
class NewtonCells {
 public:
  static constexpr bool kQuadratic = HasQuadratic<Loss>::value;
  // A loss whose cells read their item's parameter learns the row's items before its sums
  // (bind_row()), so each row keeps a loss of its own; it then gives the cells' slopes and
  // curvatures itself.
  static constexpr bool kBinds = HasItemParameter<Loss>::value;
  // A fit's rows go through the model's lane kernels where it has them (row_kernels()):
  // each cell's term and what its derivatives need of it in one pass, vector lanes of the
  // processor's width (every width gives the same bits).
  static constexpr bool kKernels =
      !kOwnRounding && !kQuadratic && !kBinds && Model::template row_kernels<Loss>();
  // The cells' means come out of the objective's evaluation and serve the derivatives at
  // the same point.
  static constexpr bool kMeans =
      !kKernels && !kQuadratic && !kBinds && Model::template shares_cell_mean<Loss>();
  // A bound loss that keeps its cells' exponentials for the derivatives.
  static constexpr bool kBoundKeeps = kBinds && KeepsDerivatives<Loss>::value;
  // Whether the evaluation keeps a number per cell for the derivatives at the same point (in
  // mu_, the candidate's in muz_).
  static constexpr bool kKeeps = kKernels || kMeans || kBoundKeeps;
  // How a row's objective is summed: the loss's direct sum (0), from the shared means (1),
  // by the model's kernels (2), or by the bound loss, keeping its exponentials (3).
  using Sum = std::integral_constant<int, kKernels ? 2 : (kMeans ? 1 : (kBoundKeeps ? 3 : 0))>;
  // Where the cells' slopes and curvatures come from: the model's traits (0), from the
  // shared means (1), the bound loss (2), the model's kernels (3), or the bound loss from
  // what it kept (4).
  using Derivatives =
      std::integral_constant<int,
                             kKernels ? 3 : (kBoundKeeps ? 4 : (kBinds ? 2 : (kMeans ? 1 : 0)))>;

  // `quadratic`: the loss's quadratic_hessian(), kept by the caller for the block.
  NewtonCells(const Loss& loss, const std::vector<double>& quadratic, double sigma_square,
              index_t K)
      : loss_(loss), quadratic_(quadratic), sigma_square_(sigma_square), K_(K), cols_(K) {}

  void reset(const RowCells& cells) {
    row_ = cells;
    bind_row(loss_, row_, HasItemParameter<Loss>());
    if (p_.size() < row_.n) {
      p_.resize(row_.n);
      pz_.resize(row_.n);
      slope_.resize(row_.n);
      curvature_.resize(row_.n);
      if (kKeeps) {
        mu_.resize(row_.n);
        muz_.resize(row_.n);
      }
      if (kKernels) terms_.resize(row_.n);
    }
  }
  const RowCells& cells() const { return row_; }

  // The cells' share of the row's objective at v, summed (not yet divided by the row's
  // cells), with the quadratic form's; `scale` gets the absolute values' sum. The cells'
  // predictions at v are kept as the row's (candidate false) or the candidate's.
  double value(const double* v, bool candidate, double& scale) const {
    double* p = candidate ? pz_.data() : p_.data();
    double* mu = candidate ? muz_.data() : mu_.data();
    work_ += static_cast<double>(row_.n);
    mat_vec(row_.M, row_.n, K_, v, p);
    const double quadratic =
        quadratic_value(loss_, v, K_, std::integral_constant<bool, kQuadratic>());
    const double sum = cell_sum(p, mu, scale, Sum()) + quadratic;
    scale += std::fabs(quadratic);
    return sum;
  }
  // The candidate's predictions become the row's.
  void take_candidate() {
    p_.swap(pz_);
    if (kKeeps) mu_.swap(muz_);
  }

  // The cells' share of the gradient at x (all K elements, summed over the cells, with the
  // quadratic form's), from the predictions that value() kept for x; and, when `hessian`, of
  // the Hessian of the k free elements (k x k, column-major, summed). A residual needs only
  // the gradient, and the Hessian's pass over the row would cost most of it.
  void derivatives(const double* x, const index_t* free, index_t k, bool hessian, double* g,
                   double* H) {
    const index_t n = row_.n;
    work_ += static_cast<double>(hessian ? 2 * n : n);
    cell_derivatives(Derivatives());
    // One pass for all K sums, each in its own running sum down its column.
    mat_t_vec(row_.M, n, K_, slope_.data(), g);
    if (!quadratic_.empty()) {
      for (index_t a = 0; a < K_; ++a) {
        double s = 0.0;
        for (index_t b = 0; b < K_; ++b) s += quadratic_[a + b * K_] * x[b];
        g[a] += s;
      }
    }
    if (hessian) summed_hessian(free, k, H);
  }
  // The free elements' Hessian summed over the cells at the row's vector, alone.
  void curvature(const index_t* free, index_t k, double* H) {
    cell_derivatives(Derivatives());
    summed_hessian(free, k, H);
  }

  // How far the candidate moved the cells from the row's vector (see StepSpread). Pairs of
  // cells go through vector registers; a NaN change is never taken as the largest (its
  // candidate's objective is NaN and is not accepted; the quartic sum is then NaN, which no
  // bound passes), so the lanes' order is immaterial to it.
  StepSpread spread() const {
    using detail::Double2;
    using detail::Int2;
    const RowCells& c = row_;
    const double* curvature = curvature_.data();
    const Double2 zero = {};
    const Int2 sign_bits = {INT64_MIN, INT64_MIN};
    Double2 most2 = zero, quartic2 = zero;
    Int2 negative2 = {};
    index_t i = 0;
    for (; i + 2 <= c.n; i += 2) {
      const Double2 w = detail::load2(c.w + i);
      const Double2 change = detail::load2(pz_.data() + i) - detail::load2(p_.data() + i);
      const Double2 u = (Double2)((Int2)change & ~sign_bits & (w != zero));
      const Double2 cu = (Double2)((Int2)detail::load2(curvature + i) & ~sign_bits);
      const Double2 uu = u * u;
      quartic2 += cu * (uu * uu);
      most2 = u > most2 ? u : most2;
      negative2 |= w < zero;
    }
    double most = most2[0] > most2[1] ? most2[0] : most2[1];
    double quartic = quartic2[0] + quartic2[1];
    bool negative = (negative2[0] | negative2[1]) != 0;
    for (; i < c.n; ++i) {
      const double u = c.w[i] != 0.0 ? std::fabs(pz_[i] - p_[i]) : 0.0;
      quartic += std::fabs(curvature[i]) * (u * u) * (u * u);
      most = u > most ? u : most;
      negative |= c.w[i] < 0.0;
    }
    if (negative || !(most <= DBL_MAX)) most = StepSpread::kUnbounded;
    return StepSpread{most, quartic};
  }

  // The passes over cells since the last call: each evaluation, gradient and Hessian counts
  // its cells. A whole number, so that sums of it do not depend on their order (nor on the
  // threads).
  double take_work() {
    const double w = work_;
    work_ = 0.0;
    return w;
  }

 private:
  // The loss's direct sum; with shared means, the same terms in the same order, each from
  // the mean it keeps.
  double cell_sum(const double* p, double*, double& scale, std::integral_constant<int, 0>) const {
    const RowCells& c = row_;
    return loss_.direct_sum(c.y, c.w, p, c.n, scale, c.odd);
  }
  double cell_sum(const double* p, double* mu, double& scale,
                  std::integral_constant<int, 1>) const {
    return mean_cell_sum(p, mu, scale, std::integral_constant<bool, kOwnRounding>());
  }
  double cell_sum(const double* p, double* kept, double& scale,
                  std::integral_constant<int, 3>) const {
    const RowCells& c = row_;
    return loss_.direct_sum_keeping(c.y, c.w, p, c.n, scale, c.odd, kept);
  }
  // The model's kernels, in four lanes where the processor has them, else two.
  double cell_sum(const double* p, double* kept, double& scale,
                  std::integral_constant<int, 2>) const {
    if (row_.odd != nullptr) {
      return detail::wide_lanes()
                 ? kernel_sum_wide(p, kept, scale, std::true_type())
                 : kernel_sum_in(p, kept, scale, std::true_type(), detail::LaneCount<2>());
    }
    return detail::wide_lanes()
               ? kernel_sum_wide(p, kept, scale, std::false_type())
               : kernel_sum_in(p, kept, scale, std::false_type(), detail::LaneCount<2>());
  }
  template <class Partial>
  TAMSEL_TARGET_WIDE double kernel_sum_wide(const double* p, double* kept, double& scale,
                                            Partial partial) const {
    return kernel_sum_in(p, kept, scale, partial, detail::LaneCount<4>());
  }
  // The terms summed as sum_cells() sums them: even and odd cells in the two lanes of the
  // running sums (four lanes add as two pairs in turn), or, for a row that is some of the
  // cells of its full row (`Partial`), each term into the sum of its position's parity; the
  // sum of |terms| beside them.
  template <class Partial, int kLanes>
  TAMSEL_ALWAYS_INLINE double kernel_sum_in(const double* p, double* kept, double& scale, Partial,
                                            detail::LaneCount<kLanes> lanes) const {
    using detail::Double2;
    using detail::load_lanes;
    using detail::store_lanes;
    const RowCells& c = row_;
    const double *y = c.y, *w = c.w;
    double* t = terms_.data();
    Double2 sum = {}, abs = {};
    const index_t i = detail::for_lanes(
        c.n,
        [&](index_t i, auto count) TAMSEL_INLINE_BODY {
          typedef typename detail::Lanes<decltype(count)::value>::D V;
          typedef typename detail::Lanes<decltype(count)::value>::I I;
          V yv, wv, sv, term, k;
          load_lanes(y + i, yv);
          load_lanes(w + i, wv);
          load_lanes(p + i, sv);
          Model::cell_lanes(yv, wv, sv, term, k);
          store_lanes(kept + i, k);
          if (Partial::value) {
            store_lanes(t + i, term);
          } else {
            const I none = {};
            detail::add_pairs(sum, term);
            detail::add_pairs(abs, (V)((I)term & ~(none | INT64_MIN)));
          }
        },
        lanes);
    double last = 0.0;
    if (i < c.n) {
      const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {p[i], 0.0};
      Double2 term, k;
      Model::cell_lanes(yv, wv, sv, term, k);
      kept[i] = k[0];
      last = term[0];
      t[i] = last;
    }
    if (Partial::value) {
      PairedSum total;
      double abs_sum = 0.0;
      const unsigned char* odd = c.odd;
      for (index_t j = 0; j < c.n; ++j) {
        total.add(t[j], odd[j] != 0);
        abs_sum += std::fabs(t[j]);
      }
      scale = abs_sum;
      return total.total();
    }
    double even = sum[0], odd_sum = sum[1], abs_even = abs[0];
    if (i < c.n) {
      even += last;
      abs_even += std::fabs(last);
    }
    scale = abs_even + abs[1];
    return even + odd_sum;
  }
  double mean_cell_sum(const double* p, double* mu, double& scale, std::true_type) const {
    const RowCells& c = row_;
    const double* y = c.y;
    const double* w = c.w;
    Model::cell_means(p, c.n, mu);
    return sum_cells(
        c.n, [=](index_t i) { return Model::cell_term_given(y[i], w[i], p[i], mu[i]); }, scale,
        c.odd);
  }
  double mean_cell_sum(const double* p, double* mu, double& scale, std::false_type) const {
    const RowCells& c = row_;
    const double* y = c.y;
    const double* w = c.w;
    return sum_cells(
        c.n,
        [=](index_t i) {
          const double m = Model::cell_mean(p[i]);
          mu[i] = m;
          return Model::cell_term_given(y[i], w[i], p[i], m);
        },
        scale, c.odd);
  }
  void cell_derivatives(std::integral_constant<int, 0>) {
    const RowCells& c = row_;
    for (index_t i = 0; i < c.n; ++i) {
      CellCurvature<Model, kQuadratic>::of(c.y[i], c.w[i], p_[i], sigma_square_, slope_[i],
                                           curvature_[i]);
    }
  }
  // Pairs of cells in vector registers, each lane the scalar arithmetic.
  void cell_derivatives(std::integral_constant<int, 1>) {
    using detail::load2;
    using detail::store2;
    const RowCells& c = row_;
    index_t i = 0;
    for (; i + 2 <= c.n; i += 2) {
      detail::Double2 slope, curvature;
      Model::derivatives_given(load2(c.y + i), load2(c.w + i), load2(mu_.data() + i), slope,
                               curvature);
      store2(slope_.data() + i, slope);
      store2(curvature_.data() + i, curvature);
    }
    for (; i < c.n; ++i) {
      Model::derivatives_given(c.y[i], c.w[i], mu_[i], slope_[i], curvature_[i]);
    }
  }
  void cell_derivatives(std::integral_constant<int, 2>) {
    const RowCells& c = row_;
    loss_.derivatives(c.y, c.w, p_.data(), c.n, slope_.data(), curvature_.data());
  }
  void cell_derivatives(std::integral_constant<int, 4>) {
    const RowCells& c = row_;
    loss_.derivatives_kept(c.y, c.w, p_.data(), mu_.data(), c.n, slope_.data(), curvature_.data());
  }
  // The model's kernels from what the evaluation at the row's vector kept.
  void cell_derivatives(std::integral_constant<int, 3>) {
    if (detail::wide_lanes()) {
      kernel_derivatives_wide();
    } else {
      kernel_derivatives_in(detail::LaneCount<2>());
    }
  }
  TAMSEL_TARGET_WIDE void kernel_derivatives_wide() {
    kernel_derivatives_in(detail::LaneCount<4>());
  }
  template <int kLanes>
  TAMSEL_ALWAYS_INLINE void kernel_derivatives_in(detail::LaneCount<kLanes> lanes) {
    using detail::Double2;
    using detail::load_lanes;
    using detail::store_lanes;
    const RowCells& c = row_;
    const double *y = c.y, *w = c.w, *p = p_.data(), *kept = mu_.data();
    double *slope = slope_.data(), *curvature = curvature_.data();
    const index_t i = detail::for_lanes(
        c.n,
        [&](index_t i, auto count) TAMSEL_INLINE_BODY {
          typedef typename detail::Lanes<decltype(count)::value>::D V;
          V yv, wv, sv, kv, r, h;
          load_lanes(y + i, yv);
          load_lanes(w + i, wv);
          load_lanes(p + i, sv);
          load_lanes(kept + i, kv);
          Model::derivative_lanes(yv, wv, sv, kv, r, h);
          store_lanes(slope + i, r);
          store_lanes(curvature + i, h);
        },
        lanes);
    if (i < c.n) {
      const Double2 yv = {y[i], 0.0}, wv = {w[i], 0.0}, sv = {p[i], 0.0}, kv = {kept[i], 0.0};
      Double2 r, h;
      Model::derivative_lanes(yv, wv, sv, kv, r, h);
      slope[i] = r[0];
      curvature[i] = h[0];
    }
  }
  // The free elements' curvature summed over the cells (with the quadratic form's), from the
  // cells' curvatures at the row's vector.
  void summed_hessian(const index_t* free, index_t k, double* H) {
    const RowCells& c = row_;
    for (index_t i = 0; i < k; ++i) cols_[i] = c.M + free[i] * c.n;
    weighted_gram(cols_.data(), k, curvature_.data(), c.n, H);
    if (quadratic_.empty()) return;
    for (index_t i = 0; i < k; ++i) {
      for (index_t j = 0; j < k; ++j) H[i + j * k] += quadratic_[free[i] + free[j] * K_];
    }
  }

  std::conditional_t<kBinds, Loss, const Loss&> loss_;
  const std::vector<double>& quadratic_;
  double sigma_square_;
  index_t K_;
  mutable double work_ = 0.0;
  RowCells row_;
  std::vector<const double*> cols_;
  mutable std::vector<double> p_, pz_, mu_, muz_, terms_;
  std::vector<double> slope_, curvature_;
};

}  // namespace tamsel

#endif
