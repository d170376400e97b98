// Failures in the matrix library's own words. The core does its arithmetic on raw storage,
// but a caller sees the errors the matrix library would raise for the same operands: a
// std::logic_error naming the operation and both shapes for a size mismatch, a
// std::out_of_range for a bad index, a std::runtime_error for a matrix too large to hold.
// Every check of that kind lives here, in the order in which the straightforward form of each
// computation would meet its operands; a loss only says how it meets the data (see
// LinearLoss).
#ifndef TAMSEL_BASE_ARMA_COMPAT_H
#define TAMSEL_BASE_ARMA_COMPAT_H

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "base/arma_config.h"

namespace tamsel {

// The operations as the size errors name them.
constexpr const char* kSubtraction = "subtraction";
constexpr const char* kElementWise = "element-wise multiplication";
constexpr const char* kProduct = "matrix multiplication";

[[noreturn]] inline void throw_size_error(const char* operation, std::size_t rows_a,
                                          std::size_t cols_a, std::size_t rows_b,
                                          std::size_t cols_b) {
  throw std::logic_error(
      std::string(operation) + ": incompatible matrix dimensions: " + std::to_string(rows_a) + "x" +
      std::to_string(cols_a) + " and " + std::to_string(rows_b) + "x" + std::to_string(cols_b));
}

// Two column vectors of lengths `first` and `second` combined by `operation`.
inline void check_same_length(const char* operation, std::size_t first, std::size_t second) {
  if (first != second) throw_size_error(operation, first, 1, second, 1);
}

// Two matrices combined element by element by `operation`.
inline void check_same_shape(const char* operation, std::size_t rows_a, std::size_t cols_a,
                             std::size_t rows_b, std::size_t cols_b) {
  if (rows_a != rows_b || cols_a != cols_b) {
    throw_size_error(operation, rows_a, cols_a, rows_b, cols_b);
  }
}

// The product of a rows_a x cols_a matrix with a rows_b x cols_b one.
inline void check_product(std::size_t rows_a, std::size_t cols_a, std::size_t rows_b,
                          std::size_t cols_b) {
  if (cols_a != rows_b) throw_size_error(kProduct, rows_a, cols_a, rows_b, cols_b);
}

[[noreturn]] inline void throw_row_index() {
  throw std::out_of_range("Mat::row(): index out of bounds");
}
[[noreturn]] inline void throw_column_index() {
  throw std::out_of_range("Mat::col(): index out of bounds");
}
[[noreturn]] inline void throw_element_index() {
  throw std::out_of_range("Mat::operator(): index out of bounds");
}
[[noreturn]] inline void throw_too_large() {
  throw std::runtime_error(
      "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
}

// ---- the operands of a loss --------------------------------------------------------------
//
// A loss tells how its straightforward form meets the data: the operation that combines the
// data with the predictions in the objective (Loss::objective_data_check) and whether the
// gradient's subtraction names the prediction first (Loss::prediction_first_in_subtraction).

template <class Loss>
void check_subtraction(std::size_t data_length, std::size_t prediction_length) {
  if (Loss::prediction_first_in_subtraction) {
    check_same_length(kSubtraction, prediction_length, data_length);
  } else {
    check_same_length(kSubtraction, data_length, prediction_length);
  }
}

// One row's prediction p = M x with data y and weights w: M x, then y against p by
// `data_check` (the prediction first if `prediction_first`), then w against p.
inline void check_row(const arma::Mat<double>& M, const arma::Col<double>& x,
                      const arma::Col<double>& y, const arma::Col<double>& w,
                      const char* data_check, bool prediction_first) {
  check_product(M.n_rows, M.n_cols, x.n_elem, 1);
  if (prediction_first) {
    check_same_length(data_check, M.n_rows, y.n_elem);
  } else {
    check_same_length(data_check, y.n_elem, M.n_rows);
  }
  check_same_length(kElementWise, w.n_elem, M.n_rows);
}

// The objective of one row.
template <class Loss>
void check_row_objective(const arma::Mat<double>& M, const arma::Col<double>& x,
                         const arma::Col<double>& y, const arma::Col<double>& w) {
  check_row(M, x, y, w, Loss::objective_data_check, false);
}

// The gradient of one row; the pattern q (K elements, or null) masks the finished product.
template <class Loss>
void check_row_gradient(const arma::Mat<double>& M, const arma::Col<double>& x,
                        const arma::Col<double>& y, const arma::Col<double>& w,
                        const arma::Col<double>* q) {
  check_row(M, x, y, w, kSubtraction, Loss::prediction_first_in_subtraction);
  if (q != nullptr) check_same_length(kElementWise, M.n_cols, q->n_elem);
}

// The objective of the whole model at the prediction matrix M: Y against M, then Omega.
template <class Loss>
void check_matrix_objective(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                            const arma::Mat<double>& Omega) {
  check_same_shape(Loss::objective_data_check, Y.n_rows, Y.n_cols, M.n_rows, M.n_cols);
  check_same_shape(kElementWise, Omega.n_rows, Omega.n_cols, M.n_rows, M.n_cols);
}

// ---- the block updates -----------------------------------------------------------------
//
// Checked before any work, in the order in which a row-by-row pass would meet them, so that
// a bad call fails with the same error whatever the number of threads. `cells` offers the
// shapes of Y and Omega (y_rows(), y_cols(), omega_rows(), omega_cols()).

// The full objective compares Y with the prediction matrix theta A' (the linear model by a
// subtraction, the Poisson model by an element-wise product), then Omega with it.
template <class Loss, class Cells>
void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                            const Cells& cells) {
  if (theta.n_cols != A.n_cols) {
    throw_size_error(kProduct, theta.n_rows, theta.n_cols, A.n_cols, A.n_rows);
  }
  check_same_shape(Loss::objective_data_check, cells.y_rows(), cells.y_cols(), theta.n_rows,
                   A.n_rows);
  check_same_shape(kElementWise, cells.omega_rows(), cells.omega_cols(), theta.n_rows, A.n_rows);
}

// Persons 0 .. N - 1 (N rows of Y): rows of theta and Omega are cut first, then the first
// person's arithmetic checks its operands, then later persons can only run out of rows.
template <class Loss, class Cells>
void check_person_shapes(const arma::Mat<double>& theta, const Cells& cells,
                         const arma::Mat<double>& A) {
  const std::size_t n = cells.y_rows();
  if (n == 0) return;
  const std::size_t reachable = std::min<std::size_t>(theta.n_rows, cells.omega_rows());
  if (reachable == 0) throw_row_index();
  check_product(A.n_rows, A.n_cols, theta.n_cols, 1);
  check_subtraction<Loss>(cells.y_cols(), A.n_rows);
  check_same_length(kElementWise, cells.omega_cols(), A.n_rows);
  if (theta.n_cols == 0) throw_element_index();
  if (reachable < n) throw_row_index();
}

// Items 0 .. A.n_rows - 1: the row of Q is cut first, then the columns of Omega and Y. Q is
// a pattern (see Pattern: present, n_rows, n_cols).
template <class Loss, class QPattern, class Cells>
void check_item_shapes(const arma::Mat<double>& A, const QPattern& Q, const Cells& cells,
                       const arma::Mat<double>& theta) {
  const std::size_t J = A.n_rows;
  if (J == 0) return;
  const std::size_t q_rows = Q.present ? Q.n_rows : J;
  const std::size_t reachable = std::min<std::size_t>({q_rows, cells.omega_cols(), cells.y_cols()});
  auto cut_error = [&]() {
    if (Q.present && Q.n_rows == reachable) throw_row_index();
    throw_column_index();
  };
  if (reachable == 0) cut_error();
  check_product(theta.n_rows, theta.n_cols, A.n_cols, 1);
  check_subtraction<Loss>(cells.y_rows(), theta.n_rows);
  check_same_length(kElementWise, cells.omega_rows(), theta.n_rows);
  if (Q.present) check_same_length(kElementWise, theta.n_cols, Q.n_cols);
  if (reachable < J) cut_error();
}

}  // namespace tamsel

#endif
