#' Tamsel: constrained joint maximum likelihood for latent factor models
#'
#' @keywords internal
#' @useDynLib Tamsel, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
