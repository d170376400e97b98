// Scores of new persons under a fitted model: each person's vector solved exactly in the
// fit's ball with the items' A held fixed (the person update of the exact solver, once), and,
// when asked, the conditional standard errors of its free elements from the curvature of the
// person's loss at the solution given A.
//
// The curvature is summed over the person's cells (not divided by their count, as the
// objective is), so that its inverse is the covariance of the free elements when the loss is
// the negative log-likelihood; under a penalty it is the penalised curvature, whose inverse
// is the covariance of the mode of the posterior that the penalty's normal prior gives. A
// person on the bound of the ball, or whose curvature is not positive definite (too few used
// cells), has no standard errors: NaN.
#ifndef TAMSEL_NEWTON_SCORE_ROWS_H
#define TAMSEL_NEWTON_SCORE_ROWS_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/arma_config.h"
#include "rows/block_updates.h"
#include "data/cells.h"
#include "linalg/kernels.h"
#include "models/model_functions.h"
#include "newton/newton_rows.h"
#include "base/parallel.h"
#include "data/pattern.h"
#include "rows/row_sources.h"
#include "data/sparse_cells.h"
#include "linalg/small_algebra.h"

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

// A thread's scratch for the standard errors of one row.
struct Curvature {
  std::vector<double> H, inv;
};

// The standard errors of the free elements 1..K-1 of a person (se[0] stays NaN): the square
// roots of the diagonal of the inverse of `H`, the k = K - 1 free elements' summed curvature
// at the solution (NewtonRow::summed_curvature()).
inline void row_standard_errors(const double* H, index_t k, index_t K, Curvature& w, double* se) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (index_t e = 0; e < K; ++e) se[e] = nan;
  if (k == 0) return;
  w.H.assign(H, H + k * k);
  if (!invert_positive(w.H, k, w.inv)) return;
  for (index_t a = 0; a < k; ++a) se[a + 1] = std::sqrt(w.inv[a + a * k]);
}

// A cheap first estimate of a person, from which the exact solve then starts: the least
// squares fit of the cells' working responses (the model's link of the data, less the
// items' intercepts) on the items' free columns, projected into the ball. Most persons have
// most of their cells, so the free columns' cross-product over all items is formed once and
// a person's own is that less the outer products of its unused cells.
class LeastSquaresStart {
 public:
  template <class Model>
  LeastSquaresStart(const arma::Mat<double>& A, double C, Model*)
      : J_(A.n_rows), K_(A.n_cols), k_(K_ > 0 ? K_ - 1 : 0),
        room_(std::sqrt(std::max(C * C - 1.0, 0.0))), full_(k_ * k_, 0.0) {
    // Counts and binary cells are whole numbers: their responses come from a table.
    for (int y = 0; y < kTable; ++y) table_[y] = Model::working_response(static_cast<double>(y));
    for (index_t j = 0; j < J_; ++j) {
      for (index_t a = 0; a < k_; ++a) {
        for (index_t b = a; b < k_; ++b) full_[b + a * k_] += A.at(j, a + 1) * A.at(j, b + 1);
      }
    }
  }
  struct Work {
    std::vector<double> G, b, r;
  };
  // The estimate of the person whose cells are `c`, into v (K elements, v[0] = 1); false
  // when the cells do not determine it.
  template <class Model>
  bool of(const RowCells& c, Work& w, double* v) const {
    const index_t n = c.n, k = k_;
    if (k == 0 || n == 0) return false;
    w.b.resize(k);
    w.r.resize(n);
    // A full row of cells that mostly count starts from the full cross-product.
    index_t unused = 0, used = 0;
    for (index_t i = 0; i < n; ++i) {
      unused += c.w[i] != 1.0;
      used += c.w[i] > 0.0;
    }
    // Fewer used cells than free elements leave the fit undetermined.
    if (used < k) return false;
    const bool from_full = n == J_ && 2 * unused < n;
    if (from_full) {
      w.G = full_;
    } else {
      w.G.assign(k * k, 0.0);
    }
    double m[kMaxFree];
    if (k > kMaxFree) return false;
    for (index_t i = 0; i < n; ++i) {
      const double wi = c.w[i];
      const double change = from_full ? wi - 1.0 : wi;
      if (change != 0.0) {
        for (index_t a = 0; a < k; ++a) m[a] = c.M[i + (a + 1) * n];
        for (index_t a = 0; a < k; ++a) {
          const double ma = change * m[a];
          for (index_t b = a; b < k; ++b) w.G[b + a * k] += ma * m[b];
        }
      }
      if (!(wi > 0.0)) {
        w.r[i] = 0.0;
        continue;
      }
      const double y = c.y[i];
      // The conversion is defined only inside the table's range, which is tested first.
      const bool in_table = y >= 0.0 && y < kTable;
      const int whole = in_table ? static_cast<int>(y) : 0;
      const double z = in_table && whole == y ? table_[whole] : Model::working_response(y);
      w.r[i] = wi * (z - c.M[i]);
    }
    // The free columns' sums of the weighted responses in one pass, in registers (an unused
    // cell adds 0).
    mat_t_vec(c.M + n, n, k, w.r.data(), w.b.data());
    if (!cholesky_solve(w.G.data(), w.b.data(), k)) return false;
    double norm = 0.0;
    for (index_t a = 0; a < k; ++a) norm += w.b[a] * w.b[a];
    norm = std::sqrt(norm);
    if (!std::isfinite(norm)) return false;
    const double shrink = norm > room_ ? room_ / norm : 1.0;
    v[0] = 1.0;
    for (index_t a = 0; a < k; ++a) v[a + 1] = w.b[a] * shrink;
    return true;
  }

 private:
  static constexpr int kTable = 64;
  static constexpr index_t kMaxFree = 16;
  index_t J_, K_, k_;
  double room_;
  std::vector<double> full_;
  double table_[kTable];
};

}  // namespace score_detail

// The persons of `source` scored against A (J x K) with the loss `Loss` of `Model`. Every
// person starts from its least-squares estimate (score_detail::LeastSquaresStart), or, where
// the cells do not determine one, from the intercept-only vector (1, 0, ..., 0), which a
// person without a used cell keeps. The exact solve ends at the same optimum from either;
// the estimate is nearly always the nearer, and weighing the two against each other would
// cost an evaluation of the objective per person. Each row's arithmetic is its own, so the
// results do not depend on the threads.
// `nuisance` holds the model's own parameters, if it has any, as the fit left them, and
// `ridge` the fit's penalty on the persons (see penalty.h): each person's problem is then the
// penalised one, and its standard errors come from the penalised curvature.
template <class Model, class Loss, class Source>
Scores score_rows_with(const Source& source, index_t N, const arma::Mat<double>& A,
                       double sigma_square, double C, bool standard_errors, int n_threads,
                       const typename Model::Nuisance& nuisance, double ridge) {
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
  // A loss with a quadratic form sees only some of a row's cells: its rows start plainly.
  const score_detail::LeastSquaresStart guess(A, C, static_cast<Model*>(nullptr));
  // Exact solves whose objectives are not asked for, in arithmetic of their own (a score is
  // no fit's row: see NewtonRow's kOwnRounding).
  RowStop last_unevaluated;
  last_unevaluated.unevaluated_last = true;
  using Buffers = typename Source::Buffers;
  struct State {
    NewtonRow<Model, Loss, true> row;
    Buffers buffers;
    score_detail::Curvature curvature;
    std::vector<double> se;
    score_detail::LeastSquaresStart::Work work;
  };
  parallel_chunks(
      N, kPersonBlock, n_threads,
      [&]() {
        return State{NewtonRow<Model, Loss, true>(loss, quadratic, sigma_square, K, C, ridge),
                     source.buffers(), score_detail::Curvature(), std::vector<double>(K),
                     score_detail::LeastSquaresStart::Work()};
      },
      [&](State& s, index_t begin, index_t end) {
        source.rows(s.buffers, begin, end, [&](index_t r, const RowCells& cells) {
          if (!kQuadratic && guess.of<Model>(cells, s.work, s.se.data())) {
            s.row.reset(cells, s.se.data(), 1, true, nullptr, 0);
          } else {
            s.row.reset(cells, row_start(start, r), N, true, nullptr, 0);
          }
          s.row.solve(last_unevaluated);
          const double* x = s.row.solution();
          put_row(x, K, out.theta, r);
          if (!standard_errors) return;
          // On the bound the estimate is not a stationary point of the loss.
          double free = 0.0;
          for (index_t k = 1; k < K; ++k) free += x[k] * x[k];
          const double room = std::sqrt(std::max(C * C - 1.0, 0.0));
          out.on_bound[r] = K > 1 && on_bound(std::sqrt(free), room);
          const double* H = s.row.summed_curvature();
          score_detail::row_standard_errors(H, s.row.free_count(), K, s.curvature, s.se.data());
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
                  const typename Model::Nuisance& nuisance = typename Model::Nuisance(),
                  double ridge = 0.0) {
  Workspace ws;
  const auto source = person_rows<typename Model::PersonLoss>(cells, A, ws);
  return score_rows_with<Model, typename Model::PersonLoss>(
      source, cells.y_rows(), A, sigma_square, C, standard_errors, n_threads, nuisance, ridge);
}
template <class Model>
Scores score_rows(const SparseCells& cells, const arma::Mat<double>& A, double sigma_square,
                  double C, bool standard_errors, int n_threads,
                  const typename Model::Nuisance& nuisance = typename Model::Nuisance(),
                  double ridge = 0.0) {
  Workspace ws;
  if (cells.absent() == Absent::kZero) {
    const auto source = person_rows<typename Model::ZeroPersonLoss>(cells, A, ws);
    return score_rows_with<Model, typename Model::ZeroPersonLoss>(
        source, cells.y_rows(), A, sigma_square, C, standard_errors, n_threads, nuisance, ridge);
  }
  const auto source = person_rows<typename Model::PersonLoss>(cells, A, ws);
  return score_rows_with<Model, typename Model::PersonLoss>(
      source, cells.y_rows(), A, sigma_square, C, standard_errors, n_threads, nuisance, ridge);
}

}  // namespace tamsel

#endif
