#' Choose the number of factors
#'
#' Fits exploratory models with 1, 2, ..., `max_factors` factors and compares
#' them by AIC, BIC and the joint-likelihood information criterion for
#' high-dimensional factor models,
#' \deqn{JIC = -2 \log L + K \max(N, J) \log(NJ / \max(N, J)),}{JIC = -2 logL +
#' K max(N, J) log(N J / max(N, J)),}
#' where \eqn{\log L}{logL} is the log-likelihood of [logLik.tamsel_fit()] and
#' \eqn{K} the number of factors. AIC and BIC count every person's scores as
#' parameters and tend to pick too many factors when N and J are both large;
#' JIC was made for that setting.
#'
#' The data are checked once for all fits; each fit starts from its own
#' data-driven starting values, as in [fit_linear()], whose first step (a
#' truncated SVD of the data) is made once, for the largest number of factors,
#' and serves every fit. Starting the fit for K + 1 factors from the fit for K
#' was tried and did not save time: the extra factor is learnt slowly, and the
#' least-squares start of each K is already near its own fit. For the logistic
#' model \eqn{\log L}{logL} is the Bernoulli log-likelihood, which has no
#' constant.
#'
#' @inheritParams fit_linear
#' @param model `"linear"`, `"poisson"` or `"logistic"`.
#' @param max_factors Largest number of factors to try, a whole number >= 1; by
#'   default `min(5, N - 1, J - 1)`.
#' @param C Radius of the constraint ball; `NULL` for each fit's default (see
#'   [fit_linear()]).
#' @param sigma_square For the linear model, as in [fit_linear()].
#' @param max_iter,absent As in [fit_linear()], for every fit.
#' @param verbose `TRUE` to report, through [message()], one line per number of
#'   factors as its fit ends.
#' @param keep_fits Whether to return the fitted models as well.
#' @return An object of class `tamsel_selection`: a list with `table`, a data
#'   frame with one row per number of factors (`n_factors`, `objective`,
#'   `logLik`, `df`, `AIC`, `BIC`, `JIC`, `iterations`, `converged`), `selected`, the number each
#'   criterion picks, and `fits` (when `keep_fits` is `TRUE`).
#' @examples
#' sim <- simulate_linear(200, 15, n_factors = 2, missing = 0.1, seed = 7)
#' sel <- select_n_factors(sim$Y, "linear", max_factors = 4)
#' sel
#' sel$selected[["JIC"]]
#' @export
select_n_factors <- function(Y, model = c("linear", "poisson", "logistic"), max_factors = NULL,
                             Omega = NULL, C = NULL, tol = 1e-6, sigma_square = 1,
                             max_iter = 1000, verbose = FALSE,
                             n_threads = .default_threads(), keep_fits = FALSE,
                             absent = c("missing", "zero")) {
  call <- match.call()
  .with_user_call(sys.call(), {
    model <- .check_choice(model, "model", c("linear", "poisson", "logistic"))
    settings <- .check_settings(model, tol, sigma_square, "none", max_iter, verbose, n_threads)
    keep_fits <- .check_flag(keep_fits, "keep_fits")
    data <- .prepare_data(Y, Omega, model, settings$n_threads, if (!missing(absent)) absent)
    limit <- min(data$N, data$J) - 1L
    if (is.null(max_factors)) max_factors <- min(5L, limit)
    max_factors <- .check_whole(max_factors, "max_factors", 1, "the largest number of factors")
    if (max_factors > limit) {
      .arg_error("max_factors", "must be smaller than both the number of persons (", data$N,
                 ") and of items (", data$J, "); got ", max_factors)
    }
    # Each fit reports nothing itself; the selection reports one line per fit.
    fit_settings <- settings
    fit_settings$verbose <- FALSE
    # The first start finds a subspace of the data large enough for every later one, which
    # then needs no passes of its own for it.
    subspace <- max_factors + 4
    fits <- lapply(seq_len(max_factors), function(k) {
      clock <- proc.time()[["elapsed"]]
      fit <- .fit_model(model, call, data, .model_shape(model, data, k, NULL, NULL, C, "none"),
                        fit_settings, subspace)
      subspace <<- attr(fit, "subspace")
      attr(fit, "subspace") <- NULL
      if (settings$verbose) {
        message(sprintf("%d factor%s: objective %.8g, %s, %.1f s", k, if (k == 1) "" else "s",
                        fit$obj, tolower(.convergence_text(fit)),
                        proc.time()[["elapsed"]] - clock))
      }
      fit
    })
  })
  N <- data$N
  J <- data$J
  lls <- lapply(fits, logLik)
  ll <- vapply(lls, as.numeric, numeric(1))
  k <- seq_len(max_factors)
  table <- data.frame(
    n_factors = k,
    objective = vapply(fits, function(f) f$obj, numeric(1)),
    logLik = ll,
    df = vapply(lls, function(l) attr(l, "df"), numeric(1)),
    AIC = vapply(lls, stats::AIC, numeric(1)),
    BIC = vapply(lls, stats::BIC, numeric(1)),
    JIC = -2 * ll + k * max(N, J) * log(as.double(N) * J / max(N, J)),
    iterations = vapply(fits, function(f) f$iterations, integer(1)),
    converged = vapply(fits, function(f) f$converged, logical(1))
  )
  selected <- c(AIC = k[which.min(table$AIC)], BIC = k[which.min(table$BIC)],
                JIC = k[which.min(table$JIC)])
  structure(list(table = table, selected = selected, model = model,
                 fits = if (keep_fits) fits), class = "tamsel_selection")
}

#' @rdname select_n_factors
#' @param x A `tamsel_selection`.
#' @param ... Not used.
#' @export
print.tamsel_selection <- function(x, ...) {
  cat("Number of factors,", x$model, "model\n\n")
  tab <- x$table
  print(format(tab, digits = 6), row.names = FALSE)
  cat("\nSelected:", paste(names(x$selected), x$selected, sep = " = ", collapse = ", "), "\n")
  invisible(x)
}
