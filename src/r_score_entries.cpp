// The interface's entry that scores new persons against a fit's items: the data set of the
// new persons (behind the handle of their scan) and the fit's A, one exact person solve each.
#include <type_traits>

#include "r_arguments.h"
#include "r_entries.h"
#include "newton/score_rows.h"

using tamsel::index_t;
using tamsel_r::bad_argument;
using tamsel_r::copy_matrix;
using tamsel_r::data_set_of;
using tamsel_r::DataSet;
using tamsel_r::Model;
using tamsel_r::model_of;
using tamsel_r::threads_of;
using tamsel_r::to_r_matrix;

// list(theta = N x K, se = N x K or NULL, on_bound = logical or NULL): the new persons'
// vectors in the ball of radius C with A (J x K, the data's columns in its row order) fixed,
// and with `se` TRUE their standard errors from the summed curvature of their loss.
// `parameters_` are the model's own at the fit's estimates, as parameters_of() reads them:
// the linear model's variance, the negative binomial model's sizes of the data's columns.
// `penalty_` is the fit's c(persons, items): each new person's problem is the penalised one.
extern "C" SEXP _Tamsel_score_rows(SEXP data_, SEXP A_, SEXP model_, SEXP parameters_, SEXP C_,
                                   SEXP se_, SEXP n_threads_, SEXP penalty_) {
  BEGIN_RCPP
  const DataSet& set = data_set_of(data_);
  const Model model = model_of(model_);
  set.check_model(model);
  const arma::Mat<double> A = copy_matrix(A_);
  if (A.n_rows != set.data().n_cols() || A.n_cols == 0) {
    bad_argument("A must have one row per column of the new data and at least one column");
  }
  const tamsel::ModelParameters parameters = tamsel_r::parameters_of(model, parameters_, A.n_rows);
  const double C = Rcpp::as<double>(C_);
  if (!(parameters.sigma_square > 0.0) || !std::isfinite(parameters.sigma_square) || !(C >= 1.0) ||
      !std::isfinite(C)) {
    bad_argument("sigma_square must be positive and C at least 1, both finite");
  }
  const bool standard_errors = Rcpp::as<bool>(se_);
  const tamsel::Penalty penalty = tamsel_r::penalty_of(penalty_);
  const int n_threads = threads_of(n_threads_);
  tamsel::Scores scores = set.with_cells([&](const auto& cells) {
    return tamsel::with_model(model, [&](auto m) {
      using M = decltype(m);
      // A model with parameters of its own scores with the fit's, one per item.
      if (!std::is_empty<typename M::Nuisance>::value && parameters.items.n_rows != A.n_rows) {
        bad_argument("scoring needs the fit's parameters of every item");
      }
      return tamsel::score_rows<M>(cells, A, parameters.sigma_square, C, standard_errors, n_threads,
                                   M::nuisance_given(parameters.items, C), penalty.persons);
    });
  });
  const Rcpp::NumericMatrix theta = to_r_matrix(scores.theta);
  if (!standard_errors) {
    return Rcpp::List::create(Rcpp::Named("theta") = theta, Rcpp::Named("se") = R_NilValue,
                              Rcpp::Named("on_bound") = R_NilValue);
  }
  const Rcpp::NumericMatrix se = to_r_matrix(scores.se);
  const Rcpp::LogicalVector on_bound(scores.on_bound.begin(), scores.on_bound.end());
  return Rcpp::List::create(Rcpp::Named("theta") = theta, Rcpp::Named("se") = se,
                            Rcpp::Named("on_bound") = on_bound);
  END_RCPP
}
