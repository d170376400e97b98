// The rows' optimality residuals of a fit on dense cells, in one pass over the cells.
//
// Row by row (newton_rows.h), the persons' residuals read every cell once and the items'
// read it again, each time forming its prediction and its slope. Here each cell is read
// once and serves both of its rows: its prediction, its term and its slope go into its
// person's sums and its item's. The persons' sums are theirs alone; the items' sums are
// kept per stripe of persons and added in stripe order, so that the result does not depend
// on the number of threads. The terms are summed in another order than a row's own
// evaluation sums them, which moves the residuals by rounding only.
#ifndef TAMSEL_NEWTON_OPTIMALITY_H
#define TAMSEL_NEWTON_OPTIMALITY_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/arma_config.h"
#include "base/collective.h"
#include "data/cells.h"
#include "linalg/kernels.h"
#include "models/model_functions.h"
#include "newton/newton_rows.h"
#include "base/parallel.h"
#include "data/pattern.h"
#include "rows/penalty.h"
#include "base/stripes.h"

namespace tamsel {

namespace optimality_detail {

// The residual of one row from its sums: `g` (K) the gradient of its objective's sum, `f`
// that sum, `divisor` the cells the row's objective averages over; `fixed(k)` tells the
// elements that stay where they are. `x` (K) is the row's vector, read with stride; `ridge`
// its side's penalty, whose value and gradient join the sums.
template <class Fixed>
double residual_of(const double* g, double f, double divisor, const double* x, index_t x_stride,
                   index_t K, double C, double ridge, Fixed fixed, std::vector<double>& gF,
                   std::vector<double>& xF) {
  index_t k = 0;
  double held = 0.0;
  if (ridge > 0.0) f += ridge_value(ridge, x, K, x_stride);
  for (index_t e = 0; e < K; ++e) {
    const double v = x[e * x_stride];
    if (fixed(e)) {
      held += v * v;
      continue;
    }
    const double ge = e > 0 && ridge > 0.0 ? g[e] + 2.0 * ridge * v : g[e];
    gF[k] = ge / divisor;
    xF[k] = v;
    ++k;
  }
  const double radius = std::sqrt(std::max(C * C - held, 0.0));
  return row_residual(gF.data(), xF.data(), k, radius, f / divisor).relative;
}

// One column's cells [0, n) of a stripe of persons: `tb` and `gb` are the stripe's persons'
// vectors and gradient sums, row-major (n x K), `fb` their objective sums; `item` (K + 1)
// the column's gradient and objective sums. W is K when known while compiling, else 0.
template <index_t W, class Model, class Loss>
void column_sums(const Loss& loss, double sigma_square, index_t K_run, index_t n, const double* y,
                 const double* w, const double* a, const double* tb, double* gb, double* fb,
                 double* item) {
  const index_t K = W != 0 ? W : K_run;
  double g[W != 0 ? W : 1] = {};
  double f = 0.0;
  for (index_t b = 0; b < n; ++b) {
    const double* t = tb + b * K;
    double p = 0.0;
    for (index_t k = 0; k < K; ++k) p += t[k] * a[k];
    double slope = 0.0, curvature = 0.0;
    Model::cell_derivatives(y[b], w[b], p, sigma_square, slope, curvature);
    const double term = loss.cell(y[b], w[b], p);
    fb[b] += term;
    f += term;
    double* gp = gb + b * K;
    for (index_t k = 0; k < K; ++k) gp[k] += slope * a[k];
    if (W != 0) {
      for (index_t k = 0; k < K; ++k) g[k] += slope * t[k];
    } else {
      for (index_t k = 0; k < K; ++k) item[k] += slope * t[k];
    }
  }
  if (W != 0) {
    for (index_t k = 0; k < K; ++k) item[k] += g[k];
  }
  item[K] += f;
}

inline void keep_worst(double r, double& worst) {
  worst = std::isnan(r) ? r : std::max(worst, r);
}

// The worst of every process's worst, NaN where any is.
inline double worst_of_all(double worst, const Collective& comm) {
  if (comm.max(std::isnan(worst) ? 1 : 0) != 0) return std::nan("");
  return comm.largest(worst);
}

}  // namespace optimality_detail

// The largest relative optimality residual over every person and item at (theta, A) (see
// row_residual()), each row's objective being the mean of its cells' terms under `Model`,
// with its side's share of `penalty`. Across processes (`comm`, `persons` the persons of
// all of them, 0 for this one's), the items' sums are added up over the processes and the
// worst is every process's worst.
template <class Model>
double dense_optimality(const DenseCells& cells, const Pattern& Q, const arma::Mat<double>& theta,
                        const arma::Mat<double>& A, double sigma_square, double C, int n_threads,
                        const Penalty& penalty = Penalty(),
                        const Collective& comm = single_process(), double persons = 0.0) {
  using Loss = typename Model::PersonLoss;
  const Loss loss = model_loss<Model, Loss>(sigma_square);
  const index_t N = theta.n_rows, J = A.n_rows, K = theta.n_cols;
  const double* T = theta.memptr();
  // Person sums: the gradient (N x K, row-major) and the objective.
  std::vector<double> person_g(N * K, 0.0), person_f(N, 0.0);
  struct State {
    std::vector<double> y, w, a, tb;
  };
  // Item sums: per column the gradient (K) and the objective.
  arma::Mat<double> item_sums = sum_by_stripes(
      N, J, K + 1, n_threads,
      [&]() {
        return State{std::vector<double>(N), std::vector<double>(N), std::vector<double>(K),
                     std::vector<double>()};
      },
      [&](State& s, double* acc, index_t first, index_t last) {
        const index_t n = last - first;
        // The stripe's persons row by row, so that a cell finds its person's K numbers
        // side by side.
        s.tb.resize(n * K);
        for (index_t b = 0; b < n; ++b) {
          for (index_t k = 0; k < K; ++k) s.tb[b * K + k] = T[first + b + k * N];
        }
        double* gb = person_g.data() + first * K;
        double* fb = person_f.data() + first;
        for (index_t j = 0; j < J; ++j) {
          for (index_t k = 0; k < K; ++k) s.a[k] = A.at(j, k);
          const double *y = nullptr, *w = nullptr;
          cells.column_range(j, first, n, s.y.data(), s.w.data(), y, w);
          with_small_size(K, [&](auto size) {
            optimality_detail::column_sums<decltype(size)::value, Model>(
                loss, sigma_square, K, n, y, w, s.a.data(), s.tb.data(), gb, fb, acc + j * (K + 1));
          });
        }
      });

  comm.sum(item_sums.memptr(), item_sums.n_elem);
  if (!(persons > 0.0)) persons = static_cast<double>(N);

  using optimality_detail::keep_worst;
  using optimality_detail::residual_of;
  std::vector<double> gF(K), xF(K);
  double worst = 0.0;
  for (index_t i = 0; i < N; ++i) {
    keep_worst(residual_of(
                   person_g.data() + i * K, person_f[i], static_cast<double>(J), T + i, N, K, C,
                   penalty.persons, [](index_t e) { return e == 0; }, gF, xF),
               worst);
  }
  for (index_t j = 0; j < J; ++j) {
    const double* q = Q.row(j);
    keep_worst(residual_of(
                   item_sums.colptr(j), item_sums.at(K, j), persons, A.memptr() + j, J, K, C,
                   penalty.items, [&](index_t e) { return q != nullptr && q[e * Q.n_rows] == 0.0; },
                   gF, xF),
               worst);
  }
  return comm.size() > 1 ? optimality_detail::worst_of_all(worst, comm) : worst;
}

}  // namespace tamsel

#endif
