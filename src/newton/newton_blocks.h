// The blocks of the fit by exact row solves on one process: a model's person and item
// solves on its cells, its full objective, its residual and its own step after the items,
// with what the fit's moves ask of the persons (see newton_fit_on(), which runs on these or
// on their form across processes).
#ifndef TAMSEL_NEWTON_NEWTON_BLOCKS_H
#define TAMSEL_NEWTON_NEWTON_BLOCKS_H

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "gradient/gradient_fit.h"
#include "models/model_functions.h"
#include "newton/newton_rows.h"
#include "rows/block_updates.h"
#include "rows/penalty.h"

namespace tamsel {

namespace newton_detail {

inline double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

}  // namespace newton_detail

// A model's exact solves on its cells: the person and item blocks, the model's own step
// after the items, the full objective and the rows' optimality residuals, all of the
// problem with `penalty`. The losses may refer to the model's nuisance parameters held here,
// so it is neither copied nor moved.
template <class Model, class PersonLoss, class ItemLoss, class Cells>
class NewtonBlocks {
 public:
  NewtonBlocks(const Cells& cells, const Pattern& Q, double C, double sigma_square, int n_threads,
               typename Model::Nuisance nuisance = typename Model::Nuisance(),
               const Penalty& penalty = Penalty())
      : cells_(cells), Q_(Q), C_(C), sigma_square_(sigma_square), n_threads_(n_threads),
        penalty_(penalty), nuisance_(std::move(nuisance)),
        person_loss_(Model::template make_loss<PersonLoss>(sigma_square, nuisance_)),
        item_loss_(Model::template make_loss<ItemLoss>(sigma_square, nuisance_)) {}
  NewtonBlocks(const NewtonBlocks&) = delete;
  NewtonBlocks& operator=(const NewtonBlocks&) = delete;

  void persons(const arma::Mat<double>& theta, const arma::Mat<double>& A, bool solve,
               const RowStop& stop, const std::vector<index_t>* only, arma::Mat<double>& out,
               NewtonBlock& report) {
    const auto source = person_rows<PersonLoss>(cells_, A, ws_);
    const PersonLoss& loss = bound_to(person_loss_, A, HasQuadratic<PersonLoss>());
    newton_block<Model>(theta, source, loss, sigma_square_, Pattern::none(), true, C_, n_threads_,
                        solve, stop, only, out, report, penalty_.persons);
  }
  void items(const arma::Mat<double>& A, const arma::Mat<double>& theta, bool solve,
             const RowStop& stop, const std::vector<index_t>* only, arma::Mat<double>& out,
             NewtonBlock& report) {
    const auto source = item_columns<ItemLoss>(cells_, theta, ws_);
    const ItemLoss& loss = bound_to(item_loss_, theta, HasQuadratic<ItemLoss>());
    newton_block<Model>(A, source, loss, sigma_square_, Q_, false, C_, n_threads_, solve, stop,
                        only, out, report, penalty_.items);
  }
  // The full objective at (theta, A), by items over threads (newton_values()): the bits that
  // from_items() gives after a block of item solves that ends at A.
  double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    check_objective_shapes<PersonLoss>(theta, A, cells_);
    NewtonBlock values;
    item_values(theta, A, values.objective);
    return from_items(values, theta);
  }
  // Every item's objective at A against theta, its cells' sums added up over `comm`'s
  // processes and divided by `divisor` persons (0: this process's); see newton_values().
  void item_values(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                   std::vector<double>& values, const Collective& comm = single_process(),
                   double divisor = 0.0) const {
    const auto source = item_columns<ItemLoss>(cells_, theta, ws_);
    const ItemLoss& loss = bound_to(item_loss_, theta, HasQuadratic<ItemLoss>());
    newton_values<Model>(A, source, loss, sigma_square_, Q_, false, C_, n_threads_, penalty_.items,
                         values, comm, divisor);
  }
  // The mean of the item rows' objectives, which carry the items' penalty, made the full
  // objective at (theta, A) by the persons'.
  double from_items(const NewtonBlock& items, const arma::Mat<double>& theta) const {
    BlockObjective objective;
    objective.value = newton_detail::mean_of(items.objective);
    add_other_penalty(&objective, penalty_.persons, theta, items.objective.size());
    return objective.value;
  }
  const Penalty& penalty() const { return penalty_; }
  // The largest relative optimality residual over every person and item.
  double optimality(const arma::Mat<double>& theta, const arma::Mat<double>& A) {
    arma::Mat<double> scratch;
    NewtonBlock report;
    double worst = 0.0;
    persons(theta, A, false, RowStop(), nullptr, scratch, report);
    for (double r : report.residual) worst = std::isnan(r) ? r : std::max(worst, r);
    items(A, theta, false, RowStop(), nullptr, scratch, report);
    for (double r : report.residual) worst = std::isnan(r) ? r : std::max(worst, r);
    // The model's own parameters, where it measures them (the ordinal cut points).
    const double own = Model::nuisance_residual(nuisance_, cells_, theta, A, n_threads_);
    return std::isnan(worst) ? worst : (std::isnan(own) ? own : std::max(worst, own));
  }
  // The model's step after the items were solved to A (the negative binomial sizes' Newton
  // step), with `objective` the objective there, moved by what the step changes.
  void after_items(const arma::Mat<double>& theta, const arma::Mat<double>& A, double& objective) {
    BlockObjective tracked;
    tracked.value = objective;
    Model::after_items(nuisance_, cells_, theta, A, &tracked);
    objective = tracked.value;
  }
  const typename Model::Nuisance& nuisance() const { return nuisance_; }
  const Pattern& pattern() const { return Q_; }
  double C() const { return C_; }

  // The optimality residual at (theta, A) as the fit's control measures it.
  double residual(const FitControl& control, const arma::Mat<double>& theta,
                  const arma::Mat<double>& A) {
    return control.optimality(theta, A, Model::item_parameters(nuisance_));
  }
  // What the moves need of the persons of other processes, of which a fit on one process
  // has none: the sums of their numbers, whether any of them holds a flag, the least of
  // their numbers, and how many persons there are in all.
  void sum_persons(double*, std::size_t) const {}
  bool any_person(bool flag) const { return flag; }
  double least_person(double v) const { return v; }
  double persons_count(const arma::Mat<double>& theta) const {
    return static_cast<double>(theta.n_rows);
  }

 protected:
  const Cells& cells() const { return cells_; }
  typename Model::Nuisance& nuisance_of() { return nuisance_; }
  const PersonLoss& person_loss() const { return person_loss_; }
  const ItemLoss& item_loss() const { return item_loss_; }
  Workspace& workspace() { return ws_; }
  double sigma_square() const { return sigma_square_; }
  int n_threads() const { return n_threads_; }

 private:
  const Cells& cells_;
  Pattern Q_;
  double C_, sigma_square_;
  int n_threads_;
  Penalty penalty_;
  typename Model::Nuisance nuisance_;
  PersonLoss person_loss_;
  ItemLoss item_loss_;
  // Buffers kept from one block to the next; the objective, which changes nothing else,
  // uses them too.
  mutable Workspace ws_;
};

}  // namespace tamsel

#endif
