/*
 * Estimates each item's negative binomial size phi, under which a count with mean mu has variance
 * mu + mu^2 / phi, and runs the alternating fit that uses these sizes. One threaded pass over the
 * items turns theta and an item's row of A into log means and hands them to either of two
 * estimators. The moment estimator needs no earlier size and supplies starting values; the step
 * estimator improves sizes that already exist and reports how far the objective moved. Templates
 * hold the work, and the dense and sparse overloads at the end only forward to them.
 */
#include "negbin_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels.h"
#include "logistic_loss.h"
#include "parallel.h"
#include "row_sources.h"

namespace tamsel {

namespace {

// Every item's cells with its means' linear predictors p = M a_j: f(j, cells, p) on the
// threads, items in chunks.
template <class Cells, class F>
void for_each_item(const Cells& cells, const arma::Mat<double>& theta, const arma::Mat<double>& A,
                   int n_threads, F f) {
  // `f` runs concurrently for different items, so it may write only to places that belong to its
  // own j, and p holds good only during the call.
  Workspace ws;
  const auto source = item_columns<NegBinItemLoss>(cells, theta, ws);
  using Buffers = typename decltype(source)::Buffers;
  const index_t J = A.n_rows, K = A.n_cols;
  struct State {
    Buffers buffers;
    std::vector<double> a, p;
  };
  parallel_chunks(
      J, kItemChunk, n_threads,
      [&]() {
        return State{source.buffers(), std::vector<double>(K), std::vector<double>()};
      },
      [&](State& s, index_t begin, index_t end) {
        source.rows(s.buffers, begin, end, [&](index_t j, const RowCells& item) {
          for (index_t k = 0; k < K; ++k) s.a[k] = A.at(j, k);
          // The buffer only grows, so entries past item.n can be left over from a longer item.
          if (s.p.size() < item.n) s.p.resize(item.n);
          mat_vec(item.M, item.n, K, s.a.data(), s.p.data());
          f(j, item, s.p.data());
        });
      });
}

// An item's objective sum at the size phi, and its first two derivatives in phi.
struct SizeSums {
  double f = 0.0, g = 0.0, h = 0.0;
};

// D(y, phi), psi(y + phi) - psi(phi) and psi'(phi) - psi'(y + phi) for the small counts, each
// summed as the functions of special_functions.h sum them.
struct SmallCountTables {
  double ratio[kSmallCount], digamma[kSmallCount], trigamma[kSmallCount];
  explicit SmallCountTables(double phi) {
    double r = 0.0, d = 0.0, t = 0.0;
    for (int y = 0; y < kSmallCount; ++y) {
      // Each entry is stored before its own term is added, so entry y sums the terms below y. At
      // phi = 2, entry 2 has ratio log1p(1/2) and digamma 1/2 + 1/3.
      ratio[y] = r;
      digamma[y] = d;
      trigamma[y] = t;
      if (y >= 1) r += std::log1p(y / phi);
      d += 1.0 / (phi + y);
      t += 1.0 / ((phi + y) * (phi + y));
    }
  }
};

// The sums are not divided by the item's divisor. Without `derivatives`, g and h stay 0 and the
// digamma and trigamma closed forms are skipped, while f comes from the same arithmetic, so values
// from both kinds of call can be compared.
SizeSums size_sums(const RowCells& item, const double* p, double phi, bool derivatives) {
  const SmallCountTables small(phi);
  const double log_phi = std::log(phi);
  using detail::Double2;
  Double2 f = {}, g = {}, h = {};
  // Cells two at a time; a large or fractional count takes the closed forms.
  auto pair = [&](const Double2& y, const Double2& w, const Double2& s) TAMSEL_INLINE_BODY {
    Double2 ratio, step_d, step_t;
    for (int l = 0; l < 2; ++l) {
      if (small_count(y[l])) {
        const int yi = static_cast<int>(y[l]);
        ratio[l] = small.ratio[yi];
        step_d[l] = small.digamma[yi];
        step_t[l] = small.trigamma[yi];
      } else {
        ratio[l] = log_gamma_ratio(y[l], phi);
        step_d[l] = derivatives ? digamma_step(y[l], phi) : 0.0;
        step_t[l] = derivatives ? trigamma_step(y[l], phi) : 0.0;
      }
    }
    // x is log(mu / phi). Working from exp(-|x|), which stays within 0 and 1, avoids overflow for
    // large means.
    const Double2 x = s - log_phi;
    const Double2 e = detail::exp_neg_abs2(x);
    const Double2 softplus = detail::softplus_given2(x, e);
    f += w * ((y + phi) * softplus - y * s - ratio);
    if (!derivatives) return;
    // mu / (phi + mu) and phi / (phi + mu), from one division.
    const Double2 zero = {};
    // With mu = 6 and phi = 2, e is 1/3 and q is 0.75, so share = 0.75 and rest = 0.25.
    const Double2 q = (zero + 1.0) / (1.0 + e);
    const Double2 share = x >= zero ? q : e * q;
    const Double2 rest = x >= zero ? e * q : q;
    // (y - mu) / (phi + mu)
    const Double2 excess = (y / phi) * rest - share;
    // The derivative of D in phi is step_d - y / phi; its y / phi part is already merged into
    // `excess`, which is why only step_d is subtracted here.
    g += w * (softplus + excess - step_d);
    h += w * (step_t - (share + excess * rest) / phi);
  };
  const index_t n = item.n;
  index_t i = 0;
  for (; i + 2 <= n; i += 2) {
    pair(detail::load2(item.y + i), detail::load2(item.w + i), detail::load2(p + i));
  }
  if (i < n) {
    // An odd last cell is paired with a cell of weight 0, which adds nothing to the sums.
    const Double2 y = {item.y[i], 0.0}, w = {item.w[i], 0.0}, s = {p[i], 0.0};
    pair(y, w, s);
  }
  SizeSums out;
  out.f = f[0] + f[1];
  out.g = g[0] + g[1];
  out.h = h[0] + h[1];
  return out;
}

// The largest move of log(phi) in one step: a factor of about 20.
constexpr double kLargestLogStep = 3.0;

// Item j's new size from phi: a Newton step in s = log(phi) (a step of kLargestLogStep
// downhill where the objective is not convex in s), halved until the item's objective does
// not rise. `change` gets the change of its objective sum.
double size_step(const RowCells& item, const double* p, double phi, double& change) {
  change = 0.0;
  const SizeSums at = size_sums(item, p, phi, true);
  // Chain rule for s = log(phi): phi = 2, g = 0.5 and h = 0.1 give G = 1 and H = 1.4, a Newton
  // step of about -0.71.
  const double G = phi * at.g, H = phi * at.g + phi * phi * at.h;
  if (!std::isfinite(at.f) || !std::isfinite(G) || !std::isfinite(H) || G == 0.0) return phi;
  double step = H > 0.0 ? -G / H : (G > 0.0 ? -kLargestLogStep : kLargestLogStep);
  step = std::min(std::max(step, -kLargestLogStep), kLargestLogStep);
  const double s = std::log(phi);
  for (int halving = 0; halving < 30; ++halving, step *= 0.5) {
    const double candidate = std::min(std::max(std::exp(s + step), kMinSize), kMaxSize);
    // Reached when phi already sits at the bound the step points to, or the step has become too
    // small to alter it; `change` stays 0.
    if (candidate == phi) return phi;
    const double f = size_sums(item, p, candidate, false).f;
    // A NaN objective fails this test too, so the step is halved again.
    if (f <= at.f) {
      change = f - at.f;
      return candidate;
    }
  }
  return phi;
}

// Equates the weighted sum of (y - mu)^2 - mu with that of mu^2 / phi. Two cells of weight 1 and
// mean 2 with counts 0 and 5 give square = 8 and excess = 2 + 7, so phi = 8/9. An item with no
// spread beyond the Poisson's, or no weighted cells, gets kMaxSize.
template <class Cells>
std::vector<double> moments_of(const Cells& cells, const arma::Mat<double>& theta,
                               const arma::Mat<double>& A, int n_threads) {
  std::vector<double> sizes(A.n_rows);
  for_each_item(cells, theta, A, n_threads, [&](index_t j, const RowCells& item, const double* p) {
    double square = 0.0, excess = 0.0;
    for (index_t i = 0; i < item.n; ++i) {
      const double w = item.w[i];
      // Skipped rather than multiplied by 0, since an infinite mean times 0 would make the sums
      // NaN.
      if (w == 0.0) continue;
      const double mu = std::exp(p[i]), e = item.y[i] - mu;
      square += w * mu * mu;
      excess += w * (e * e - mu);
    }
    const double phi = excess > 0.0 ? square / excess : kMaxSize;
    sizes[j] = std::isfinite(phi) ? std::min(std::max(phi, 0.01), kMaxSize) : kMaxSize;
  });
  return sizes;
}

// The threads only read `sizes`; new values wait in `next` until the pass is over. Returns the
// mean over items of each change divided by that item's divisor, or 0 when there are no items.
template <class Cells>
double steps_of(Dispersion& sizes, const Cells& cells, const arma::Mat<double>& theta,
                const arma::Mat<double>& A, int n_threads) {
  const index_t J = A.n_rows;
  std::vector<double> changes(J), next(J);
  std::vector<double> divisors(J, 1.0);
  for_each_item(cells, theta, A, n_threads, [&](index_t j, const RowCells& item, const double* p) {
    next[j] = size_step(item, p, sizes.size(j), changes[j]);
    divisors[j] = item.divisor;
  });
  // Added in item order, whatever the threads.
  double change = 0.0;
  for (index_t j = 0; j < J; ++j) {
    if (next[j] != sizes.size(j)) sizes.set(j, next[j]);
    change += changes[j] / divisors[j];
  }
  return change / static_cast<double>(std::max<index_t>(J, 1));
}

template <class Cells>
FitResult negbin_fit_on(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                        arma::Mat<double> A, const std::vector<double>& given, double C,
                        const FitControl& control, int n_threads) {
  // The moments read theta and A, so this has to come before both are moved into the fit.
  Dispersion sizes = given.empty() ? Dispersion(moments_of(cells, theta, A, n_threads), true)
                                   : Dispersion(given, false);
  sizes.set_threads(n_threads);
  const ModelFit<NegBinModel, NegBinPersonLoss, NegBinItemLoss, Cells> model(
      cells, Q, C, kNoVariance, NegBinModel::person_rule(), NegBinModel::item_rule(), n_threads,
      std::move(sizes));
  FitResult result = alternate_until_converged(model, std::move(theta), std::move(A), control);
  // `sizes` was moved into the model, so the final values are read back from there.
  result.item_parameters = model.nuisance().sizes();
  return result;
}

}  // namespace

std::vector<double> moment_sizes(const DenseCells& cells, const arma::Mat<double>& theta,
                                 const arma::Mat<double>& A, int n_threads) {
  return moments_of(cells, theta, A, n_threads);
}
std::vector<double> moment_sizes(const SparseCells& cells, const arma::Mat<double>& theta,
                                 const arma::Mat<double>& A, int n_threads) {
  return moments_of(cells, theta, A, n_threads);
}

double size_steps(Dispersion& sizes, const DenseCells& cells, const arma::Mat<double>& theta,
                  const arma::Mat<double>& A, int n_threads) {
  return steps_of(sizes, cells, theta, A, n_threads);
}
double size_steps(Dispersion& sizes, const SparseCells& cells, const arma::Mat<double>& theta,
                  const arma::Mat<double>& A, int n_threads) {
  return steps_of(sizes, cells, theta, A, n_threads);
}

// theta and A are the starting point, taken by value and consumed. Empty `sizes` asks for moment
// estimates at that point.
FitResult cjmle_negbin_fit(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                           arma::Mat<double> A, const std::vector<double>& sizes, double C,
                           const FitControl& control, int n_threads) {
  return negbin_fit_on(cells, Q, std::move(theta), std::move(A), sizes, C, control, n_threads);
}
FitResult cjmle_negbin_fit(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                           arma::Mat<double> A, const std::vector<double>& sizes, double C,
                           const FitControl& control, int n_threads) {
  return negbin_fit_on(cells, Q, std::move(theta), std::move(A), sizes, C, control, n_threads);
}

}  // namespace tamsel
