// Small linear algebra: Cholesky solves (the start's normal equations of one row or column
// of the data, over the elements a pattern frees; the inverse curvature of a scored person),
// and orthonormal bases for the start's subspace iteration. The systems have a size of the
// number of factors plus one, so plain loops serve.
#ifndef TAMSEL_LINALG_SMALL_ALGEBRA_H
#define TAMSEL_LINALG_SMALL_ALGEBRA_H

#include <vector>

#include "base/arma_config.h"
#include "linalg/kernels.h"

namespace tamsel {

// Solves G x = b for a symmetric positive definite n x n matrix G (column-major, overwritten
// by its Cholesky factor); b becomes x. False when a pivot is not above `tiny` (0: not
// positive).
bool cholesky_solve(double* G, double* b, index_t n, double tiny = 0.0);

namespace start_detail {

// Orthonormal columns spanning those of X (n x p), in place: Cholesky QR twice, or
// Householder QR when X is too close to losing rank for it.
void orthonormalize(arma::Mat<double>& X);

// Adds v from first to last, so that a total over rows summed by threads does not depend on
// the threads.
double sum_in_order(const std::vector<double>& v);

// G += weight * x x' (G d x d) on and below the diagonal only: the solves read no more of G
// (see cholesky_solve).
inline void add_outer(double* G, const double* x, index_t d, double weight) {
  for (index_t c = 0; c < d; ++c) {
    const double xc = weight * x[c];
    for (index_t r = c; r < d; ++r) G[r + c * d] += x[r] * xc;
  }
}

// add_outer() for x each of the columns `cells` of Xt.
void add_outers(double* G, const arma::Mat<double>& Xt, const index_t* cells, index_t count,
                index_t d, double sign);

// Solves G v = b (G d x d, symmetric, read on and below the diagonal only) for the elements
// listed in `free` only, with a ridge on the diagonal; G and b are overwritten, b compacted
// to the solution. False when G is not positive definite.
bool solve_compact(double* G, double* b, index_t d, const std::vector<index_t>& free, double ridge);

// The cross-product X'X of the fixed side of an alternating step (X: n x d, one row per
// cell of a row or column of the data), and a ridge that keeps the systems of rows with few
// used cells solvable: against the information of a single used cell it is negligible.
struct Normal {
  arma::Mat<double> all;
  double ridge;

  explicit Normal(const arma::Mat<double>& X)
      : all(X.t() * X), ridge(1e-10 * arma::trace(all) / static_cast<double>(X.n_cols) + 1e-300) {}
};

// Least squares of one row or column of the data on the fixed side: solves
// (sum over used cells i of x_i x_i') v = b, x_i being column i of Xt (d x n). The matrix is
// that of all cells less the unused ones when those are fewer, else the sum over the used
// ones. Each thread has its own.
class Solver {
 public:
  Solver(index_t d, index_t n) : d_(d), G_(d * d), b_(2 * d), saved_(d), cells_(n), all_(d) {
    for (index_t e = 0; e < d; ++e) all_[e] = e;
  }

  // Room for two right-hand sides.
  double* rhs(index_t which) { return b_.data() + which * d_; }

  // x'b for the solution x of the last solve() over all d elements and its right-hand side.
  double solution_dot_rhs(const double* x) const {
    double s = 0.0;
    for (index_t e = 0; e < d_; ++e) s += x[e] * saved_[e];
    return s;
  }

  // The same, the caller having listed the unused cells (from the last to the first, as
  // solve() lists them): the list serves while they are the fewer and rounding keeps the
  // difference definite; otherwise solve() takes over.
  void solve_listed(const Normal& normal, const double* w, index_t n, const arma::Mat<double>& Xt,
                    double* b, const index_t* unused, index_t n_unused);

  // b (d elements, X' r) becomes the solution; with `free`, only the elements it lists are
  // solved for, and b is compacted to them.
  void solve(const Normal& normal, const double* w, index_t n, const arma::Mat<double>& Xt,
             double* b, const std::vector<index_t>* free);

 private:
  index_t d_;
  std::vector<double> G_, b_, saved_;
  std::vector<index_t> cells_, all_;
};

}  // namespace start_detail
}  // namespace tamsel

#endif
