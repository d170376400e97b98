// A model's objective and gradient as plain functions of one row, or of a whole prediction
// matrix, evaluated through the model's loss exactly as the fit evaluates them. The named
// functions of each model are these, with the size checks that the matrix library makes for
// the straightforward form of each computation (see arma_compat.h).
#ifndef TAMSEL_MODELS_LOSS_FUNCTIONS_H
#define TAMSEL_MODELS_LOSS_FUNCTIONS_H

#include <vector>

#include "base/arma_compat.h"
#include "linalg/kernels.h"

namespace tamsel {

// The objective of one row at x: the mean over its cells of their terms.
template <class Loss>
double row_objective(Loss loss, const arma::Mat<double>& M, const arma::Col<double>& x,
                     const arma::Col<double>& y, const arma::Col<double>& w) {
  check_row_objective<Loss>(M, x, y, w);
  const index_t n = M.n_rows;
  std::vector<double> p(n);
  mat_vec(M.memptr(), n, M.n_cols, x.memptr(), p.data());
  double scale = 0.0;
  return loss.direct_sum(y.memptr(), w.memptr(), p.data(), n, scale, nullptr) /
         static_cast<double>(y.n_elem);
}

// Its gradient, masked by the pattern q when one is given.
template <class Loss>
arma::Col<double> row_gradient(Loss loss, const arma::Mat<double>& M, const arma::Col<double>& x,
                               const arma::Col<double>& y, const arma::Col<double>& w,
                               const arma::Col<double>* q) {
  check_row_gradient<Loss>(M, x, y, w, q);
  const index_t n = M.n_rows, K = M.n_cols;
  std::vector<double> p(n), r(n), u(K);
  mat_vec(M.memptr(), n, K, x.memptr(), p.data());
  loss.start_sums(y.memptr(), w.memptr(), p.data(), n, r.data(), nullptr);
  mat_t_vec(M.memptr(), n, K, r.data(), u.data());
  arma::Col<double> g(K);
  loss.finish_gradient(u.data(), K, static_cast<double>(n), q == nullptr ? nullptr : q->memptr(),
                       g.memptr());
  return g;
}

// The objective of the whole model at the prediction matrix M: the cells summed in storage
// order (see sum_terms), divided by the number of rows and then of columns.
template <class Loss>
double matrix_objective(const Loss& loss, const arma::Mat<double>& M, const arma::Mat<double>& Y,
                        const arma::Mat<double>& Omega) {
  check_matrix_objective<Loss>(M, Y, Omega);
  const double* m = M.memptr();
  const double* y = Y.memptr();
  const double* w = Omega.memptr();
  const double total = sum_terms(M.n_elem, [=](index_t k) { return loss.cell(y[k], w[k], m[k]); });
  return total / static_cast<double>(Y.n_rows) / static_cast<double>(Y.n_cols);
}

}  // namespace tamsel

#endif
