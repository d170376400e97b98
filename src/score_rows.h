// Scores of new persons under a fitted model: each person's vector solved exactly in the
// fit's ball with the items' A held fixed (the person update of the exact solver, once), and,
// when asked, the conditional standard errors of its free elements from the curvature of the
// person's loss at the solution given A.
//
// The curvature is summed over the person's cells (not divided by their count, as the
// objective is), so that its inverse is the covariance of the free elements when the loss is
// the negative log-likelihood. A person on the bound of the ball, or whose curvature is not
// positive definite (too few used cells), has no standard errors: NaN.
#ifndef TAMSEL_SCORE_ROWS_H
#define TAMSEL_SCORE_ROWS_H

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "arma_config.h"
#include "block_updates.h"
#include "cells.h"
#include "kernels.h"
#include "model_functions.h"
#include "newton_rows.h"
#include "parallel.h"
#include "pattern.h"
#include "row_sources.h"
#include "sparse_cells.h"
#include "start_algebra.h"

namespace tamsel {

// What scoring gives: the persons' vectors (N x K, first column 1), and with standard errors
// asked for, their standard errors (N x K, the first column and unidentified rows NaN) and
// whether each person ended on the bound of the ball.
struct Scores {
  arma::Mat<double> theta;
  arma::Mat<double> se;
  std::vector<unsigned char> on_bound;
};

namespace score_detail {

// The inverse of the symmetric k x k matrix H (column-major) into `inv`, a Cholesky solve
// per column; false when H is not positive definite or not finite. H is left as it was.
inline bool invert_positive(std::vector<double>& H, index_t k, std::vector<double>& inv) {
  for (index_t j = 0; j < k; ++j) {
    if (!std::isfinite(H[j + j * k])) return false;
  }
  inv.assign(k * k, 0.0);
  std::vector<double> G(k * k);
  for (index_t c = 0; c < k; ++c) {
    G = H;  // cholesky_solve() overwrites its matrix with the factor
    inv[c + c * k] = 1.0;
    if (!cholesky_solve(G.data(), inv.data() + c * k, k)) return false;
  }
  return true;
}

// A thread's scratch for the curvature of one row.
struct Curvature {
  std::vector<double> p, slope, curvature, H, inv;
};

// The standard errors of the free elements 1..K-1 of the solved row x (se[0] stays NaN):
// the square roots of the diagonal of the inverse of the row's summed curvature.
template <class Model, bool kQuadratic>
void row_standard_errors(const RowCells& c, const double* x, index_t K,
                         const std::vector<double>& quadratic, double sigma_square, Curvature& w,
                         double* se) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (index_t k = 0; k < K; ++k) se[k] = nan;
  const index_t n = c.n, k = K - 1;
  if (k == 0) return;
  w.p.resize(n);
  w.slope.resize(n);
  w.curvature.resize(n);
  mat_vec(c.M, n, K, x, w.p.data());
  for (index_t i = 0; i < n; ++i) {
    CellCurvature<Model, kQuadratic>::of(c.y[i], c.w[i], w.p[i], sigma_square, w.slope[i],
                                         w.curvature[i]);
  }
  w.H.assign(k * k, 0.0);
  for (index_t a = 0; a < k; ++a) {
    const double* Ma = c.M + (a + 1) * n;
    for (index_t b = a; b < k; ++b) {
      const double* Mb = c.M + (b + 1) * n;
      double h = 0.0;
      for (index_t i = 0; i < n; ++i) h += w.curvature[i] * Ma[i] * Mb[i];
      if (!quadratic.empty()) h += quadratic[(a + 1) + (b + 1) * K];
      w.H[a + b * k] = w.H[b + a * k] = h;
    }
  }
  if (!invert_positive(w.H, k, w.inv)) return;
  for (index_t a = 0; a < k; ++a) se[a + 1] = std::sqrt(w.inv[a + a * k]);
}

}  // namespace score_detail

// The persons of `source` scored against A (J x K) with the loss `Loss` of `Model`. Every
// person starts from the intercept-only vector (1, 0, ..., 0), which a person without a used
// cell keeps. Each row's arithmetic is its own, so the results do not depend on the threads.
// `nuisance` holds the model's own parameters, if it has any, as the fit left them.
template <class Model, class Loss, class Source>
Scores score_rows_with(const Source& source, index_t N, const arma::Mat<double>& A,
                       double sigma_square, double C, bool standard_errors, int n_threads,
                       const typename Model::Nuisance& nuisance) {
  const index_t K = A.n_cols;
  Scores out;
  out.theta.zeros(N, K);
  if (K > 0) out.theta.col(0).ones();
  if (standard_errors) {
    out.se.set_size(N, K);
    out.on_bound.assign(N, 0);
  }
  const Loss unbound = Model::template make_loss<Loss>(sigma_square, nuisance);
  const Loss& loss = bound_to(unbound, A, HasQuadratic<Loss>());
  constexpr bool kQuadratic = HasQuadratic<Loss>::value;
  const std::vector<double> quadratic =
      quadratic_hessian(loss, K, std::integral_constant<bool, kQuadratic>());
  const arma::Mat<double> start = out.theta;
  using Buffers = typename Source::Buffers;
  struct State {
    NewtonRow<Model, Loss> row;
    Buffers buffers;
    score_detail::Curvature curvature;
    std::vector<double> se;
  };
  parallel_chunks(
      N, kPersonBlock, n_threads,
      [&]() {
        return State{NewtonRow<Model, Loss>(loss, quadratic, sigma_square, K, C), source.buffers(),
                     score_detail::Curvature(), std::vector<double>(K)};
      },
      [&](State& s, index_t begin, index_t end) {
        source.rows(s.buffers, begin, end, [&](index_t r, const RowCells& cells) {
          s.row.reset(cells, row_start(start, r), N, true, nullptr, 0);
          s.row.solve();
          const double* x = s.row.solution();
          put_row(x, K, out.theta, r);
          if (!standard_errors) return;
          // On the bound the estimate is not a stationary point of the loss.
          double free = 0.0;
          for (index_t k = 1; k < K; ++k) free += x[k] * x[k];
          const double room = std::sqrt(std::max(C * C - 1.0, 0.0));
          out.on_bound[r] = K > 1 && std::sqrt(free) >= room * (1.0 - 1e-9);
          score_detail::row_standard_errors<Model, kQuadratic>(cells, x, K, quadratic, sigma_square,
                                                               s.curvature, s.se.data());
          if (out.on_bound[r]) {
            for (index_t k = 1; k < K; ++k) s.se[k] = std::numeric_limits<double>::quiet_NaN();
          }
          put_row(s.se.data(), K, out.se, r);
        });
      });
  return out;
}

// The persons of dense or sparse cells scored against A (see score_rows_with()).
template <class Model>
Scores score_rows(const DenseCells& cells, const arma::Mat<double>& A, double sigma_square,
                  double C, bool standard_errors, int n_threads,
                  const typename Model::Nuisance& nuisance = typename Model::Nuisance()) {
  Workspace ws;
  const auto source = person_rows<typename Model::PersonLoss>(cells, A, ws);
  return score_rows_with<Model, typename Model::PersonLoss>(
      source, cells.y_rows(), A, sigma_square, C, standard_errors, n_threads, nuisance);
}
template <class Model>
Scores score_rows(const SparseCells& cells, const arma::Mat<double>& A, double sigma_square,
                  double C, bool standard_errors, int n_threads,
                  const typename Model::Nuisance& nuisance = typename Model::Nuisance()) {
  Workspace ws;
  if (cells.absent() == Absent::kZero) {
    const auto source = person_rows<typename Model::ZeroPersonLoss>(cells, A, ws);
    return score_rows_with<Model, typename Model::ZeroPersonLoss>(
        source, cells.y_rows(), A, sigma_square, C, standard_errors, n_threads, nuisance);
  }
  const auto source = person_rows<typename Model::PersonLoss>(cells, A, ws);
  return score_rows_with<Model, typename Model::PersonLoss>(
      source, cells.y_rows(), A, sigma_square, C, standard_errors, n_threads, nuisance);
}

}  // namespace tamsel

#endif
