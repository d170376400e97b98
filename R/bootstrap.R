# Standard errors of the item parameters by parametric bootstrap: vcov(), confint() and
# summary(se = TRUE) share one worker.

#' Bootstrap standard errors and intervals of the item parameters
#'
#' `vcov()` draws `B` data sets from the fitted model (the cells the fit did
#' not use stay missing), refits each from the fit's estimates with the fit's
#' settings, aligns every refit to the fit and returns the covariance of the
#' item parameters (the intercepts and loadings of `A`) over the refits.
#' `confint()` gives percentile intervals from the same refits.
#' [summary()] with `se = TRUE` shows their standard errors beside `A`.
#'
#' A refit is aligned in the basis in which the fit reports its solution (see
#' "The reported solution" in [fit_linear()]): its scores are standardised as
#' the fit's are; for an exploratory fit its unrotated loadings are turned by
#' the orthogonal Procrustes rotation closest to the fit's unrotated loadings
#' and then rotated by the fit's own `rotation`, so that the rotation is held
#' fixed rather than estimated again; for a confirmatory fit each factor's
#' sign is matched to the fit's.
#'
#' What this estimates is the sampling variation of the estimates when the
#' persons' scores are held at their estimates and the cells are drawn again
#' from the model, the way joint maximum likelihood treats persons as fixed.
#' Joint maximum likelihood estimates are biased where the persons have few
#' cells (their loadings tend to be too large in absolute value); the bootstrap
#' measures spread around the estimate and does not remove or correct that
#' bias. The refits run one after another, each on the fit's `n_threads`
#' compiled threads.
#'
#' @param object A fit from [fit_linear()], [fit_poisson()], [fit_logistic()]
#'   or [fit_negbin()].
#' @param B The number of bootstrap data sets, a whole number >= 2.
#' @param seed `NULL` or a seed for the draws; the caller's random-number state
#'   is restored afterwards when a seed is given.
#' @param n_threads Threads for every refit's compiled core.
#' @param parm For `confint()`: the parameters, by name (as in
#'   `rownames(vcov(fit))`) or index; all by default.
#' @param level The confidence level of the percentile intervals.
#' @param boot For `confint()`: `NULL` to run the bootstrap, or an earlier
#'   result of `vcov(fit)` whose refits are to be used again.
#' @param ... Not used; refused.
#' @return `vcov()`: a square matrix over the item parameters, named
#'   `"item:(Intercept)"`, `"item:F1"`, ..., column by column of `A`; its
#'   attributes `draws` (the B x p aligned parameters), `B` and
#'   `not_converged` (the number of refits that did not converge: they reached
#'   `max_iter` or, on the optimality rule, stalled).
#'   `confint()`: a p x 2 matrix of lower and upper limits.
#' @examples
#' sim <- simulate_logistic(300, 10, n_factors = 1, seed = 1)
#' fit <- fit_logistic(sim$Y, n_factors = 1, solver = "newton")
#' V <- vcov(fit, B = 20, seed = 2)
#' head(sqrt(diag(V)))
#' head(confint(fit, boot = V))
#' @name tamsel_bootstrap
#' @importFrom stats vcov confint
NULL

#' @rdname tamsel_bootstrap
#' @export
vcov.tamsel_fit <- function(object, B = 200, seed = NULL, n_threads = object$settings$n_threads,
                            ...) {
  .no_other_arguments(...)
  call <- sys.call()
  .with_user_call(call, {
    B <- .check_whole(B, "B", 2, "the number of bootstrap data sets")
    n_threads <- .check_n_threads(n_threads)
    .bootstrap(object, B, seed, n_threads)
  })
}

#' @rdname tamsel_bootstrap
#' @export
confint.tamsel_fit <- function(object, parm, level = 0.95, B = 200, seed = NULL, boot = NULL,
                               ...) {
  .no_other_arguments(...)
  call <- sys.call()
  .with_user_call(call, {
    if (!.is_number(level) || level <= 0 || level >= 1) {
      .arg_error("level", "must be a number between 0 and 1; got ", .describe(level))
    }
    if (is.null(boot)) {
      B <- .check_whole(B, "B", 2, "the number of bootstrap data sets")
      boot <- .bootstrap(object, B, seed, object$settings$n_threads)
    } else if (is.null(attr(boot, "draws"))) {
      .arg_error("boot", "must be NULL or a result of vcov(fit)")
    }
    draws <- attr(boot, "draws")
    if (!missing(parm)) draws <- draws[, parm, drop = FALSE]
    probs <- c((1 - level) / 2, (1 + level) / 2)
    out <- t(apply(draws, 2, stats::quantile, probs = probs, na.rm = TRUE, names = FALSE))
    colnames(out) <- sprintf("%s %%", format(100 * probs, trim = TRUE, scientific = FALSE,
                                              digits = 3))
    out
  })
}

# The parametric bootstrap of the item parameters: see ?tamsel_bootstrap.
.bootstrap <- function(object, B, seed, n_threads) {
  if (isTRUE(object$settings$processes > 1) || is.null(object$data$Y)) {
    .arg_error("object", "must be a fit of one process, with its data")
  }
  if (isTRUE(object$data$sparse) && identical(object$data$absent, "zero")) {
    .arg_error("object", "is a sparse fit with absent = \"zero\": its unstored cells would ",
               "all have to be drawn again; the bootstrap takes fits whose cells are stored")
  }
  rng <- .use_seed(seed)
  on.exit(rng$restore(), add = TRUE)
  model <- object$model
  start <- .fitted_basis(object)
  settings <- object$settings
  settings$n_threads <- n_threads
  settings$verbose <- FALSE
  if (model == "negbin" && !isTRUE(object$dispersion_estimated)) {
    settings$dispersion <- object$dispersion
  }
  # A fit from before the exact solver and the optimality rule ran the gradient solver on the
  # decrease: its refits do the same.
  if (is.null(settings$solver)) settings$solver <- "gradient"
  if (is.null(settings$criterion)) settings$criterion <- "decrease"
  A <- object$A
  names <- paste0(rep(rownames(A), ncol(A)), ":", rep(colnames(A), each = nrow(A)))
  draws <- matrix(NA_real_, B, length(A), dimnames = list(NULL, names))
  not_converged <- 0L
  stalled <- 0L
  for (b in seq_len(B)) {
    Y <- stats::simulate(object, nsim = 1)[[1]]
    data <- suppressWarnings(.prepare_data(Y, NULL, model, n_threads, object$data$absent,
                                           options = .model(model)$data_options(object)))
    native <- .run_fit(data, model, start, settings$Q, settings$C, settings, verbose = FALSE)
    if (!isTRUE(native$converged)) not_converged <- not_converged + 1L
    if (isTRUE(native$stalled)) stalled <- stalled + 1L
    if (all(is.finite(native$A))) {
      draws[b, ] <- suppressWarnings(.aligned_items(object, native$theta, native$A))
    }
  }
  # A refit on optimality may stall rather than reach max_iter: say which, as the fits do.
  if (not_converged > stalled) {
    warning(not_converged - stalled, " of ", B, " bootstrap refits reached max_iter = ",
            settings$max_iter, " before converging", call. = FALSE)
  }
  if (stalled > 0L) {
    warning(stalled, " of ", B, " bootstrap refits stalled: their iterations no longer ",
            "lowered the objective with the optimality residual above tol = ", settings$tol,
            call. = FALSE)
  }
  V <- stats::cov(draws, use = "complete.obs")
  structure(V, draws = draws, B = B, not_converged = not_converged)
}

# The item parameters of a refit (its compiled estimates theta and A) in the fit's reported
# basis, as a vector in the order of c(fit$A).
.aligned_items <- function(object, theta, A) {
  Q <- object$settings$Q
  refit <- .reported_solution(theta, A, Q, "none")
  L <- refit$A[, -1, drop = FALSE]
  if (is.null(Q)) {
    rotation <- object$rotation
    K <- ncol(L)
    if (is.null(rotation)) rotation <- diag(K)
    unrotated <- object$A[, -1, drop = FALSE] %*% solve(rotation)
    s <- svd(crossprod(L, unrotated))
    L <- L %*% s$u %*% t(s$v) %*% rotation
  } else {
    L <- L %*% diag(ifelse(colSums(L * object$A[, -1, drop = FALSE]) < 0, -1, 1), ncol(L))
  }
  c(refit$A[, 1], L)
}
