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
#' least-squares start of each K is already near its own fit.
#'
#' @inheritParams fit_linear
#' @param model `"linear"` or `"poisson"`.
#' @param max_factors Largest number of factors to try, a whole number >= 1; by
#'   default `min(5, N - 1, J - 1)`.
#' @param C Radius of the constraint ball; `NULL` for each fit's default (see
#'   [fit_linear()]).
#' @param sigma_square For the linear model, as in [fit_linear()].
#' @param max_iter As in [fit_linear()], for every fit.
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
select_n_factors <- function(Y, model = c("linear", "poisson"), max_factors = NULL,
                             Omega = NULL, C = NULL, tol = 1e-6, sigma_square = 1,
                             max_iter = 1000, verbose = FALSE,
                             n_threads = .default_threads(), keep_fits = FALSE, cv_folds = 5,
                             seed = NULL) {
  call <- match.call()
  .with_user_call(sys.call(), {
    model <- .check_choice(model, "model", c("linear", "poisson"))
    settings <- .check_settings(model, tol, sigma_square, "none", max_iter, verbose, n_threads)
    keep_fits <- .check_flag(keep_fits, "keep_fits")
    radii <- .check_C_grid(C)
    data <- .prepare_data(Y, Omega, model, settings$n_threads)
    limit <- min(data$N, data$J) - 1L
    if (is.null(max_factors)) max_factors <- min(5L, limit)
    max_factors <- .check_whole(max_factors, "max_factors", 1, "the largest number of factors")
    if (max_factors > limit) {
      .arg_error("max_factors", "must be smaller than both the number of persons (", data$N,
                 ") and of items (", data$J, "); got ", max_factors)
    }
    cv_folds <- .check_cv_folds(cv_folds, data$n_obs)
    if (length(radii) > 1L && cv_folds == 0L) {
      .arg_error("C", "holds ", length(radii), " radii, and only cross-validation can choose ",
                 "among them (a larger ball never lowers the likelihood); set cv_folds >= 2 ",
                 "or give one radius")
    }
    # The deal's seed comes first, so that the folds depend on `seed` (or the caller's
    # stream) alone.
    if (cv_folds == 0L && !is.null(seed)) .use_seed(seed)$restore()
    fold_seed <- if (cv_folds > 0L) .cv_seed(seed)
    # One row per number of factors and radius; the radius runs fastest.
    grid <- expand.grid(C = if (is.null(radii)) NA_real_ else radii,
                        n_factors = seq_len(max_factors))
    grid_C <- function(r) if (is.na(grid$C[[r]])) NULL else grid$C[[r]]
    describe <- function(r) {
      k <- grid$n_factors[[r]]
      paste0(k, " factor", if (k == 1L) "" else "s",
             if (length(radii) > 1L) paste0(", C = ", format(grid$C[[r]])))
    }
    # Each fit reports nothing itself; the selection reports one line per fit.
    fit_settings <- settings
    fit_settings$verbose <- FALSE
    # The first start finds a subspace of the data large enough for every later one, which
    # then needs no passes of its own for it.
    subspace <- max_factors + 4
    fits <- .once_per_warning(lapply(seq_len(nrow(grid)), function(r) {
      clock <- proc.time()[["elapsed"]]
      shape <- .model_shape(model, data, grid$n_factors[[r]], NULL, NULL, grid_C(r), "none")
      fit <- .fit_model(model, call, data, shape, fit_settings, subspace)
      subspace <<- attr(fit, "subspace")
      attr(fit, "subspace") <- NULL
      if (settings$verbose) {
        message(sprintf("%s: objective %.8g, %s, %.1f s", describe(r), fit$obj,
                        tolower(.convergence_text(fit)), proc.time()[["elapsed"]] - clock))
      }
      fit
    }))
    # Every fold in turn, each with the fits of every row, so that each fold's mask is made
    # once.
    if (cv_folds > 0L) {
      folds <- lapply(seq_len(cv_folds), function(f) {
        .cv_fold(data, model, fits, settings, cv_folds, f, fold_seed, describe)
      })
      cv_scores <- vapply(folds, function(f) f$score, numeric(nrow(grid)))
      dim(cv_scores) <- c(nrow(grid), cv_folds)
      unconverged <- sum(!vapply(folds, function(f) f$converged, logical(nrow(grid))))
      if (unconverged > 0L) {
        warning(sprintf(paste0("%d of %d fits with a fold held out did not converge within ",
                               "max_iter = %s iterations; their held-out scores may be too ",
                               "high. Increase max_iter"), unconverged, length(cv_scores),
                        format(settings$max_iter)), call. = FALSE)
      }
    }
  })
  N <- data$N
  J <- data$J
  lls <- lapply(fits, logLik)
  ll <- vapply(lls, as.numeric, numeric(1))
  k <- grid$n_factors
  table <- data.frame(
    n_factors = k,
    C = vapply(fits, function(f) f$settings$C, numeric(1)),
    objective = vapply(fits, function(f) f$obj, numeric(1)),
    logLik = ll,
    df = vapply(lls, function(l) attr(l, "df"), numeric(1)),
    AIC = vapply(lls, stats::AIC, numeric(1)),
    BIC = vapply(lls, stats::BIC, numeric(1)),
    JIC = -2 * ll + k * max(N, J) * log(as.double(N) * J / max(N, J))
  )
  if (cv_folds > 0L) {
    table$cv <- rowMeans(cv_scores)
    table$cv_se <- apply(cv_scores, 1, stats::sd) / sqrt(cv_folds)
  }
  table$iterations <- vapply(fits, function(f) f$iterations, integer(1))
  table$converged <- vapply(fits, function(f) f$converged, logical(1))
  # The likelihood only grows with the radius, so the information criteria choose among the
  # fits with the largest one (or with each fit's default).
  eligible <- if (length(radii) > 1L) which(grid$C == max(radii)) else seq_len(nrow(grid))
  rows <- c(AIC = eligible[which.min(table$AIC[eligible])],
            BIC = eligible[which.min(table$BIC[eligible])],
            JIC = eligible[which.min(table$JIC[eligible])])
  if (cv_folds > 0L) rows <- c(rows, .cv_picks(table$cv, table$cv_se))
  selected <- table$n_factors[rows]
  selected_C <- table$C[rows]
  names(selected) <- names(selected_C) <- names(rows)
  structure(list(table = table, selected = selected, selected_C = selected_C, model = model,
                 C = radii, cv_folds = cv_folds,
                 cv_scores = if (cv_folds > 0L) cv_scores,
                 fits = if (keep_fits) fits), class = "tamsel_selection")
}

# Evaluates `expr`, passing on each distinct warning once: fits of several radii or numbers
# of factors would otherwise repeat the same advice.
.once_per_warning <- function(expr) {
  seen <- character()
  withCallingHandlers(expr, warning = function(w) {
    msg <- conditionMessage(w)
    if (msg %in% seen) invokeRestart("muffleWarning")
    seen <<- c(seen, msg)
  })
}

#' @rdname select_n_factors
#' @param x A `tamsel_selection`.
#' @param ... Not used.
#' @export
print.tamsel_selection <- function(x, ...) {
  cat("Number of factors, ", x$model, " model", sep = "")
  if (x$cv_folds > 0L) {
    cat(sprintf("; %d-fold cross-validation by the %s of held-out cells", x$cv_folds,
                .cv_score_name(x$model)))
  }
  cat("\n\n")
  print(format(x$table, digits = 6), row.names = FALSE)
  picks <- paste(names(x$selected), x$selected, sep = " = ")
  if (length(x$C) > 1L) {
    picks <- paste0(picks, " (C = ", format(x$selected_C), ")")
  }
  cat("\nSelected:", paste(picks, collapse = ", "), "\n")
  invisible(x)
}
