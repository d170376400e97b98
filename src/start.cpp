#include "start.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "fast_exp.h"
#include "moments.h"
#include "parallel.h"
#include "projections.h"
#include "stripes.h"

namespace tamsel {

bool cholesky_solve(double* G, double* b, index_t n) {
  // Lower factor L in the lower triangle: G = L L'.
  for (index_t c = 0; c < n; ++c) {
    double d = G[c + c * n];
    for (index_t k = 0; k < c; ++k) d -= G[c + k * n] * G[c + k * n];
    if (!(d > 0.0)) return false;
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

namespace {

constexpr index_t kRowBlock = 64;
constexpr index_t kColumnTile = 32;
constexpr index_t kRowTile = 512;

using detail::Double2;
using detail::load2;
using detail::store2;

// A matrix M (n x m) stored row by row, each row padded with zeros to an even length, so
// that pairs of its elements load as one vector.
struct PaddedRows {
  index_t n = 0, m = 0, stride = 0;
  std::vector<double> values;

  explicit PaddedRows(const arma::Mat<double>& M)
      : n(M.n_rows), m(M.n_cols), stride(M.n_cols + (M.n_cols & 1)), values(n * stride, 0.0) {
    for (index_t c = 0; c < m; ++c) {
      for (index_t i = 0; i < n; ++i) values[i * stride + c] = M(i, c);
    }
  }
};

// acc0 += M' r0 and acc1 += M' r1 (each m elements), M being rows [begin, begin + n) of the
// padded rows and r0, r1 n elements long: two vectors at a time, so that every load of M
// serves both, with the sums in registers.
template <index_t P>
void add_two_times_rows_fixed(const double* r0, const double* r1, const PaddedRows& M,
                              index_t begin, index_t n, double* acc0, double* acc1) {
  Double2 a0[P] = {}, a1[P] = {};
  const double* row = M.values.data() + begin * 2 * P;
  for (index_t i = 0; i < n; ++i, row += 2 * P) {
    const Double2 s0 = {r0[i], r0[i]}, s1 = {r1[i], r1[i]};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (index_t c = 0; c < P; ++c) {
      const Double2 v = load2(row + 2 * c);
      a0[c] += s0 * v;
      a1[c] += s1 * v;
    }
  }
  for (index_t c = 0; c < M.m; ++c) {
    acc0[c] += a0[c / 2][c % 2];
    acc1[c] += a1[c / 2][c % 2];
  }
}

void add_two_times_rows(const double* r0, const double* r1, const PaddedRows& M, index_t begin,
                        index_t n, double* acc0, double* acc1) {
  switch (M.stride / 2) {
    case 1: return add_two_times_rows_fixed<1>(r0, r1, M, begin, n, acc0, acc1);
    case 2: return add_two_times_rows_fixed<2>(r0, r1, M, begin, n, acc0, acc1);
    case 3: return add_two_times_rows_fixed<3>(r0, r1, M, begin, n, acc0, acc1);
    case 4: return add_two_times_rows_fixed<4>(r0, r1, M, begin, n, acc0, acc1);
    case 5: return add_two_times_rows_fixed<5>(r0, r1, M, begin, n, acc0, acc1);
    case 6: return add_two_times_rows_fixed<6>(r0, r1, M, begin, n, acc0, acc1);
    case 7: return add_two_times_rows_fixed<7>(r0, r1, M, begin, n, acc0, acc1);
    case 8: return add_two_times_rows_fixed<8>(r0, r1, M, begin, n, acc0, acc1);
    default: break;
  }
  for (index_t i = 0; i < n; ++i) {
    const double* row = M.values.data() + (begin + i) * M.stride;
    for (index_t c = 0; c < M.m; ++c) {
      acc0[c] += r0[i] * row[c];
      acc1[c] += r1[i] * row[c];
    }
  }
}

// out0 = M' r0 and out1 = M' r1 over all rows of M.
void two_times_rows(const double* r0, const double* r1, const PaddedRows& M, double* out0,
                    double* out1) {
  std::fill(out0, out0 + M.m, 0.0);
  std::fill(out1, out1 + M.m, 0.0);
  add_two_times_rows(r0, r1, M, 0, M.n, out0, out1);
}

// acc += t0 r0' + t1 r1' over columns [0, n) of acc, a (2 P) x n matrix stored column after
// column, t0 and t1 padded to 2 P elements: the outer products that add two rows of the data
// to the sums of every column, t0 and t1 held in registers.
template <index_t P>
void add_two_outers_fixed(const double* r0, const double* r1, const double* t0, const double* t1,
                          index_t n, double* acc) {
  Double2 v0[P], v1[P];
  for (index_t c = 0; c < P; ++c) {
    v0[c] = load2(t0 + 2 * c);
    v1[c] = load2(t1 + 2 * c);
  }
  for (index_t i = 0; i < n; ++i, acc += 2 * P) {
    const Double2 s0 = {r0[i], r0[i]}, s1 = {r1[i], r1[i]};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#endif
    for (index_t c = 0; c < P; ++c)
      store2(acc + 2 * c, load2(acc + 2 * c) + (s0 * v0[c] + s1 * v1[c]));
  }
}

void add_two_outers(const double* r0, const double* r1, const double* t0, const double* t1,
                    index_t stride, index_t n, double* acc) {
  switch (stride / 2) {
    case 1: return add_two_outers_fixed<1>(r0, r1, t0, t1, n, acc);
    case 2: return add_two_outers_fixed<2>(r0, r1, t0, t1, n, acc);
    case 3: return add_two_outers_fixed<3>(r0, r1, t0, t1, n, acc);
    case 4: return add_two_outers_fixed<4>(r0, r1, t0, t1, n, acc);
    case 5: return add_two_outers_fixed<5>(r0, r1, t0, t1, n, acc);
    case 6: return add_two_outers_fixed<6>(r0, r1, t0, t1, n, acc);
    case 7: return add_two_outers_fixed<7>(r0, r1, t0, t1, n, acc);
    case 8: return add_two_outers_fixed<8>(r0, r1, t0, t1, n, acc);
    default: break;
  }
  for (index_t i = 0; i < n; ++i, acc += stride) {
    for (index_t c = 0; c < stride; ++c) acc[c] += r0[i] * t0[c] + r1[i] * t1[c];
  }
}

// Puts the data of a row or column on the start's scale where they are used; unused cells
// become 0, so that no value of theirs can reach a sum.
void to_scale(const double* y, const double* w, index_t n, const StartScale& scale, double* z) {
  for (index_t i = 0; i < n; ++i) z[i] = w[i] != 0.0 ? scale(y[i]) : 0.0;
}

// body(scratch, begin, count, z, w) for every block of rows [begin, begin + count), z and w
// holding them row by row (J elements each); scratch is each thread's own, made by
// make_scratch().
// Rows [begin, end) row by row into y and w (J elements each), on the start's scale.
void read_rows(const DenseCells& cells, const StartScale& scale, index_t begin, index_t end,
               double* y, double* w) {
  const index_t J = cells.y_cols();
  cells.gather_rows(begin, end, J, y, w);
  // Data on their own scale can be used as they are (see for_each_column_pair).
  if (!scale.identity()) to_scale(y, w, (end - begin) * J, scale, y);
}

template <class MakeScratch, class Body>
void for_each_row_block(const DenseCells& cells, const StartScale& scale, int n_threads,
                        MakeScratch make_scratch, Body body) {
  const index_t N = cells.y_rows(), J = cells.y_cols();
  using Scratch = decltype(make_scratch());
  struct State {
    std::vector<double> y, w;
    Scratch scratch;
  };
  parallel_chunks(
      N, kRowBlock, n_threads,
      [&]() {
        return State{std::vector<double>(J * kRowBlock), std::vector<double>(J * kRowBlock),
                     make_scratch()};
      },
      [&](State& s, index_t begin, index_t end) {
        read_rows(cells, scale, begin, end, s.y.data(), s.w.data());
        body(s.scratch, begin, end - begin, s.y.data(), static_cast<const double*>(s.w.data()));
      });
}

// Visits the columns of Y in tiles: chunks of up to kColumnTile columns and, within a
// chunk, blocks of up to kRowTile rows, so that the rows of an N x m matrix that a block
// needs are read from memory once per chunk rather than once per column. For each chunk of
// columns first .. first + count - 1:
//   open(scratch, first, count);
//   block(scratch, first, count, begin, n, z, w) for the rows [begin, begin + n), z[c] and
//     w[c] the cells of column first + c on the start's scale;
//   close(scratch, first, count).
// Each column's sums therefore run down its rows in order, whatever the number of threads.
template <class MakeScratch, class Open, class Block, class Close>
void for_each_column_tile(const DenseCells& cells, const StartScale& scale, int n_threads,
                          MakeScratch make_scratch, Open open, Block block, Close close) {
  const index_t N = cells.y_rows(), J = cells.y_cols();
  using Scratch = decltype(make_scratch());
  struct State {
    std::vector<double> y, w, z;
    Scratch scratch;
  };
  parallel_chunks(
      J, kColumnTile, n_threads,
      [&]() {
        const index_t size = kColumnTile * kRowTile;
        return State{std::vector<double>(size), std::vector<double>(size),
                     std::vector<double>(size), make_scratch()};
      },
      [&](State& s, index_t first, index_t end) {
        const index_t count = end - first;
        const double* z[kColumnTile];
        const double* w[kColumnTile];
        open(s.scratch, first, count);
        for (index_t begin = 0; begin < N; begin += kRowTile) {
          const index_t n = std::min(kRowTile, N - begin);
          for (index_t c = 0; c < count; ++c) {
            const double* y = nullptr;
            double* zc = s.z.data() + c * kRowTile;
            cells.column_range(first + c, begin, n, s.y.data() + c * kRowTile,
                               s.w.data() + c * kRowTile, y, w[c]);
            // Data on their own scale can be used as they are: the value of an unused cell
            // is finite and only ever multiplied by its weight 0.
            if (!scale.identity()) {
              to_scale(y, w[c], n, scale, zc);
              y = zc;
            }
            z[c] = y;
          }
          block(s.scratch, first, count, begin, n, z, w);
        }
        close(s.scratch, first, count);
      });
}

// Orthonormal columns spanning those of X (n x p), in place: Cholesky QR twice, or
// Householder QR when X is too close to losing rank for it.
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
                index_t d, double sign) {
  for (index_t t = 0; t < count; ++t) add_outer(G, Xt.colptr(cells[t]), d, sign);
}

// Solves G v = b (G d x d, symmetric, read on and below the diagonal only) for the elements
// listed in `free` only, with a ridge on the diagonal; G and b are overwritten, b compacted
// to the solution. False when G is not positive definite.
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
                    double* b, const index_t* unused, index_t n_unused) {
    if (n_unused < n - n_unused) {
      std::copy(b, b + d_, saved_.begin());
      std::copy(normal.all.begin(), normal.all.end(), G_.begin());
      add_outers(G_.data(), Xt, unused, n_unused, d_, -1.0);
      if (solve_compact(G_.data(), b, d_, all_, normal.ridge)) return;
      std::copy(saved_.begin(), saved_.end(), b);
    }
    solve(normal, w, n, Xt, b, nullptr);
  }

  // b (d elements, X' r) becomes the solution; with `free`, only the elements it lists are
  // solved for, and b is compacted to them.
  void solve(const Normal& normal, const double* w, index_t n, const arma::Mat<double>& Xt,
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

 private:
  index_t d_;
  std::vector<double> G_, b_, saved_;
  std::vector<index_t> cells_, all_;
};

// The passes of the start over dense cells: rows gathered a block at a time, columns read in
// tiles (see for_each_row_block and for_each_column_tile). They read and write the start's
// theta and A.
class DensePasses {
 public:
  using Cells = DenseCells;
  DensePasses(const DenseCells& cells, const DataScan& scan, const StartScale& scale,
              const StartSettings& settings, arma::Mat<double>& theta, arma::Mat<double>& A)
      : cells_(cells), scan_(scan), scale_(scale), s_(settings), N_(cells.y_rows()),
        J_(cells.y_cols()), k_(settings.n_factors), theta_(theta), A_(A) {}

  // X V, X being the centred data with unused cells at 0: N x p.
  arma::Mat<double> times_right(const std::vector<double>& mu, const arma::Mat<double>& V) const {
    const index_t p = V.n_cols;
    const PaddedRows Vr(V);
    arma::Mat<double> out(N_, p);
    for_each_row_block(
        cells_, scale_, s_.n_threads, [&]() { return std::vector<double>(2 * p); },
        [&](std::vector<double>& o, index_t begin, index_t count, double* z, const double* w) {
          centre_rows(z, w, count, mu.data());
          for (index_t b = 0; b < count; b += 2) {
            const index_t b1 = std::min(b + 1, count - 1);
            two_times_rows(z + b * J_, z + b1 * J_, Vr, o.data(), o.data() + p);
            for (index_t c = 0; c < p; ++c) out(begin + b, c) = o[c];
            for (index_t c = 0; c < p; ++c) out(begin + b1, c) = o[p + c];
          }
        });
    return out;
  }

  // U' X: p x J.
  arma::Mat<double> times_left(const std::vector<double>& mu, const arma::Mat<double>& U) const {
    const index_t p = U.n_cols;
    const PaddedRows Ur(U);
    arma::Mat<double> out(p, J_, arma::fill::zeros);
    for_each_column_tile(
        cells_, scale_, s_.n_threads, [&]() { return std::vector<double>(2 * kRowTile + p); },
        [](std::vector<double>&, index_t, index_t) {},
        [&](std::vector<double>& r, index_t first, index_t count, index_t begin, index_t n,
            const double* const* z, const double* const* w) {
          double* spare = r.data() + 2 * kRowTile;  // the sums of a column counted twice
          for (index_t c = 0; c < count; c += 2) {
            const index_t c1 = std::min(c + 1, count - 1);
            for (index_t e = 0; e < 2; ++e) {
              const index_t cc = e == 0 ? c : c1;
              const double m = mu[first + cc];
              double* re = r.data() + e * kRowTile;
              for (index_t i = 0; i < n; ++i) re[i] = w[cc][i] * (z[cc][i] - m);
            }
            std::fill(spare, spare + p, 0.0);
            add_two_times_rows(r.data(), r.data() + kRowTile, Ur, begin, n, out.colptr(first + c),
                               c1 != c ? out.colptr(first + c1) : spare);
          }
        },
        [](std::vector<double>&, index_t, index_t) {});
    return out;
  }

  // (X V)' X = V' X' X: p x J, and X V into *XV when asked for, in one pass over the rows.
  // Its sums over the rows are kept per stripe of rows; wide data, which leave room for too
  // few stripes to share among threads, take two passes instead: X V, then (X V)' X.
  arma::Mat<double> gram_times(const std::vector<double>& mu, const arma::Mat<double>& V,
                               arma::Mat<double>* XV) const {
    const index_t p = V.n_cols;
    const PaddedRows Vr(V);
    const index_t stride = Vr.stride;
    if (stripe_count(stride, J_) < 4) {
      arma::Mat<double> T = times_right(mu, V);
      arma::Mat<double> W = times_left(mu, T);
      if (XV != nullptr) *XV = std::move(T);
      return W;
    }
    if (XV != nullptr) XV->set_size(N_, p);
    struct State {
      std::vector<double> y, w, t;
    };
    const arma::Mat<double> sums = sum_by_stripes(
        N_, J_, stride, s_.n_threads,
        [&]() {
          return State{std::vector<double>(J_ * kRowBlock), std::vector<double>(J_ * kRowBlock),
                       std::vector<double>(2 * stride, 0.0)};
        },
        [&](State& s, double* acc, index_t first, index_t last) {
          double* t0 = s.t.data();
          double* t1 = t0 + stride;
          for (index_t begin = first; begin < last; begin += kRowBlock) {
            const index_t count = std::min(kRowBlock, last - begin);
            double* z = s.y.data();
            read_rows(cells_, scale_, begin, begin + count, z, s.w.data());
            centre_rows(z, s.w.data(), count, mu.data());
            for (index_t b = 0; b < count; b += 2) {
              const index_t b1 = std::min(b + 1, count - 1);
              two_times_rows(z + b * J_, z + b1 * J_, Vr, t0, t1);
              if (XV != nullptr) {
                for (index_t c = 0; c < p; ++c) (*XV)(begin + b, c) = t0[c];
                for (index_t c = 0; c < p; ++c) (*XV)(begin + b1, c) = t1[c];
              }
              // A lone last row is added once.
              if (b1 == b) std::fill(t1, t1 + p, 0.0);
              add_two_outers(z + b * J_, z + b1 * J_, t0, t1, stride, J_, acc);
            }
          }
        });
    return sums.rows(0, p - 1);
  }

  // Each person's scores by least squares on its used cells, the items fixed. Returns the
  // residual sum of squares of the used cells.
  double update_persons() {
    const arma::Mat<double> L = A_.cols(1, k_);
    const PaddedRows Lr(L);
    const arma::Mat<double> Lt = L.t();  // row j of L as a contiguous column
    const Normal normal(L);
    const double* a0 = A_.colptr(0);
    std::vector<double> rss(N_);
    struct Scratch {
      Solver solver;
      std::vector<index_t> unused;
    };
    for_each_row_block(
        cells_, scale_, s_.n_threads,
        [&]() {
          return Scratch{Solver(k_, J_), std::vector<index_t>(2 * J_)};
        },
        [&](Scratch& sc, index_t begin, index_t count, double* z, const double* w) {
          Solver& s = sc.solver;
          for (index_t b = 0; b < count; b += 2) {
            const index_t b1 = std::min(b + 1, count - 1);
            // Each row centred, with its sum of squares and its unused cells, in one sweep.
            double row_rr[2] = {0.0, 0.0};
            index_t n_unused[2] = {0, 0};
            for (index_t q = b; q <= b1; ++q) {
              double* r = z + q * J_;
              const double* wq = w + q * J_;
              index_t* list = sc.unused.data() + (q - b) * J_;
              double rr = 0.0;
              index_t m = 0;
              for (index_t j = 0; j < J_; ++j) {
                r[j] = wq[j] * (r[j] - a0[j]);
                rr += r[j] * r[j];
                // From the back, without a branch, as Solver::solve lists them.
                list[J_ - 1 - m] = j;
                m += wq[j] == 0.0;
              }
              row_rr[q - b] = rr;
              n_unused[q - b] = m;
            }
            two_times_rows(z + b * J_, z + b1 * J_, Lr, s.rhs(0), s.rhs(1));
            for (index_t q = b; q <= b1; ++q) {
              double* x = s.rhs(q - b);
              const double rr = row_rr[q - b];
              const index_t m = n_unused[q - b];
              s.solve_listed(normal, w + q * J_, J_, Lt, x,
                             sc.unused.data() + (q - b) * J_ + J_ - m, m);
              // At the least-squares solution the residual sum of squares is r'r - x'b.
              rss[begin + q] = rr - s.solution_dot_rhs(x);
              for (index_t c = 0; c < k_; ++c) theta_(begin + q, c + 1) = x[c];
            }
          }
        });
    return sum_in_order(rss);
  }

  // Each item's intercept and loadings (those the pattern frees) by least squares on its
  // used cells, the persons fixed. The normal equations of a column build up block by block:
  // its right-hand side, and its matrix from that of all cells less the unused ones when
  // those are fewer, else from the used ones.
  double update_items() {
    const index_t K = k_ + 1;
    const PaddedRows Tr(theta_);
    const arma::Mat<double> Tt = theta_.t();
    const Normal normal(theta_);
    std::vector<double> rss(J_);
    struct Scratch {
      std::vector<double> r, b, G, spare, rr, b_full;
      std::vector<unsigned char> from_all;
      std::vector<index_t> cells, free;
      Solver solver;
    };
    for_each_column_tile(
        cells_, scale_, s_.n_threads,
        [&]() {
          return Scratch{std::vector<double>(2 * kRowTile),
                         std::vector<double>(kColumnTile * K),
                         std::vector<double>(kColumnTile * K * K),
                         std::vector<double>(K),
                         std::vector<double>(kColumnTile),
                         std::vector<double>(K),
                         std::vector<unsigned char>(kColumnTile),
                         std::vector<index_t>(kRowTile),
                         {},
                         Solver(K, N_)};
        },
        [&](Scratch& s, index_t first, index_t count) {
          std::fill(s.b.begin(), s.b.begin() + count * K, 0.0);
          std::fill(s.rr.begin(), s.rr.begin() + count, 0.0);
          for (index_t c = 0; c < count; ++c) {
            const index_t j = first + c;
            s.from_all[c] = 2.0 * scan_.col_used[j] > static_cast<double>(N_);
            double* G = s.G.data() + c * K * K;
            if (s.from_all[c]) {
              std::copy(normal.all.begin(), normal.all.end(), G);
            } else {
              std::fill(G, G + K * K, 0.0);
            }
          }
        },
        [&](Scratch& s, index_t first, index_t count, index_t begin, index_t n,
            const double* const* z, const double* const* w) {
          (void)first;
          for (index_t c = 0; c < count; c += 2) {
            const index_t c1 = std::min(c + 1, count - 1);
            for (index_t e = 0; e < 2; ++e) {
              const index_t cc = e == 0 ? c : c1;
              double* re = s.r.data() + e * kRowTile;
              if (e == 1 && c1 == c) {
                std::copy(s.r.data(), s.r.data() + n, re);
                continue;
              }
              // The column's weighted data, its sum of squares and the cells to take out of
              // (or add to) its matrix, gathered without a branch, in one sweep.
              const bool want_used = !s.from_all[cc];
              double rr = 0.0;
              index_t m = 0;
              for (index_t i = 0; i < n; ++i) {
                re[i] = w[cc][i] * z[cc][i];
                rr += re[i] * re[i];
                s.cells[m] = begin + i;
                m += (w[cc][i] != 0.0) == want_used;
              }
              s.rr[cc] += rr;
              add_outers(s.G.data() + cc * K * K, Tt, s.cells.data(), m, K, want_used ? 1.0 : -1.0);
            }
            std::fill(s.spare.begin(), s.spare.end(), 0.0);
            add_two_times_rows(s.r.data(), s.r.data() + kRowTile, Tr, begin, n, s.b.data() + c * K,
                               c1 != c ? s.b.data() + c1 * K : s.spare.data());
          }
        },
        [&](Scratch& s, index_t first, index_t count) {
          for (index_t c = 0; c < count; ++c) {
            const index_t j = first + c;
            s.free.clear();
            for (index_t e = 0; e < K; ++e) {
              if (!s_.Q.present || s_.Q.data[j + e * s_.Q.n_rows] != 0.0) s.free.push_back(e);
            }
            double* x = s.b.data() + c * K;
            std::copy(x, x + K, s.b_full.begin());
            if (!solve_compact(s.G.data() + c * K * K, x, K, s.free, normal.ridge)) {
              // Rounding left the difference short of definite: the whole column again, by
              // the direct sum.
              std::vector<double> y(N_), wv(N_), r(N_);
              const double *yc = nullptr, *wc = nullptr;
              cells_.column(j, N_, y.data(), wv.data(), yc, wc);
              for (index_t i = 0; i < N_; ++i) r[i] = wc[i] != 0.0 ? wc[i] * scale_(yc[i]) : 0.0;
              std::vector<double> rhs(K, 0.0);
              for (index_t i = 0; i < N_; ++i) {
                for (index_t e = 0; e < K; ++e) rhs[e] += theta_(i, e) * r[i];
              }
              std::copy(rhs.begin(), rhs.end(), x);
              s.solver.solve(normal, wc, N_, Tt, x, &s.free);
            }
            // At the least-squares solution the residual sum of squares is r'r - a'b.
            double ab = 0.0;
            for (index_t f = 0; f < s.free.size(); ++f) ab += x[f] * s.b_full[s.free[f]];
            rss[j] = s.rr[c] - ab;
            for (index_t e = 0; e < K; ++e) A_(j, e) = 0.0;
            for (index_t f = 0; f < s.free.size(); ++f) A_(j, s.free[f]) = x[f];
          }
        });
    return sum_in_order(rss);
  }

 private:
  // Rows of the data, row by row, become w (z - m): centred by m, unused cells 0.
  void centre_rows(double* z, const double* w, index_t count, const double* m) const {
    for (index_t b = 0; b < count; ++b) {
      double* zb = z + b * J_;
      const double* wb = w + b * J_;
      for (index_t j = 0; j < J_; ++j) zb[j] = wb[j] * (zb[j] - m[j]);
    }
  }

  const DenseCells& cells_;
  const DataScan& scan_;
  const StartScale& scale_;
  const StartSettings& s_;
  const index_t N_, J_, k_;
  arma::Mat<double>& theta_;
  arma::Mat<double>& A_;
};

// The passes of the start over sparse cells: the stored cells of each row (from the
// row-major copy) or column, against a baseline for the unstored ones: unused (weight 0)
// when absent cells are missing, observed zeros (weight 1, at scale(0)) otherwise. A sum
// over a row's cells is then the baseline's sum over the full row, the same for every row,
// plus, for each stored cell, its own term less the baseline's.
class SparsePasses {
 public:
  using Cells = SparseCells;
  SparsePasses(const SparseCells& cells, const DataScan&, const StartScale& scale,
               const StartSettings& settings, arma::Mat<double>& theta, arma::Mat<double>& A)
      : cells_(cells), scale_(scale), s_(settings), N_(cells.y_rows()), J_(cells.y_cols()),
        k_(settings.n_factors), w0_(cells.absent() == Absent::kZero ? 1.0 : 0.0), z0_(scale(0.0)),
        theta_(theta), A_(A) {}

  // U' X: p x J, summed over the rows (streaming through U) into one set of column sums
  // per stripe of rows.
  arma::Mat<double> times_left(const std::vector<double>& mu, const arma::Mat<double>& U) const {
    const index_t p = U.n_cols;
    const arma::Row<double> sums = arma::sum(U, 0);
    arma::Mat<double> out = by_stripes(p, [&](double* acc, index_t i) {
      for_row(i, [&](index_t j, double w, double z) {
        const double coef = w * (z - mu[j]) - w0_ * (z0_ - mu[j]);
        double* a = acc + j * p;
        for (index_t c = 0; c < p; ++c) a[c] += coef * U(i, c);
      });
    });
    for (index_t j = 0; j < J_; ++j) {
      for (index_t c = 0; c < p; ++c) out(c, j) += w0_ * (z0_ - mu[j]) * sums[c];
    }
    return out;
  }

  // (X V)' X = V' X' X: p x J, and X V into *XV when asked for, in one pass over the rows.
  arma::Mat<double> gram_times(const std::vector<double>& mu, const arma::Mat<double>& V,
                               arma::Mat<double>* XV) const {
    const index_t p = V.n_cols;
    const arma::Mat<double> Vt = V.t();
    std::vector<double> base(p, 0.0);
    for (index_t j = 0; j < J_; ++j) add(base, w0_ * (z0_ - mu[j]), Vt.colptr(j));
    // The baseline's share of column j is its value there times the sums of X V's columns.
    arma::Mat<double> T;
    if (XV != nullptr || w0_ != 0.0) T.set_size(N_, p);
    // A cell adds p numbers twice, with p known when compiling where it is a usual width.
    auto rows = [&](auto width, std::vector<double>& t, double* acc, index_t first, index_t last) {
      constexpr index_t kWidth = decltype(width)::value;
      for (index_t i = first; i < last; ++i) {
        t = base;
        for_row(i, [&](index_t j, double w, double z) {
          add_of<kWidth>(t.data(), p, w * (z - mu[j]) - w0_ * (z0_ - mu[j]), Vt.colptr(j));
        });
        if (T.n_elem > 0) {
          for (index_t c = 0; c < p; ++c) T(i, c) = t[c];
        }
        for_row(i, [&](index_t j, double w, double z) {
          add_of<kWidth>(acc + j * p, p, w * (z - mu[j]) - w0_ * (z0_ - mu[j]), t.data());
        });
      }
    };
    arma::Mat<double> out = sum_by_stripes(
        N_, J_, p, s_.n_threads, [&]() { return std::vector<double>(p); },
        [&](std::vector<double>& t, double* acc, index_t first, index_t last) {
          with_small_size(p, [&](auto size) { rows(size, t, acc, first, last); });
        });
    if (w0_ != 0.0) {
      const arma::Row<double> sums = arma::sum(T, 0);
      for (index_t j = 0; j < J_; ++j) {
        for (index_t c = 0; c < p; ++c) out(c, j) += w0_ * (z0_ - mu[j]) * sums[c];
      }
    }
    if (XV != nullptr) *XV = std::move(T);
    return out;
  }

  // Each person's scores by least squares on its used cells; returns the residual sum of
  // squares.
  double update_persons() {
    const arma::Mat<double> L = A_.cols(1, k_);
    const arma::Mat<double> Lt = L.t();
    const Normal normal(L);
    const double* a0 = A_.colptr(0);
    std::vector<double> base_b(k_, 0.0);
    double base_rr = 0.0;
    for (index_t j = 0; j < J_; ++j) {
      add(base_b, w0_ * (z0_ - a0[j]), Lt.colptr(j));
      base_rr += w0_ * (z0_ - a0[j]) * (z0_ - a0[j]);
    }
    const arma::Mat<double> base_G = w0_ * normal.all;
    std::vector<double> rss(N_);
    parallel_chunks(
        N_, kRowChunk, s_.n_threads, [&]() { return RowSystem(k_); },
        [&](RowSystem& sys, index_t begin, index_t end) {
          for (index_t i = begin; i < end; ++i) {
            sys.reset(base_b, base_G, base_rr);
            for_row(i, [&](index_t j, double w, double z) {
              sys.add(Lt.colptr(j), w * (z - a0[j]) - w0_ * (z0_ - a0[j]), w - w0_,
                      w * (z - a0[j]) * (z - a0[j]) - w0_ * (z0_ - a0[j]) * (z0_ - a0[j]));
            });
            const double* x = sys.solve(nullptr, normal.ridge);
            for (index_t c = 0; c < k_; ++c) theta_(i, c + 1) = x[c];
            rss[i] = sys.residual();
          }
        });
    return sum_in_order(rss);
  }

  // Each item's intercept and free loadings by least squares on its used cells. The normal
  // equations of all items build up in one pass over the rows (see by_stripes): per item,
  // its right-hand side, its matrix and r'r, beyond the baseline's.
  double update_items() {
    // Per column: the right-hand side (K), the upper triangle of the matrix, column by
    // column (P), and the sum of squares. A row's products of its person's elements are
    // formed once, for all its cells.
    const index_t K = k_ + 1, P = K * (K + 1) / 2, width = K + P + 1;
    const Normal normal(theta_);
    const arma::Row<double> sums = arma::sum(theta_, 0);
    const arma::Mat<double> sums_of = sum_by_stripes(
        N_, J_, width, s_.n_threads, []() { return 0; },
        [&](int, double* acc, index_t first, index_t last) {
          add_column_moments(cells_, theta_, first, last, width, acc, [&](double value) {
            double y = 0.0, w = 0.0;
            stored_cell(value, y, w);
            const double z = w != 0.0 ? scale_(y) : 0.0;
            return CellTerms{w * z - w0_ * z0_, w - w0_, w * z * z - w0_ * z0_ * z0_};
          });
        });
    std::vector<double> rss(J_);
    struct Scratch {
      std::vector<double> b, G, b_full;
      std::vector<index_t> free;
    };
    parallel_chunks(
        J_, kColumnChunk, s_.n_threads,
        [&]() {
          return Scratch{
              std::vector<double>(K), std::vector<double>(K * K), std::vector<double>(K), {}};
        },
        [&](Scratch& s, index_t begin, index_t end) {
          for (index_t j = begin; j < end; ++j) {
            const double* a = sums_of.colptr(j);
            for (index_t c = 0; c < K; ++c) s.b_full[c] = w0_ * z0_ * sums[c] + a[c];
            s.free.clear();
            for (index_t e = 0; e < K; ++e) {
              if (!s_.Q.present || s_.Q.data[j + e * s_.Q.n_rows] != 0.0) s.free.push_back(e);
            }
            bool solved = false;
            for (int attempt = 0; attempt < 2 && !solved; ++attempt) {
              for (index_t c = 0, e = 0; c < K; ++c) {
                // Element (r, c) of the upper triangle goes to (c, r): the solve reads the
                // lower one only.
                for (index_t r = 0; r <= c; ++r, ++e) {
                  s.G[c + r * K] = w0_ * normal.all[r + c * K] + a[K + e];
                }
              }
              std::copy(s.b_full.begin(), s.b_full.end(), s.b.begin());
              solved = solve_compact(s.G.data(), s.b.data(), K, s.free,
                                     attempt == 0 ? normal.ridge : 1e4 * normal.ridge);
            }
            if (!solved) std::fill(s.b.begin(), s.b.end(), 0.0);
            double ab = 0.0;
            for (index_t f = 0; f < s.free.size(); ++f) ab += s.b[f] * s.b_full[s.free[f]];
            rss[j] = w0_ * z0_ * z0_ * static_cast<double>(N_) + a[K + P] - ab;
            for (index_t e = 0; e < K; ++e) A_(j, e) = 0.0;
            for (index_t f = 0; f < s.free.size(); ++f) A_(j, s.free[f]) = s.b[f];
          }
        });
    return sum_in_order(rss);
  }

 private:
  static constexpr index_t kRowChunk = 256;
  static constexpr index_t kColumnChunk = 4;

  // Sums over all rows into `width` numbers per column (width x J), in stripes of rows (see
  // sum_by_stripes()); row(acc, i) adds row i's share to acc.
  template <class Row>
  arma::Mat<double> by_stripes(index_t width, Row row) const {
    return sum_by_stripes(
        N_, J_, width, s_.n_threads, []() { return 0; },
        [&](int, double* acc, index_t first, index_t last) {
          for (index_t i = first; i < last; ++i) row(acc, i);
        });
  }

  // The normal equations of one row: b, G and r'r build up from a baseline, cell by cell.
  class RowSystem {
   public:
    explicit RowSystem(index_t d) : d_(d), b_(d), G_(d * d), b0_(d), G0_(d * d), x_(d) {}
    void reset(const std::vector<double>& b, const arma::Mat<double>& G, double rr) {
      std::copy(b.begin(), b.end(), b_.begin());
      std::copy(G.begin(), G.end(), G_.begin());
      rr_ = rr;
    }
    // A cell whose row of the other side is x: b += coef x, G += weight x x' (see
    // add_outer), r'r += square.
    void add(const double* x, double coef, double weight, double square) {
      for (index_t c = 0; c < d_; ++c) b_[c] += coef * x[c];
      if (weight != 0.0) add_outer(G_.data(), x, d_, weight);
      rr_ += square;
    }
    // The solution over the elements in `free` (all if null), compacted; 0 where no ridge
    // makes the matrix definite.
    const double* solve(const std::vector<index_t>* free, double ridge) {
      if (free == nullptr) {
        all_.resize(d_);
        for (index_t e = 0; e < d_; ++e) all_[e] = e;
        free = &all_;
      }
      free_ = free;
      for (int attempt = 0; attempt < 2; ++attempt) {
        std::copy(b_.begin(), b_.end(), x_.begin());
        std::copy(G_.begin(), G_.end(), G0_.begin());
        if (solve_compact(G0_.data(), x_.data(), d_, *free, attempt == 0 ? ridge : 1e4 * ridge)) {
          return x_.data();
        }
      }
      std::fill(x_.begin(), x_.end(), 0.0);
      return x_.data();
    }
    // r'r - x'b at the last solution: its residual sum of squares.
    double residual() const {
      double xb = 0.0;
      for (index_t f = 0; f < free_->size(); ++f) xb += x_[f] * b_[(*free_)[f]];
      return rr_ - xb;
    }

   private:
    index_t d_;
    std::vector<double> b_, G_, b0_, G0_, x_;
    std::vector<index_t> all_;
    const std::vector<index_t>* free_ = nullptr;
    double rr_ = 0.0;
  };

  static void add(std::vector<double>& acc, double coef, const double* x) {
    add(acc.data(), acc.size(), coef, x);
  }
  static void add(double* acc, index_t n, double coef, const double* x) {
    add_of<0>(acc, n, coef, x);
  }
  // acc += coef x for n numbers, or for N when N is not 0.
  template <index_t N>
  static void add_of(double* __restrict acc, index_t n, double coef, const double* __restrict x) {
    const index_t count = N == 0 ? n : N;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 16
#endif
    for (index_t c = 0; c < count; ++c) acc[c] += coef * x[c];
  }

  // f(column, w, z) for the stored cells of row i, z on the start's scale (0 where unused).
  template <class F>
  void for_row(index_t i, F f) const {
    const int* cols = cells_.row_columns();
    const double* values = cells_.row_values();
    for (index_t k = cells_.row_begin(i); k < cells_.row_end(i); ++k) {
      double y = 0.0, w = 0.0;
      stored_cell(values[k], y, w);
      f(static_cast<index_t>(cols[k]), w, w != 0.0 ? scale_(y) : 0.0);
    }
  }
  const SparseCells& cells_;
  const StartScale& scale_;
  const StartSettings& s_;
  const index_t N_, J_, k_;
  const double w0_, z0_;
  arma::Mat<double>& theta_;
  arma::Mat<double>& A_;
};

// The steps of the start that do not depend on how the data are stored; `Passes` makes the
// passes over the data (see DensePasses).
template <class Passes>
class Start {
 public:
  Start(const typename Passes::Cells& cells, const DataScan& scan, const StartScale& scale,
        const StartSettings& settings)
      : s_(settings), scan(scan), N_(cells.y_rows()), J_(cells.y_cols()), k_(settings.n_factors),
        passes_(cells, scan, scale, settings, theta_, A_) {}

  StartValues run(const std::function<void()>& check_interrupt) {
    auto check = [&]() {
      if (check_interrupt) check_interrupt();
    };
    if (k_ == 0 || k_ > std::min(N_, J_)) {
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
      const index_t p = std::min<index_t>(wanted, std::min(N_, J_));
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
    const double root_n = std::sqrt(static_cast<double>(N_));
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
        s_.als_rounds > 0 ? s_.als_rounds
                          : static_cast<int>(std::max(
                                1.0, std::min(25.0, std::floor(5e6 / (static_cast<double>(N_) *
                                                                      static_cast<double>(J_))))));
    double previous = std::numeric_limits<double>::infinity();
    for (int round = 0; round < max_rounds; ++round) {
      passes_.update_persons();
      check();
      const double rss = passes_.update_items();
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
      V = passes_.gram_times(mu, V, nullptr).t();
      check();
      orthonormalize(V);
    }
    arma::Mat<double> T;
    const arma::Mat<double> W = passes_.gram_times(mu, V, &T);
    check();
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
      const double sd = arma::stddev(theta_.col(c), 1);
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
    const arma::Row<double> m = arma::mean(F, 0);
    A_.col(0) += L * m.t();
    F.each_row() -= m;
    arma::Col<double> values;
    arma::Mat<double> vectors;
    if (!arma::eig_sym(values, vectors, arma::Mat<double>(F.t() * F / static_cast<double>(N_)))) {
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

  const StartSettings& s_;
  const DataScan& scan;
  const index_t N_, J_, k_;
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
