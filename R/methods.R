# Methods for fitted models. Only those whose result is N x J pass over the cells; the
# log-likelihood and the residual variance come from the objective of the fit.

# The mean of a cell from its linear predictor.
.inverse_link <- function(object, m) {
  switch(object$model, poisson = exp(m), logistic = stats::plogis(m), m)
}

# The standard deviation of a cell given its mean, as the model has it.
.model_sd <- function(object, mu) {
  switch(object$model, poisson = sqrt(mu), logistic = sqrt(mu * (1 - mu)),
         sqrt(.residual_variance(object)))
}

.item_names <- function(object) rownames(object$A)

#' Methods for fitted latent factor models
#'
#' `fitted()` and `predict()` give values for every cell, the missing and
#' held-out ones included: this is how missing data are filled in.
#' `residuals()` gives them on the cells the fit used and `NA` elsewhere.
#' `logLik()` is the full log-likelihood over the used cells: Gaussian with the
#' residual variance estimated at the estimates (residual sum of squares divided
#' by the number of used cells) for the linear model, Poisson including the
#' \eqn{-\log y!}{-log y!} term for the Poisson model, and Bernoulli for the
#' logistic model, \eqn{\sum (y m - \log(1 + e^m))}{sum (y m - log(1 + exp(m)))}
#' over the used cells, which has no constant term. Its `df` is the number of
#' free parameters: the factor scores of every person, every element of `A`
#' that `Q` lets move and, for the linear model, the variance (no correction is
#' made for the rotational freedom of exploratory fits); its `nobs` is the
#' number of used cells. [stats::AIC()] and [stats::BIC()] work on it.
#'
#' @param object,x A fit from [fit_linear()], [fit_poisson()] or [fit_logistic()].
#' @param type For `predict()`: `"link"` (the linear predictor
#'   \eqn{\theta A^\top}{theta A'}) or `"response"` (its mean: the same for the
#'   linear model, `exp()` of it for the Poisson model, the probability of a 1,
#'   `plogis()` of it, for the logistic model). For `residuals()`:
#'   `"response"` (data minus mean) or `"pearson"` (divided by the standard
#'   deviation of the model).
#' @param which For `coef()`: `"items"` (the J x (K + 1) matrix `A`) or
#'   `"persons"` (`theta`).
#' @param nsim,seed For `simulate()`: the number of data sets, and an optional
#'   seed; the caller's random-number state is restored afterwards when a seed
#'   is given.
#' @param digits Number of significant digits to print.
#' @param ... Not used.
#' @return `predict()`, `fitted()`, `residuals()`: an N x J matrix named after
#'   the data. `coef()`: a matrix. `logLik()`: an object of class `logLik`.
#'   `simulate()`: a list of `nsim` N x J matrices with `NA` where the fit had
#'   no used cell, and the seed as attribute `"seed"`. `summary()`: an object of
#'   class `summary.tamsel_fit`.
#' @examples
#' sim <- simulate_poisson(150, 10, n_factors = 1, missing = 0.2, seed = 3)
#' fit <- fit_poisson(sim$Y, n_factors = 1)
#' fit
#' head(predict(fit, type = "response"))
#' c(AIC = AIC(fit), BIC = BIC(fit))
#' @name tamsel_methods
#' @importFrom stats coef fitted logLik nobs predict residuals simulate
NULL

#' @rdname tamsel_methods
#' @export
predict.tamsel_fit <- function(object, type = c("link", "response"), ...) {
  type <- .with_user_call(sys.call(), .check_choice(type, "type", c("link", "response")))
  m <- object$theta %*% t(object$A)
  dimnames(m) <- dimnames(object$data$Y)
  if (type == "response") .inverse_link(object, m) else m
}

#' @rdname tamsel_methods
#' @export
fitted.tamsel_fit <- function(object, ...) predict(object, type = "response")

#' @rdname tamsel_methods
#' @export
residuals.tamsel_fit <- function(object, type = c("response", "pearson"), ...) {
  type <- .with_user_call(sys.call(), .check_choice(type, "type", c("response", "pearson")))
  mu <- predict(object, type = "response")
  out <- object$data$Y - mu
  if (type == "pearson") out <- out / .model_sd(object, mu)
  if (!is.null(object$data$omega)) out[object$data$omega != 1] <- NA
  out
}

#' @rdname tamsel_methods
#' @export
coef.tamsel_fit <- function(object, which = c("items", "persons"), ...) {
  which <- .with_user_call(sys.call(), .check_choice(which, "which", c("items", "persons")))
  switch(which, items = object$A, persons = object$theta)
}

# The residual sum of squares over the used cells, divided by their number. The objective
# is that sum divided by the variance and by all N x J cells, evaluated by the compiled core
# at the estimates, so no pass over the data is needed.
.residual_variance <- function(object) {
  object$obj * .n_cells(object) * object$sigma_square / object$n_obs
}

.n_cells <- function(object) as.double(object$n_persons) * object$n_items

.n_parameters <- function(object) {
  Q <- object$settings$Q
  free_items <- if (is.null(Q)) length(object$A) else sum(Q != 0)
  object$n_persons * object$settings$n_factors + free_items +
    (object$model == "linear")
}

#' @rdname tamsel_methods
#' @export
logLik.tamsel_fit <- function(object, ...) {
  n <- object$n_obs
  # The Poisson and logistic objectives are the negative log-likelihood over the used cells
  # (without log y! for counts) divided by all N x J cells.
  val <- switch(object$model,
    poisson = -object$obj * .n_cells(object) - object$data$log_factorial_sum,
    logistic = -object$obj * .n_cells(object),
    -0.5 * n * (log(2 * pi * .residual_variance(object)) + 1))
  structure(val, df = .n_parameters(object), nobs = n, class = "logLik")
}

#' @rdname tamsel_methods
#' @export
nobs.tamsel_fit <- function(object, ...) object$n_obs

#' @rdname tamsel_methods
#' @export
simulate.tamsel_fit <- function(object, nsim = 1, seed = NULL, ...) {
  call <- sys.call()
  nsim <- .with_user_call(call, .check_whole(nsim, "nsim", 1, "the number of data sets"))
  rng <- .with_user_call(call, .use_seed(seed))
  on.exit(rng$restore(), add = TRUE)
  mu <- predict(object, type = "response")
  sd <- if (object$model == "linear") sqrt(.residual_variance(object))
  unused <- is.na(object$data$Y)
  if (!is.null(object$data$omega)) unused <- unused | object$data$omega != 1
  out <- lapply(seq_len(nsim), function(s) {
    y <- switch(object$model,
      poisson = array(stats::rpois(length(mu), mu), dim(mu), dimnames(mu)),
      logistic = array(stats::rbinom(length(mu), 1L, mu), dim(mu), dimnames(mu)),
      mu + stats::rnorm(length(mu), sd = sd))
    y[unused] <- NA
    y
  })
  attr(out, "seed") <- rng$seed
  out
}

#' @rdname tamsel_methods
#' @export
print.tamsel_fit <- function(x, digits = 4, ...) {
  cat(.model_title(x), "\n", sep = "")
  cat(sprintf("%d persons x %d items, %d used cells (%.1f%%); %d factor%s%s\n",
              x$n_persons, x$n_items, as.integer(x$n_obs),
              100 * x$n_obs / (as.double(x$n_persons) * x$n_items),
              x$settings$n_factors, if (x$settings$n_factors == 1L) "" else "s",
              if (x$settings$rotate != "none") paste0(", ", x$settings$rotate, " rotation")
              else ""))
  cat("Objective:", format(x$obj, digits = digits), "  C:", format(x$settings$C, digits = digits),
      "  tol:", format(x$settings$tol), "  time:", sprintf("%.2fs", x$time), "\n")
  cat("\nItem parameters (first rows):\n")
  print(utils::head(round(x$A, digits)), ...)
  invisible(x)
}

.model_title <- function(x) {
  paste0(switch(x$model, linear = "Linear", poisson = "Poisson", logistic = "Logistic"),
         if (is.null(x$settings$Q)) " exploratory" else " confirmatory",
         " factor model, constrained joint maximum likelihood")
}

#' @rdname tamsel_methods
#' @export
summary.tamsel_fit <- function(object, ...) {
  ll <- logLik(object)
  C <- object$settings$C
  # Estimates held at the bound are a sign that C is too small for the data.
  on_bound <- c(persons = sum(sqrt(rowSums(object$theta^2)) >= C * (1 - 1e-6)),
                items = sum(sqrt(rowSums(object$A^2)) >= C * (1 - 1e-6)))
  # An oblique rotation moves rows off the sphere, so the count would mean nothing.
  if (object$settings$rotate == "promax") on_bound[] <- NA
  out <- list(
    title = .model_title(object), call = object$call,
    intercepts = object$A[, 1],
    loadings = object$A[, -1, drop = FALSE],
    pattern = object$settings$Q,
    score_sd = apply(object$theta[, -1, drop = FALSE], 2, stats::sd),
    logLik = ll, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    obj = object$obj, n_obs = object$n_obs, n_persons = object$n_persons,
    n_items = object$n_items, settings = object$settings, time = object$time,
    on_bound = on_bound
  )
  if (object$model == "linear") out$residual_variance <- .residual_variance(object)
  class(out) <- "summary.tamsel_fit"
  out
}

#' @rdname tamsel_methods
#' @export
print.summary.tamsel_fit <- function(x, digits = 3, ...) {
  cat(x$title, "\n\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d persons x %d items, %d used cells (%.1f%% of all)\n", x$n_persons,
              x$n_items, as.integer(x$n_obs),
              100 * x$n_obs / (as.double(x$n_persons) * x$n_items)))
  tab <- cbind(Intercept = x$intercepts, x$loadings)
  if (!is.null(x$pattern)) {
    shown <- format(round(tab, digits), nsmall = digits)
    shown[x$pattern == 0] <- "."
    cat("\nIntercepts and loadings (\".\" fixed by Q):\n")
    print(noquote(shown), right = TRUE)
  } else {
    cat("\nIntercepts and loadings", if (x$settings$rotate != "none")
      paste0(" (", x$settings$rotate, " rotation)"), ":\n", sep = "")
    print(round(tab, digits))
  }
  cat("\nSD of factor scores:", paste(format(x$score_sd, digits = digits), collapse = "  "),
      "\n")
  if (!is.null(x$residual_variance)) {
    cat("Residual variance:", format(x$residual_variance, digits = digits), "\n")
  }
  cat(sprintf("log-likelihood %s (df %d)   AIC %s   BIC %s\n",
              format(as.numeric(x$logLik), digits = 8), attr(x$logLik, "df"),
              format(x$AIC, digits = 8), format(x$BIC, digits = 8)))
  cat(sprintf("Objective %s   C %s   tol %s   start %s   %.2fs\n",
              format(x$obj, digits = 6), format(x$settings$C, digits = 4),
              format(x$settings$tol), x$settings$start, x$time))
  hit <- !is.na(x$on_bound) & x$on_bound > 0
  if (any(hit)) {
    total <- c(persons = x$n_persons, items = x$n_items)
    cat(sprintf("Note: on the bound C: %s; a larger C may fit better.\n",
                paste(sprintf("%d of %d %s", x$on_bound[hit], total[hit], names(total)[hit]),
                      collapse = ", ")))
  }
  invisible(x)
}

#' @rdname tamsel_methods
#' @param main Title of the plot.
#' @export
plot.tamsel_fit <- function(x, main = "Estimated loadings", ...) {
  L <- x$A[, -1, drop = FALSE]
  lim <- max(abs(L), 1e-8)
  cols <- grDevices::hcl.colors(21, "Blue-Red 3")
  op <- graphics::par(mar = c(5, 7, 3, 2))
  on.exit(graphics::par(op), add = TRUE)
  graphics::image(seq_len(ncol(L)), seq_len(nrow(L)), t(L)[, nrow(L):1, drop = FALSE],
                  zlim = c(-lim, lim), col = cols, axes = FALSE, xlab = "factor", ylab = "",
                  main = main, ...)
  graphics::axis(1, at = seq_len(ncol(L)), labels = colnames(L))
  graphics::axis(2, at = seq_len(nrow(L)), labels = rev(rownames(L)), las = 1,
                 cex.axis = 0.7)
  # Dark cells get white numbers, so that every value stays legible.
  graphics::text(rep(seq_len(ncol(L)), each = nrow(L)), rep(nrow(L):1, ncol(L)),
                 format(round(L, 2)), cex = 0.6,
                 col = ifelse(abs(L) > 0.6 * lim, "white", "black"))
  invisible(x)
}
