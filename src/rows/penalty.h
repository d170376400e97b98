// The ridge penalty on the persons' scores and the items' loadings.
//
// A penalised fit minimises the sum of its cells' terms plus lambda_persons times the sum of
// the persons' squared norms and lambda_items times the sum of the items' squared norms, the
// whole divided by N x J as the plain objective is. Every element but a row's first counts:
// the persons' fixed 1 and the items' intercepts are not shrunk. A row's own objective (a
// sum over its cells divided by the cells of its full row) adds its own share, lambda times
// its squared norm, to that sum, so the rows' problems stay those of the full objective.
//
// On the product theta A' the two penalties together are a penalty on its low-rank part's
// singular values, and they make the trade of scale between theta and A, flat without them,
// a real choice.
#ifndef TAMSEL_ROWS_PENALTY_H
#define TAMSEL_ROWS_PENALTY_H

#include "base/arma_config.h"
#include "linalg/kernels.h"

namespace tamsel {

struct Penalty {
  double persons = 0.0;
  double items = 0.0;
  bool any() const { return persons > 0.0 || items > 0.0; }
};

// lambda times the squared norm of v's elements 1..K-1, v read with stride.
inline double ridge_value(double lambda, const double* v, index_t K, index_t stride = 1) {
  double s = 0.0;
  for (index_t k = 1; k < K; ++k) s += v[k * stride] * v[k * stride];
  return lambda * s;
}

// The penalty's part of a row objective's gradient (its sum over cells divided by
// `divisor`), added to g: 2 lambda v_k / divisor for k >= 1, times the pattern's q_k where
// one is given (a fixed element has no gradient).
inline void add_ridge_gradient(double lambda, const double* v, index_t K, double divisor,
                               const double* q, double* g) {
  for (index_t k = 1; k < K; ++k) {
    const double gk = (2.0 * lambda * v[k]) / divisor;
    g[k] += q == nullptr ? gk : gk * q[k];
  }
}

// lambda times the squared norm of every row's elements 1..K-1 of M: the penalty of a whole
// side, summed over its columns in order, the same bits whatever the threads.
inline double ridge_total(double lambda, const arma::Mat<double>& M) {
  if (!(lambda > 0.0)) return 0.0;
  double s = 0.0;
  for (index_t k = 1; k < M.n_cols; ++k) {
    const double* c = M.colptr(k);
    for (index_t i = 0; i < M.n_rows; ++i) s += c[i] * c[i];
  }
  return lambda * s;
}

// The penalty of both sides, in the units of the full objective (divided by N x J).
inline double penalty_objective(const Penalty& penalty, const arma::Mat<double>& theta,
                                const arma::Mat<double>& A) {
  if (!penalty.any()) return 0.0;
  return (ridge_total(penalty.persons, theta) + ridge_total(penalty.items, A)) /
         static_cast<double>(theta.n_rows) / static_cast<double>(A.n_rows);
}

}  // namespace tamsel

#endif
