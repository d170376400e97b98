// The one file that knows MPI: the processes of a communicator as the core's Collective, the
// entries that R's fits across processes call, and MPI's start and end when nothing else in
// the R session started it. Built without MPI (configure found none, or TAMSEL_MPI=no), every
// entry but the first stops with an error that names `comm`.
#include "r_arguments.h"
#include "r_entries.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "base/collective.h"
#include "collective/collective_fit.h"
#include "collective/newton_across.h"

#if defined(TAMSEL_MPI)
#include <dlfcn.h>
// The C API only: MPI's C++ bindings would need a library of their own.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>
#endif

using tamsel::index_t;
using tamsel_r::bad_argument;

#if defined(TAMSEL_MPI)

namespace {

// At a clean exit MPI is ended; after an error it is not: Open MPI then sees a process leave
// with a failure and without ending MPI, and ends the whole job, where ending MPI would wait
// for processes that may never get there.
#if defined(__GLIBC__)
void end_mpi(int status, void*) {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (status == 0 && !finalized) MPI_Finalize();
}
#else
void end_mpi() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) MPI_Finalize();
}
#endif

// MPI as R's MPI packages leave it, or started here. Open MPI's plugins look up the library's
// own symbols, which R's loading of this library (without RTLD_GLOBAL) hides from them, so
// the MPI library is made global first. Our threads never call MPI: FUNNELED is enough.
void ensure_started() {
  int initialized = 0;
  MPI_Initialized(&initialized);
  if (initialized) return;
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized) bad_argument("comm: MPI has already been ended in this R session");
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&MPI_Init_thread), &info) != 0 && info.dli_fname != nullptr) {
    static_cast<void>(dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD));
  }
  int provided = 0;
  if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    bad_argument("comm: MPI could not be started");
  }
  // Started here, so ended here; MPI that another package started is that package's to end.
#if defined(__GLIBC__)
  on_exit(end_mpi, nullptr);
#else
  std::atexit(end_mpi);
#endif
}

// The communicator of a number as R's MPI packages number them: 0 is the world. Others are
// those packages' own objects, which this library cannot reach.
MPI_Comm communicator_of(SEXP comm_) {
  const double c = Rcpp::as<double>(comm_);
  if (c != 0.0) {
    bad_argument("comm: only communicator 0 (all processes) is supported; got " +
                 std::to_string(c));
  }
  ensure_started();
  return MPI_COMM_WORLD;
}

// Bytes this process has sent through the collectives, for the benchmarks.
double bytes_sent = 0.0;

class MpiCollective : public tamsel::Collective {
 public:
  explicit MpiCollective(MPI_Comm comm) : comm_(comm) {
    MPI_Comm_rank(comm_, &rank_);
    MPI_Comm_size(comm_, &size_);
  }
  int rank() const override { return rank_; }
  int size() const override { return size_; }
  // Reduced at process 0 and sent out from there: an all-reduce does not promise every
  // process the same bits, and the processes' decisions must agree.
  void sum(double* x, std::size_t n) const override {
    for (std::size_t done = 0; done < n;) {
      const int count = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX / 2));
      if (rank_ == 0) {
        MPI_Reduce(MPI_IN_PLACE, x + done, count, MPI_DOUBLE, MPI_SUM, 0, comm_);
      } else {
        MPI_Reduce(x + done, nullptr, count, MPI_DOUBLE, MPI_SUM, 0, comm_);
      }
      MPI_Bcast(x + done, count, MPI_DOUBLE, 0, comm_);
      bytes_sent += 2.0 * count * sizeof(double);
      done += static_cast<std::size_t>(count);
    }
  }
  int max(int v) const override {
    int out = v;
    MPI_Allreduce(&v, &out, 1, MPI_INT, MPI_MAX, comm_);
    bytes_sent += sizeof(int);
    return out;
  }
  int min(int v) const override {
    int out = v;
    MPI_Allreduce(&v, &out, 1, MPI_INT, MPI_MIN, comm_);
    bytes_sent += sizeof(int);
    return out;
  }
  double largest(double v) const override {
    double out = v;
    MPI_Allreduce(&v, &out, 1, MPI_DOUBLE, MPI_MAX, comm_);
    bytes_sent += sizeof(double);
    return out;
  }
  void broadcast(void* bytes, std::size_t n, int root) const override {
    char* b = static_cast<char*>(bytes);
    for (std::size_t done = 0; done < n;) {
      const int count = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX / 2));
      MPI_Bcast(b + done, count, MPI_BYTE, root, comm_);
      if (rank_ == root) bytes_sent += count;
      done += static_cast<std::size_t>(count);
    }
  }

 private:
  MPI_Comm comm_;
  int rank_ = 0, size_ = 1;
};

}  // namespace

#else

namespace {

[[noreturn]] void without_mpi() {
  bad_argument("comm: Tamsel was built without MPI, so it cannot fit across processes; "
               "reinstall it where Open MPI (mpicc) is found, without TAMSEL_MPI=no");
}

double bytes_sent = 0.0;

}  // namespace

#endif

namespace {

// R's interrupt, asked for without leaving this frame; every process then learns whether any
// process was interrupted, and all stop together.
void ask_interrupt(void*) {
  R_CheckUserInterrupt();
}

void check_interrupt_across(const tamsel::Collective& comm) {
  const int mine = R_ToplevelExec(ask_interrupt, nullptr) ? 0 : 1;
  if (comm.max(mine) != 0) throw Rcpp::internal::InterruptedException();
}

// The gradient solver across processes, for a model without parameters of its own.
template <class M, class Cells>
tamsel::FitResult gradient_across(M, const Cells& cells, const tamsel::Pattern& Q,
                                  arma::Mat<double> theta, arma::Mat<double> A, double sigma_square,
                                  double C, const tamsel::FitControl& control, int n_threads,
                                  const tamsel::Collective& comm, double persons, std::true_type) {
  return tamsel::fit_across<M>(cells, Q, std::move(theta), std::move(A), sigma_square, C, control,
                               n_threads, comm, persons);
}
template <class M, class Cells>
tamsel::FitResult gradient_across(M, const Cells&, const tamsel::Pattern&, arma::Mat<double>,
                                  arma::Mat<double>, double, double, const tamsel::FitControl&, int,
                                  const tamsel::Collective&, double, std::false_type) {
  bad_argument("solver: \"gradient\" is not available across processes for this model; use "
               "\"newton\"");
}

// The fit across processes by the exact solver (`newton`) or the gradient solver; with
// `optimal`, its stopping rule is the optimality residual over every process's rows.
// `optimality` gets that residual at the estimates. The gradient solver's items know no
// parameters of their own, so a model with them (the negative binomial sizes) takes the
// exact solver.
template <class M, class Cells>
tamsel::FitResult fit_across_of(M, const Cells& cells, const tamsel::Pattern& Q,
                                arma::Mat<double> theta, arma::Mat<double> A,
                                const tamsel::ModelParameters& parameters, double C,
                                tamsel::FitControl control, int n_threads,
                                const tamsel::Collective& comm, double persons, bool newton,
                                bool optimal, double& optimality) {
  constexpr bool kPlain = std::is_empty<typename M::Nuisance>::value;
  const auto residual = [&](const arma::Mat<double>& theta_at, const arma::Mat<double>& A_at,
                            const arma::Mat<double>& given) {
    return tamsel::optimality_across<M>(cells, Q, theta_at, A_at, parameters.sigma_square, C,
                                        n_threads, given, control.penalty, comm, persons);
  };
  if (optimal) {
    control.criterion = tamsel::Criterion::kOptimality;
    control.optimality = residual;
  }
  tamsel::FitResult fit =
      newton ? tamsel::newton_fit_across<M>(cells, Q, std::move(theta), std::move(A),
                                            parameters.sigma_square, C, control, n_threads, comm,
                                            persons, tamsel::NewtonMoves(), parameters.items)
             : gradient_across(M(), cells, Q, std::move(theta), std::move(A),
                               parameters.sigma_square, C, control, n_threads, comm, persons,
                               std::integral_constant<bool, kPlain>());
  optimality =
      std::isnan(fit.optimality) ? residual(fit.theta, fit.A, fit.item_parameters) : fit.optimality;
  return fit;
}

template <class F>
SEXP with_communicator(SEXP comm_, F f) {
#if defined(TAMSEL_MPI)
  const MpiCollective comm(communicator_of(comm_));
  return f(static_cast<const tamsel::Collective&>(comm));
#else
  static_cast<void>(comm_);
  static_cast<void>(f);
  without_mpi();
#endif
}

}  // namespace

// Whether the library was built with MPI.
extern "C" SEXP _Tamsel_mpi_built() {
#if defined(TAMSEL_MPI)
  return Rf_ScalarLogical(TRUE);
#else
  return Rf_ScalarLogical(FALSE);
#endif
}

// c(rank, size) of the communicator, MPI started if it was not.
extern "C" SEXP _Tamsel_mpi_setup(SEXP comm_) {
  BEGIN_RCPP
  return with_communicator(comm_, [](const tamsel::Collective& comm) -> SEXP {
    return Rcpp::NumericVector::create(comm.rank(), comm.size());
  });
  END_RCPP
}

// Every process's problem, if any: NULL when no process has one (`message_` NULL on each),
// else list(process, message) of the first process that has.
extern "C" SEXP _Tamsel_mpi_agree(SEXP comm_, SEXP message_) {
  BEGIN_RCPP
  return with_communicator(comm_, [&](const tamsel::Collective& comm) -> SEXP {
    const bool failed = !Rf_isNull(message_);
    const int first = comm.min(failed ? comm.rank() : INT_MAX);
    if (first == INT_MAX) return R_NilValue;
    std::string message = first == comm.rank() ? Rcpp::as<std::string>(message_) : std::string();
    double length = static_cast<double>(message.size());
    comm.broadcast(&length, sizeof length, first);
    message.resize(static_cast<std::size_t>(length));
    if (!message.empty()) comm.broadcast(&message[0], message.size(), first);
    return Rcpp::List::create(Rcpp::Named("process") = first, Rcpp::Named("message") = message);
  });
  END_RCPP
}

// The sums over the processes of a numeric vector of the same length everywhere.
extern "C" SEXP _Tamsel_mpi_sum(SEXP comm_, SEXP x_) {
  BEGIN_RCPP
  return with_communicator(comm_, [&](const tamsel::Collective& comm) -> SEXP {
    std::vector<double> x = Rcpp::as<std::vector<double>>(x_);
    const int n = static_cast<int>(x.size());
    if (comm.min(n) != comm.max(n)) bad_argument("the processes' vectors differ in length");
    comm.sum(x.data(), x.size());
    return Rcpp::NumericVector(x.begin(), x.end());
  });
  END_RCPP
}

// Process 0's raw vector, on every process.
extern "C" SEXP _Tamsel_mpi_broadcast(SEXP comm_, SEXP bytes_) {
  BEGIN_RCPP
  return with_communicator(comm_, [&](const tamsel::Collective& comm) -> SEXP {
    const Rcpp::RawVector mine(bytes_);
    double length = static_cast<double>(mine.size());
    comm.broadcast(&length, sizeof length, 0);
    Rcpp::RawVector out(static_cast<R_xlen_t>(length));
    if (comm.rank() == 0) std::copy(mine.begin(), mine.end(), out.begin());
    if (out.size() > 0) comm.broadcast(&out[0], static_cast<std::size_t>(out.size()), 0);
    return out;
  });
  END_RCPP
}

// The bytes this process has sent through the collectives since it loaded the library.
extern "C" SEXP _Tamsel_mpi_bytes_sent() {
  return Rf_ScalarReal(bytes_sent);
}

// The fit of this process's block of persons (see collective_fit.h and newton_across.h);
// `persons_` counts the persons of all processes. As _Tamsel_fit_model: `solver_` 1 solves
// every row exactly, 0 takes gradient steps; `criterion_` 1 stops on the optimality residual,
// 0 on the decrease. The residual at the estimates is every process's.
extern "C" SEXP _Tamsel_fit_across(SEXP data_, SEXP theta_, SEXP A_, SEXP Q_, SEXP model_,
                                   SEXP parameters_, SEXP C_, SEXP tol_, SEXP max_iter_,
                                   SEXP verbose_, SEXP n_threads_, SEXP comm_, SEXP persons_,
                                   SEXP solver_, SEXP criterion_) {
  BEGIN_RCPP
  const tamsel_r::DataSet& set = tamsel_r::data_set_of(data_);
  const tamsel_r::Model model = tamsel_r::model_of(model_);
  set.check_model(model);
  arma::Mat<double> theta = tamsel_r::copy_matrix(theta_);
  arma::Mat<double> A = tamsel_r::copy_matrix(A_);
  if (theta.n_rows != set.data().n_rows() || A.n_rows != set.data().n_cols() ||
      theta.n_cols != A.n_cols || A.n_cols == 0) {
    bad_argument("theta and A must have one row per row and per column of Y, and the same "
                 "number of columns (at least one)");
  }
  const tamsel::Pattern Q = tamsel_r::pattern_of(Q_, A.n_rows, A.n_cols);
  const tamsel::ModelParameters parameters = tamsel_r::parameters_of(model, parameters_, A.n_rows);
  const double C = Rcpp::as<double>(C_);
  const double persons = Rcpp::as<double>(persons_);
  const bool verbose = Rcpp::as<bool>(verbose_);
  const int n_threads = tamsel_r::threads_of(n_threads_);
  const int solver = Rcpp::as<int>(solver_);
  const int criterion = Rcpp::as<int>(criterion_);
  if ((solver != 0 && solver != 1) || (criterion != 0 && criterion != 1)) {
    bad_argument("solver and criterion must be 0 or 1");
  }
  return with_communicator(comm_, [&](const tamsel::Collective& comm) -> SEXP {
    tamsel::FitControl control;
    control.tol = Rcpp::as<double>(tol_);
    control.max_iterations = Rcpp::as<double>(max_iter_);
    control.check_interrupt = [&comm]() { check_interrupt_across(comm); };
    const auto started = std::chrono::steady_clock::now();
    auto last = started;
    if (verbose && comm.rank() == 0) {
      control.progress = [&](std::size_t it, double obj, double decrease, double, bool end) {
        const auto now = std::chrono::steady_clock::now();
        if (!end && now - last < std::chrono::seconds(1)) return;
        last = now;
        char line[160];
        std::snprintf(line, sizeof line,
                      "iteration %zu: objective %.10g, decrease %.3g (tol %g), %.1f s", it, obj,
                      decrease, control.tol, std::chrono::duration<double>(now - started).count());
        Rcpp::Function("message", R_BaseNamespace)(std::string(line));
      };
    }
    double optimality = NA_REAL;
    tamsel::FitResult fit = set.with_cells([&](const auto& cells) {
      return tamsel::with_model(model, [&](auto m) {
        return fit_across_of(m, cells, Q, std::move(theta), std::move(A), parameters, C, control,
                             n_threads, comm, persons, solver == 1, criterion == 1, optimality);
      });
    });
    const Rcpp::NumericMatrix A_out = tamsel_r::to_r_matrix(fit.A);
    const Rcpp::NumericMatrix theta_out = tamsel_r::to_r_matrix(fit.theta);
    const Rcpp::NumericVector trace = tamsel_r::to_r_vector(fit.trace);
    return Rcpp::List::create(
        Rcpp::Named("A") = A_out, Rcpp::Named("theta") = theta_out, Rcpp::Named("obj") = fit.obj,
        Rcpp::Named("iterations") = static_cast<double>(fit.iterations),
        Rcpp::Named("converged") = fit.converged, Rcpp::Named("trace") = trace,
        Rcpp::Named("start_obj") = fit.start_obj, Rcpp::Named("optimality") = optimality,
        Rcpp::Named("item_parameters") = tamsel_r::to_r_matrix(fit.item_parameters),
        Rcpp::Named("stalled") = fit.stalled);
  });
  END_RCPP
}

// The default start of this process's block of persons across the processes of `comm_` (see
// StartSettings::comm); `col_used_` and `col_scaled_sum_` are the scan's column sums over all
// processes, `persons_` the persons of all.
extern "C" SEXP _Tamsel_start_across(SEXP data_, SEXP model_, SEXP n_factors_, SEXP Q_, SEXP C_,
                                     SEXP rounds_, SEXP n_threads_, SEXP comm_, SEXP persons_,
                                     SEXP col_used_, SEXP col_scaled_sum_) {
  BEGIN_RCPP
  const tamsel_r::DataSet& set = tamsel_r::data_set_of(data_);
  const tamsel_r::Model model = tamsel_r::model_of(model_);
  set.check_model(model);
  const index_t J = set.data().n_cols();
  tamsel::DataScan scan = set.scan();
  scan.col_used = Rcpp::as<std::vector<double>>(col_used_);
  scan.col_scaled_sum = Rcpp::as<std::vector<double>>(col_scaled_sum_);
  if (scan.col_used.size() != J || scan.col_scaled_sum.size() != J) {
    bad_argument("the column sums must have one element per column of Y");
  }
  const double persons = Rcpp::as<double>(persons_);
  tamsel::StartSettings settings =
      tamsel_r::start_settings_of(n_factors_, Q_, C_, rounds_, n_threads_, persons, J);
  settings.persons = persons;
  const tamsel::StartScale scale = tamsel_r::scale_of(model);
  return with_communicator(comm_, [&](const tamsel::Collective& comm) -> SEXP {
    settings.comm = &comm;
    const tamsel::StartValues start = set.with_cells([&](const auto& cells) {
      return tamsel::default_start(cells, scan, scale, settings,
                                   [&comm]() { check_interrupt_across(comm); });
    });
    Rcpp::NumericVector rescaled(start.rescaled_items.size());
    for (std::size_t r = 0; r < start.rescaled_items.size(); ++r) {
      rescaled[r] = static_cast<double>(start.rescaled_items[r]) + 1.0;
    }
    const Rcpp::NumericMatrix theta = tamsel_r::to_r_matrix(start.theta);
    const Rcpp::NumericMatrix A = tamsel_r::to_r_matrix(start.A);
    return Rcpp::List::create(Rcpp::Named("theta") = theta, Rcpp::Named("A") = A,
                              Rcpp::Named("rescaled_items") = rescaled);
  });
  END_RCPP
}
