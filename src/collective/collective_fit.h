// The fit when the persons are split between processes (see collective.h): each process holds
// a block of persons with all their cells, and the same items. The person update needs
// nothing from the other processes. An item's objective and gradient are sums over all
// persons, so the item update runs every item's line search in lock-step rounds: in each
// round every process adds up its persons' share of each item's value (and, where an item's
// search starts from a new vector, its gradient), one combined sum gives every process the
// totals of all items, and every item then takes its next step. What travels per round is a
// few numbers per item, whatever the number of persons. Every decision is taken on combined
// values, which are the same bits everywhere, so every process keeps the same items and
// takes the same branches of the fit.
//
// The Poisson and logistic items' rounds are in collective_items.h; the linear model's items
// search on combined moments here.
#ifndef TAMSEL_COLLECTIVE_COLLECTIVE_FIT_H
#define TAMSEL_COLLECTIVE_COLLECTIVE_FIT_H

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "rows/block_updates.h"
#include "gradient/gradient_fit.h"
#include "base/collective.h"
#include "simd/fast_exp.h"
#include "linalg/kernels.h"
#include "rows/line_row.h"
#include "models/linear/linear_loss.h"
#include "models/model_functions.h"
#include "base/parallel.h"
#include "data/pattern.h"
#include "linalg/projections.h"
#include "rows/row_search.h"
#include "rows/row_sources.h"
#include "collective/collective_items.h"

namespace tamsel {

// An item of the linear model searched on its moments over the persons of every process
// (G = sum of w m m', b = sum of w y m, s = sum of w y^2, m the persons' vectors): its
// objective is (s - 2 b'a + a'G a) / sigma_square / N and its gradient comes from b - G a,
// so that the search needs nothing more from the other processes. A Row of search_row().
class ItemMomentRow {
 public:
  ItemMomentRow(const LinearItemLoss& loss, index_t K, double C, double persons)
      : loss_(loss), K_(K), C_(C), persons_(persons), x_(K), z_(K), g_(K), u_(K), q_(K) {}

  // x from row j of A, q from row j of the pattern (null: none); the moments as above.
  void reset(const double* moments, const arma::Mat<double>& A, index_t j, const Pattern& Q) {
    G_ = moments;
    b_ = moments + K_ * K_;
    s_ = b_[K_];
    for (index_t k = 0; k < K_; ++k) x_[k] = A.at(j, k);
    const double* q = Q.row(j);
    has_q_ = q != nullptr;
    if (has_q_) {
      for (index_t k = 0; k < K_; ++k) q_[k] = q[k * Q.n_rows];
    }
  }

  double start() {
    fx_ = value(x_.data(), scale_);
    for (index_t r = 0; r < K_; ++r) {
      double gx = 0.0;
      for (index_t c = 0; c < K_; ++c) gx += G_[r + c * K_] * x_[c];
      u_[r] = b_[r] - gx;
    }
    loss_.finish_gradient(u_.data(), K_, persons_, has_q_ ? q_.data() : nullptr, g_.data());
    return fx_;
  }
  double try_step(double t) {
    for (index_t k = 0; k < K_; ++k) z_[k] = x_[k] - g_[k] * t;
    project_ball(z_.data(), K_, C_);
    return value(z_.data(), scale_);
  }
  double objective() const { return fx_; }
  double move_to_candidate() {
    x_ = z_;
    return start();
  }
  const double* candidate() const { return z_.data(); }
  double candidate_scale() const { return scale_; }

 private:
  double value(const double* v, double& scale) const {
    double bv = 0.0, vGv = 0.0;
    for (index_t c = 0; c < K_; ++c) {
      bv += b_[c] * v[c];
      double Gv = 0.0;
      for (index_t r = 0; r < K_; ++r) Gv += G_[r + c * K_] * v[r];
      vGv += v[c] * Gv;
    }
    scale = loss_.over_variance(std::fabs(s_) + 2.0 * std::fabs(bv) + std::fabs(vGv)) / persons_;
    return loss_.over_variance(s_ - 2.0 * bv + vGv) / persons_;
  }

  LinearItemLoss loss_;
  index_t K_;
  double C_, persons_;
  const double *G_ = nullptr, *b_ = nullptr;
  double s_ = 0.0, fx_ = 0.0, scale_ = 0.0;
  bool has_q_ = false;
  std::vector<double> x_, z_, g_, u_, q_;
};

// The linear model's item update across processes: one combined sum of every item's moments
// (K^2 + K + 1 numbers per item), then every item's search on them, alike on every process.
template <class Cells>
void update_items_across(const arma::Mat<double>& A, const Pattern& Q, const Cells& cells,
                         const arma::Mat<double>& theta, double C, const LinearItemLoss& loss,
                         const LineSearchRule& rule, int n_threads, const Collective& comm,
                         double persons, BlockObjective* objective, arma::Mat<double>& out,
                         Workspace& ws, index_t = 0, std::vector<int>* = nullptr) {
  check_item_shapes<LinearItemLoss>(A, Q, cells, theta);
  const index_t J = A.n_rows, K = A.n_cols;
  const std::size_t slot = static_cast<std::size_t>(K) * K + K + 1;
  out.set_size(J, K);
  const auto source = item_columns<LinearItemLoss>(cells, theta, ws);
  using Buffers = typename decltype(source)::Buffers;
  std::vector<double> moments(static_cast<std::size_t>(J) * slot, 0.0);
  parallel_chunks(
      J, kItemChunk, n_threads, [&]() { return source.buffers(); },
      [&](Buffers& buffers, index_t begin, index_t end) {
        for (index_t j = begin; j < end; ++j) {
          double* G = moments.data() + static_cast<std::size_t>(j) * slot;
          double* b = G + K * K;
          source.rows(buffers, j, j + 1, [&](index_t, const RowCells& c) {
            for (index_t i = 0; i < c.n; ++i) {
              const double w = c.w[i];
              if (w == 0.0) continue;
              const double y = c.y[i];
              for (index_t k = 0; k < K; ++k) {
                const double wm = w * c.M[i + k * c.n];
                b[k] += wm * y;
                for (index_t r = k; r < K; ++r) G[r + k * K] += wm * c.M[i + r * c.n];
              }
              b[K] += w * y * y;
            }
          });
          for (index_t k = 0; k < K; ++k) {
            for (index_t r = k + 1; r < K; ++r) G[k + r * K] = G[r + k * K];
          }
        }
      });
  comm.sum(moments.data(), moments.size());

  std::vector<double> values(J), scales(J);
  parallel_chunks(
      J, kItemChunk, n_threads, [&]() { return ItemMomentRow(loss, K, C, persons); },
      [&](ItemMomentRow& row, index_t begin, index_t end) {
        for (index_t j = begin; j < end; ++j) {
          row.reset(moments.data() + static_cast<std::size_t>(j) * slot, A, j, Q);
          values[j] = search_row(row, rule);
          scales[j] = row.candidate_scale();
          put_row(row.candidate(), K, out, j);
        }
      });
  if (objective != nullptr) average_rows(values, scales, objective);
}

// The alternating fit's model (see alternate_until_converged) for a block of persons: its
// own persons' update, the items' update across processes, and objectives combined.
template <class PersonLoss, class ItemLoss, class Cells>
class CollectiveModel {
 public:
  CollectiveModel(const Cells& cells, const Pattern& Q, double C, PersonLoss person_loss,
                  ItemLoss item_loss, const LineSearchRule& person_rule,
                  const LineSearchRule& item_rule, int n_threads, const Collective& comm,
                  double persons, index_t items_at_once)
      : block_{cells, Q, C, person_loss, item_loss, person_rule, item_rule, n_threads}, comm_(comm),
        persons_(persons), items_at_once_(items_at_once) {}

  void update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                    arma::Mat<double>& out, BlockObjective* before) const {
    BlockObjective mine;
    block_.update_theta(theta, A, out, before != nullptr ? &mine : nullptr);
    if (before == nullptr) return;
    double totals[2] = {mine.total, mine.total_scale};
    comm_.sum(totals, 2);
    before->value = totals[0] / persons_;
    before->scale = totals[1] / persons_;
  }
  void update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta, arma::Mat<double>& out,
                BlockObjective* objective) const {
    update_items_across(A, block_.Q, block_.cells, theta, block_.C, block_.item_loss,
                        block_.item_rule, block_.n_threads, comm_, persons_, objective, out,
                        block_.workspace, items_at_once_, &item_steps_);
  }
  void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    block_.check_objective_shapes(theta, A);
  }
  double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    double total = full_objective_sum(theta, A, block_.cells, block_.person_loss, block_.n_threads);
    comm_.sum(&total, 1);
    return total / persons_ / static_cast<double>(A.n_rows);
  }
  arma::Mat<double> item_parameters() const { return arma::Mat<double>(); }

 private:
  BlockModel<PersonLoss, ItemLoss, Cells> block_;
  const Collective& comm_;
  double persons_;
  index_t items_at_once_;
  // How many candidates each item's search took in the last update.
  mutable std::vector<int> item_steps_;
};

template <class Model, class PersonLoss, class ItemLoss, class Cells>
FitResult fit_across_with_losses(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                                 arma::Mat<double> A, double sigma_square, double C,
                                 const FitControl& control, int n_threads, const Collective& comm,
                                 double persons, index_t items_at_once) {
  static_assert(std::is_empty<typename Model::Nuisance>::value,
                "a model with parameters of its own is not fitted across processes");
  // The items' combined searches know no penalty.
  if (control.penalty.any()) {
    throw std::invalid_argument("a penalty is not available across processes");
  }
  const typename Model::Nuisance none;
  const CollectiveModel<PersonLoss, ItemLoss, Cells> model(
      cells, Q, C, Model::template make_loss<PersonLoss>(sigma_square, none),
      Model::template make_loss<ItemLoss>(sigma_square, none), Model::person_rule(),
      Model::item_rule(), n_threads, comm, persons, items_at_once);
  return alternate_until_converged(model, std::move(theta), std::move(A), control);
}

// The fit of this process's block of persons, `persons` being those of all processes. Every
// process must call it with the same items, Q, settings and starting A. At most
// `items_at_once` items search at a time (0: as the memory budget of items_at_once() allows).
template <class Model>
FitResult fit_across(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                     arma::Mat<double> A, double sigma_square, double C, const FitControl& control,
                     int n_threads, const Collective& comm, double persons,
                     index_t items_at_once = 0) {
  return fit_across_with_losses<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, comm, persons,
      items_at_once);
}
template <class Model>
FitResult fit_across(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                     arma::Mat<double> A, double sigma_square, double C, const FitControl& control,
                     int n_threads, const Collective& comm, double persons,
                     index_t items_at_once = 0) {
  if (cells.absent() == Absent::kZero) {
    return fit_across_with_losses<Model, typename Model::ZeroPersonLoss,
                                  typename Model::ZeroItemLoss>(
        cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, comm,
        persons, items_at_once);
  }
  return fit_across_with_losses<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, comm, persons,
      items_at_once);
}

}  // namespace tamsel

#endif
