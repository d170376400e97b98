// The boundary between R and the fitting code: argument conversion, the two .Call
// routines, their registration, and the translation of every failure into an R condition.
#include <Rcpp.h>

#include <R_ext/Rdynload.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cross_validation.h"
#include "data_scan.h"
#include "element_count.h"
#include "large_array.h"
#include "linear_model.h"
#include "logistic_model.h"
#include "poisson_model.h"
#include "sparse_cells.h"
#include "start.h"

namespace {

using tamsel::check_element_count;
using tamsel::cjmle_linear_fit;
using tamsel::cjmle_logistic_fit;
using tamsel::cjmle_poisson_fit;
using tamsel::FitControl;
using tamsel::FitResult;

// A matrix argument that the model only reads. A double matrix is used in place, without a
// copy; anything else is first coerced by R to a new double vector, which `storage` keeps
// protected for the life of this object.
class ReadOnlyMatrix {
 public:
  explicit ReadOnlyMatrix(SEXP x)
      : storage_(x),
        mat_(storage_.begin(), checked_rows(storage_), storage_.ncol(), /*copy_aux_mem=*/false,
             /*strict=*/true) {}
  const arma::Mat<double>& get() const { return mat_; }

 private:
  static int checked_rows(const Rcpp::NumericMatrix& m) {
    check_element_count(m.nrow(), m.ncol());
    return m.nrow();
  }
  Rcpp::NumericMatrix storage_;
  const arma::Mat<double> mat_;
};

// A starting matrix: the fit owns a copy, so the caller's object is never changed. Shape is
// tested before type.
arma::Mat<double> copy_matrix(SEXP x) {
  Rcpp::Shield<SEXP> dims(Rf_getAttrib(x, R_DimSymbol));
  if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
  const int* d = INTEGER(dims);
  check_element_count(d[0], d[1]);
  arma::Mat<double> result(d[0], d[1], arma::fill::zeros);
  Rcpp::NumericVector values(x);
  std::copy(values.begin(), values.end(), result.begin());
  return result;
}

// A new R vector or matrix, not yet written, with its memory given the advice of the core's
// large arrays (see large_array.h).
template <class Vector>
Vector advised(Vector v) {
  tamsel::advise_memory(v.begin(), static_cast<std::size_t>(v.size()) * sizeof(*v.begin()));
  return v;
}

// Returned as an Rcpp object, so that it stays protected while the result list is built.
Rcpp::NumericMatrix to_r_matrix(const arma::Mat<double>& m) {
  Rcpp::NumericMatrix out = advised(
      Rcpp::NumericMatrix(Rcpp::no_init(static_cast<int>(m.n_rows), static_cast<int>(m.n_cols))));
  std::copy(m.begin(), m.end(), out.begin());
  return out;
}

void check_interrupt() {
  Rcpp::checkUserInterrupt();
}

// The number of threads for the block updates, from the option "Tamsel.n_threads", read once
// per call. The R interface sets it for the duration of a fit; unset, a fit runs on one thread.
int thread_count() {
  SEXP option = Rf_GetOption1(Rf_install("Tamsel.n_threads"));
  if (Rf_length(option) != 1 || !(Rf_isInteger(option) || Rf_isReal(option))) return 1;
  const double n = Rf_asReal(option);
  if (!(n >= 1.0)) return 1;
  return static_cast<int>(std::min(n, 64.0));
}

}  // namespace

Rcpp::List CJMLE_linear(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                        arma::Mat<double> theta, arma::Mat<double> A, const arma::Mat<double>& Q,
                        double sigma_square, double C, double tol, bool /*flag*/,
                        int n_threads = 1) {
  FitResult fit = cjmle_linear_fit(Y, Omega, std::move(theta), std::move(A), Q, sigma_square, C,
                                   tol, check_interrupt, n_threads);
  const Rcpp::NumericMatrix A_out = to_r_matrix(fit.A);
  const Rcpp::NumericMatrix theta_out = to_r_matrix(fit.theta);
  Rcpp::List out = Rcpp::List::create(A_out, theta_out, sigma_square, fit.obj);
  out.attr("names") = Rcpp::CharacterVector::create("A", "theta", "sigma_square", "obj");
  return out;
}

Rcpp::List confirm_CJMLE_poisson_cpp(const arma::Mat<double>& Y, const arma::Mat<double>& Omega,
                                     arma::Mat<double> theta, arma::Mat<double> A,
                                     const arma::Mat<double>& Q, double C, double tol,
                                     int n_threads = 1) {
  // Unlike a plain translation of the algorithm, the Poisson fit also answers a user
  // interrupt between iterations: a slow or non-converging fit must not cost the session.
  FitResult fit = cjmle_poisson_fit(Y, Omega, std::move(theta), std::move(A), Q, C, tol,
                                    check_interrupt, n_threads);
  const Rcpp::NumericMatrix A_out = to_r_matrix(fit.A);
  const Rcpp::NumericMatrix theta_out = to_r_matrix(fit.theta);
  Rcpp::List out = Rcpp::List::create(A_out, theta_out, fit.obj);
  out.attr("names") = Rcpp::CharacterVector::create("A", "theta", "obj");
  return out;
}

// Each conversion below is a statement of its own, so the order in which bad arguments are
// reported is fixed here and not by a compiler's order of evaluating function arguments.

extern "C" SEXP _Tamsel_CJMLE_linear(SEXP Y_, SEXP Omega_, SEXP theta_, SEXP A_, SEXP Q_,
                                     SEXP sigma_square_, SEXP C_, SEXP tol_, SEXP flag_) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int n_threads = thread_count();
  const ReadOnlyMatrix Y(Y_);
  const ReadOnlyMatrix Omega(Omega_);
  const ReadOnlyMatrix Q(Q_);
  const bool flag = Rcpp::as<bool>(flag_);
  const double tol = Rcpp::as<double>(tol_);
  const double C = Rcpp::as<double>(C_);
  const double sigma_square = Rcpp::as<double>(sigma_square_);
  arma::Mat<double> A = copy_matrix(A_);
  arma::Mat<double> theta = copy_matrix(theta_);
  result = CJMLE_linear(Y.get(), Omega.get(), std::move(theta), std::move(A), Q.get(), sigma_square,
                        C, tol, flag, n_threads);
  return result;
  END_RCPP
}

extern "C" SEXP _Tamsel_confirm_CJMLE_poisson_cpp(SEXP Y_, SEXP Omega_, SEXP theta_, SEXP A_,
                                                  SEXP Q_, SEXP C_, SEXP tol_) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int n_threads = thread_count();
  const ReadOnlyMatrix Y(Y_);
  const ReadOnlyMatrix Omega(Omega_);
  const ReadOnlyMatrix Q(Q_);
  const double tol = Rcpp::as<double>(tol_);
  const double C = Rcpp::as<double>(C_);
  arma::Mat<double> A = copy_matrix(A_);
  arma::Mat<double> theta = copy_matrix(theta_);
  result = confirm_CJMLE_poisson_cpp(Y.get(), Omega.get(), std::move(theta), std::move(A), Q.get(),
                                     C, tol, n_threads);
  return result;
  END_RCPP
}

// ---- The package's own entries --------------------------------------------------------
//
// The R interface reaches the core through these, after checking its arguments. Unlike the
// two routines above, they read Y as R holds it (double, integer or logical), take NA and
// NaN for missing cells and Omega as optional, and take the number of threads as an
// argument. They still check what they rely on, so that no call can make them read memory
// they were not given.

namespace {

using tamsel::DenseCells;
using tamsel::DenseMatrix;
using tamsel::index_t;

[[noreturn]] void bad_argument(const std::string& what) {
  throw std::invalid_argument(what);
}

// A matrix of doubles, integers or logicals, read where R keeps it.
DenseMatrix dense_input(SEXP x, const char* name) {
  if (!(Rf_isReal(x) || Rf_isInteger(x) || Rf_isLogical(x)) || Rf_isFactor(x)) {
    bad_argument(std::string(name) + " must be a double, integer or logical matrix");
  }
  SEXP dims = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dims) || Rf_length(dims) != 2 || !Rf_isInteger(dims)) {
    bad_argument(std::string(name) + " must be a matrix");
  }
  const int* d = INTEGER(dims);
  if (d[0] < 0 || d[1] < 0 || static_cast<double>(d[0]) * d[1] != static_cast<double>(XLENGTH(x))) {
    bad_argument(std::string(name) + " has dimensions that do not match its length");
  }
  tamsel::check_element_count(d[0], d[1]);
  DenseMatrix m;
  m.n_rows = static_cast<index_t>(d[0]);
  m.n_cols = static_cast<index_t>(d[1]);
  if (XLENGTH(x) > 0) {
    if (Rf_isReal(x)) {
      m.real = REAL(x);
    } else {
      m.integer = Rf_isInteger(x) ? INTEGER(x) : LOGICAL(x);
    }
  }
  return m;
}

// A dgCMatrix of the Matrix package, its slots read where R keeps them once they are shown
// to describe a matrix that can be read safely.
tamsel::SparseMatrix sparse_input(SEXP x) {
  auto slot = [&](const char* name) {
    if (!R_has_slot(x, Rf_install(name))) bad_argument(std::string("Y has no slot ") + name);
    return R_do_slot(x, Rf_install(name));
  };
  SEXP dims = slot("Dim"), p = slot("p"), i = slot("i"), v = slot("x");
  if (!Rf_isInteger(dims) || Rf_length(dims) != 2 || INTEGER(dims)[0] < 0 || INTEGER(dims)[1] < 0) {
    bad_argument("Y's dimensions must be two counts");
  }
  tamsel::SparseMatrix m;
  m.n_rows = static_cast<index_t>(INTEGER(dims)[0]);
  m.n_cols = static_cast<index_t>(INTEGER(dims)[1]);
  if (!Rf_isInteger(p) || static_cast<index_t>(XLENGTH(p)) != m.n_cols + 1) {
    bad_argument("Y's column pointers must be integers, one more than its columns");
  }
  if (!Rf_isInteger(i) || !Rf_isReal(v) || XLENGTH(i) != XLENGTH(v)) {
    bad_argument("Y's row indices and values must be integers and doubles of one length");
  }
  m.col_ptr = INTEGER(p);
  m.row_index = XLENGTH(i) > 0 ? INTEGER(i) : nullptr;
  m.value = XLENGTH(v) > 0 ? REAL(v) : nullptr;
  m.check(static_cast<index_t>(XLENGTH(i)));
  return m;
}

enum Absent { kAbsentMissing = 0, kAbsentZero = 1 };

// The rows made for a data set, held by R as an external pointer whose tag marks it as ours;
// checked against the Y they go with.
SEXP rows_tag() {
  static SEXP tag = Rf_install("Tamsel_sparse_rows");
  return tag;
}

void delete_rows(SEXP pointer) {
  delete static_cast<tamsel::SparseRows*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

const tamsel::SparseRows* rows_of(SEXP pointer, const tamsel::SparseMatrix& Y) {
  const auto* rows = R_ExternalPtrTag(pointer) == rows_tag()
                         ? static_cast<const tamsel::SparseRows*>(R_ExternalPtrAddr(pointer))
                         : nullptr;
  if (rows == nullptr || !rows->fits(Y)) bad_argument("the sparse rows are not those of Y");
  return rows;
}

// Y dense (with the optional Omega: NULL, every cell counts unless missing; and the flags of
// the complete columns: NULL, unknown) or sparse (an S4 dgCMatrix, without Omega; `absent`
// says what its unstored cells are). The cells keep pointers into these R objects and into
// this object, which the caller keeps alive.
struct Data {
  bool sparse = false;
  DenseMatrix Y, Omega;
  bool has_omega = false;
  std::vector<unsigned char> complete;
  bool has_complete = false;
  tamsel::SparseMatrix S;
  tamsel::Absent absent = tamsel::Absent::kMissing;

  // The rows of a sparse Y: those of the data set (see _Tamsel_sparse_rows), or made here.
  const tamsel::SparseRows* rows = nullptr;
  std::unique_ptr<tamsel::SparseRows> own_rows;

  // With `need_rows`, the rows of a sparse Y: `rows_` if it holds those made for the data
  // set before, else made here. Without, the columns only.
  Data(SEXP Y_, SEXP Omega_, SEXP complete_, SEXP absent_, bool need_rows = false,
       SEXP rows_ = R_NilValue) {
    if (IS_S4_OBJECT(Y_)) {
      sparse = true;
      S = sparse_input(Y_);
      if (!Rf_isNull(Omega_)) bad_argument("Omega cannot go with a sparse Y");
      const int a = Rcpp::as<int>(absent_);
      if (a != kAbsentMissing && a != kAbsentZero) bad_argument("unknown kind of absent cells");
      absent = a == kAbsentZero ? tamsel::Absent::kZero : tamsel::Absent::kMissing;
      if (need_rows && TYPEOF(rows_) == EXTPTRSXP) {
        rows = rows_of(rows_, S);
      } else if (need_rows) {
        own_rows.reset(new tamsel::SparseRows(S));
        rows = own_rows.get();
      }
      return;
    }
    Y = dense_input(Y_, "Y");
    if (!Rf_isNull(Omega_)) {
      Omega = dense_input(Omega_, "Omega");
      if (Omega.n_rows != Y.n_rows || Omega.n_cols != Y.n_cols) {
        bad_argument("Omega must have the dimensions of Y");
      }
      has_omega = true;
    }
    if (!Rf_isNull(complete_)) {
      if (!Rf_isLogical(complete_) || static_cast<index_t>(XLENGTH(complete_)) != Y.n_cols) {
        bad_argument("the complete-column flags must be a logical vector, one per column of Y");
      }
      complete.resize(Y.n_cols);
      const int* c = LOGICAL(complete_);
      for (index_t j = 0; j < Y.n_cols; ++j) complete[j] = c[j] == 1 ? 1 : 0;
      has_complete = true;
    }
  }
  index_t n_rows() const { return sparse ? S.n_rows : Y.n_rows; }
  index_t n_cols() const { return sparse ? S.n_cols : Y.n_cols; }

  // f(cells) with the cells of either kind; sparse ones make their row-major copy here.
  template <class F>
  auto with_cells(F f) const {
    if (sparse) {
      const tamsel::SparseCells cells(S, absent, rows);
      return f(cells);
    }
    const DenseCells cells = DenseCells::with_missing(Y, has_omega ? &Omega : nullptr,
                                                      has_complete ? complete.data() : nullptr);
    return f(cells);
  }
};

enum Model { kLinear = 0, kPoisson = 1, kLogistic = 2 };

Model model_of(SEXP model_) {
  const int m = Rcpp::as<int>(model_);
  if (m != kLinear && m != kPoisson && m != kLogistic) bad_argument("unknown model");
  return static_cast<Model>(m);
}

tamsel::StartScale scale_of(Model model) {
  switch (model) {
    case kPoisson: return tamsel::StartScale(tamsel::StartScale::kLogHalf);
    case kLogistic: return tamsel::StartScale(tamsel::StartScale::kBinaryLogit);
    default: return tamsel::StartScale(tamsel::StartScale::kIdentity);
  }
}

tamsel::DataKind kind_of(Model model) {
  switch (model) {
    case kPoisson: return tamsel::DataKind::kCounts;
    case kLogistic: return tamsel::DataKind::kBinary;
    default: return tamsel::DataKind::kAny;
  }
}

int threads_of(SEXP n_threads_) {
  const double n = Rcpp::as<double>(n_threads_);
  if (!(n >= 1.0)) return 1;
  return static_cast<int>(std::min(n, 64.0));
}

// A J x K loading pattern of doubles, or NULL for none.
tamsel::Pattern pattern_of(SEXP Q_, index_t J, index_t K) {
  if (Rf_isNull(Q_)) return tamsel::Pattern::none();
  if (!Rf_isReal(Q_)) bad_argument("Q must be a double matrix");
  SEXP dims = Rf_getAttrib(Q_, R_DimSymbol);
  if (Rf_isNull(dims) || Rf_length(dims) != 2 || INTEGER(dims)[0] != static_cast<int>(J) ||
      INTEGER(dims)[1] != static_cast<int>(K)) {
    bad_argument("Q must have one row per item and one column per column of A");
  }
  tamsel::Pattern Q;
  Q.data = XLENGTH(Q_) > 0 ? REAL(Q_) : nullptr;
  Q.n_rows = J;
  Q.n_cols = K;
  Q.present = true;
  return Q;
}

Rcpp::NumericVector to_r_vector(const std::vector<double>& v) {
  return Rcpp::NumericVector(v.begin(), v.end());
}

// A cell as c(row, column, value), rows and columns counted from 1, or NULL.
SEXP problem_of(const tamsel::CellProblem& p) {
  if (!p.found) return R_NilValue;
  return Rcpp::NumericVector::create(static_cast<double>(p.row) + 1.0,
                                     static_cast<double>(p.col) + 1.0, p.value);
}

}  // namespace

// A sparse Y's rows (see _Tamsel_sparse_rows) tell the scan each row's stored cells; NULL
// makes them here.
extern "C" SEXP _Tamsel_scan_data(SEXP Y_, SEXP Omega_, SEXP model_, SEXP absent_, SEXP n_threads_,
                                  SEXP rows_) {
  BEGIN_RCPP
  const Data data(Y_, Omega_, R_NilValue, absent_, true, rows_);
  const Model model = model_of(model_);
  const tamsel::StartScale scale = scale_of(model);
  const int n_threads = threads_of(n_threads_);
  const tamsel::DataKind kind = kind_of(model);
  const tamsel::DataScan scan = data.with_cells(
      [&](const auto& cells) { return tamsel::scan_data(cells, kind, scale, n_threads); });
  Rcpp::LogicalVector complete(scan.complete.begin(), scan.complete.end());
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("row_used") = to_r_vector(scan.row_used),
      Rcpp::Named("col_used") = to_r_vector(scan.col_used), Rcpp::Named("n_used") = scan.n_used,
      Rcpp::Named("col_sum") = to_r_vector(scan.col_sum),
      Rcpp::Named("col_scaled_sum") = to_r_vector(scan.col_scaled_sum),
      Rcpp::Named("complete") = complete, Rcpp::Named("log_factorial_sum") = scan.log_factorial_sum,
      Rcpp::Named("infinite") = problem_of(scan.infinite),
      Rcpp::Named("unfit") = problem_of(scan.unfit),
      Rcpp::Named("bad_weight") = problem_of(scan.bad_weight));
  return out;
  END_RCPP
}

namespace {

// The parts of a scan that the start reads back, checked against the data's shape.
tamsel::DataScan scan_from_r(SEXP scan_, index_t N, index_t J) {
  const Rcpp::List list(scan_);
  auto vector = [&](const char* name, index_t n) {
    const Rcpp::NumericVector v = list[name];
    if (static_cast<index_t>(v.size()) != n)
      bad_argument(std::string("scan$") + name + " has the wrong length");
    return std::vector<double>(v.begin(), v.end());
  };
  tamsel::DataScan scan;
  scan.row_used = vector("row_used", N);
  scan.col_used = vector("col_used", J);
  scan.col_scaled_sum = vector("col_scaled_sum", J);
  return scan;
}

}  // namespace

// The rows of a sparse Y, made once for its data set: an external pointer for the start and
// the fits to share.
extern "C" SEXP _Tamsel_sparse_rows(SEXP Y_, SEXP n_threads_) {
  BEGIN_RCPP
  const tamsel::SparseMatrix S = sparse_input(Y_);
  std::unique_ptr<tamsel::SparseRows> rows(new tamsel::SparseRows(S, threads_of(n_threads_)));
  SEXP pointer = PROTECT(R_MakeExternalPtr(rows.get(), rows_tag(), R_NilValue));
  rows.release();
  R_RegisterCFinalizerEx(pointer, delete_rows, TRUE);
  UNPROTECT(1);
  return pointer;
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

extern "C" SEXP _Tamsel_default_start(SEXP Y_, SEXP Omega_, SEXP complete_, SEXP scan_, SEXP model_,
                                      SEXP n_factors_, SEXP Q_, SEXP C_, SEXP rounds_,
                                      SEXP subspace_, SEXP absent_, SEXP rows_, SEXP n_threads_) {
  BEGIN_RCPP
  const Data data(Y_, Omega_, complete_, absent_, true, rows_);
  const Model model = model_of(model_);
  const tamsel::DataScan scan = scan_from_r(scan_, data.n_rows(), data.n_cols());
  tamsel::StartSettings settings;
  const double k = Rcpp::as<double>(n_factors_);
  if (!(k >= 1.0 && k <= static_cast<double>(std::min(data.n_rows(), data.n_cols())))) {
    bad_argument("n_factors must be between 1 and the smaller dimension of Y");
  }
  settings.n_factors = static_cast<index_t>(k);
  settings.Q = pattern_of(Q_, data.n_cols(), settings.n_factors + 1);
  settings.C = Rcpp::as<double>(C_);
  // Rounds of subspace iteration, and the most rounds of alternating least squares.
  const Rcpp::NumericVector rounds(rounds_);
  if (rounds.size() != 2 || !(rounds[0] >= 0.0 && rounds[0] <= 1e6) ||
      !(rounds[1] >= 0.0 && rounds[1] <= 1e9)) {
    bad_argument("rounds must be two numbers from 0 (alternating rounds: 0 chooses by size)");
  }
  settings.power_iterations = static_cast<int>(rounds[0]);
  settings.als_rounds = static_cast<int>(rounds[1]);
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
  settings.n_threads = threads_of(n_threads_);
  const tamsel::StartScale scale = scale_of(model);
  tamsel::StartValues start = data.with_cells([&](const auto& cells) {
    return tamsel::default_start(cells, scan, scale, settings, check_interrupt);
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
class Progress {
 public:
  Progress(double tol, double max_iterations)
      : tol_(tol), max_iterations_(max_iterations), started_(Clock::now()), last_(started_),
        message_("message", R_BaseNamespace) {}

  void operator()(std::size_t iteration, double objective, double decrease, bool last) {
    const Clock::time_point now = Clock::now();
    if (!last && now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    std::string line = "iteration " + std::to_string(iteration) + ": objective " +
                       format_number("%.10g", objective) + ", decrease " +
                       format_number("%.3g", decrease) + " (tol " + format_number("%g", tol_) +
                       "), " + format_number("%.1f", seconds) + " s";
    if (last) {
      line += !(decrease > tol_)                                  ? ": converged"
              : static_cast<double>(iteration) >= max_iterations_ ? ": stopped at max_iter"
                                                                  : "";
    }
    message_(line);
  }

 private:
  using Clock = std::chrono::steady_clock;
  double tol_, max_iterations_;
  Clock::time_point started_, last_;
  Rcpp::Function message_;
};

}  // namespace

// The fit of the data from theta and A. `exact` FALSE lets the returned objective be the one
// tracked by the last block update instead of a full evaluation (see FitControl).
extern "C" SEXP _Tamsel_fit_model(SEXP Y_, SEXP Omega_, SEXP complete_, SEXP theta_, SEXP A_,
                                  SEXP Q_, SEXP model_, SEXP sigma_square_, SEXP C_, SEXP tol_,
                                  SEXP max_iter_, SEXP verbose_, SEXP absent_, SEXP rows_,
                                  SEXP n_threads_, SEXP exact_) {
  BEGIN_RCPP
  const Data data(Y_, Omega_, complete_, absent_, true, rows_);
  const Model model = model_of(model_);
  arma::Mat<double> theta = copy_matrix(theta_);
  arma::Mat<double> A = copy_matrix(A_);
  if (theta.n_rows != data.n_rows() || A.n_rows != data.n_cols() || theta.n_cols != A.n_cols ||
      A.n_cols == 0) {
    bad_argument("theta and A must have one row per row and per column of Y, and the same "
                 "number of columns (at least one)");
  }
  const tamsel::Pattern Q = pattern_of(Q_, A.n_rows, A.n_cols);
  const double sigma_square = Rcpp::as<double>(sigma_square_);
  const double C = Rcpp::as<double>(C_);
  FitControl control;
  control.tol = Rcpp::as<double>(tol_);
  control.max_iterations = Rcpp::as<double>(max_iter_);
  control.check_interrupt = check_interrupt;
  control.exact_objective = Rcpp::as<bool>(exact_);
  std::unique_ptr<Progress> progress;
  if (Rcpp::as<bool>(verbose_)) {
    progress.reset(new Progress(control.tol, control.max_iterations));
    control.progress = [&](std::size_t it, double obj, double decrease, bool last) {
      check_interrupt();
      (*progress)(it, obj, decrease, last);
    };
  }
  const int n_threads = threads_of(n_threads_);
  FitResult fit = data.with_cells([&](const auto& cells) {
    switch (model) {
      case kLinear:
        return cjmle_linear_fit(cells, Q, std::move(theta), std::move(A), sigma_square, C, control,
                                n_threads);
      case kPoisson:
        return cjmle_poisson_fit(cells, Q, std::move(theta), std::move(A), C, control, n_threads);
      case kLogistic: break;
    }
    return cjmle_logistic_fit(cells, Q, std::move(theta), std::move(A), C, control, n_threads);
  });
  const Rcpp::NumericMatrix A_out = to_r_matrix(fit.A);
  const Rcpp::NumericMatrix theta_out = to_r_matrix(fit.theta);
  const Rcpp::NumericVector trace = to_r_vector(fit.trace);
  return Rcpp::List::create(Rcpp::Named("A") = A_out, Rcpp::Named("theta") = theta_out,
                            Rcpp::Named("obj") = fit.obj,
                            Rcpp::Named("iterations") = static_cast<double>(fit.iterations),
                            Rcpp::Named("converged") = fit.converged, Rcpp::Named("trace") = trace,
                            Rcpp::Named("start_obj") = fit.start_obj);
  END_RCPP
}

namespace {

tamsel::HeldOutLoss loss_of(Model model) {
  switch (model) {
    case kPoisson: return tamsel::HeldOutLoss::kPoissonDeviance;
    case kLogistic: return tamsel::HeldOutLoss::kBernoulliDeviance;
    case kLinear: break;
  }
  return tamsel::HeldOutLoss::kSquaredError;
}

// A whole number in [lower, upper], or an error naming it.
double whole_in(SEXP x_, double lower, double upper, const char* what) {
  const double x = Rcpp::as<double>(x_);
  if (!(x >= lower && x <= upper) || x != std::floor(x)) {
    bad_argument(std::string(what) + " is out of range");
  }
  return x;
}

}  // namespace

namespace {

// The length of a deal of the cells of `data`: one element per cell of a dense Y, per
// stored cell of a sparse one.
R_xlen_t deal_length(const Data& data) {
  return static_cast<R_xlen_t>(data.sparse ? data.S.stored() : data.Y.n_rows * data.Y.n_cols);
}

// A deal (see _Tamsel_fold_deal) of the cells of `data`, checked against its size.
const std::uint8_t* deal_of(SEXP deal_, const Data& data) {
  if (TYPEOF(deal_) != RAWSXP || XLENGTH(deal_) != deal_length(data)) {
    bad_argument("the deal must be a raw vector with one element per cell of Y (per stored "
                 "cell of a sparse Y)");
  }
  return RAW(deal_);
}

}  // namespace

// The deal of the used cells of Y (and Omega) into `n_folds` folds from `seed`: a raw vector,
// for dense Y one element per cell in storage order, for sparse Y (its unstored cells
// missing) one per stored cell; the fold of a used cell counts from 0, and 255 marks the other
// cells. `n_used` is the number of used cells, `seed` a whole number below 2^53.
extern "C" SEXP _Tamsel_fold_deal(SEXP Y_, SEXP Omega_, SEXP n_used_, SEXP n_folds_, SEXP seed_) {
  BEGIN_RCPP
  const Rcpp::IntegerVector missing_cells = Rcpp::IntegerVector::create(kAbsentMissing);
  const Data data(Y_, Omega_, R_NilValue, missing_cells);
  const double n_used = Rcpp::as<double>(n_used_);
  const int n_folds = static_cast<int>(whole_in(n_folds_, 1.0, tamsel::kMaxFolds, "n_folds"));
  const auto seed = static_cast<std::uint64_t>(whole_in(seed_, 0.0, 9007199254740992.0, "seed"));
  Rcpp::RawVector deal = advised(Rcpp::RawVector(Rcpp::no_init(deal_length(data))));
  if (data.sparse) {
    tamsel::deal_folds(data.S, n_used, n_folds, seed, deal.begin());
  } else {
    const DenseCells dense =
        DenseCells::with_missing(data.Y, data.has_omega ? &data.Omega : nullptr, nullptr);
    tamsel::deal_folds(dense, n_used, n_folds, seed, deal.begin());
  }
  return deal;
  END_RCPP
}

// The fit data of fold `fold` (from 1) of a deal, with the used cells per row and column it
// leaves to the fit and the number it holds out. For dense Y, `omega`: a logical matrix of
// Y's shape, TRUE for the used cells the fold leaves to the fit. For sparse Y, `values`: Y's
// stored values with the held-out ones NA.
extern "C" SEXP _Tamsel_fold_mask(SEXP Y_, SEXP deal_, SEXP fold_, SEXP n_threads_) {
  BEGIN_RCPP
  const Rcpp::IntegerVector missing_cells = Rcpp::IntegerVector::create(kAbsentMissing);
  const Data data(Y_, R_NilValue, R_NilValue, missing_cells);
  const std::uint8_t* deal = deal_of(deal_, data);
  const int fold = static_cast<int>(whole_in(fold_, 1.0, tamsel::kMaxFolds, "fold"));
  const int n_threads = threads_of(n_threads_);
  SEXP fit_data;
  tamsel::FoldMask m;
  if (data.sparse) {
    Rcpp::NumericVector values =
        advised(Rcpp::NumericVector(Rcpp::no_init(static_cast<R_xlen_t>(data.S.stored()))));
    m = tamsel::fold_values(data.S, deal, fold - 1, n_threads, values.begin());
    fit_data = values;
  } else {
    Rcpp::LogicalMatrix mask = advised(Rcpp::LogicalMatrix(
        Rcpp::no_init(static_cast<int>(data.Y.n_rows), static_cast<int>(data.Y.n_cols))));
    m = tamsel::fold_mask(deal, data.Y.n_rows, data.Y.n_cols, fold - 1, n_threads, mask.begin());
    fit_data = mask;
  }
  return Rcpp::List::create(Rcpp::Named(data.sparse ? "values" : "omega") = fit_data,
                            Rcpp::Named("row_used") = to_r_vector(m.row_used),
                            Rcpp::Named("col_used") = to_r_vector(m.col_used),
                            Rcpp::Named("n_held_out") = m.n_held_out);
  END_RCPP
}

// The loss summed over the cells of Y that a deal puts into fold `fold` (from 1), at theta A',
// and the number of those cells.
extern "C" SEXP _Tamsel_held_out_loss(SEXP Y_, SEXP deal_, SEXP fold_, SEXP theta_, SEXP A_,
                                      SEXP model_, SEXP n_threads_) {
  BEGIN_RCPP
  const Rcpp::IntegerVector missing_cells = Rcpp::IntegerVector::create(kAbsentMissing);
  const Data data(Y_, R_NilValue, R_NilValue, missing_cells);
  const std::uint8_t* deal = deal_of(deal_, data);
  const int fold = static_cast<int>(whole_in(fold_, 1.0, tamsel::kMaxFolds, "fold"));
  const arma::Mat<double> theta = copy_matrix(theta_);
  const arma::Mat<double> A = copy_matrix(A_);
  const tamsel::HeldOutLoss loss = loss_of(model_of(model_));
  const int n_threads = threads_of(n_threads_);
  tamsel::HeldOutSum sum;
  if (data.sparse) {
    sum = tamsel::held_out_loss(data.S, deal, fold - 1, theta, A, loss, n_threads);
  } else {
    const DenseCells cells = DenseCells::with_missing(data.Y, nullptr, nullptr);
    sum = tamsel::held_out_loss(cells, deal, fold - 1, theta, A, loss, n_threads);
  }
  return Rcpp::NumericVector::create(Rcpp::Named("loss") = sum.loss,
                                     Rcpp::Named("cells") = sum.cells);
  END_RCPP
}

// R stores every routine as a DL_FUNC and calls it with the registered number of arguments.
// Going through void (*)(void), the generic function pointer, keeps the cast explicit.
template <class Fn>
DL_FUNC as_routine(Fn* fn) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(fn));
}

static const R_CallMethodDef kCallRoutines[] = {
    {"_Tamsel_CJMLE_linear", as_routine(&_Tamsel_CJMLE_linear), 9},
    {"_Tamsel_confirm_CJMLE_poisson_cpp", as_routine(&_Tamsel_confirm_CJMLE_poisson_cpp), 7},
    {"_Tamsel_scan_data", as_routine(&_Tamsel_scan_data), 6},
    {"_Tamsel_default_start", as_routine(&_Tamsel_default_start), 13},
    {"_Tamsel_fit_model", as_routine(&_Tamsel_fit_model), 16},
    {"_Tamsel_sparse_rows", as_routine(&_Tamsel_sparse_rows), 2},
    {"_Tamsel_fold_deal", as_routine(&_Tamsel_fold_deal), 5},
    {"_Tamsel_fold_mask", as_routine(&_Tamsel_fold_mask), 4},
    {"_Tamsel_held_out_loss", as_routine(&_Tamsel_held_out_loss), 7},
    {NULL, NULL, 0}};

namespace {

// Backs the core's large arrays with transparent huge pages where the system keeps them for
// memory that asks (see large_array.h); a refusal leaves ordinary pages, which work as well.
#if defined(__linux__) && defined(MADV_HUGEPAGE)
void advise_huge_pages(void* start, std::size_t bytes) {
  static_cast<void>(madvise(start, bytes, MADV_HUGEPAGE));
}
#endif

}  // namespace

extern "C" void R_init_Tamsel(DllInfo* dll) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  tamsel::large_memory_advice() = &advise_huge_pages;
#endif
  R_registerRoutines(dll, NULL, kCallRoutines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
