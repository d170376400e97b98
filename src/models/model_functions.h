// Everything a model offers, made once from its traits: the objective and gradient of the
// whole model and of one row, the two block updates on plain matrices and the fits. Each
// model's named functions (neg_loglik_linear, Update_A_poisson_cpp, ...) forward to these.
//
// A model's traits type (LinearModel, PoissonModel, LogisticModel) derives from
// ModelDefaults<itself> and supplies:
//   PersonLoss, ItemLoss          its losses for one person and one item (see LinearLoss)
//   ZeroPersonLoss, ZeroItemLoss  the same for sparse cells whose unstored cells are observed
//                                 zeros (the plain ones when the loss sees those cells
//                                 scattered into full rows)
//   person_rule(), item_rule()    the line searches of its person and item updates
//   has_sigma_square              whether its losses take the variance: Loss(sigma_square),
//                                 else Loss()
// and may replace what ModelDefaults gives every model: parameters fitted besides theta and
// A (Nuisance, none), their start (start_nuisance()), how the losses are made from them
// (make_loss()), and a step after every item update (after_items(), nothing), which may
// refit them. A model with one such parameter per item states the parameters, their
// Newton step and the losses that read them in its traits; the code here stays as it is.
#ifndef TAMSEL_MODELS_MODEL_FUNCTIONS_H
#define TAMSEL_MODELS_MODEL_FUNCTIONS_H

#include <type_traits>
#include <utility>
#include <vector>

#include "base/arma_config.h"
#include "base/collective.h"
#include "rows/block_updates.h"
#include "data/cells.h"
#include "gradient/gradient_fit.h"
#include "models/loss_functions.h"
#include "rows/row_search.h"
#include "data/sparse_cells.h"

namespace tamsel {

// No parameters besides theta and A.
struct NoNuisance {};

// The variance that the functions of a model without one pass on; no loss reads it.
constexpr double kNoVariance = 1.0;

template <class Loss>
Loss loss_with_variance(double sigma_square, std::true_type) {
  return Loss(sigma_square);
}
template <class Loss>
Loss loss_with_variance(double, std::false_type) {
  return Loss();
}

template <class Model>
struct ModelDefaults {
  using Nuisance = NoNuisance;
  // Whether a cell's term under `Loss` and its slope and curvature share one costly value,
  // its mean (Poisson exp(s)), which the exact row solves then compute once per point:
  // cell_mean(s), cell_term_given(y, w, s, mean) (the loss's cell term, bit for bit) and
  // derivatives_given(y, w, mean, slope, curvature). None by default.
  template <class Loss>
  static constexpr bool shares_cell_mean() {
    return false;
  }
  // Whether a fit's exact row solves take a row's cells under `Loss` in vector lanes through
  // the model's own kernels, for V of two or four lanes (detail::Lanes), each lane the same
  // arithmetic whatever the width:
  //   cell_lanes(y, w, s, term, kept)                    a cell's term (the loss's direct sum's
  //                                                      term, to rounding) and what its slope
  //                                                      and curvature need of it (kept)
  //   derivative_lanes(y, w, s, kept, slope, curvature)  those from it
  // so that the costly part of a cell (its exponential) is computed once per point. None by
  // default: the loss's direct sum and cell_derivatives() (or shares_cell_mean()) serve.
  template <class Loss>
  static constexpr bool row_kernels() {
    return false;
  }
  // A cell's working response: its datum on the scale of the linear predictor, whose least
  // squares fit gives scoring a first estimate of a person. The datum itself by default.
  static double working_response(double y) { return y; }

  // The nuisance parameters at the start of a fit from theta and A, to be estimated on
  // `n_threads` threads.
  // Across processes (`comm`), from every process's cells.
  template <class Cells>
  static NoNuisance start_nuisance(const Cells&, const arma::Mat<double>&, const arma::Mat<double>&,
                                   int, const Collective& = single_process()) {
    return NoNuisance();
  }
  // The nuisance parameters at the values given, J x P (a fit's estimates when its rows are
  // solved again, or a user's), for a fit in the balls of radius C; `given` is empty for a
  // model without any. A fit holds them fixed, unless the model says otherwise.
  static NoNuisance nuisance_given(const arma::Mat<double>&, double) { return NoNuisance(); }
  // The relative optimality residual of the nuisance parameters at theta and A, beside the
  // rows' (0: none, or none measured).
  template <class Nuisance, class Cells>
  static double nuisance_residual(const Nuisance&, const Cells&, const arma::Mat<double>&,
                                  const arma::Mat<double>&, int) {
    return 0.0;
  }
  // The threads that the nuisance parameters' own steps take (none by default).
  template <class Nuisance>
  static void set_nuisance_threads(Nuisance&, int) {}
  // The per-item parameters a fit reports (empty: none).
  static arma::Mat<double> item_parameters(const NoNuisance&) { return arma::Mat<double>(); }
  // A loss of the model; the nuisance parameters outlive it (a loss may keep a reference).
  template <class Loss>
  static Loss make_loss(double sigma_square, const NoNuisance&) {
    return loss_with_variance<Loss>(sigma_square,
                                    std::integral_constant<bool, Model::has_sigma_square>());
  }
  // Runs after every item update with the new items `A`; `objective`, when given, is the
  // objective that the update tracked, to be corrected if the step changes it. Across
  // processes (`comm`, `persons` those of all), on every process's cells.
  template <class Cells>
  static void after_items(NoNuisance&, const Cells&, const arma::Mat<double>&,
                          const arma::Mat<double>&, BlockObjective*,
                          const Collective& = single_process(), double = 0.0) {}
  // The slope and curvature of a stored cell of a sparse row whose unstored cells are
  // observed zeros; a model whose losses see those zeros as cells of full rows has the
  // plain ones (Model::cell_derivatives(y, w, s, sigma_square, slope, curvature)).
  static void zero_cell_derivatives(double y, double w, double s, double sigma_square,
                                    double& slope, double& curvature) {
    Model::cell_derivatives(y, w, s, sigma_square, slope, curvature);
  }
};

// The nuisance parameters a fit in the balls of radius C starts from: at `given` (J x P), or,
// when none are given, the model's start from theta and A, to be estimated on `n_threads`
// threads.
template <class Model, class Cells>
typename Model::Nuisance fit_nuisance(const arma::Mat<double>& given, double C, const Cells& cells,
                                      const arma::Mat<double>& theta, const arma::Mat<double>& A,
                                      int n_threads, const Collective& comm = single_process()) {
  if (!given.is_empty()) {
    typename Model::Nuisance nuisance = Model::nuisance_given(given, C);
    Model::set_nuisance_threads(nuisance, n_threads);
    return nuisance;
  }
  return Model::start_nuisance(cells, theta, A, n_threads, comm);
}

// A loss of the model's named functions, which fit nothing besides the row they are given.
// A model with nuisance parameters gives its functions those parameters instead: a loss made
// here may keep a reference to them.
template <class Model, class Loss>
Loss model_loss(double sigma_square) {
  static_assert(std::is_empty<typename Model::Nuisance>::value,
                "a model with nuisance parameters passes them to its losses");
  return Model::template make_loss<Loss>(sigma_square, typename Model::Nuisance());
}

// ---- objectives and gradients --------------------------------------------------------------

// The whole model at the prediction matrix M; its cells are the persons' cells.
template <class Model>
double neg_loglik_of(const arma::Mat<double>& M, const arma::Mat<double>& Y,
                     const arma::Mat<double>& Omega, double sigma_square) {
  return matrix_objective(model_loss<Model, typename Model::PersonLoss>(sigma_square), M, Y, Omega);
}

template <class Model>
double person_neg_loglik_of(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                            const arma::Mat<double>& A, const arma::Col<double>& theta_i,
                            double sigma_square) {
  return row_objective(model_loss<Model, typename Model::PersonLoss>(sigma_square), A, theta_i, y_i,
                       omega_i);
}

template <class Model>
double item_neg_loglik_of(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                          const arma::Col<double>& a_j, const arma::Mat<double>& theta,
                          double sigma_square) {
  return row_objective(model_loss<Model, typename Model::ItemLoss>(sigma_square), theta, a_j, y_j,
                       omega_j);
}

template <class Model>
arma::Col<double> person_gradient_of(const arma::Col<double>& y_i, const arma::Col<double>& omega_i,
                                     const arma::Mat<double>& A, const arma::Col<double>& theta_i,
                                     double sigma_square) {
  return row_gradient(model_loss<Model, typename Model::PersonLoss>(sigma_square), A, theta_i, y_i,
                      omega_i, nullptr);
}

template <class Model>
arma::Col<double> item_gradient_of(const arma::Col<double>& y_j, const arma::Col<double>& omega_j,
                                   const arma::Col<double>& a_j, const arma::Col<double>& q_j,
                                   const arma::Mat<double>& theta, double sigma_square) {
  return row_gradient(model_loss<Model, typename Model::ItemLoss>(sigma_square), theta, a_j, y_j,
                      omega_j, &q_j);
}

// ---- block updates on plain matrices -------------------------------------------------------

template <class Model>
arma::Mat<double> person_update_of(const arma::Mat<double>& theta, const arma::Mat<double>& Y,
                                   const arma::Mat<double>& Omega, const arma::Mat<double>& A,
                                   double sigma_square, double C, int n_threads) {
  return update_persons(theta, DenseCells::raw(Y, Omega), A, C,
                        model_loss<Model, typename Model::PersonLoss>(sigma_square),
                        as_written(Model::person_rule()), n_threads, nullptr);
}

template <class Model>
arma::Mat<double> item_update_of(const arma::Mat<double>& A, const arma::Mat<double>& Q,
                                 const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                 const arma::Mat<double>& theta, double sigma_square, double C,
                                 int n_threads) {
  return update_items(A, Pattern::of(Q), DenseCells::raw(Y, Omega), theta, C,
                      model_loss<Model, typename Model::ItemLoss>(sigma_square),
                      as_written(Model::item_rule()), n_threads, nullptr);
}

// ---- fits ----------------------------------------------------------------------------------

// What the alternating fit runs (see alternate_until_converged): the block updates of the
// model's losses, and its own step after each item update. The losses may refer to the
// nuisance parameters held here, so it is neither copied nor moved.
template <class Model, class PersonLoss, class ItemLoss, class Cells>
class ModelFit {
 public:
  ModelFit(const Cells& cells, const Pattern& Q, double C, double sigma_square,
           const LineSearchRule& person_rule, const LineSearchRule& item_rule, int n_threads,
           typename Model::Nuisance nuisance, const Penalty& penalty = Penalty())
      : nuisance_(std::move(nuisance)), block_{cells,
                                               Q,
                                               C,
                                               Model::template make_loss<PersonLoss>(sigma_square,
                                                                                     nuisance_),
                                               Model::template make_loss<ItemLoss>(sigma_square,
                                                                                   nuisance_),
                                               person_rule,
                                               item_rule,
                                               n_threads,
                                               penalty} {}
  ModelFit(const ModelFit&) = delete;
  ModelFit& operator=(const ModelFit&) = delete;

  void update_theta(const arma::Mat<double>& theta, const arma::Mat<double>& A,
                    arma::Mat<double>& out, BlockObjective* before) const {
    block_.update_theta(theta, A, out, before);
  }
  void update_A(const arma::Mat<double>& A, const arma::Mat<double>& theta, arma::Mat<double>& out,
                BlockObjective* objective) const {
    block_.update_A(A, theta, out, objective);
    Model::after_items(nuisance_, block_.cells, theta, out, objective);
  }
  void check_objective_shapes(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    block_.check_objective_shapes(theta, A);
  }
  double objective(const arma::Mat<double>& theta, const arma::Mat<double>& A) const {
    return block_.objective(theta, A);
  }
  const typename Model::Nuisance& nuisance() const { return nuisance_; }
  arma::Mat<double> item_parameters() const { return Model::item_parameters(nuisance_); }

 private:
  // The driver sees the model as constant; its nuisance parameters are the fit's state.
  mutable typename Model::Nuisance nuisance_;
  BlockModel<PersonLoss, ItemLoss, Cells> block_;
};

// The gradient solver's fit with the given losses; `given`: the model's per-item parameters
// held fixed (the negative binomial sizes), or empty to start and estimate them.
template <class Model, class PersonLoss, class ItemLoss, class Cells>
FitResult fit_with_losses(const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                          arma::Mat<double> A, double sigma_square, double C,
                          const FitControl& control, int n_threads,
                          const LineSearchRule& person_rule, const LineSearchRule& item_rule,
                          const arma::Mat<double>& given = arma::Mat<double>()) {
  const ModelFit<Model, PersonLoss, ItemLoss, Cells> model(
      cells, Q, C, sigma_square, person_rule, item_rule, n_threads,
      fit_nuisance<Model>(given, C, cells, theta, A, n_threads), control.penalty);
  return alternate_until_converged(model, std::move(theta), std::move(A), control);
}

// The whole fit on the given cells, from the starting theta and A; sigma_square is read only
// by models that have it. The line searches are the model's unless others are given (for
// the study of their constants).
template <class Model>
FitResult fit_model(const DenseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                    arma::Mat<double> A, double sigma_square, double C, const FitControl& control,
                    int n_threads, const LineSearchRule& person_rule = Model::person_rule(),
                    const LineSearchRule& item_rule = Model::item_rule()) {
  return fit_with_losses<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads, person_rule,
      item_rule);
}

// Sparse cells whose unstored cells are observed zeros take the model's losses for them.
template <class Model>
FitResult fit_model(const SparseCells& cells, const Pattern& Q, arma::Mat<double> theta,
                    arma::Mat<double> A, double sigma_square, double C, const FitControl& control,
                    int n_threads) {
  if (cells.absent() == Absent::kZero) {
    return fit_with_losses<Model, typename Model::ZeroPersonLoss, typename Model::ZeroItemLoss>(
        cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads,
        Model::person_rule(), Model::item_rule());
  }
  return fit_with_losses<Model, typename Model::PersonLoss, typename Model::ItemLoss>(
      cells, Q, std::move(theta), std::move(A), sigma_square, C, control, n_threads,
      Model::person_rule(), Model::item_rule());
}

// The fit on double matrices whose every value counts, with `check_interrupt` run before
// every further iteration and no cap on the iterations; the registered routines' fit, whose
// searches are the algorithm as written (see as_written()).
template <class Model>
FitResult fit_model_on_matrices(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                arma::Mat<double> theta, arma::Mat<double> A,
                                const arma::Mat<double>& Q, double sigma_square, double C,
                                double tol, const InterruptCheck& check_interrupt, int n_threads) {
  FitControl control;
  control.tol = tol;
  control.check_interrupt = check_interrupt;
  return fit_model<Model>(DenseCells::raw(Y, Omega), Pattern::of(Q), std::move(theta), std::move(A),
                          sigma_square, C, control, n_threads, as_written(Model::person_rule()),
                          as_written(Model::item_rule()));
}

}  // namespace tamsel

#endif
