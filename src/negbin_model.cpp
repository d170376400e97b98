#include "negbin_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels.h"
#include "parallel.h"
#include "row_sources.h"

namespace tamsel {

namespace {

// Every item's cells with its means' linear predictors p = M a_j: f(j, cells, p) on the
// threads, items in chunks.
template <class Cells, class F>
void for_each_item(const Cells& cells, const arma::Mat<double>& theta, const arma::Mat<double>& A,
                   int n_threads, F f) {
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
      ratio[y] = r;
      digamma[y] = d;
      trigamma[y] = t;
      if (y >= 1) r += std::log1p(y / phi);
      d += 1.0 / (phi + y);
      t += 1.0 / ((phi + y) * (phi + y));
    }
  }
};

SizeSums size_sums(const RowCells& item, const double* p, double phi, bool derivatives) {
  const SmallCountTables small(phi);
  const double log_phi = std::log(phi);
  SizeSums out;
  for (index_t i = 0; i < item.n; ++i) {
    const double w = item.w[i];
    if (w == 0.0) continue;
    const double y = item.y[i];
    const bool is_small = small_count(y);
    const index_t yi = is_small ? static_cast<index_t>(y) : 0;
    const double ratio = is_small ? small.ratio[yi] : log_gamma_ratio(y, phi);
    const double x = p[i] - log_phi;
    const double e = std::exp(-std::fabs(x));
    const double softplus = std::max(x, 0.0) + std::log1p(e);
    out.f += w * ((y + phi) * softplus - y * p[i] - ratio);
    if (!derivatives) continue;
    // mu / (phi + mu) and phi / (phi + mu).
    const double share = x >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
    const double rest = x >= 0.0 ? e / (1.0 + e) : 1.0 / (1.0 + e);
    // (y - mu) / (phi + mu)
    const double excess = (y / phi) * rest - share;
    const double step_d = is_small ? small.digamma[yi] : digamma_step(y, phi);
    const double step_t = is_small ? small.trigamma[yi] : trigamma_step(y, phi);
    out.g += w * (softplus + excess - step_d);
    out.h += w * (-share / phi - excess * rest / phi + step_t);
  }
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
  const double G = phi * at.g, H = phi * at.g + phi * phi * at.h;
  if (!std::isfinite(at.f) || !std::isfinite(G) || !std::isfinite(H) || G == 0.0) return phi;
  double step = H > 0.0 ? -G / H : (G > 0.0 ? -kLargestLogStep : kLargestLogStep);
  step = std::min(std::max(step, -kLargestLogStep), kLargestLogStep);
  const double s = std::log(phi);
  for (int halving = 0; halving < 30; ++halving, step *= 0.5) {
    const double candidate = std::min(std::max(std::exp(s + step), kMinSize), kMaxSize);
    if (candidate == phi) return phi;
    const double f = size_sums(item, p, candidate, false).f;
    if (f <= at.f) {
      change = f - at.f;
      return candidate;
    }
  }
  return phi;
}

template <class Cells>
std::vector<double> moments_of(const Cells& cells, const arma::Mat<double>& theta,
                               const arma::Mat<double>& A, int n_threads) {
  std::vector<double> sizes(A.n_rows);
  for_each_item(cells, theta, A, n_threads, [&](index_t j, const RowCells& item, const double* p) {
    double square = 0.0, excess = 0.0;
    for (index_t i = 0; i < item.n; ++i) {
      const double w = item.w[i];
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
  Dispersion sizes = given.empty() ? Dispersion(moments_of(cells, theta, A, n_threads), true)
                                   : Dispersion(given, false);
  sizes.set_threads(n_threads);
  const ModelFit<NegBinModel, NegBinPersonLoss, NegBinItemLoss, Cells> model(
      cells, Q, C, kNoVariance, NegBinModel::person_rule(), NegBinModel::item_rule(), n_threads,
      std::move(sizes));
  FitResult result = alternate_until_converged(model, std::move(theta), std::move(A), control);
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
