// A model's objective and gradient as plain functions of one row, or of a whole prediction
// matrix, evaluated through the model's loss exactly as the fit evaluates them. The named
// functions of each model are these, with the size checks that the matrix library makes for
// the straightforward form of each computation, in its order and with its operands.
#ifndef TAMSEL_LOSS_FUNCTIONS_H
#define TAMSEL_LOSS_FUNCTIONS_H

#include <vector>

#include "arma_compat.h"
#include "kernels.h"

namespace tamsel {

// The prediction p = M x of a row whose data are y and weights w: M x, then y against p,
// then w against p.
inline void check_row(const arma::Mat<double>& M, const arma::Col<double>& x, const arma::Col<double>& y,
               const arma::Col<double>& w, const char* data_check, bool prediction_first) {
  check_product(M.n_rows, M.n_cols, x.n_elem, 1);
  if (prediction_first) {
    check_same_length(data_check, M.n_rows, y.n_elem);
  } else {
    check_same_length(data_check, y.n_elem, M.n_rows);
  }
  check_same_length("element-wise multiplication", w.n_elem, M.n_rows);
}

// The objective of one row at x: the mean over its cells of their terms.
template <class Loss>
double row_objective(Loss loss, const arma::Mat<double>& M, const arma::Col<double>& x,
                     const arma::Col<double>& y, const arma::Col<double>& w) {
  check_row(M, x, y, w, Loss::objective_data_check, false);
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
  check_row(M, x, y, w, "subtraction", Loss::prediction_first_in_subtraction);
  const index_t n = M.n_rows, K = M.n_cols;
  std::vector<double> p(n), r(n), u(K);
  mat_vec(M.memptr(), n, K, x.memptr(), p.data());
  loss.start_sums(y.memptr(), w.memptr(), p.data(), n, r.data(), nullptr);
  mat_t_vec(M.memptr(), n, K, r.data(), u.data());
  if (q != nullptr) check_same_length("element-wise multiplication", K, q->n_elem);
  arma::Col<double> g(K);
  loss.finish_gradient(u.data(), K, static_cast<double>(n), q == nullptr ? nullptr : q->memptr(),
                       g.memptr());
  return g;
}

// The objective of the whole model at the prediction matrix M (checked against Y and Omega
// by the caller): the cells summed in storage order, even and odd positions in two running
// sums, divided by the number of rows and then of columns.
template <class Loss>
double matrix_objective(const Loss& loss, const arma::Mat<double>& M, const arma::Mat<double>& Y,
                        const arma::Mat<double>& Omega) {
  const double* m = M.memptr();
  const double* y = Y.memptr();
  const double* w = Omega.memptr();
  const double total = sum_terms(M.n_elem, [=](index_t k) { return loss.cell(y[k], w[k], m[k]); });
  return total / static_cast<double>(Y.n_rows) / static_cast<double>(Y.n_cols);
}

}  // namespace tamsel

#endif
