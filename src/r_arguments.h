// What the files that know R share: the conversions of R arguments (matrices, patterns,
// thread counts, the data as R holds them), the data set that a scan of the data leaves
// behind for the start and the fits, and the choice of a model's pieces. Only the r_*.cpp
// files include this header; the core knows nothing of R.
#ifndef TAMSEL_R_ARGUMENTS_H
#define TAMSEL_R_ARGUMENTS_H

#include <Rcpp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/cells.h"
#include "cv/cross_validation.h"
#include "data/data_scan.h"
#include "base/large_array.h"
#include "models/models.h"
#include "newton/newton_fit.h"
#include "data/sparse_cells.h"
#include "start/start.h"

namespace tamsel_r {

using tamsel::index_t;

// Thrown for an argument the entries cannot use; R sees its message as an error.
[[noreturn]] void bad_argument(const std::string& what);

// A starting matrix: the fit owns a copy, so the caller's object is never changed. Shape is
// tested before type.
arma::Mat<double> copy_matrix(SEXP x);

// A new R vector or matrix, not yet written, with its memory given the advice of the core's
// large arrays (see large_array.h).
template <class Vector>
Vector advised(Vector v) {
  tamsel::advise_memory(v.begin(), static_cast<std::size_t>(v.size()) * sizeof(*v.begin()));
  return v;
}

// Returned as Rcpp objects, so that they stay protected while a result list is built.
Rcpp::NumericMatrix to_r_matrix(const arma::Mat<double>& m);
Rcpp::NumericVector to_r_vector(const std::vector<double>& v);

// Ends the call as an R interrupt when the user has asked for one.
void check_interrupt();

// The number of threads an entry is given: at least 1, at most 64.
int threads_of(SEXP n_threads_);

// A J x K loading pattern of doubles, or NULL for none.
tamsel::Pattern pattern_of(SEXP Q_, index_t J, index_t K);

// The settings of a default start that its entries read alike: the number of factors (from 1
// to the smaller of `persons` and J), the loading pattern, the radius, the rounds and the
// threads.
tamsel::StartSettings start_settings_of(SEXP n_factors_, SEXP Q_, SEXP C_, SEXP rounds_,
                                        SEXP n_threads_, double persons, index_t J);

// A whole number in [lower, upper], or an error naming it.
double whole_in(SEXP x_, double lower, double upper, const char* what);

// ---- Models ---------------------------------------------------------------------------

// A model is known here by its code, as R passes it; `tamsel::with_model()` (models.h) turns
// the code into the model's traits, and is the one place that knows which codes exist.
using Model = int;

// The code, checked at once, so that an unknown model is reported before anything else.
Model model_of(SEXP model_);
tamsel::StartScale scale_of(Model model);
tamsel::DataKind kind_of(Model model);
tamsel::HeldOutLoss loss_of(Model model);

// The fit of `cells` by the model's driver.
template <class Cells>
tamsel::FitResult fit_with(Model model, const Cells& cells, const tamsel::Pattern& Q,
                           arma::Mat<double> theta, arma::Mat<double> A,
                           const tamsel::ModelParameters& parameters, double C,
                           const tamsel::FitControl& control, int n_threads) {
  return tamsel::with_model(model, [&](auto m) {
    return tamsel::fit_of(m, cells, Q, std::move(theta), std::move(A), parameters, C, control,
                          n_threads);
  });
}

// The fit of `cells` by exact row solves (see newton_fit.h).
template <class Cells>
tamsel::FitResult newton_fit_with(Model model, const Cells& cells, const tamsel::Pattern& Q,
                                  arma::Mat<double> theta, arma::Mat<double> A,
                                  const tamsel::ModelParameters& parameters, double C,
                                  const tamsel::FitControl& control, int n_threads,
                                  const tamsel::NewtonMoves& moves) {
  return tamsel::with_model(model, [&](auto m) {
    return tamsel::newton_fit<decltype(m)>(cells, Q, std::move(theta), std::move(A),
                                           parameters.sigma_square, C, control, n_threads, moves,
                                           parameters.items);
  });
}

// The largest relative optimality residual of the rows at (theta, A), the model's own
// parameters held at `parameters` (a fit's estimates), of the problem with `penalty`.
template <class Cells>
double optimality_with(Model model, const Cells& cells, const tamsel::Pattern& Q,
                       const arma::Mat<double>& theta, const arma::Mat<double>& A,
                       const tamsel::ModelParameters& parameters, double C, int n_threads,
                       const tamsel::Penalty& penalty) {
  return tamsel::with_model(model, [&](auto m) {
    return tamsel::fit_optimality<decltype(m)>(cells, Q, theta, A, parameters.sigma_square, C,
                                               n_threads, parameters.items, penalty);
  });
}

// The model's own settings as R passes them: the linear model's variance (NULL: 1), the
// negative binomial model's J sizes, its items' one parameter (NULL or empty: estimated);
// stops on sizes that are not one positive finite number per item.
tamsel::ModelParameters parameters_of(Model model, SEXP parameters_, index_t J);

// The penalty as R passes it, c(persons, items); stops unless both are finite and at least 0.
tamsel::Penalty penalty_of(SEXP penalty_);

// ---- The data as R holds them ---------------------------------------------------------

// Y dense (double, integer or logical, with the optional Omega: NULL, every cell counts
// unless missing) or sparse (an S4 dgCMatrix, without Omega; `absent_` says what its
// unstored cells are), read where R keeps them once they are shown to be safe to read.
// Holds pointers into those R objects, which whoever holds this keeps alive.
struct Data {
  bool sparse = false;
  tamsel::DenseMatrix Y, Omega;
  bool has_omega = false;
  tamsel::SparseMatrix S;
  tamsel::Absent absent = tamsel::Absent::kMissing;

  Data(SEXP Y_, SEXP Omega_, SEXP absent_);
  index_t n_rows() const { return sparse ? S.n_rows : Y.n_rows; }
  index_t n_cols() const { return sparse ? S.n_cols : Y.n_cols; }
};

// A data set as the scan leaves it: the data parsed once, the row-major copy of a sparse Y
// (the one copy of the data that a fit makes), and what the scan found, for the start and
// every fit of the same data. R holds it through a handle (see make_handle()).
class DataSet {
 public:
  // Parses Y (and Omega), makes a sparse Y's rows on `n_threads` threads, then scans the
  // cells as `model` takes them.
  DataSet(SEXP Y_, SEXP Omega_, SEXP absent_, Model model, int n_threads);

  const Data& data() const { return data_; }
  const tamsel::DataScan& scan() const { return scan_; }
  Model model() const { return model_; }

  // f(cells) with the cells of either kind, the complete columns that the scan found known.
  template <class F>
  auto with_cells(F f) const {
    if (data_.sparse) {
      const tamsel::SparseCells cells(data_.S, data_.absent, rows_.get());
      return f(cells);
    }
    return f(dense_cells(complete_.empty() ? nullptr : complete_.data()));
  }

  // The dense cells with the complete-column flags given (nullptr: unknown).
  tamsel::DenseCells dense_cells(const unsigned char* complete) const {
    return tamsel::DenseCells::with_missing(data_.Y, data_.has_omega ? &data_.Omega : nullptr,
                                            complete);
  }

  // Stops when `model` is not the model the data were scanned for: the scan's checks and
  // sums are that model's.
  void check_model(Model model) const;

 private:
  Data data_;
  std::unique_ptr<tamsel::SparseRows> rows_;
  tamsel::DataScan scan_;
  std::vector<unsigned char> complete_;
  Model model_;
};

// An external pointer that owns `set` and keeps `keep` (the R objects the set reads) alive.
SEXP make_handle(std::unique_ptr<DataSet> set, SEXP keep);

// The data set of a handle made by make_handle(); anything else, or a handle that lost its
// address (saved and loaded, or from another session), stops with an R error.
const DataSet& data_set_of(SEXP handle);

}  // namespace tamsel_r

#endif
