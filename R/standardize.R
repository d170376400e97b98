# The standardised solution: loadings on the scale of each item's (latent) response.

# J x (K + 2): the standardised loadings, the communalities h2 and the uniquenesses u2, with
# the variance each factor explains as the attribute "explained" (2 x K: its sum over the
# items, and that sum's share of the J items' total variance). For the linear model the
# total variance of item j is l_j' Phi l_j plus its residual variance (the mean squared
# residual over its used cells); for the logistic model that of the latent response,
# l_j' Phi l_j + pi^2 / 3.
.standardized_items <- function(object) {
  unique <- switch(object$model,
                   linear = .item_residual_variances(object),
                   logistic = rep(pi^2 / 3, object$n_items),
                   .arg_error("standardized", "is available for the linear and the logistic ",
                              "model; the ", .model(object$model)$title, " model has no ",
                              "standardised solution"))
  L <- object$A[, -1, drop = FALSE]
  Phi <- .phi_of(object)
  common <- rowSums((L %*% Phi) * L)
  total <- common + unique
  lambda <- L / sqrt(total)
  out <- cbind(lambda, h2 = common / total, u2 = unique / total)
  explained <- colSums(lambda * (lambda %*% Phi))
  attr(out, "explained") <- rbind("SS loadings" = explained,
                                  "Proportion" = explained / object$n_items)
  out
}

.phi_of <- function(object) {
  if (is.null(object$Phi)) diag(object$settings$n_factors) else object$Phi
}

# The mean squared residual of every item over its used cells.
.item_residual_variances <- function(object) {
  r <- stats::residuals(object)
  if (methods::is(r, "sparseMatrix")) {
    r <- methods::as(r, "CsparseMatrix")
    return(unname(Matrix::colSums(r^2) / pmax(1, diff(r@p))))
  }
  unname(colMeans(r^2, na.rm = TRUE))
}
