// The interface's entries for cross-validation, on the data set of a handle (see
// r_data_entries.cpp): the deal of the used cells into folds, a fold's data for its fit,
// and the loss on a fold's held-out cells.
#include "r_arguments.h"
#include "r_entries.h"

using tamsel_r::bad_argument;
using tamsel_r::data_set_of;
using tamsel_r::DataSet;
using tamsel_r::threads_of;
using tamsel_r::whole_in;

namespace {

// The length of a deal of the cells of a data set: one element per cell of a dense Y, per
// stored cell of a sparse one.
R_xlen_t deal_length(const tamsel_r::Data& data) {
  return static_cast<R_xlen_t>(data.sparse ? data.S.stored() : data.Y.n_rows * data.Y.n_cols);
}

// A deal (see _Tamsel_fold_deal) of the cells of `data`, checked against its size.
const std::uint8_t* deal_of(SEXP deal_, const tamsel_r::Data& data) {
  if (TYPEOF(deal_) != RAWSXP || XLENGTH(deal_) != deal_length(data)) {
    bad_argument("the deal must be a raw vector with one element per cell of Y (per stored "
                 "cell of a sparse Y)");
  }
  return RAW(deal_);
}

}  // namespace

// The deal of the used cells of a data set into `n_folds` folds from `seed`: a raw vector,
// for dense Y one element per cell in storage order, for sparse Y (its unstored cells
// missing) one per stored cell; the fold of a used cell counts from 0, and 255 marks the other
// cells. `seed` is a whole number below 2^53.
extern "C" SEXP _Tamsel_fold_deal(SEXP data_, SEXP n_folds_, SEXP seed_) {
  BEGIN_RCPP
  const DataSet& set = data_set_of(data_);
  const tamsel_r::Data& data = set.data();
  if (data.sparse && data.absent != tamsel::Absent::kMissing) {
    bad_argument("the folds of a sparse Y are dealt over its stored cells, so its unstored "
                 "cells must be missing");
  }
  const int n_folds = static_cast<int>(whole_in(n_folds_, 1.0, tamsel::kMaxFolds, "n_folds"));
  const auto seed = static_cast<std::uint64_t>(whole_in(seed_, 0.0, 9007199254740992.0, "seed"));
  Rcpp::RawVector deal = tamsel_r::advised(Rcpp::RawVector(Rcpp::no_init(deal_length(data))));
  const double n_used = set.scan().n_used;
  if (data.sparse) {
    tamsel::deal_folds(data.S, n_used, n_folds, seed, deal.begin());
  } else {
    tamsel::deal_folds(set.dense_cells(nullptr), n_used, n_folds, seed, deal.begin());
  }
  return deal;
  END_RCPP
}

// The fit data of fold `fold` (from 1) of a deal, with the used cells per row and column it
// leaves to the fit and the number it holds out. For dense Y, `omega`: a logical matrix of
// Y's shape, TRUE for the used cells the fold leaves to the fit. For sparse Y, `values`: Y's
// stored values with the held-out ones NA.
extern "C" SEXP _Tamsel_fold_mask(SEXP data_, SEXP deal_, SEXP fold_, SEXP n_threads_) {
  BEGIN_RCPP
  const tamsel_r::Data& data = data_set_of(data_).data();
  const std::uint8_t* deal = deal_of(deal_, data);
  const int fold = static_cast<int>(whole_in(fold_, 1.0, tamsel::kMaxFolds, "fold"));
  const int n_threads = threads_of(n_threads_);
  SEXP fit_data;
  tamsel::FoldMask m;
  if (data.sparse) {
    Rcpp::NumericVector values = tamsel_r::advised(
        Rcpp::NumericVector(Rcpp::no_init(static_cast<R_xlen_t>(data.S.stored()))));
    m = tamsel::fold_values(data.S, deal, fold - 1, n_threads, values.begin());
    fit_data = values;
  } else {
    Rcpp::LogicalMatrix mask = tamsel_r::advised(Rcpp::LogicalMatrix(
        Rcpp::no_init(static_cast<int>(data.Y.n_rows), static_cast<int>(data.Y.n_cols))));
    m = tamsel::fold_mask(deal, data.Y.n_rows, data.Y.n_cols, fold - 1, n_threads, mask.begin());
    fit_data = mask;
  }
  return Rcpp::List::create(Rcpp::Named(data.sparse ? "values" : "omega") = fit_data,
                            Rcpp::Named("row_used") = tamsel_r::to_r_vector(m.row_used),
                            Rcpp::Named("col_used") = tamsel_r::to_r_vector(m.col_used),
                            Rcpp::Named("n_held_out") = m.n_held_out);
  END_RCPP
}

// The loss summed over the cells of Y that a deal puts into fold `fold` (from 1), at theta A',
// and the number of those cells. `item_parameters_`: the items' own parameters of a fit (a
// negative binomial fit's sizes, one per column of Y; an ordinal fit's cut points, a row per
// column), else empty.
extern "C" SEXP _Tamsel_held_out_loss(SEXP data_, SEXP deal_, SEXP fold_, SEXP theta_, SEXP A_,
                                      SEXP model_, SEXP item_parameters_, SEXP n_threads_) {
  BEGIN_RCPP
  const DataSet& set = data_set_of(data_);
  const tamsel_r::Data& data = set.data();
  const std::uint8_t* deal = deal_of(deal_, data);
  const int fold = static_cast<int>(whole_in(fold_, 1.0, tamsel::kMaxFolds, "fold"));
  const arma::Mat<double> theta = tamsel_r::copy_matrix(theta_);
  const arma::Mat<double> A = tamsel_r::copy_matrix(A_);
  const tamsel_r::Model model = tamsel_r::model_of(model_);
  set.check_model(model);
  const tamsel::HeldOutLoss loss = tamsel_r::loss_of(model);
  arma::Mat<double> items;
  if (loss == tamsel::HeldOutLoss::kOrdinalLogLoss) {
    items = tamsel_r::copy_matrix(item_parameters_);
    if ((items.n_rows != data.n_cols() && items.n_rows != 1) || items.n_cols == 0) {
      bad_argument("the cut points must hold a row per column of Y, or one row for all");
    }
  } else {
    const Rcpp::NumericVector sizes(item_parameters_);
    const bool sized = loss == tamsel::HeldOutLoss::kNegBinLogLoss;
    if (static_cast<tamsel::index_t>(sizes.size()) != (sized ? data.n_cols() : 0)) {
      bad_argument(sized ? "sizes must hold one size per column of Y"
                         : "sizes must be empty for this model");
    }
    if (sized) items = arma::Mat<double>(sizes.begin(), data.n_cols(), 1);
  }
  const int n_threads = threads_of(n_threads_);
  tamsel::HeldOutSum sum;
  if (data.sparse) {
    sum = tamsel::held_out_loss(data.S, deal, fold - 1, theta, A, loss, n_threads, items);
  } else {
    // The deal marks the cells that Omega leaves out, so Y's own missing cells are all
    // that the cells need to know.
    const tamsel::DenseCells cells = tamsel::DenseCells::with_missing(data.Y, nullptr, nullptr);
    sum = tamsel::held_out_loss(cells, deal, fold - 1, theta, A, loss, n_threads, items);
  }
  return Rcpp::NumericVector::create(Rcpp::Named("loss") = sum.loss,
                                     Rcpp::Named("cells") = sum.cells);
  END_RCPP
}
