// The start's passes over dense cells, read where they lie: rows gathered a block at a
// time, columns read in tiles, with the hand-vectorised products that only these passes use.
#include "start/start_passes.h"

#include <algorithm>
#include <vector>

#include "simd/fast_exp.h"
#include "base/parallel.h"
#include "linalg/small_algebra.h"
#include "base/stripes.h"

namespace tamsel {
namespace start_detail {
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

// Rows [begin, end) row by row into y and w (J elements each), on the start's scale.
void read_rows(const DenseCells& cells, const StartScale& scale, index_t begin, index_t end,
               double* y, double* w) {
  const index_t J = cells.y_cols();
  cells.gather_rows(begin, end, J, y, w);
  // Data on their own scale can be used as they are (see for_each_column_tile).
  if (!scale.identity()) to_scale(y, w, (end - begin) * J, scale, y);
}

// body(scratch, begin, count, z, w) for every block of rows [begin, begin + count), z and w
// holding them row by row (J elements each); scratch is each thread's own, made by
// make_scratch().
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

}  // namespace

arma::Mat<double> DensePasses::times_right(const std::vector<double>& mu,
                                           const arma::Mat<double>& V) const {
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

arma::Mat<double> DensePasses::times_left(const std::vector<double>& mu,
                                          const arma::Mat<double>& U) const {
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

arma::Mat<double> DensePasses::gram_times(const std::vector<double>& mu, const arma::Mat<double>& V,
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

double DensePasses::update_persons() {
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
            s.solve_listed(normal, w + q * J_, J_, Lt, x, sc.unused.data() + (q - b) * J_ + J_ - m,
                           m);
            // At the least-squares solution the residual sum of squares is r'r - x'b.
            rss[begin + q] = rr - s.solution_dot_rhs(x);
            for (index_t c = 0; c < k_; ++c) theta_(begin + q, c + 1) = x[c];
          }
        }
      });
  return sum_in_order(rss);
}

double DensePasses::update_items() {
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

void DensePasses::centre_rows(double* z, const double* w, index_t count, const double* m) const {
  for (index_t b = 0; b < count; ++b) {
    double* zb = z + b * J_;
    const double* wb = w + b * J_;
    for (index_t j = 0; j < J_; ++j) zb[j] = wb[j] * (zb[j] - m[j]);
  }
}

}  // namespace start_detail
}  // namespace tamsel
