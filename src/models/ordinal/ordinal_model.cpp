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

// log(1 + exp(x)), exactly for large |x|.
inline double softplus_exact(double x) {
  return std::max(x, 0.0) + std::log1p(std::exp(-std::fabs(x)));
}

// An item's objective sum at the cut points tau (L - 1 of them), and the sum of |terms|.
double item_sum(const RowCells& item, const double* p, const double* tau, int L, double& scale) {
  std::vector<CategoryCut> cut(static_cast<std::size_t>(L) + 1);
  for (int y = 1; y <= L; ++y) cut[y] = Thresholds::category_cut(tau, L, y);
  const CategoryCut none;
  return sum_cells(
      item.n,
      [&](index_t i) {
        const double y = item.y[i];
        const bool in = y >= 1.0 && y <= L && static_cast<int>(y) == y;
        return ordinal_cell(item.w[i], p[i], in ? cut[static_cast<int>(y)] : none);
      },
      scale, item.odd);
}

// The sums over an item's cells, by category c, of the weighted derivatives of the cells'
// negative log-likelihood in the cut points below (lo) and above (hi) it:
//   g_lo = r_lo, g_hi = -r_hi, h_lolo = r_lo^2 - r_lo (1 - 2 F(u)),
//   h_hihi = r_hi^2 + r_hi (1 - 2 F(v)), h_lohi = -r_lo r_hi,
// with r_lo = f(u) / P, r_hi = f(v) / P, f = F (1 - F), P = F(u) - F(v) the category's
// probability; a missing side has r = 0. Five values per category, c = 1..L.
void category_sums(const RowCells& item, const double* p, const double* tau, int L,
                   std::vector<double>& sums) {
  sums.assign(5 * (static_cast<std::size_t>(L) + 1), 0.0);
  for (index_t i = 0; i < item.n; ++i) {
    const double y = item.y[i], w = item.w[i];
    if (w == 0.0 || !(y >= 1.0 && y <= L) || static_cast<int>(y) != y) continue;
    const int c = static_cast<int>(y);
    const CategoryCut cut = Thresholds::category_cut(tau, L, c);
    const double u = p[i] - cut.lo, v = p[i] - cut.hi;
    // -log P, and log f at u and v.
    const double l =
        cut.has_lo * softplus_exact(-u) + cut.has_hi * softplus_exact(v) + cut.width_term;
    const double r_lo =
        cut.has_lo != 0.0 ? std::exp(l - softplus_exact(-u) - softplus_exact(u)) : 0.0;
    const double r_hi =
        cut.has_hi != 0.0 ? std::exp(l - softplus_exact(-v) - softplus_exact(v)) : 0.0;
    const double Fu = 1.0 / (1.0 + std::exp(-u)), Fv = 1.0 / (1.0 + std::exp(-v));
    double* s = sums.data() + 5 * c;
    s[0] += w * r_lo;
    s[1] -= w * r_hi;
    s[2] += w * (r_lo * r_lo - r_lo * (1.0 - 2.0 * Fu));
    s[3] += w * (r_hi * r_hi + r_hi * (1.0 - 2.0 * Fv));
    s[4] -= w * (r_lo * r_hi);
  }
}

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

// One item's cut points solved with its vector fixed: projected Newton steps in the gaps,
// the gaps on a bound whose gradient points out of [0, bound] held there, each step halved
// until the item's objective falls by the Armijo share of its slope (or, once the gain is
// within rounding, does not rise). Returns the change of the item's objective sum; tau is
// updated in place.
double solve_item_cuts(const RowCells& item, const double* p, double* tau, int L, double bound,
                       std::vector<double>& sums) {
  if (L <= 2) return 0.0;
  const int P = L - 1, G = L - 2;
  const std::vector<double> T = gap_map(L);
  std::vector<double> d(G), g(G), H(static_cast<std::size_t>(G) * G), gt(P),
      Ht(static_cast<std::size_t>(P) * P), step(G), dz(G), tz(P);
  for (int i = 0; i < G; ++i) d[i] = std::min(std::max(tau[i + 1] - tau[i], 0.0), bound);
  auto cuts_of = [&](const std::vector<double>& gaps, double* out) {
    for (int k = 0; k < P; ++k) {
      double s = 0.0;
      for (int i = 0; i < G; ++i) s += T[k + i * P] * gaps[i];
      out[k] = s;
    }
  };
  // Start from the cut points the gaps give (tau may have drifted from its centring by
  // rounding, or lie outside the gaps' bounds), unless that raises the objective.
  double scale = 0.0;
  const double f_given = item_sum(item, p, tau, L, scale);
  cuts_of(d, tz.data());
  double f = item_sum(item, p, tz.data(), L, scale);
  double f_start = f_given;
  if (f <= f_given || !std::isfinite(f_given)) {
    std::copy(tz.begin(), tz.end(), tau);
  } else {
    f = f_given;
  }
  constexpr int kMaxSteps = 50;
  std::vector<int> free_gaps;
  for (int it = 0; it < kMaxSteps; ++it) {
    category_sums(item, p, tau, L, sums);
    std::fill(gt.begin(), gt.end(), 0.0);
    std::fill(Ht.begin(), Ht.end(), 0.0);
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
    // g = T' gt, H = T' Ht T.
    for (int i = 0; i < G; ++i) {
      double s = 0.0;
      for (int k = 0; k < P; ++k) s += T[k + i * P] * gt[k];
      g[i] = s;
    }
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
    free_gaps.clear();
    for (int i = 0; i < G; ++i) {
      const bool held = (d[i] <= 0.0 && g[i] > 0.0) || (d[i] >= bound && g[i] < 0.0);
      if (!held) free_gaps.push_back(i);
    }
    if (free_gaps.empty()) break;
    const int F = static_cast<int>(free_gaps.size());
    std::vector<double> Hf(static_cast<std::size_t>(F) * F), bf(F);
    double largest = 0.0;
    for (int a = 0; a < F; ++a) largest = std::max(largest, H[free_gaps[a] * (G + 1)]);
    for (int a = 0; a < F; ++a) {
      bf[a] = -g[free_gaps[a]];
      for (int b = 0; b < F; ++b) Hf[a + b * F] = H[free_gaps[a] + free_gaps[b] * G];
      Hf[a + a * F] += 1e-12 * std::max(1.0, largest);
    }
    std::fill(step.begin(), step.end(), 0.0);
    if (cholesky_solve(Hf.data(), bf.data(), F)) {
      for (int a = 0; a < F; ++a) step[free_gaps[a]] = bf[a];
    } else {
      for (int a = 0; a < F; ++a) step[free_gaps[a]] = -g[free_gaps[a]];
    }
    const double noise = 64.0 * DBL_EPSILON * (std::fabs(f) + scale);
    double t = 1.0, fz = f, slope = 0.0;
    bool taken = false;
    for (int halving = 0; halving < 40; ++halving, t *= 0.5) {
      slope = 0.0;
      for (int i = 0; i < G; ++i) {
        dz[i] = std::min(std::max(d[i] + t * step[i], 0.0), bound);
        slope += g[i] * (dz[i] - d[i]);
      }
      if (!(slope < 0.0)) break;
      cuts_of(dz, tz.data());
      double zscale = 0.0;
      fz = item_sum(item, p, tz.data(), L, zscale);
      const bool small = -slope <= noise;
      if (small ? fz <= f : (fz < f && fz <= f + 1e-4 * slope)) {
        d = dz;
        std::copy(tz.begin(), tz.end(), tau);
        scale = zscale;
        taken = true;
        break;
      }
      if (small) break;
    }
    if (!taken) break;
    const double gain = f - fz;
    f = fz;
    if (!(gain > noise)) break;
  }
  return f - f_start;
}

template <class Cells>
double steps_of(Thresholds& thresholds, const Cells& cells, const arma::Mat<double>& theta,
                const arma::Mat<double>& A, int n_threads) {
  const index_t J = A.n_rows;
  std::vector<double> changes(J, 0.0), divisors(J, 1.0);
  std::vector<std::vector<double>> next(J);
  const double bound = thresholds.gap_bound();
  for_each_item<OrdinalItemLoss>(
      cells, theta, A, n_threads,
      [&](index_t j, const RowCells& item, const double* p, std::vector<double>& scratch) {
        const int L = thresholds.categories(j);
        next[j].assign(thresholds.cuts(j), thresholds.cuts(j) + (L - 1));
        changes[j] = solve_item_cuts(item, p, next[j].data(), L, bound, scratch);
        divisors[j] = item.divisor;
      });
  double change = 0.0;
  for (index_t j = 0; j < J; ++j) {
    thresholds.set(j, next[j].data());
    change += changes[j] / divisors[j];
  }
  return change / static_cast<double>(std::max<index_t>(J, 1));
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
