// The fit by exact row solves when the persons are split between processes (see
// collective.h): the fit of newton_fit.h, its loop and its moves unchanged, on blocks whose
// items are solved across the processes (newton_items.h) and whose objectives, residuals and
// moves' sums over persons are added up over them. Every decision of the fit is taken on
// numbers that are the same bits on every process, so every process takes the same steps;
// with one process they are those of the fit on one process.
#ifndef TAMSEL_COLLECTIVE_NEWTON_ACROSS_H
#define TAMSEL_COLLECTIVE_NEWTON_ACROSS_H

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/collective.h"
#include "collective/newton_items.h"
#include "newton/newton_fit.h"
#include "newton/optimality.h"

namespace tamsel {

template <class Model, class PersonLoss, class ItemLoss, class Cells>
class CollectiveNewtonBlocks : public NewtonBlocks<Model, PersonLoss, ItemLoss, Cells> {
  using Base = NewtonBlocks<Model, PersonLoss, ItemLoss, Cells>;

 public:
  CollectiveNewtonBlocks(const Cells& cells, const Pattern& Q, double C, double sigma_square,
                         int n_threads, typename Model::Nuisance nuisance, const Penalty& penalty,
                         const Collective& comm, double persons)
      : Base(cells, Q, C, sigma_square, n_threads, std::move(nuisance), penalty), comm_(comm),
        persons_(persons) {}

  // This process's persons; the work, which the moves weigh, is every process's.
  void persons(const arma::Mat<double>& theta, const arma::Mat<double>& A, bool solve,
               const RowStop& stop, const std::vector<index_t>* only, arma::Mat<double>& out,
               NewtonBlock& report) {
    Base::persons(theta, A, solve, stop, only, out, report);
    comm_.sum(&report.work, 1);
  }
  void items(const arma::Mat<double>& A, const arma::Mat<double>& theta, bool solve,
             const RowStop& stop, const std::vector<index_t>* only, arma::Mat<double>& out,
             NewtonBlock& report) {
    const auto source = item_columns<ItemLoss>(this->cells(), theta, this->workspace());
    const ItemLoss& loss = bound_to(this->item_loss(), theta, HasQuadratic<ItemLoss>());
    newton_items_across<Model>(A, source, loss, this->sigma_square(), this->pattern(), this->C(),
                               this->n_threads(), solve, stop, only, out, report,
                               this->penalty().items, comm_, persons_);
    comm_.sum(&report.work, 1);
  }
  // By items, as on one process, each item's cells' sums added up over the processes: the
  // bits that the items' solves across processes report where they end at A.
  double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    check_objective_shapes<PersonLoss>(theta, A, this->cells());
    NewtonBlock values;
    this->item_values(theta, A, values.objective, comm_, persons_);
    return this->from_items(values, theta);
  }
  // The largest relative optimality residual over every person and item of every process,
  // row by row.
  double optimality(const arma::Mat<double>& theta, const arma::Mat<double>& A) {
    arma::Mat<double> scratch;
    NewtonBlock report;
    double worst = 0.0;
    Base::persons(theta, A, false, RowStop(), nullptr, scratch, report);
    for (double r : report.residual) worst = std::isnan(r) ? r : std::max(worst, r);
    items(A, theta, false, RowStop(), nullptr, scratch, report);
    for (double r : report.residual) worst = std::isnan(r) ? r : std::max(worst, r);
    return optimality_detail::worst_of_all(worst, comm_);
  }
  // As the fit on one process measures it (fit_optimality()): in one pass over dense cells
  // for a model whose cells are alike in every item, else row by row.
  double residual(const FitControl&, const arma::Mat<double>& theta, const arma::Mat<double>& A) {
    return residual_of(theta, A, std::integral_constant<bool, kOnePass>());
  }

  void sum_persons(double* x, std::size_t n) const { comm_.sum(x, n); }
  bool any_person(bool flag) const { return comm_.max(flag ? 1 : 0) != 0; }
  double least_person(double v) const { return -comm_.largest(-v); }
  // The model's step after the items (the negative binomial sizes'), on every process's cells.
  void after_items(const arma::Mat<double>& theta, const arma::Mat<double>& A, double& objective) {
    BlockObjective tracked;
    tracked.value = objective;
    Model::after_items(this->nuisance_of(), this->cells(), theta, A, &tracked, comm_, persons_);
    objective = tracked.value;
  }
  double persons_count(const arma::Mat<double>&) const { return persons_; }

 private:
  static constexpr bool kOnePass =
      std::is_same<Cells, DenseCells>::value && !HasItemParameter<PersonLoss>::value;

  double residual_of(const arma::Mat<double>& theta, const arma::Mat<double>& A, std::true_type) {
    return dense_optimality<Model>(this->cells(), this->pattern(), theta, A, this->sigma_square(),
                                   this->C(), this->n_threads(), this->penalty(), comm_, persons_);
  }
  double residual_of(const arma::Mat<double>& theta, const arma::Mat<double>& A, std::false_type) {
    return optimality(theta, A);
  }

  const Collective& comm_;
  double persons_;
};

// The largest relative optimality residual over every person and item of every process at
// (theta, A), `given` the model's per-item parameters there: as fit_optimality() measures it
// on one process.
template <class Model, class PersonLoss, class ItemLoss, class Cells>
double optimality_across_with(const Cells& cells, const Pattern& Q, const arma::Mat<double>& theta,
                              const arma::Mat<double>& A, double sigma_square, double C,
                              int n_threads, const arma::Mat<double>& given, const Penalty& penalty,
                              const Collective& comm, double persons) {
  CollectiveNewtonBlocks<Model, PersonLoss, ItemLoss, Cells> blocks(
      cells, Q, C, sigma_square, n_threads, Model::nuisance_given(given, C), penalty, comm,
      persons);
  return blocks.residual(FitControl(), theta, A);
}
template <class Model>
double optimality_across(const DenseCells& cells, const Pattern& Q, const arma::Mat<double>& theta,
                         const arma::Mat<double>& A, double sigma_square, double C, int n_threads,
                         const arma::Mat<double>& given, const Penalty& penalty,
                         const Collective& comm, double persons) {
  return optimality_across_with<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, theta, A, sigma_square, C, n_threads, given, penalty, comm, persons);
}
template <class Model>
double optimality_across(const SparseCells& cells, const Pattern& Q, const arma::Mat<double>& theta,
                         const arma::Mat<double>& A, double sigma_square, double C, int n_threads,
                         const arma::Mat<double>& given, const Penalty& penalty,
                         const Collective& comm, double persons) {
  if (cells.absent() == Absent::kZero) {
    return optimality_across_with<Model, typename Model::ZeroPersonLoss,
                                  typename Model::ZeroItemLoss>(
        cells, Q, theta, A, sigma_square, C, n_threads, given, penalty, comm, persons);
  }
  return optimality_across_with<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, theta, A, sigma_square, C, n_threads, given, penalty, comm, persons);
}

template <class Model, class PersonLoss, class ItemLoss, class Cells>
FitResult newton_across_with_losses(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                                    arma::Mat<double> A, double sigma_square, double C,
                                    const FitControl& control, int n_threads,
                                    const Collective& comm, double persons,
                                    const NewtonMoves& moves, const arma::Mat<double>& given) {
  // The penalised balancing sums over persons that these blocks do not combine.
  if (control.penalty.any()) {
    throw std::invalid_argument("a penalty is not available across processes");
  }
  CollectiveNewtonBlocks<Model, PersonLoss, ItemLoss, Cells> blocks(
      cells, Q, C, sigma_square, n_threads,
      fit_nuisance<Model>(given, C, cells, theta, A, n_threads, comm), control.penalty, comm,
      persons);
  return newton_fit_on<Model>(blocks, std::move(theta), std::move(A), control, moves);
}

// The exact-solve fit of this process's block of persons, `persons` being those of all
// processes. Every process must call it with the same items, Q, settings and starting A.
// `given`: the model's per-item parameters held fixed (the negative binomial sizes), or
// empty to estimate them.
template <class Model>
FitResult newton_fit_across(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                            arma::Mat<double> A, double sigma_square, double C,
                            const FitControl& control, int n_threads, const Collective& comm,
                            double persons, const NewtonMoves& moves = NewtonMoves(),
                            const arma::Mat<double>& given = arma::Mat<double>()) {
  return newton_across_with_losses<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, comm, persons,
      moves, given);
}
template <class Model>
FitResult newton_fit_across(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                            arma::Mat<double> A, double sigma_square, double C,
                            const FitControl& control, int n_threads, const Collective& comm,
                            double persons, const NewtonMoves& moves = NewtonMoves(),
                            const arma::Mat<double>& given = arma::Mat<double>()) {
  if (cells.absent() == Absent::kZero) {
    return newton_across_with_losses<Model, typename Model::ZeroPersonLoss,
                                     typename Model::ZeroItemLoss>(
        cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, comm,
        persons, moves, given);
  }
  return newton_across_with_losses<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, comm, persons,
      moves, given);
}

}  // namespace tamsel

#endif
