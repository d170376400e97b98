// The models the package offers, by the code that R passes (0 linear, 1 Poisson, 2 logistic,
// 3 negative binomial, 4 ordinal),
// each with what the data pass, the start and the folds ask of it. This is the one place
// that turns a code into a model: everything else is handed the model's traits, e.g.
//
//   tamsel::with_model(code, [&](auto model) {
//     return model.fit(cells, Q, std::move(theta), std::move(A), sigma_square, C, control,
//                      n_threads);
//   });
//
// It sits above the data pass, the start and the folds, whose vocabulary it uses; the
// models' own traits (LinearModel, ...) stay below them.
#ifndef TAMSEL_MODELS_MODELS_H
#define TAMSEL_MODELS_MODELS_H

#include <stdexcept>
#include <utility>
#include <vector>

#include "cv/cross_validation.h"
#include "data/data_scan.h"
#include "models/linear/linear_model.h"
#include "models/logistic/logistic_model.h"
#include "models/negbin/negbin_model.h"
#include "models/ordinal/ordinal_model.h"
#include "models/poisson/poisson_model.h"
#include "start/start_scale.h"

namespace tamsel {

// Each adds to its model's traits:
//   code             the model's number at the interface with R
//   start_scale()    the scale on which the default start fits the data by least squares
//   data_kind()      what the data pass checks every used cell to be
//   held_out_loss()  how a fold's held-out cells are scored
struct Linear : LinearModel {
  static constexpr int code = 0;
  static StartScale::Kind start_scale() { return StartScale::kIdentity; }
  static DataKind data_kind() { return DataKind::kAny; }
  static HeldOutLoss held_out_loss() { return HeldOutLoss::kSquaredError; }
};

struct Poisson : PoissonModel {
  static constexpr int code = 1;
  static StartScale::Kind start_scale() { return StartScale::kLogHalf; }
  static DataKind data_kind() { return DataKind::kCounts; }
  static HeldOutLoss held_out_loss() { return HeldOutLoss::kPoissonDeviance; }
};

struct Logistic : LogisticModel {
  static constexpr int code = 2;
  static StartScale::Kind start_scale() { return StartScale::kBinaryLogit; }
  static DataKind data_kind() { return DataKind::kBinary; }
  static HeldOutLoss held_out_loss() { return HeldOutLoss::kBernoulliDeviance; }
};

struct NegBin : NegBinModel {
  static constexpr int code = 3;
  static StartScale::Kind start_scale() { return StartScale::kLogHalf; }
  static DataKind data_kind() { return DataKind::kCounts; }
  static HeldOutLoss held_out_loss() { return HeldOutLoss::kNegBinLogLoss; }
};

// The start fits the categories as numbers; the R side takes its intercepts and loadings to
// the logit scale.
struct Ordinal : OrdinalModel {
  static constexpr int code = 4;
  static StartScale::Kind start_scale() { return StartScale::kIdentity; }
  static DataKind data_kind() { return DataKind::kCategories; }
  static HeldOutLoss held_out_loss() { return HeldOutLoss::kOrdinalLogLoss; }
};

// The settings of a fit that belong to its model: the linear model's variance, and the
// items' own parameters, J x P (the negative binomial sizes, P = 1, empty: estimated; the
// ordinal cut points, NaN beyond an item's own, the start of a fit; empty for a model without
// any).
struct ModelParameters {
  double sigma_square = 1.0;
  arma::Mat<double> items;
};

// The fit of `cells` by the model's driver, with the model's own settings.
template <class Model, class Cells>
FitResult fit_of(Model, const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                 arma::Mat<double> A, const ModelParameters& parameters, double C,
                 const FitControl& control, int n_threads) {
  return Model::fit(cells, Q, std::move(theta), std::move(A), parameters.sigma_square, C, control,
                    n_threads);
}
template <class Cells>
FitResult fit_of(NegBin, const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                 arma::Mat<double> A, const ModelParameters& parameters, double C,
                 const FitControl& control, int n_threads) {
  return cjmle_negbin_fit(cells, Q, std::move(theta), std::move(A), parameters.items, C, control,
                          n_threads);
}
template <class Cells>
FitResult fit_of(Ordinal, const Cells& cells, const Pattern& Q, arma::Mat<double> theta,
                 arma::Mat<double> A, const ModelParameters& parameters, double C,
                 const FitControl& control, int n_threads) {
  return cjmle_ordinal_fit(cells, Q, std::move(theta), std::move(A), parameters.items, C, control,
                           n_threads);
}

// f(traits) for the model of the given code; f must return the same type for every model.
template <class F>
decltype(auto) with_model(int code, F&& f) {
  switch (code) {
    case Linear::code: return f(Linear{});
    case Poisson::code: return f(Poisson{});
    case Logistic::code: return f(Logistic{});
    case NegBin::code: return f(NegBin{});
    case Ordinal::code: return f(Ordinal{});
    default: break;
  }
  throw std::invalid_argument("unknown model");
}

}  // namespace tamsel

#endif
