// The interface's entries for a data set: the scan that checks the data and leaves them
// parsed behind a handle, the default start and the fit, both of which read the data
// through that handle. Unlike the two model routines, these read Y as R holds it (double,
// integer or logical, or a dgCMatrix), take NA and NaN for missing cells and Omega as
// optional, and take the number of threads as an argument. They still check what they rely
// on, so that no call can make them read memory they were not given.
#include "r_arguments.h"
#include "r_entries.h"

// After a C library header, which tells whether the library is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cfloat>
#include <chrono>
#include <cstdio>

using tamsel::index_t;
using tamsel_r::bad_argument;
using tamsel_r::check_interrupt;
using tamsel_r::copy_matrix;
using tamsel_r::data_set_of;
using tamsel_r::DataSet;
using tamsel_r::Model;
using tamsel_r::model_of;
using tamsel_r::parameters_of;
using tamsel_r::pattern_of;
using tamsel_r::threads_of;
using tamsel_r::to_r_matrix;
using tamsel_r::to_r_vector;

namespace {

// A cell as c(row, column, value), rows and columns counted from 1, or NULL.
SEXP problem_of(const tamsel::CellProblem& p) {
  if (!p.found) return R_NilValue;
  return Rcpp::NumericVector::create(static_cast<double>(p.row) + 1.0,
                                     static_cast<double>(p.col) + 1.0, p.value);
}

// What R's checks of the cells need, and what a fit records.
Rcpp::List counts_of(const tamsel::DataScan& scan) {
  Rcpp::LogicalVector complete(scan.complete.begin(), scan.complete.end());
  return Rcpp::List::create(
      Rcpp::Named("row_used") = to_r_vector(scan.row_used),
      Rcpp::Named("col_used") = to_r_vector(scan.col_used), Rcpp::Named("n_used") = scan.n_used,
      Rcpp::Named("col_sum") = to_r_vector(scan.col_sum),
      Rcpp::Named("col_square_sum") = to_r_vector(scan.col_square_sum),
      Rcpp::Named("col_scaled_sum") = to_r_vector(scan.col_scaled_sum),
      Rcpp::Named("complete") = complete, Rcpp::Named("log_factorial_sum") = scan.log_factorial_sum,
      Rcpp::Named("infinite") = problem_of(scan.infinite),
      Rcpp::Named("unfit") = problem_of(scan.unfit),
      Rcpp::Named("bad_weight") = problem_of(scan.bad_weight));
}

// The R vectors a data set reads where R keeps them: Y (for a sparse Y, its slots as well,
// so that they outlive the handle even should Y lose them) and Omega.
Rcpp::List kept_objects(SEXP Y_, SEXP Omega_) {
  if (IS_S4_OBJECT(Y_)) {
    return Rcpp::List::create(Y_, R_do_slot(Y_, Rf_install("Dim")), R_do_slot(Y_, Rf_install("p")),
                              R_do_slot(Y_, Rf_install("i")), R_do_slot(Y_, Rf_install("x")));
  }
  return Rcpp::List::create(Y_, Omega_);
}

}  // namespace

// One pass over the cells as `model` takes them (see data_scan.h): list(scan = what it found,
// handle = the data set, parsed, for the start and the fits of the same data).
extern "C" SEXP _Tamsel_scan_data(SEXP Y_, SEXP Omega_, SEXP model_, SEXP absent_,
                                  SEXP n_threads_) {
  BEGIN_RCPP
  const Model model = model_of(model_);
  const int n_threads = threads_of(n_threads_);
  std::unique_ptr<DataSet> set(new DataSet(Y_, Omega_, absent_, model, n_threads));
  const Rcpp::List counts = counts_of(set->scan());
  const Rcpp::List keep = kept_objects(Y_, Omega_);
  const Rcpp::RObject handle = tamsel_r::make_handle(std::move(set), keep);
  return Rcpp::List::create(Rcpp::Named("scan") = counts, Rcpp::Named("handle") = handle);
  END_RCPP
}

namespace {

// glibc keeps much of what the start's passes have freed mapped, scattered over its arenas
// (about 70 MB at a million persons), and the fit's buffers would come on top of it. It is
// given back to the system before the start's estimates go to R.
void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

extern "C" SEXP _Tamsel_default_start(SEXP data_, SEXP model_, SEXP n_factors_, SEXP Q_, SEXP C_,
                                      SEXP rounds_, SEXP subspace_, SEXP n_threads_) {
  BEGIN_RCPP
  const DataSet& set = data_set_of(data_);
  const Model model = model_of(model_);
  set.check_model(model);
  tamsel::StartSettings settings =
      tamsel_r::start_settings_of(n_factors_, Q_, C_, rounds_, n_threads_,
                                  static_cast<double>(set.data().n_rows()), set.data().n_cols());
  // A number asks for that many components, to be kept for later starts; a matrix is such
  // a subspace (see StartSettings).
  arma::Mat<double> subspace;
  if (Rf_isMatrix(subspace_)) {
    subspace = copy_matrix(subspace_);
    settings.subspace = &subspace;
  } else if (!Rf_isNull(subspace_)) {
    const double components = Rcpp::as<double>(subspace_);
    if (!(components >= 0.0 && components <= 1e4)) bad_argument("subspace must be a count");
    settings.components = static_cast<index_t>(components);
  }
  const tamsel::StartScale scale = tamsel_r::scale_of(model);
  tamsel::StartValues start = set.with_cells([&](const auto& cells) {
    return tamsel::default_start(cells, set.scan(), scale, settings, check_interrupt);
  });
  release_freed_memory();
  const Rcpp::NumericMatrix theta = to_r_matrix(start.theta);
  const Rcpp::NumericMatrix A = to_r_matrix(start.A);
  const Rcpp::NumericMatrix used_subspace = to_r_matrix(start.subspace);
  // Counted from 1, as R counts columns.
  Rcpp::NumericVector rescaled(start.rescaled_items.size());
  for (std::size_t r = 0; r < start.rescaled_items.size(); ++r) {
    rescaled[r] = static_cast<double>(start.rescaled_items[r]) + 1.0;
  }
  return Rcpp::List::create(Rcpp::Named("theta") = theta, Rcpp::Named("A") = A,
                            Rcpp::Named("rescaled_items") = rescaled,
                            Rcpp::Named("subspace") = used_subspace);
  END_RCPP
}

namespace {

std::string format_number(const char* format, double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, x);
  return buffer;
}

// Progress of a fit through R's message(), at most about once a second, and once at the end.
// A fit that stops on optimality shows its residual against tol where it was measured.
class Progress {
 public:
  Progress(double tol, double max_iterations, bool on_optimality)
      : tol_(tol), max_iterations_(max_iterations), on_optimality_(on_optimality),
        started_(Clock::now()), last_(started_), message_("message", R_BaseNamespace) {}

  void operator()(std::size_t iteration, double objective, double decrease, double residual,
                  bool last, const tamsel::FitResult* result) {
    const Clock::time_point now = Clock::now();
    if (!last && now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    std::string line = "iteration " + std::to_string(iteration) + ": objective " +
                       format_number("%.10g", objective) + ", decrease " +
                       format_number("%.3g", decrease);
    if (on_optimality_ && !std::isnan(residual)) {
      line += ", optimality " + format_number("%.3g", residual);
    }
    line += " (tol " + format_number("%g", tol_) + "), " + format_number("%.1f", seconds) + " s";
    if (last) {
      const bool converged = result != nullptr ? result->converged : !(decrease > tol_);
      line += converged                                           ? ": converged"
              : result != nullptr && result->stalled              ? ": stalled"
              : static_cast<double>(iteration) >= max_iterations_ ? ": stopped at max_iter"
                                                                  : "";
    }
    message_(line);
  }

 private:
  using Clock = std::chrono::steady_clock;
  double tol_, max_iterations_;
  bool on_optimality_;
  Clock::time_point started_, last_;
  Rcpp::Function message_;
};

}  // namespace

// The fit of the data set from theta and A. `parameters_` holds the model's own settings
// (see parameters_of()): the linear model's variance, the negative binomial model's sizes. `exact`
// FALSE lets the returned objective be the one tracked by the last block update instead of a full
// evaluation (see FitControl). `solver` 0 takes a projected gradient step per row and iteration, 1
// solves every row exactly, with the moves that `moves` (balance, accelerate, gauge) allow.
// `criterion` 0 stops when an iteration lowers the objective by no more than tol, 1 when the rows'
// largest relative optimality residual is at most tol. Whichever solved, the result reports
// that residual at the estimates, and whether the fit stalled. `penalty_` is c(persons,
// items), the ridge penalty of the problem (see penalty.h), its objective and its residual.
extern "C" SEXP _Tamsel_fit_model(SEXP data_, SEXP theta_, SEXP A_, SEXP Q_, SEXP model_,
                                  SEXP parameters_, SEXP C_, SEXP tol_, SEXP max_iter_,
                                  SEXP verbose_, SEXP n_threads_, SEXP exact_, SEXP solver_,
                                  SEXP moves_, SEXP criterion_, SEXP penalty_) {
  BEGIN_RCPP
  const DataSet& set = data_set_of(data_);
  const Model model = model_of(model_);
  set.check_model(model);
  arma::Mat<double> theta = copy_matrix(theta_);
  arma::Mat<double> A = copy_matrix(A_);
  if (theta.n_rows != set.data().n_rows() || A.n_rows != set.data().n_cols() ||
      theta.n_cols != A.n_cols || A.n_cols == 0) {
    bad_argument("theta and A must have one row per row and per column of Y, and the same "
                 "number of columns (at least one)");
  }
  const tamsel::Pattern Q = pattern_of(Q_, A.n_rows, A.n_cols);
  const tamsel::ModelParameters parameters = parameters_of(model, parameters_, A.n_rows);
  const double C = Rcpp::as<double>(C_);
  tamsel::FitControl control;
  control.tol = Rcpp::as<double>(tol_);
  control.max_iterations = Rcpp::as<double>(max_iter_);
  control.check_interrupt = check_interrupt;
  control.exact_objective = Rcpp::as<bool>(exact_);
  control.penalty = tamsel_r::penalty_of(penalty_);
  const int n_threads = threads_of(n_threads_);
  const int solver = Rcpp::as<int>(solver_);
  const int criterion = Rcpp::as<int>(criterion_);
  const Rcpp::LogicalVector moves_in(moves_);
  if ((solver != 0 && solver != 1) || (criterion != 0 && criterion != 1) || moves_in.size() != 3) {
    bad_argument("solver and criterion must be 0 or 1 and moves three logical values");
  }
  control.criterion =
      criterion == 1 ? tamsel::Criterion::kOptimality : tamsel::Criterion::kDecrease;
  std::unique_ptr<Progress> progress;
  if (Rcpp::as<bool>(verbose_)) {
    progress.reset(new Progress(control.tol, control.max_iterations, criterion == 1));
    control.progress = [&](std::size_t it, double obj, double decrease, double residual,
                           bool last) {
      check_interrupt();
      // The last line waits for the fit's outcome, below.
      if (!last) (*progress)(it, obj, decrease, residual, false, nullptr);
    };
  }
  tamsel::NewtonMoves moves;
  moves.balance = moves_in[0] == TRUE;
  moves.accelerate = moves_in[1] == TRUE;
  moves.gauge = moves_in[2] == TRUE;
  // A fit that needs only its estimates (a fold's, say) is spared the extra pass of the
  // residual, as it is spared the exact objective.
  double optimality = NA_REAL;
  tamsel::FitResult fit = set.with_cells([&](const auto& cells) {
    if (control.criterion == tamsel::Criterion::kOptimality) {
      control.optimality = [&](const arma::Mat<double>& theta_at, const arma::Mat<double>& A_at,
                               const arma::Mat<double>& item_parameters) {
        tamsel::ModelParameters at = parameters;
        if (!item_parameters.is_empty()) at.items = item_parameters;
        return tamsel_r::optimality_with(model, cells, Q, theta_at, A_at, at, C, n_threads,
                                         control.penalty);
      };
    }
    tamsel::FitResult result =
        solver == 1 ? tamsel_r::newton_fit_with(model, cells, Q, std::move(theta), std::move(A),
                                                parameters, C, control, n_threads, moves)
                    : tamsel_r::fit_with(model, cells, Q, std::move(theta), std::move(A),
                                         parameters, C, control, n_threads);
    if (!std::isnan(result.optimality)) {
      // Measured by the stopping rule at the estimates.
      optimality = result.optimality;
    } else if (control.exact_objective) {
      // At the model's own parameters as the fit left them.
      tamsel::ModelParameters at = parameters;
      if (!result.item_parameters.is_empty()) at.items = result.item_parameters;
      optimality = tamsel_r::optimality_with(model, cells, Q, result.theta, result.A, at, C,
                                             n_threads, control.penalty);
    }
    return result;
  });
  if (progress) {
    (*progress)(
        fit.iterations, fit.obj,
        fit.trace.size() >= 2 ? fit.trace[fit.trace.size() - 2] - fit.obj : fit.start_obj - fit.obj,
        optimality, true, &fit);
  }
  const Rcpp::NumericMatrix A_out = to_r_matrix(fit.A);
  const Rcpp::NumericMatrix theta_out = to_r_matrix(fit.theta);
  const Rcpp::NumericVector trace = to_r_vector(fit.trace);
  const Rcpp::NumericMatrix item_parameters = to_r_matrix(fit.item_parameters);
  return Rcpp::List::create(
      Rcpp::Named("A") = A_out, Rcpp::Named("theta") = theta_out, Rcpp::Named("obj") = fit.obj,
      Rcpp::Named("iterations") = static_cast<double>(fit.iterations),
      Rcpp::Named("converged") = fit.converged, Rcpp::Named("trace") = trace,
      Rcpp::Named("start_obj") = fit.start_obj, Rcpp::Named("optimality") = optimality,
      Rcpp::Named("item_parameters") = item_parameters, Rcpp::Named("stalled") = fit.stalled);
  END_RCPP
}
