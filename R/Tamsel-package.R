#' Tamsel: constrained joint maximum likelihood for latent factor models
#'
#' Fits latent factor models to persons x items data matrices that may have
#' missing cells. Person and item parameters are estimated together, each held
#' inside a Euclidean ball of radius `C`.
#'
#' * [fit_linear()], [fit_poisson()] and [fit_logistic()] fit the linear
#'   (Gaussian), the Poisson and the logistic (binary data) factor model,
#'   exploratory or with a confirmatory loading pattern.
#' * Methods for the fits ([tamsel_methods]): `summary()`, `predict()` (every
#'   cell, the missing ones included), `residuals()`, `logLik()`, `AIC()`,
#'   `BIC()`, `simulate()` and `plot()`.
#' * [select_n_factors()] compares 1, 2, ... factors, and radii `C`, by
#'   cross-validation on held-out cells, AIC, BIC and JIC.
#' * [simulate_linear()], [simulate_poisson()] and [simulate_logistic()] draw
#'   data with a known truth.
#'
#' See `vignette("tamsel")` for a tour.
#'
#' @keywords internal
#' @useDynLib Tamsel, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
