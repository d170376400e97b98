// The conversions of R arguments shared by the entries, and the data set behind a handle.
#include "r_arguments.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "base/element_count.h"

namespace tamsel_r {

void bad_argument(const std::string& what) {
  // A C++ exception unwinds the stack, so destructors run before the entry's END_RCPP turns it
  // into an R error.
  throw std::invalid_argument(what);
}

// Handles three cases: an ordinal model must bring cut points, the negative binomial model may
// bring J sizes, and any other model may bring one number, its sigma_square. Where NULL is allowed
// it leaves the defaults of ModelParameters in place.
tamsel::ModelParameters parameters_of(Model model, SEXP parameters_, index_t J) {
  tamsel::ModelParameters parameters;
  if (model == tamsel::Ordinal::code) {
    // The cut points, a row per item (or one row that every item shares): each item's
    // increasing, NaN after them.
    if (Rf_isNull(parameters_)) bad_argument("an ordinal fit needs its items' cut points");
    const arma::Mat<double> tau = copy_matrix(parameters_);
    if ((tau.n_rows != J && tau.n_rows != 1) || tau.n_cols == 0) {
      bad_argument("the cut points need a row per item, or one row for all");
    }
    // With three columns, (-1, 0.5, NaN) passes; (-1, NaN, 0.5) stops because a number follows the
    // end, and (0.5, -1, NaN) because -1 lies below the last value.
    for (index_t j = 0; j < tau.n_rows; ++j) {
      bool ended = false;
      // Starting at the lowest finite double lets any finite first cut point pass and turns -Inf
      // away.
      double last = -DBL_MAX;
      for (index_t k = 0; k < tau.n_cols; ++k) {
        const double t = tau.at(j, k);
        if (std::isnan(t)) {
          ended = true;
        } else if (ended || !(t >= last && t <= DBL_MAX)) {
          bad_argument("each item's cut points must be finite and increasing, NaN after them");
        } else {
          last = t;
        }
      }
      // A row of nothing but NaN gets through the loop above, so it is caught here.
      if (std::isnan(tau.at(j, 0))) bad_argument("every item needs at least one cut point");
    }
    parameters.items = tau;
    return parameters;
  }
  if (model != tamsel::NegBin::code) {
    if (!Rf_isNull(parameters_)) parameters.sigma_square = Rcpp::as<double>(parameters_);
    return parameters;
  }
  if (Rf_isNull(parameters_)) return parameters;
  const Rcpp::NumericVector sizes(parameters_);
  if (sizes.size() == 0) return parameters;
  if (static_cast<index_t>(sizes.size()) != J)
    bad_argument("dispersion must have one size per item");
  for (const double phi : sizes) {
    // Written as a negation so that NaN, for which each comparison is false, stops as well.
    if (!(phi > 0.0 && phi <= DBL_MAX)) bad_argument("dispersion must be positive and finite");
  }
  // Copies the sizes into a J x 1 matrix, one row per item like the cut points, so the result does
  // not depend on R's memory.
  parameters.items = arma::Mat<double>(sizes.begin(), J, 1);
  return parameters;
}

tamsel::Penalty penalty_of(SEXP penalty_) {
  const Rcpp::NumericVector lambda(penalty_);
  // The length is tested first, since the elements are read in the same condition.
  if (lambda.size() != 2 || !(lambda[0] >= 0.0 && lambda[0] <= DBL_MAX) ||
      !(lambda[1] >= 0.0 && lambda[1] <= DBL_MAX)) {
    bad_argument("penalty must be two finite numbers, at least 0");
  }
  tamsel::Penalty penalty;
  penalty.persons = lambda[0];
  penalty.items = lambda[1];
  return penalty;
}

arma::Mat<double> copy_matrix(SEXP x) {
  Rcpp::Shield<SEXP> dims(Rf_getAttrib(x, R_DimSymbol));
  if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
  const int* d = INTEGER(dims);
  // Comes before the allocation, so that dimensions the core cannot hold are refused first.
  tamsel::check_element_count(d[0], d[1]);
  arma::Mat<double> result(d[0], d[1], arma::fill::zeros);
  // Integer input is converted to a new double vector here, while doubles are only wrapped; the
  // copy below is what separates the result from R's object. Both sides are column-major, so a
  // straight copy keeps the layout.
  Rcpp::NumericVector values(x);
  std::copy(values.begin(), values.end(), result.begin());
  return result;
}

Rcpp::NumericMatrix to_r_matrix(const arma::Mat<double>& m) {
  // The memory may stay uninitialized because the copy below writes each element, and the advice
  // has to precede that first write.
  Rcpp::NumericMatrix out = advised(
      Rcpp::NumericMatrix(Rcpp::no_init(static_cast<int>(m.n_rows), static_cast<int>(m.n_cols))));
  std::copy(m.begin(), m.end(), out.begin());
  return out;
}

Rcpp::NumericVector to_r_vector(const std::vector<double>& v) {
  return Rcpp::NumericVector(v.begin(), v.end());
}

void check_interrupt() {
  // Rcpp reports the interrupt as a C++ exception, so the caller's buffers are freed on the way
  // out. It calls into R and so belongs on R's main thread.
  Rcpp::checkUserInterrupt();
}

int threads_of(SEXP n_threads_) {
  const double n = Rcpp::as<double>(n_threads_);
  // NaN fails this comparison too and gives one thread.
  if (!(n >= 1.0)) return 1;
  // The cap is applied before the cast, so 1e10 becomes 64 and never overflows an int; 2.7 becomes
  // 2.
  return static_cast<int>(std::min(n, 64.0));
}

// The pattern points into Q_ without copying, so the caller must keep Q_ alive as long as the
// pattern is used. That is also why an integer matrix is refused: there is no conversion.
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

tamsel::StartSettings start_settings_of(SEXP n_factors_, SEXP Q_, SEXP C_, SEXP rounds_,
                                        SEXP n_threads_, double persons, index_t J) {
  tamsel::StartSettings settings;
  const double k = Rcpp::as<double>(n_factors_);
  // With 100 persons and 20 items, k may run from 1 to 20; NaN fails the test.
  if (!(k >= 1.0 && k <= std::min(persons, static_cast<double>(J)))) {
    bad_argument("n_factors must be between 1 and the smaller dimension of Y");
  }
  settings.n_factors = static_cast<index_t>(k);
  // The pattern has one column more than there are factors, because the first column belongs to
  // the intercept: 3 factors need 4 columns.
  settings.Q = pattern_of(Q_, J, settings.n_factors + 1);
  settings.C = Rcpp::as<double>(C_);
  // Rounds of subspace iteration, and the most rounds of alternating least squares.
  const Rcpp::NumericVector rounds(rounds_);
  // The upper limits also keep both casts to int below within range.
  if (rounds.size() != 2 || !(rounds[0] >= 0.0 && rounds[0] <= 1e6) ||
      !(rounds[1] >= 0.0 && rounds[1] <= 1e9)) {
    bad_argument("rounds must be two numbers from 0 (alternating rounds: 0 chooses by size)");
  }
  settings.power_iterations = static_cast<int>(rounds[0]);
  settings.als_rounds = static_cast<int>(rounds[1]);
  settings.n_threads = threads_of(n_threads_);
  return settings;
}

// Returns a double, so a whole number beyond the range of int is kept. With limits 1 and 10, 3
// passes, while 2.5, 11 and NaN stop.
double whole_in(SEXP x_, double lower, double upper, const char* what) {
  const double x = Rcpp::as<double>(x_);
  if (!(x >= lower && x <= upper) || x != std::floor(x)) {
    bad_argument(std::string(what) + " is out of range");
  }
  return x;
}

// ---- Models ---------------------------------------------------------------------------

Model model_of(SEXP model_) {
  const Model model = Rcpp::as<int>(model_);
  // The callback does nothing: the call is made for with_model()'s check of the code.
  tamsel::with_model(model, [](auto) {});
  return model;
}

tamsel::StartScale scale_of(Model model) {
  // The explicit conversion gives the callback the same return type for each model.
  return tamsel::with_model(model, [](auto m) { return tamsel::StartScale(m.start_scale()); });
}

tamsel::DataKind kind_of(Model model) {
  return tamsel::with_model(model, [](auto m) { return m.data_kind(); });
}

tamsel::HeldOutLoss loss_of(Model model) {
  return tamsel::with_model(model, [](auto m) { return m.held_out_loss(); });
}

// ---- The data as R holds them ---------------------------------------------------------

namespace {

using tamsel::DenseMatrix;

// A matrix of doubles, integers or logicals, read where R keeps it.
DenseMatrix dense_input(SEXP x, const char* name) {
  // A factor's integers are level codes, not data, so it is refused although it is stored as
  // integers.
  if (!(Rf_isReal(x) || Rf_isInteger(x) || Rf_isLogical(x)) || Rf_isFactor(x)) {
    bad_argument(std::string(name) + " must be a double, integer or logical matrix");
  }
  SEXP dims = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dims) || Rf_length(dims) != 2 || !Rf_isInteger(dims)) {
    bad_argument(std::string(name) + " must be a matrix");
  }
  const int* d = INTEGER(dims);
  // The product is formed in double because it can exceed an int: 50000 x 50000 is 2.5e9.
  if (d[0] < 0 || d[1] < 0 || static_cast<double>(d[0]) * d[1] != static_cast<double>(XLENGTH(x))) {
    bad_argument(std::string(name) + " has dimensions that do not match its length");
  }
  tamsel::check_element_count(d[0], d[1]);
  DenseMatrix m;
  m.n_rows = static_cast<index_t>(d[0]);
  m.n_cols = static_cast<index_t>(d[1]);
  // For an empty matrix neither pointer is set; otherwise exactly one is, and it tells the type.
  // Logicals share the integer pointer because R stores them as int.
  if (XLENGTH(x) > 0) {
    if (Rf_isReal(x)) {
      m.real = REAL(x);
    } else {
      m.integer = Rf_isInteger(x) ? INTEGER(x) : LOGICAL(x);
    }
  }
  return m;
}

// The slot `name` of a dgCMatrix, which must have it.
SEXP slot_of(SEXP x, const char* name) {
  // Asked first because R_do_slot() would raise an R error itself, which jumps past C++
  // destructors.
  if (!R_has_slot(x, Rf_install(name))) bad_argument(std::string("Y has no slot ") + name);
  return R_do_slot(x, Rf_install(name));
}

// A dgCMatrix of the Matrix package, its slots read where R keeps them once they are shown
// to describe a matrix that can be read safely.
tamsel::SparseMatrix sparse_input(SEXP x) {
  SEXP dims = slot_of(x, "Dim"), p = slot_of(x, "p"), i = slot_of(x, "i"), v = slot_of(x, "x");
  if (!Rf_isInteger(dims) || Rf_length(dims) != 2 || INTEGER(dims)[0] < 0 || INTEGER(dims)[1] < 0) {
    bad_argument("Y's dimensions must be two counts");
  }
  tamsel::SparseMatrix m;
  m.n_rows = static_cast<index_t>(INTEGER(dims)[0]);
  m.n_cols = static_cast<index_t>(INTEGER(dims)[1]);
  // Column c's entries lie between pointers c and c + 1, so 3 columns need 4 pointers.
  if (!Rf_isInteger(p) || static_cast<index_t>(XLENGTH(p)) != m.n_cols + 1) {
    bad_argument("Y's column pointers must be integers, one more than its columns");
  }
  if (!Rf_isInteger(i) || !Rf_isReal(v) || XLENGTH(i) != XLENGTH(v)) {
    bad_argument("Y's row indices and values must be integers and doubles of one length");
  }
  m.col_ptr = INTEGER(p);
  m.row_index = XLENGTH(i) > 0 ? INTEGER(i) : nullptr;
  m.value = XLENGTH(v) > 0 ? REAL(v) : nullptr;
  // So far only types and lengths are established; the contents of the index arrays are left to
  // check(), which needs the number of stored entries.
  m.check(static_cast<index_t>(XLENGTH(i)));
  return m;
}

// These numbers are what R passes as `absent_`, so they must stay in step with the R side.
enum AbsentCode { kAbsentMissing = 0, kAbsentZero = 1 };

}  // namespace

Data::Data(SEXP Y_, SEXP Omega_, SEXP absent_) {
  // An S4 object is taken as sparse, and its slots are then checked one by one. `absent_` is read
  // on this path alone; a dense Y ignores it.
  if (IS_S4_OBJECT(Y_)) {
    sparse = true;
    S = sparse_input(Y_);
    if (!Rf_isNull(Omega_)) bad_argument("Omega cannot go with a sparse Y");
    const int a = Rcpp::as<int>(absent_);
    if (a != kAbsentMissing && a != kAbsentZero) bad_argument("unknown kind of absent cells");
    absent = a == kAbsentZero ? tamsel::Absent::kZero : tamsel::Absent::kMissing;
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
}

DataSet::DataSet(SEXP Y_, SEXP Omega_, SEXP absent_, Model model, int n_threads)
    : data_(Y_, Omega_, absent_), model_(model) {
  const tamsel::DataKind kind = kind_of(model);
  const tamsel::StartScale scale = scale_of(model);
  if (data_.sparse) {
    // Made before the scan, which reads each row's count of stored cells from them.
    rows_.reset(new tamsel::SparseRows(data_.S, n_threads));
    // This view is local, but the rows it points to belong to the data set, so with_cells() can
    // build the same view again later.
    const tamsel::SparseCells cells(data_.S, data_.absent, rows_.get());
    scan_ = tamsel::scan_data(cells, kind, scale, n_threads);
    return;
  }
  // No flags are passed yet, as this scan is what finds the complete columns.
  scan_ = tamsel::scan_data(dense_cells(nullptr), kind, scale, n_threads);
  // Kept as a member because with_cells() hands out a pointer to these flags.
  complete_ = scan_.complete;
}

void DataSet::check_model(Model model) const {
  if (model != model_) bad_argument("the data set was scanned for another model");
}

namespace {

SEXP data_set_tag() {
  // R never collects symbols, so the cached one needs no protection and can be compared by
  // address.
  static SEXP tag = Rf_install("Tamsel_data_set");
  return tag;
}

void delete_data_set(SEXP handle) {
  delete static_cast<DataSet*>(R_ExternalPtrAddr(handle));
  // Clearing the address lets data_set_of() recognize a handle whose set is gone.
  R_ClearExternalPtr(handle);
}

}  // namespace

SEXP make_handle(std::unique_ptr<DataSet> set, SEXP keep) {
  // Protected because registering the finalizer allocates, which may trigger a collection.
  SEXP handle = PROTECT(R_MakeExternalPtr(set.get(), data_set_tag(), keep));
  // Ownership passes to the handle here; otherwise the unique_ptr would delete the set on return
  // and leave the handle dangling.
  set.release();
  // TRUE asks R to run the finalizer at the end of the session as well.
  R_RegisterCFinalizerEx(handle, delete_data_set, TRUE);
  UNPROTECT(1);
  return handle;
}

const DataSet& data_set_of(SEXP handle) {
  // The type is tested before the tag is read, and the tag must match before the address may be
  // cast to a DataSet.
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != data_set_tag()) {
    bad_argument("data must be the handle of a data set, as the scan of the data returns it");
  }
  const auto* set = static_cast<const DataSet*>(R_ExternalPtrAddr(handle));
  if (set == nullptr) {
    bad_argument("the data set's handle no longer holds its data (a handle does not survive "
                 "saving and loading); scan the data again");
  }
  return *set;
}

}  // namespace tamsel_r
