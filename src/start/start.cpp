// The default start's steps that do not depend on how the data are stored: the subspace
// iteration, the rounds of least squares, orientation and the balls (see start.h).
#include "start/start.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/parallel.h"
#include "linalg/projections.h"
#include "linalg/small_algebra.h"
#include "start/start_passes.h"

namespace tamsel {

namespace {

using start_detail::DensePasses;
using start_detail::orthonormalize;
using start_detail::SparsePasses;

// The steps of the start that do not depend on how the data are stored; `Passes` makes the
// passes over the data (see start_passes.h).
template <class Passes>
class Start {
 public:
  Start(const typename Passes::Cells& cells, const DataScan& scan, const StartScale& scale,
        const StartSettings& settings)
      : s_(settings), scan(scan), N_(cells.y_rows()), J_(cells.y_cols()), k_(settings.n_factors),
        cells_(cells), scale_(scale), across_(settings.comm != nullptr),
        persons_(across_ ? settings.persons : static_cast<double>(cells.y_rows())),
        passes_(cells, scan, scale, settings, theta_, A_) {}

  StartValues run(const std::function<void()>& check_interrupt) {
    auto check = [&]() {
      if (check_interrupt) check_interrupt();
    };
    if (k_ == 0 || (!across_ && k_ > std::min(N_, J_))) {
      throw std::invalid_argument("the number of factors must be between 1 and the smaller of "
                                  "the numbers of rows and columns");
    }
    std::vector<double> mu(J_);
    for (index_t j = 0; j < J_; ++j) {
      mu[j] = scan.col_used[j] > 0.0 ? scan.col_scaled_sum[j] / scan.col_used[j] : 0.0;
    }

    // 1. Subspace iteration for the leading right singular vectors of the centred data,
    // from a fixed basis, so that the start is the same on every run and platform; or the
    // subspace of an earlier start on the same data, if it has enough components.
    StartValues out;
    arma::Mat<double> B;  // p x J: U' X
    if (s_.subspace != nullptr && s_.subspace->n_rows >= k_ && s_.subspace->n_cols == J_) {
      B = *s_.subspace;
    } else {
      const index_t wanted = std::max<index_t>(k_ + 4, s_.components);
      const index_t rows = across_ ? static_cast<index_t>(std::min(persons_, 4294967295.0)) : N_;
      const index_t p = std::min<index_t>(wanted, std::min(rows, J_));
      arma::Mat<double> V(J_, p);
      for (index_t c = 0; c < p; ++c) {
        for (index_t j = 0; j < J_; ++j) {
          V(j, c) = std::sin(static_cast<double>(c * J_ + j + 1) * 0.7071);
        }
      }
      orthonormalize(V);
      B = subspace_in_passes_of_two_products(mu, V, check);
    }
    const index_t p = B.n_rows;
    // B = Ub S Vb': the loadings of the k leading components are Vb_k S_k / sqrt(N) =
    // B' Ub_k / sqrt(N), for scores U Ub_k sqrt(N) of unit variance.
    arma::Col<double> values;
    arma::Mat<double> vectors;
    if (!arma::eig_sym(values, vectors, arma::Mat<double>(B * B.t()))) unusable();
    arma::Mat<double> L(J_, k_);
    const double root_n = std::sqrt(persons_);
    for (index_t c = 0; c < k_; ++c) {
      L.col(c) = B.t() * vectors.col(p - 1 - c) / root_n;
    }
    out.subspace = std::move(B);

    // 2. Alternating least squares on the used cells.
    theta_.set_size(N_, k_ + 1);
    theta_.col(0).ones();
    A_.set_size(J_, k_ + 1);
    A_.col(0) = arma::Col<double>(mu);
    A_.cols(1, k_) = L;
    apply_pattern();
    const int max_rounds =
        s_.als_rounds > 0
            ? s_.als_rounds
            : static_cast<int>(std::max(
                  1.0, std::min(25.0, std::floor(5e6 / (persons_ * static_cast<double>(J_))))));
    double previous = std::numeric_limits<double>::infinity();
    for (int round = 0; round < max_rounds; ++round) {
      passes_.update_persons();
      check();
      const double rss = across_ ? update_items_across() : passes_.update_items();
      check();
      if (!(previous - rss > s_.als_tolerance * rss)) break;
      previous = rss;
    }

    // 3. Orientation and scale, then the balls.
    if (s_.Q.present) {
      scale_scores();
    } else {
      orient_exploratory();
    }
    for (index_t i = 0; i < N_; ++i) {
      arma::Row<double> t = theta_.row(i);
      project_anchored(t.memptr(), k_ + 1, s_.C);
      theta_.row(i) = t;
    }
    for (index_t j = 0; j < J_; ++j) {
      arma::Row<double> a = A_.row(j);
      if (project_ball(a.memptr(), k_ + 1, s_.C)) out.rescaled_items.push_back(j);
      A_.row(j) = a;
    }
    out.theta = std::move(theta_);
    out.A = std::move(A_);
    return out;
  }

  // U' X for U an orthonormal basis of X (X' X)^q V, q the power iterations: each round's
  // X V and X' (X V) come from one pass over the rows (see gram_times). With X V = U R, U' X = R^-T
  // (X V)' X; when R is too close to singular for that, U is formed and one more pass makes U' X
  // directly.
  template <class Check>
  arma::Mat<double> subspace_in_passes_of_two_products(const std::vector<double>& mu,
                                                       arma::Mat<double> V, Check check) {
    for (int round = 0; round < s_.power_iterations; ++round) {
      V = combined(passes_.gram_times(mu, V, nullptr)).t();
      check();
      orthonormalize(V);
    }
    arma::Mat<double> T;
    const arma::Mat<double> W = combined(passes_.gram_times(mu, V, &T));
    check();
    if (across_) return subspace_across(T, W);
    // R from the Cholesky factor of T'T, without forming U, while T is well enough
    // conditioned for its square (the factor's diagonal within 1e-4 of its largest).
    arma::Mat<double> R;
    if (arma::chol(R, arma::Mat<double>(T.t() * T))) {
      const arma::Col<double> d = arma::abs(R.diag());
      arma::Mat<double> B;
      if (d.min() > 1e-4 * d.max() &&
          arma::solve(B, arma::trimatl(R.t()), W, arma::solve_opts::no_approx)) {
        return B;
      }
    }
    arma::Mat<double> U = std::move(T);
    orthonormalize(U);
    arma::Mat<double> B = passes_.times_left(mu, U);
    check();
    return B;
  }

 private:
  // The checks of the data keep non-finite values and weights out; without them, the
  // decompositions of the start fail on them.
  [[noreturn]] static void unusable() {
    throw std::runtime_error("the start cannot use these data: they or their weights hold "
                             "values that are not finite");
  }

  // Elements of A outside the pattern are 0.
  void apply_pattern() {
    if (!s_.Q.present) return;
    for (index_t c = 0; c <= k_; ++c) {
      for (index_t j = 0; j < J_; ++j) {
        if (s_.Q.data[j + c * s_.Q.n_rows] == 0.0) A_(j, c) = 0.0;
      }
    }
  }

  // Scores of unit variance; the loadings carry their scale.
  void scale_scores() {
    for (index_t c = 1; c <= k_; ++c) {
      const double sd = across_ ? stddev_across(c) : arma::stddev(theta_.col(c), 1);
      if (!(sd > 0.0) || !std::isfinite(sd)) continue;
      theta_.col(c) /= sd;
      A_.col(c) *= sd;
    }
  }

  // Centred, uncorrelated scores of unit variance along the principal axes of the loadings,
  // largest first, each loading column positive on balance.
  void orient_exploratory() {
    arma::Mat<double> F = theta_.cols(1, k_);
    arma::Mat<double> L = A_.cols(1, k_);
    const arma::Row<double> m = across_ ? arma::Row<double>(combined(arma::sum(F, 0)) / persons_)
                                        : arma::Row<double>(arma::mean(F, 0));
    A_.col(0) += L * m.t();
    F.each_row() -= m;
    arma::Col<double> values;
    arma::Mat<double> vectors;
    if (!arma::eig_sym(values, vectors, arma::Mat<double>(combined(F.t() * F) / persons_))) {
      unusable();
    }
    const double floor = 1e-12 * std::max(values.max(), 1e-300);
    values = arma::clamp(values, floor, values.max() + floor);
    const arma::Mat<double> whiten = vectors * arma::diagmat(1.0 / arma::sqrt(values));
    const arma::Mat<double> unwhiten = vectors * arma::diagmat(arma::sqrt(values));
    L = L * unwhiten;
    if (!arma::eig_sym(values, vectors, arma::Mat<double>(L.t() * L))) unusable();
    const arma::Mat<double> turn = arma::fliplr(vectors);
    L = L * turn;
    // The scores are N x k: whitened and turned in one product.
    arma::Mat<double> M = whiten * turn;
    for (index_t c = 0; c < k_; ++c) {
      if (arma::accu(L.col(c)) < 0.0) {
        L.col(c) *= -1.0;
        M.col(c) *= -1.0;
      }
    }
    theta_.cols(1, k_) = F * M;
    A_.cols(1, k_) = L;
  }

  // ---- across processes: the sums over persons combined --------------------------------

  // The sums of every process, where the persons are shared; as they are otherwise.
  arma::Mat<double> combined(arma::Mat<double> m) const {
    if (across_) s_.comm->sum(m.memptr(), m.n_elem);
    return m;
  }

  // U' X from T = X V and W = T' X without U, which the processes hold in parts: with
  // T'T = E D E', U = T E D^-1/2 and U' X = D^-1/2 E' W.
  arma::Mat<double> subspace_across(const arma::Mat<double>& T, const arma::Mat<double>& W) const {
    arma::Col<double> values;
    arma::Mat<double> vectors;
    if (!arma::eig_sym(values, vectors, combined(T.t() * T))) unusable();
    const double floor = 1e-12 * std::max(values.max(), 1e-300);
    values = arma::clamp(values, floor, values.max() + floor);
    return arma::diagmat(1.0 / arma::sqrt(values)) * vectors.t() * W;
  }

  // The standard deviation of column c of the scores over the persons of all processes.
  double stddev_across(index_t c) const {
    double sums[2] = {arma::accu(theta_.col(c)), 0.0};
    s_.comm->sum(sums, 1);
    const double mean = sums[0] / persons_;
    sums[1] = arma::accu(arma::square(theta_.col(c) - mean));
    s_.comm->sum(sums + 1, 1);
    return std::sqrt(sums[1] / (persons_ - 1.0));
  }

  // Column j's cells on the start's scale and their weights, over this process's persons.
  void scaled_column(const DenseCells& cells, index_t j, std::vector<double>& z,
                     std::vector<double>& w) const {
    std::vector<double> yb(N_), wb(N_);
    const double *y = nullptr, *wc = nullptr;
    cells.column(j, N_, yb.data(), wb.data(), y, wc);
    for (index_t i = 0; i < N_; ++i) {
      w[i] = wc[i];
      z[i] = wc[i] != 0.0 ? scale_(y[i]) : 0.0;
    }
  }
  void scaled_column(const SparseCells& cells, index_t j, std::vector<double>& z,
                     std::vector<double>& w) const {
    const bool zero = cells.absent() == Absent::kZero;
    std::fill(w.begin(), w.end(), zero ? 1.0 : 0.0);
    std::fill(z.begin(), z.end(), zero ? scale_(0.0) : 0.0);
    const SparseMatrix& Y = cells.by_column();
    for (index_t k = cells.col_begin(j); k < cells.col_end(j); ++k) {
      const index_t i = static_cast<index_t>(Y.row_index[k]);
      double y = 0.0;
      stored_cell(Y.value[k], y, w[i]);
      z[i] = w[i] != 0.0 ? scale_(y) : 0.0;
    }
  }

  // Each item's intercept and free loadings by least squares on the used cells of every
  // process: its normal equations (matrix, right-hand side, sum of squares) are summed over
  // this process's persons, combined, and solved alike on every process. Returns the
  // residual sum of squares of all.
  double update_items_across() {
    const index_t K = k_ + 1;
    const std::size_t slot = static_cast<std::size_t>(K) * K + K + 1;
    std::vector<double> sums(slot * J_, 0.0);
    const arma::Mat<double> Tt = theta_.t();
    parallel_chunks(
        J_, 8, s_.n_threads,
        [&]() { return std::make_pair(std::vector<double>(N_), std::vector<double>(N_)); },
        [&](std::pair<std::vector<double>, std::vector<double>>& zw, index_t begin, index_t end) {
          for (index_t j = begin; j < end; ++j) {
            scaled_column(cells_, j, zw.first, zw.second);
            double* G = sums.data() + slot * j;
            double* b = G + K * K;
            for (index_t i = 0; i < N_; ++i) {
              const double w = zw.second[i];
              if (w == 0.0) continue;
              const double* x = Tt.colptr(i);
              start_detail::add_outer(G, x, K, w);
              const double wz = w * zw.first[i];
              for (index_t e = 0; e < K; ++e) b[e] += wz * x[e];
              b[K] += wz * zw.first[i];
            }
          }
        });
    s_.comm->sum(sums.data(), sums.size());
    double trace = 0.0;
    arma::Mat<double> gram = combined(theta_.t() * theta_);
    trace = arma::trace(gram);
    const double ridge = 1e-10 * trace / static_cast<double>(K) + 1e-300;
    double rss = 0.0;
    std::vector<index_t> free;
    for (index_t j = 0; j < J_; ++j) {
      double* G = sums.data() + slot * j;
      double* b = G + K * K;
      const std::vector<double> b_full(b, b + K);
      free.clear();
      for (index_t e = 0; e < K; ++e) {
        if (!s_.Q.present || s_.Q.data[j + e * s_.Q.n_rows] != 0.0) free.push_back(e);
      }
      if (!start_detail::solve_compact(G, b, K, free, ridge)) continue;
      double ab = 0.0;
      for (std::size_t f = 0; f < free.size(); ++f) ab += b[f] * b_full[free[f]];
      rss += b[K] - ab;
      for (index_t e = 0; e < K; ++e) A_(j, e) = 0.0;
      for (std::size_t f = 0; f < free.size(); ++f) A_(j, free[f]) = b[f];
    }
    return rss;
  }

  const StartSettings& s_;
  const DataScan& scan;
  const index_t N_, J_, k_;
  const typename Passes::Cells& cells_;
  const StartScale& scale_;
  const bool across_;
  const double persons_;
  arma::Mat<double> theta_, A_;
  Passes passes_;
};

}  // namespace

StartValues default_start(const DenseCells& cells, const DataScan& scan, const StartScale& scale,
                          const StartSettings& settings,
                          const std::function<void()>& check_interrupt) {
  return Start<DensePasses>(cells, scan, scale, settings).run(check_interrupt);
}

StartValues default_start(const SparseCells& cells, const DataScan& scan, const StartScale& scale,
                          const StartSettings& settings,
                          const std::function<void()>& check_interrupt) {
  return Start<SparsePasses>(cells, scan, scale, settings).run(check_interrupt);
}

}  // namespace tamsel
