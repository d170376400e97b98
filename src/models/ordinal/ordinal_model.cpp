#include "models/ordinal/ordinal_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "linalg/kernels.h"
#include "linalg/small_algebra.h"
#include "rows/row_sources.h"

namespace tamsel {

namespace {

// An item's used cells in its cut-point solve: their categories, weights and linear
// predictors, and each cell's cut points below and above it at the point being evaluated.
class CutCells {
 public:
  CutCells(const RowCells& item, const double* p, int L) : L_(L) {
    for (index_t i = 0; i < item.n; ++i) {
      const double y = item.y[i], w = item.w[i];
      if (w == 0.0 || !(y >= 1.0 && y <= L) || static_cast<int>(y) != y) continue;
      category_.push_back(static_cast<int>(y));
      w_.push_back(w);
      p_.push_back(p[i]);
    }
    const std::size_t n = category_.size();
    cuts_.reserve(n);
    cut_.resize(static_cast<std::size_t>(L) + 1);
  }

  // The cells' objective sum at the cut points tau and, when `sums` is not null, the sums by
  // category c of the weighted derivatives of the cells' terms in the cut points below (lo)
  // and above (hi) the category: five per category (see pair()).
  double at(const double* tau, double* sums) {
    for (int y = 1; y <= L_; ++y) cut_[y] = Thresholds::category_cut(tau, L_, y);
    const index_t n = category_.size();
    for (index_t i = 0; i < n; ++i) {
      const CategoryCut& c = cut_[category_[i]];
      cuts_.set(i, c);
    }
    if (sums != nullptr) std::fill(sums, sums + 5 * (L_ + 1), 0.0);
    using detail::Double2;
    using detail::load2;
    Double2 total = {};
    index_t i = 0;
    for (; i + 2 <= n; i += 2) {
      total += pair(load2(w_.data() + i), load2(p_.data() + i), load2(cuts_.lo.data() + i),
                    load2(cuts_.hi.data() + i), load2(cuts_.has_lo.data() + i),
                    load2(cuts_.has_hi.data() + i), load2(cuts_.gap.data() + i),
                    load2(cuts_.ratio.data() + i), category_.data() + i, 2, sums);
    }
    if (i < n) {
      const Double2 w = {w_[i], 0.0}, s = {p_[i], 0.0}, lo = {cuts_.lo[i], 0.0},
                    hi = {cuts_.hi[i], 0.0}, a = {cuts_.has_lo[i], 0.0}, b = {cuts_.has_hi[i], 0.0},
                    g = {cuts_.gap[i], 0.0}, q = {cuts_.ratio[i], 1.0};
      total += pair(w, s, lo, hi, a, b, g, q, category_.data() + i, 1, sums);
    }
    return total[0] + total[1];
  }
  bool empty() const { return category_.empty(); }

 private:
  // Two cells' weighted terms; with `sums`, their derivatives in their cut points added to
  // their categories' sums:
  //   g_lo = r_lo, g_hi = -r_hi, h_lolo = r_lo^2 - r_lo (1 - 2 F(u)),
  //   h_hihi = r_hi^2 + r_hi (1 - 2 F(v)), h_lohi = -r_lo r_hi,
  // r_lo = f(u) / P and r_hi = f(v) / P, f = F (1 - F), P = F(u) - F(v) the category's
  // probability (F(u) alone for the top category, 1 - F(v) for the bottom one), a missing
  // side's r being 0. P is formed from the tails on the side where they are small, so that it
  // keeps its digits far out.
  TAMSEL_ALWAYS_INLINE detail::Double2 pair(const detail::Double2& w, const detail::Double2& s,
                                            const detail::Double2& lo, const detail::Double2& hi,
                                            const detail::Double2& a, const detail::Double2& b,
                                            const detail::Double2& g, const detail::Double2& q,
                                            const int* category, int count, double* sums) const {
    using detail::Double2;
    Double2 eu, ev;
    const Double2 term = w * detail::ordinal_term2(s, lo, hi, a, b, g, q, eu, ev);
    if (sums == nullptr) return term;
    const Double2 zero = {}, one = zero + 1.0;
    const Double2 u = s - lo, v = s - hi;
    const Double2 qu = one / (one + eu), qv = one / (one + ev);
    const Double2 Fu = u >= zero ? qu : eu * qu, Gu = u >= zero ? eu * qu : qu;  // F(u), F(-u)
    const Double2 Fv = v >= zero ? qv : ev * qv, Gv = v >= zero ? ev * qv : qv;  // F(v), F(-v)
    const Double2 middle = u + v > zero ? Gv - Gu : Fu - Fv;
    const Double2 P = a * b * middle + a * (one - b) * Fu + (one - a) * b * Gv;
    const Double2 r_lo = a * (Fu * Gu) / P, r_hi = b * (Fv * Gv) / P;
    const Double2 g_lo = w * r_lo, g_hi = zero - w * r_hi;
    const Double2 h_lolo = w * (r_lo * r_lo - r_lo * (Gu - Fu));
    const Double2 h_hihi = w * (r_hi * r_hi + r_hi * (Gv - Fv));
    const Double2 h_lohi = zero - w * (r_lo * r_hi);
    for (int l = 0; l < count; ++l) {
      double* c = sums + 5 * category[l];
      c[0] += g_lo[l];
      c[1] += g_hi[l];
      c[2] += h_lolo[l];
      c[3] += h_hihi[l];
      c[4] += h_lohi[l];
    }
    return term;
  }

  int L_;
  std::vector<int> category_;
  std::vector<double> w_, p_;
  CellCuts cuts_;
  std::vector<CategoryCut> cut_;
};

// The map from an item's L - 2 gaps d to its L - 1 cut points tau = T d (cumulative sums,
// centred): T_ki = [i < k] - (L - 2 - i) / (L - 1), column-major (L - 1) x (L - 2).
std::vector<double> gap_map(int L) {
  const int P = L - 1, G = L - 2;
  std::vector<double> T(static_cast<std::size_t>(P) * G);
  for (int i = 0; i < G; ++i) {
    const double mean = static_cast<double>(L - 2 - i) / P;
    for (int k = 0; k < P; ++k) T[k + i * P] = (i < k ? 1.0 : 0.0) - mean;
  }
  return T;
}

// The gradient (and, unless H is null, the Hessian) in the L - 2 gaps of the objective whose
// derivatives in the cut points CutCells summed by category into `sums`: g = T' g_tau and
// H = T' H_tau T, T the gaps' map.
void gap_derivatives(const std::vector<double>& sums, int L, const std::vector<double>& T,
                     double* g, double* H) {
  const int P = L - 1, G = L - 2;
  std::vector<double> gt(P, 0.0), Ht(static_cast<std::size_t>(P) * P, 0.0);
  for (int c = 1; c <= L; ++c) {
    const double* s = sums.data() + 5 * c;
    const int lo = c - 2, hi = c - 1;  // cut indices; lo < 0 or hi > P - 1: none
    if (lo >= 0) {
      gt[lo] += s[0];
      Ht[lo + lo * P] += s[2];
    }
    if (hi <= P - 1) {
      gt[hi] += s[1];
      Ht[hi + hi * P] += s[3];
    }
    if (lo >= 0 && hi <= P - 1) {
      Ht[lo + hi * P] += s[4];
      Ht[hi + lo * P] += s[4];
    }
  }
  for (int i = 0; i < G; ++i) {
    double s = 0.0;
    for (int k = 0; k < P; ++k) s += T[k + i * P] * gt[k];
    g[i] = s;
  }
  if (H == nullptr) return;
  for (int i = 0; i < G; ++i) {
    for (int j = 0; j < G; ++j) {
      double s = 0.0;
      for (int k = 0; k < P; ++k) {
        double t = 0.0;
        for (int l = 0; l < P; ++l) t += Ht[k + l * P] * T[l + j * P];
        s += T[k + i * P] * t;
      }
      H[i + j * G] = s;
    }
  }
}

// Whether a gap at d, its gradient g, stays on its bound of [0, bound]: the gradient points
// out of the interval there.
inline bool gap_held(double d, double g, double bound) {
  return (d <= 0.0 && g > 0.0) || (d >= bound && g < 0.0);
}

// The relative optimality residual of cut points tau whose objective is f and derivatives'
// sums `sums` (both over `divisor` cells, as the rows' objectives are): the gradient in the
// gaps, those held on a bound left out, as row_residual() measures a row's.
double cut_residual(const double* tau, int L, double bound, const std::vector<double>& sums,
                    double f, double divisor) {
  if (L <= 2) return 0.0;
  const int G = L - 2;
  std::vector<double> g(G);
  gap_derivatives(sums, L, gap_map(L), g.data(), nullptr);
  double gg = 0.0, dd = 0.0;
  for (int i = 0; i < G; ++i) {
    const double d = tau[i + 1] - tau[i];
    dd += d * d;
    if (!gap_held(d, g[i], bound)) gg += (g[i] / divisor) * (g[i] / divisor);
  }
  return std::sqrt(gg) * std::max(1.0, std::sqrt(dd)) / std::max(1.0, std::fabs(f / divisor));
}

// Cut points moved with the items' vectors fixed: one projected Newton step in the gaps, the
// gaps on a bound whose gradient points out of [0, bound] held there, halved until the
// objective falls by the Armijo share of its slope (or, once the gain is within rounding,
// does not rise). One step per update of the items, as the negative binomial sizes take: the
// cut points' optimum moves with the items, each update's step starts where the last one
// ended, and the fit's residual holds them to their optimum (threshold_residual()). Steps to
// the optimum at every update left the iterations as they were (29 on 2,000 x 30 at K = 3,
// 15 and 89 on a 2,800 x 25 questionnaire at K = 5) and cost a fifth of an iteration.
// `evaluate(tau, sums)` gives the objective of the cells at the cut points tau, and with
// `sums` not null their derivatives' sums by category (see CutCells). Returns the change of
// that objective; tau is updated in place.
template <class Evaluate>
double cut_step(Evaluate evaluate, double* tau, int L, double bound) {
  if (L <= 2) return 0.0;
  const int P = L - 1, G = L - 2;
  const std::vector<double> T = gap_map(L);
  std::vector<double> sums(5 * (static_cast<std::size_t>(L) + 1)), d(G), g(G),
      H(static_cast<std::size_t>(G) * G), step(G, 0.0), dz(G), tz(P);
  // The step moves the gaps of tau; its candidates come from the gaps alone, so that tau's
  // own rounding (or a start outside the gaps' bounds) does not carry over.
  for (int i = 0; i < G; ++i) d[i] = std::min(std::max(tau[i + 1] - tau[i], 0.0), bound);
  const double f = evaluate(tau, sums.data());
  gap_derivatives(sums, L, T, g.data(), H.data());
  std::vector<int> free_gaps;
  for (int i = 0; i < G; ++i) {
    if (!gap_held(d[i], g[i], bound)) free_gaps.push_back(i);
  }
  if (free_gaps.empty()) return 0.0;
  const int F = static_cast<int>(free_gaps.size());
  std::vector<double> Hf(static_cast<std::size_t>(F) * F), bf(F);
  double largest = 0.0;
  for (int a = 0; a < F; ++a) largest = std::max(largest, H[free_gaps[a] * (G + 1)]);
  for (int a = 0; a < F; ++a) {
    bf[a] = -g[free_gaps[a]];
    for (int b = 0; b < F; ++b) Hf[a + b * F] = H[free_gaps[a] + free_gaps[b] * G];
    Hf[a + a * F] += 1e-12 * std::max(1.0, largest);
  }
  if (cholesky_solve(Hf.data(), bf.data(), F)) {
    for (int a = 0; a < F; ++a) step[free_gaps[a]] = bf[a];
  } else {
    for (int a = 0; a < F; ++a) step[free_gaps[a]] = -g[free_gaps[a]];
  }
  const double noise = 64.0 * DBL_EPSILON * std::fabs(f);
  double t = 1.0;
  for (int halving = 0; halving < 40; ++halving, t *= 0.5) {
    double slope = 0.0;
    for (int i = 0; i < G; ++i) {
      dz[i] = std::min(std::max(d[i] + t * step[i], 0.0), bound);
      slope += g[i] * (dz[i] - d[i]);
    }
    if (!(slope < 0.0)) break;
    for (int k = 0; k < P; ++k) {
      double s = 0.0;
      for (int i = 0; i < G; ++i) s += T[k + i * P] * dz[i];
      tz[k] = s;
    }
    // No step follows the candidate: it needs no derivatives.
    const double fz = evaluate(tz.data(), nullptr);
    const bool small = -slope <= noise;
    if (small ? fz <= f : (fz < f && fz <= f + 1e-4 * slope)) {
      std::copy(tz.begin(), tz.end(), tau);
      return fz - f;
    }
    if (small) break;
  }
  return 0.0;
}

// One item's cut points moved with its vector fixed.
double item_cut_step(const RowCells& item, const double* p, double* tau, int L, double bound) {
  CutCells cells(item, p, L);
  if (cells.empty()) return 0.0;
  return cut_step([&](const double* t, double* s) { return cells.at(t, s); }, tau, L, bound);
}

// Every item's cells at the cut points tau that all items share: their objective sum and,
// when `sums` is not null, their derivatives' sums by category (see CutCells), each item's
// added in item order; `divisor` gets the cells of an item's full column, the same for all.
template <class Cells>
double shared_cells_at(const Cells& cells, const arma::Mat<double>& theta,
                       const arma::Mat<double>& A, int n_threads, const double* tau, int L,
                       double* sums, double& divisor) {
  const index_t J = A.n_rows;
  const std::size_t width = 5 * (static_cast<std::size_t>(L) + 1);
  std::vector<double> values(J), item_sums(sums != nullptr ? J * width : 0);
  for_each_item<OrdinalItemLoss>(
      cells, theta, A, n_threads,
      [&](index_t j, const RowCells& item, const double* p, std::vector<double>&) {
        CutCells item_cells(item, p, L);
        values[j] = item_cells.at(tau, sums != nullptr ? item_sums.data() + j * width : nullptr);
        if (j == 0) divisor = item.divisor;
      });
  double total = 0.0;
  for (index_t j = 0; j < J; ++j) total += values[j];
  if (sums != nullptr) {
    std::fill(sums, sums + width, 0.0);
    for (index_t j = 0; j < J; ++j) {
      for (std::size_t k = 0; k < width; ++k) sums[k] += item_sums[j * width + k];
    }
  }
  return total;
}

// The cut points that every item shares, moved with the items' vectors fixed, each
// evaluation a pass over every item's cells. The change of the full objective is the change
// of the cells' sum over an item's full column and J.
template <class Cells>
double shared_steps(Thresholds& thresholds, const Cells& cells, const arma::Mat<double>& theta,
                    const arma::Mat<double>& A, int n_threads) {
  const int L = thresholds.categories(0);
  double divisor = 1.0;
  std::vector<double> tau(thresholds.cuts(0), thresholds.cuts(0) + (L - 1));
  const double change = cut_step(
      [&](const double* t, double* s) {
        return shared_cells_at(cells, theta, A, n_threads, t, L, s, divisor);
      },
      tau.data(), L, thresholds.gap_bound());
  thresholds.set(0, tau.data());
  return change / divisor / static_cast<double>(std::max<index_t>(A.n_rows, 1));
}

template <class Cells>
double steps_of(Thresholds& thresholds, const Cells& cells, const arma::Mat<double>& theta,
                const arma::Mat<double>& A, int n_threads) {
  if (thresholds.shared()) return shared_steps(thresholds, cells, theta, A, n_threads);
  const index_t J = A.n_rows;
  std::vector<double> changes(J, 0.0), divisors(J, 1.0);
  std::vector<std::vector<double>> next(J);
  const double bound = thresholds.gap_bound();
  for_each_item<OrdinalItemLoss>(
      cells, theta, A, n_threads,
      [&](index_t j, const RowCells& item, const double* p, std::vector<double>&) {
        const int L = thresholds.categories(j);
        next[j].assign(thresholds.cuts(j), thresholds.cuts(j) + (L - 1));
        changes[j] = item_cut_step(item, p, next[j].data(), L, bound);
        divisors[j] = item.divisor;
      });
  double change = 0.0;
  for (index_t j = 0; j < J; ++j) {
    thresholds.set(j, next[j].data());
    change += changes[j] / divisors[j];
  }
  return change / static_cast<double>(std::max<index_t>(J, 1));
}

// The largest residual of the cut points over the items (or of the shared ones).
template <class Cells>
double residual_of(const Thresholds& thresholds, const Cells& cells, const arma::Mat<double>& theta,
                   const arma::Mat<double>& A, int n_threads) {
  const index_t J = A.n_rows;
  const double bound = thresholds.gap_bound();
  if (thresholds.shared()) {
    const int L = thresholds.categories(0);
    std::vector<double> sums(5 * (static_cast<std::size_t>(L) + 1));
    double divisor = 1.0;
    const double f =
        shared_cells_at(cells, theta, A, n_threads, thresholds.cuts(0), L, sums.data(), divisor);
    return cut_residual(thresholds.cuts(0), L, bound, sums, f,
                        divisor * static_cast<double>(std::max<index_t>(J, 1)));
  }
  std::vector<double> residuals(J, 0.0);
  for_each_item<OrdinalItemLoss>(
      cells, theta, A, n_threads,
      [&](index_t j, const RowCells& item, const double* p, std::vector<double>& scratch) {
        const int L = thresholds.categories(j);
        CutCells item_cells(item, p, L);
        if (item_cells.empty() || L <= 2) return;
        scratch.resize(5 * (static_cast<std::size_t>(L) + 1));
        const double f = item_cells.at(thresholds.cuts(j), scratch.data());
        residuals[j] = cut_residual(thresholds.cuts(j), L, bound, scratch, f, item.divisor);
      });
  double worst = 0.0;
  for (const double r : residuals) worst = std::isnan(r) ? r : std::max(worst, r);
  return worst;
}

template <class Cells>
FitResult ordinal_fit_on(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                         arma::Mat<double> A, const arma::Mat<double>& tau, double C,
                         const FitControl& control, int n_threads) {
  return fit_with_losses<OrdinalModel, OrdinalPersonLoss, OrdinalItemLoss>(
      cells, Q, std::move(theta), std::move(A), kNoVariance, C, control, n_threads,
      OrdinalModel::person_rule(), OrdinalModel::item_rule(), tau);
}

}  // namespace

double threshold_steps(Thresholds& thresholds, const DenseCells& cells,
                       const arma::Mat<double>& theta, const arma::Mat<double>& A, int n_threads) {
  return steps_of(thresholds, cells, theta, A, n_threads);
}
double threshold_steps(Thresholds& thresholds, const SparseCells& cells,
                       const arma::Mat<double>& theta, const arma::Mat<double>& A, int n_threads) {
  return steps_of(thresholds, cells, theta, A, n_threads);
}

double threshold_residual(const Thresholds& thresholds, const DenseCells& cells,
                          const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          int n_threads) {
  return residual_of(thresholds, cells, theta, A, n_threads);
}
double threshold_residual(const Thresholds& thresholds, const SparseCells& cells,
                          const arma::Mat<double>& theta, const arma::Mat<double>& A,
                          int n_threads) {
  return residual_of(thresholds, cells, theta, A, n_threads);
}

FitResult cjmle_ordinal_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                            arma::Mat<double> A, const arma::Mat<double>& tau, double C,
                            const FitControl& control, int n_threads) {
  return ordinal_fit_on(cells, Q, std::move(theta), std::move(A), tau, C, control, n_threads);
}
FitResult cjmle_ordinal_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                            arma::Mat<double> A, const arma::Mat<double>& tau, double C,
                            const FitControl& control, int n_threads) {
  return ordinal_fit_on(cells, Q, std::move(theta), std::move(A), tau, C, control, n_threads);
}

}  // namespace tamsel
