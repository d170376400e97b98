// Small linear algebra: Cholesky solves and orthonormal bases (small_algebra.h).
#include "linalg/small_algebra.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tamsel {

bool cholesky_solve(double* G, double* b, index_t n, double tiny) {
  // Lower factor L in the lower triangle: G = L L'.
  for (index_t c = 0; c < n; ++c) {
    double d = G[c + c * n];
    for (index_t k = 0; k < c; ++k) d -= G[c + k * n] * G[c + k * n];
    if (!(d > tiny)) return false;
    d = std::sqrt(d);
    G[c + c * n] = d;
    for (index_t r = c + 1; r < n; ++r) {
      double s = G[r + c * n];
      for (index_t k = 0; k < c; ++k) s -= G[r + k * n] * G[c + k * n];
      G[r + c * n] = s / d;
    }
  }
  for (index_t r = 0; r < n; ++r) {
    double s = b[r];
    for (index_t k = 0; k < r; ++k) s -= G[r + k * n] * b[k];
    b[r] = s / G[r + r * n];
  }
  for (index_t r = n; r-- > 0;) {
    double s = b[r];
    for (index_t k = r + 1; k < n; ++k) s -= G[k + r * n] * b[k];
    b[r] = s / G[r + r * n];
  }
  return true;
}

namespace start_detail {

void orthonormalize(arma::Mat<double>& X) {
  const index_t n = X.n_rows, p = X.n_cols;
  for (int pass = 0; pass < 2; ++pass) {
    arma::Mat<double> G = X.t() * X;
    arma::Mat<double> R;
    if (!arma::chol(R, G)) {
      arma::Mat<double> Q, R2;
      arma::qr_econ(Q, R2, X);
      X = Q;
      return;
    }
    // Row by row, x becomes the solution of x_new R = x.
    std::vector<double> row(p);
    for (index_t i = 0; i < n; ++i) {
      for (index_t c = 0; c < p; ++c) {
        double s = X(i, c);
        for (index_t k = 0; k < c; ++k) s -= row[k] * R(k, c);
        row[c] = s / R(c, c);
      }
      for (index_t c = 0; c < p; ++c) X(i, c) = row[c];
    }
  }
}

double sum_in_order(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

void add_outers(double* G, const arma::Mat<double>& Xt, const index_t* cells, index_t count,
                index_t d, double sign) {
  for (index_t t = 0; t < count; ++t) add_outer(G, Xt.colptr(cells[t]), d, sign);
}

bool solve_compact(double* G, double* b, index_t d, const std::vector<index_t>& free,
                   double ridge) {
  // Compacting in place is safe: every element moves to a place no later than its own.
  const index_t m = free.size();
  for (index_t c = 0; c < m; ++c) {
    b[c] = b[free[c]];
    for (index_t r = 0; r < m; ++r) G[r + c * m] = G[free[r] + free[c] * d];
  }
  for (index_t c = 0; c < m; ++c) G[c + c * m] += ridge;
  return cholesky_solve(G, b, m);
}

void Solver::solve_listed(const Normal& normal, const double* w, index_t n,
                          const arma::Mat<double>& Xt, double* b, const index_t* unused,
                          index_t n_unused) {
  if (n_unused < n - n_unused) {
    std::copy(b, b + d_, saved_.begin());
    std::copy(normal.all.begin(), normal.all.end(), G_.begin());
    add_outers(G_.data(), Xt, unused, n_unused, d_, -1.0);
    if (solve_compact(G_.data(), b, d_, all_, normal.ridge)) return;
    std::copy(saved_.begin(), saved_.end(), b);
  }
  solve(normal, w, n, Xt, b, nullptr);
}

void Solver::solve(const Normal& normal, const double* w, index_t n, const arma::Mat<double>& Xt,
                   double* b, const std::vector<index_t>* free) {
  index_t n_used = 0, n_unused = 0;
  for (index_t i = 0; i < n; ++i) {
    // Used cells from the front, unused ones from the back, without a branch.
    const bool used = w[i] != 0.0;
    cells_[used ? n_used : n - 1 - n_unused] = i;
    n_used += used;
    n_unused += !used;
  }
  std::copy(b, b + d_, saved_.begin());
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Rounding can leave the difference short of definite; the direct sum cannot be.
    if (attempt == 0 && n_unused < n_used) {
      std::copy(normal.all.begin(), normal.all.end(), G_.begin());
      add_outers(G_.data(), Xt, cells_.data() + n - n_unused, n_unused, d_, -1.0);
    } else {
      std::fill(G_.begin(), G_.end(), 0.0);
      add_outers(G_.data(), Xt, cells_.data(), n_used, d_, 1.0);
    }
    std::copy(saved_.begin(), saved_.end(), b);
    // A last attempt with a ridge of a millionth of the average diagonal.
    const double ridge = attempt < 2 ? normal.ridge : 1e4 * normal.ridge;
    if (solve_compact(G_.data(), b, d_, free != nullptr ? *free : all_, ridge)) return;
  }
  std::fill(b, b + d_, 0.0);
}

}  // namespace start_detail
}  // namespace tamsel
