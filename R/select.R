#' Choose the number of factors, and the radius C
#'
#' Fits exploratory models with 1, 2, ..., `max_factors` factors (each with
#' every radius in `C`) and compares them by cross-validation on held-out cells,
#' by AIC, BIC and by the joint-likelihood information criterion for
#' high-dimensional factor models,
#' \deqn{JIC = -2 \log L + K \max(N, J) \log(NJ / \max(N, J)),}{JIC = -2 logL +
#' K max(N, J) log(N J / max(N, J)),}
#' where \eqn{\log L}{logL} is the log-likelihood of [logLik.tamsel_fit()] and
#' \eqn{K} the number of factors. See "When each criterion can be trusted" for
#' which to believe when they disagree.
#'
#' @section Cross-validation:
#' The used cells (observed, and not left out by `Omega`) are dealt at random
#' into `cv_folds` folds of equal size (up to one cell), from `seed`. For each
#' fold and each number of factors and radius, the model is fitted to the other
#' folds' cells, with that fold held out through `Omega`, and scored on the
#' held-out cells by the mean of
#' * the squared error \eqn{(y - m)^2}{(y - m)^2} for the linear model, on the
#'   scale of the data;
#' * the Poisson deviance \eqn{2(y \log(y / \mu) - (y - \mu))}{2 (y log(y /
#'   mu) - (y - mu))}, \eqn{\mu = \exp(m)}{mu = exp(m)}, with \eqn{y \log y =
#'   0}{y log y = 0} at \eqn{y = 0}, for the Poisson model;
#' * the Bernoulli deviance \eqn{2(\log(1 + e^m) - y m)}{2 (log(1 + exp(m)) -
#'   y m)} for the logistic model;
#' * the negative binomial negative log-likelihood \eqn{-\log \Pr(y; \mu,
#'   \phi_j)}{-log Pr(y; mu, phi_j)} for the negative binomial model, each item with the
#'   size \eqn{\phi_j}{phi_j} that the fold's fit estimated. Not its deviance: the
#'   saturated likelihood that a deviance is measured from depends on the sizes, which
#'   every fold's fit estimates anew.
#'
#' `cv` is the mean of the fold scores and `cv_se` their standard error (their
#' standard deviation divided by the square root of `cv_folds`). Two picks are
#' reported: `cv`, the smallest `cv`, and `cv_1se`, by the one-standard-error
#' rule: the fewest factors (then, with several radii, the smallest radius)
#' whose `cv` is within one `cv_se` of the smallest. The second prefers the
#' simpler model when the data cannot tell them apart.
#'
#' Each fold's fit starts from a data-driven start made from the fold's own
#' cells, with the radius, `tol` and `max_iter` of the fit on all cells, and
#' runs on `n_threads` threads. It does not start from the fit on all cells:
#' that fit has seen the held-out cells, and wherever the cells left to a fold
#' do not pin the estimates down (a person with about as few cells as factors,
#' the extra factors of an over-factored model), a fit started there keeps what
#' it learnt of them, which flatters exactly the models that cross-validation is
#' there to catch. On simulated data with 4.5 cells per person and 3 true
#' factors, such starts scored 6 factors near the noise level where fits of the
#' folds' own cells scored them 13 times worse. Nor would they save
#' time: on 20,000 persons by 1,000 items (6 factors, a fifth of the cells held out), a
#' fold's fit started from the fit on all cells took 27 iterations to converge,
#' and one started from its own start 1; for counts of the same size, 113
#' iterations against 120 (`bench/fold_start.R`). A person (or item) whose used
#' cells all fall in one fold has no cell in that fold's fit, and is predicted
#' there as the average person (or by the average item intercept).
#'
#' The fits with a fold held out cost about as much as the fits on all cells,
#' so the selection costs about `cv_folds + 1` times the fits of every number
#' of factors; `cv_folds = 0` switches cross-validation off. Where a fit is
#' mostly its start, as for large, clean data, that is many times the single
#' fit with the most factors: at the size above, with 1 to 6 factors and 5
#' folds, 36 fits cost about 20 times the fit with 6 factors (which converges
#' in 2 iterations from its start); for counts, whose fits take more
#' iterations, about 15 times.
#'
#' @section Choosing C:
#' `C` is a regulariser: the smaller the ball, the more the estimates of
#' persons and items with little data are held back. A larger ball never lowers
#' the likelihood, so the information criteria cannot choose it; with several
#' radii they choose the number of factors among the fits with the largest
#' radius, and only cross-validation (which is then required) chooses the
#' pair. The table then has one row per number of factors and radius.
#'
#' @section Choosing the penalty:
#' With several penalties (the default) every number of factors and radius is
#' fitted with each, and cross-validation chooses among all of them: the table
#' has a row per number of factors, radius and penalty, the penalty running
#' fastest, from the largest. The one-standard-error rule then prefers, among
#' rows within one standard error of the best, the fewest factors, then the
#' smallest radius, then the largest penalty. AIC, BIC and JIC count
#' parameters, which a penalty shrinks without removing: they are `NA` for
#' penalised rows, and choose among the unpenalised ones.
#'
#' The default grid is 0 and 1, 1/2, 1/4 and 1/8 of
#' \eqn{\lambda_0 = s (\sqrt{n/J} + \sqrt{n/N})}{lambda_0 = s (sqrt(n / J)
#' + sqrt(n / N))}, \eqn{n}{n} the used cells and \eqn{s}{s} the noise scale
#' of a cell in the objective's units: the linear model's pooled within-item
#' standard deviation divided by `sigma_square`; for the other models half the
#' square root of a typical cell's curvature (1/4 for binary cells, the mean
#' count for counts). The penalty shrinks each singular value of
#' \eqn{\theta A^\top}{theta A'} by about \eqn{\lambda}{lambda} over the
#' noise scale, and those of pure noise reach about \eqn{\lambda_0}{lambda_0}
#' so measured; the held-out scores were best at about half of it on the bfi
#' questionnaire and at a quarter to a third on simulated binary tests.
#'
#' Along each path of penalties (one number of factors and radius) the fit of
#' the smallest positive penalty starts from its data-driven start and each
#' larger one from the fit of the penalty below it, in the fits on all cells and
#' in each fold alike (a fold's fits from that fold's own fits only). A larger
#' penalty shrinks the factors of the fit before it, and kills the weakest; the
#' other way round, a fit would start where a larger penalty had killed factors,
#' a stationary point of every penalised problem that it could not leave. The
#' unpenalised fit starts from its data-driven start, so that its rows are those
#' of a selection without a penalty.
#'
#' @section When each criterion can be trusted:
#' What follows was measured with this package (`bench/criteria.R`): data
#' simulated with 3 factors (items loading on one factor each), 5 data sets per
#' setting, 1 to 6 factors tried at the default radius; "5/5" means the true
#' number in all five.
#' * Many persons, many items, many cells per person (1,000 persons, 30 items,
#'   27 used cells per person): every criterion found 3 in 5/5 for the linear
#'   model; so did AIC, JIC and cross-validation for counts, while BIC picked 1
#'   in 5/5 for counts (loadings 0.3 to 0.6 on the log scale).
#' * **JIC needs many persons and many items.** With 8 items it picked the most
#'   factors tried (6) in 5/5 for the linear model and found 3 in only 3/5 for
#'   counts; with 30 or 100 items it found 3 in 5/5 for 100 to 10,000 persons.
#' * **AIC and BIC count every person's scores as parameters**, so their
#'   penalties grow with the number of persons as fast as the likelihood does,
#'   and which way they err depends on how strong the factors are, not on how
#'   much data there are: AIC over-factored with 100 persons (2/5, picks up to
#'   6) and with 8 items (6 in 5/5, linear model); BIC under-factored
#'   whenever the factors were weak (counts: 1 in 5/5) and with 8 items (1 in
#'   5/5). With strong factors both found 3 for 1,000 and 10,000 persons
#'   alike.
#' * **Cross-validation needs enough used cells per person and item.** With 27
#'   or more cells per person it found 3 in 5/5 in every setting, 100 persons
#'   included. With 7.2 cells per person (8 items) it picked 1 in 5/5, for both
#'   models: after a fifth of the cells is held out, too few remain to place a
#'   person in three dimensions, and the fits with fewer factors do predict
#'   the held-out cells better. With 4.5 cells per person (85% of the cells
#'   missing) it picked 1 in 4/5 for the linear model and 3 to 6 for counts;
#'   there no criterion found 3 in more than one of the five, and with radii
#'   from 1.5 to 5 the held-out error of the linear model was smallest for the
#'   smallest radius and the most factors (0.71, against a noise variance of
#'   0.25). In such data cross-validation tells which fit predicts best, not
#'   how many factors made the data.
#' * On a real questionnaire with five established factors of five items each
#'   (2,800 persons, 25 items, the standardised bfi items of the psych
#'   package), AIC picked 8 (the most tried), BIC 1, JIC 3, and both
#'   cross-validation picks 4; the five-factor fit matched a classical
#'   maximum-likelihood factor analysis with congruences of 0.97 to 0.99.
#'
#' When the criteria disagree, trust cross-validation where every person and
#' item has a few dozen used cells, and read `cv_1se` first.
#'
#' @section Fits on all cells:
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
#' @param model The model: `"linear"` (the default), `"poisson"`, `"logistic"` or
#'   `"negbin"` (the sizes estimated in every fit).
#' @param max_factors Largest number of factors to try, a whole number >= 1; by
#'   default `min(5, N - 1, J - 1)`.
#' @param C Radius of the constraint ball: `NULL` for each fit's default (see
#'   [fit_linear()]), one radius, or several (each a finite number greater than
#'   1), which are then crossed with the numbers of factors and chosen among by
#'   cross-validation (see "Choosing C").
#' @param sigma_square For the linear model, as in [fit_linear()].
#' @param max_iter,absent,solver,criterion As in [fit_linear()], for every fit.
#' @param penalty The ridge penalties to try (see "Penalty" in [fit_linear()]):
#'   finite numbers >= 0, each for persons and items alike; `NULL` (the
#'   default) for a grid made from the data (see "Choosing the penalty"), or,
#'   without cross-validation, none. Several penalties need cross-validation.
#' @param verbose `TRUE` to report, through [message()], one line per fit as it
#'   ends: first the fits on all cells, then those with each fold held out.
#' @param keep_fits Whether to return the fits on all cells as well.
#' @param cv_folds Number of folds for cross-validation, a whole number of at
#'   least 2 and at most the number of used cells (and 255); 0 for none. A sparse `Y`
#'   with `absent = "missing"` is cross-validated over its stored cells; one
#'   with `absent = "zero"` is not (its held-out cells would be mostly unstored
#'   zeros), so there `cv_folds` is 0 unless given, and must be 0.
#' @param seed `NULL` to deal the folds from the current random-number stream
#'   (which then moves on), or a number: the folds are then reproducible and the
#'   caller's random-number state is left exactly as it was.
#' @return An object of class `tamsel_selection`: a list with
#'   \item{table}{a data frame with one row per number of factors, radius and
#'     penalty: `n_factors`, `C`, `penalty`, `objective`, `logLik`, `df`,
#'     `AIC`, `BIC`, `JIC` (of the fit on all cells; `NA` where penalised),
#'     `cv` and `cv_se` (with cross-validation), and `iterations` and
#'     `converged` (of the fit on all cells).}
#'   \item{selected}{the number of factors each criterion picks: `AIC`, `BIC`,
#'     `JIC`, and with cross-validation `cv` and `cv_1se`.}
#'   \item{selected_C, selected_penalty}{the radius and the penalty of each
#'     pick.}
#'   \item{C}{the radii asked for (`NULL` for the defaults).}
#'   \item{penalty}{the penalties tried, largest first.}
#'   \item{cv_folds}{the number of folds.}
#'   \item{cv_scores}{(with cross-validation) the score of every row (rows as in
#'     `table`) in every fold (columns).}
#'   \item{fits}{the fits on all cells, in the order of the rows of `table`
#'     (when `keep_fits` is `TRUE`).}
#' @examples
#' sim <- simulate_linear(200, 15, n_factors = 2, missing = 0.1, seed = 7)
#' sel <- select_n_factors(sim$Y, "linear", max_factors = 3, seed = 1)
#' sel
#' sel$selected[["cv_1se"]]
#' sel$selected_penalty[["cv_1se"]]
#' plot(sel)
#'
#' # The radius too, by cross-validation (without a penalty):
#' grid <- select_n_factors(sim$Y, "linear", max_factors = 2, C = c(1.5, 3, 6), seed = 1,
#'                          penalty = 0)
#' grid$selected[["cv"]]
#' grid$selected_C[["cv"]]
#' @export
select_n_factors <- function(Y, model = .model_names(), max_factors = NULL,
                             Omega = NULL, C = NULL, tol = NULL, sigma_square = 1,
                             max_iter = 1000, verbose = FALSE,
                             n_threads = .default_threads(), keep_fits = FALSE, cv_folds = 5,
                             seed = NULL, absent = c("missing", "zero"),
                             solver = c("newton", "gradient"),
                             criterion = c("optimality", "decrease"), penalty = NULL) {
  call <- match.call()
  .with_user_call(sys.call(), {
    model <- .check_choice(model, "model", .model_names())
    settings <- .check_settings(model, tol, sigma_square, "none", max_iter, verbose, n_threads,
                                if (!missing(solver)) solver,
                                if (!missing(criterion)) criterion)
    keep_fits <- .check_flag(keep_fits, "keep_fits")
    radii <- .check_C_grid(C)
    data <- .prepare_data(Y, Omega, model, settings$n_threads, if (!missing(absent)) absent)
    limit <- min(data$N, data$J) - 1L
    if (is.null(max_factors)) max_factors <- min(5L, limit)
    max_factors <- .check_whole(max_factors, "max_factors", 1, "the largest number of factors")
    .check_factor_limit(max_factors, "max_factors", data)
    if (data$sparse && data$absent == "zero") {
      # Held-out cells of such data are mostly unstored zeros, which a fit cannot leave out
      # without storing them.
      if (!missing(cv_folds) && !identical(cv_folds, 0) && !identical(cv_folds, 0L)) {
        .arg_error("cv_folds", "must be 0 for a sparse Y with absent = \"zero\": its held-out ",
                   "cells would be mostly unstored zeros; give a dense Y to cross-validate")
      }
      cv_folds <- 0L
    }
    cv_folds <- .check_cv_folds(cv_folds, data$n_obs)
    if (length(radii) > 1L && cv_folds == 0L) {
      .arg_error("C", "holds ", length(radii), " radii, and only cross-validation can choose ",
                 "among them (a larger ball never lowers the likelihood); set cv_folds >= 2 ",
                 "or give one radius")
    }
    penalties <- .penalty_grid(penalty, data, model, settings, cv_folds)
    # The deal's seed comes first, so that the folds depend on `seed` (or the caller's
    # stream) alone.
    if (cv_folds == 0L && !is.null(seed)) .use_seed(seed)$restore()
    fold_seed <- if (cv_folds > 0L) .cv_seed(seed)
    # One row per number of factors, radius and penalty; the penalty runs fastest, from the
    # largest down, then the radius.
    grid <- expand.grid(penalty = penalties, C = if (is.null(radii)) NA_real_ else radii,
                        n_factors = seq_len(max_factors))
    grid_C <- function(r) if (is.na(grid$C[[r]])) NULL else grid$C[[r]]
    describe <- function(r) {
      k <- grid$n_factors[[r]]
      paste0(k, " factor", if (k == 1L) "" else "s",
             if (length(radii) > 1L) paste0(", C = ", format(grid$C[[r]])),
             if (length(penalties) > 1L) paste0(", penalty = ", format(grid$penalty[[r]])))
    }
    # Each fit reports nothing itself; the selection reports one line per fit.
    fit_settings <- settings
    fit_settings$verbose <- FALSE
    # The first start finds a subspace of the data large enough for every later one, which
    # then needs no passes of its own for it.
    subspace <- max_factors + 4
    # Along each path of penalties a fit starts from the fit before it (see .path_plan()).
    plan <- .path_plan(grid)
    fits <- vector("list", nrow(grid))
    .once_per_warning(for (r in plan$order) {
      clock <- proc.time()[["elapsed"]]
      before <- if (!is.na(plan$from[[r]])) fits[[plan$from[[r]]]]$compiled
      shape <- .model_shape(model, data, grid$n_factors[[r]], NULL, before, grid_C(r), "none")
      row_settings <- fit_settings
      row_settings$penalty <- .check_penalty(grid$penalty[[r]])
      fit <- .fit_model(model = model, call = call, data = data, shape = shape,
                        settings = row_settings, subspace = if (is.null(before)) subspace)
      if (!is.null(attr(fit, "subspace"))) subspace <- attr(fit, "subspace")
      attr(fit, "subspace") <- NULL
      fits[[r]] <- fit
      if (settings$verbose) {
        message(sprintf("%s: objective %.8g, %s, %.1f s", describe(r), fit$obj,
                        tolower(.convergence_text(fit)), proc.time()[["elapsed"]] - clock))
      }
    })
    # Every fold in turn, each with the fits of every row, so that each fold's mask, scan and
    # subspace are made once.
    if (cv_folds > 0L) {
      deal <- .native_fold_deal(data, cv_folds, fold_seed)
      folds <- lapply(seq_len(cv_folds), function(f) {
        .cv_fold(data, model, fits, plan, settings, deal, cv_folds, f, describe)
      })
      rm(deal)
      cv_scores <- vapply(folds, function(f) f$score, numeric(nrow(grid)))
      dim(cv_scores) <- c(nrow(grid), cv_folds)
      converged <- vapply(folds, function(f) f$converged, logical(nrow(grid)))
      stalled <- vapply(folds, function(f) f$stalled, logical(nrow(grid)))
      capped <- sum(!converged & !stalled)
      if (capped > 0L) {
        warning(sprintf(paste0("%d of %d fits with a fold held out did not converge within ",
                               "max_iter = %s iterations; their held-out scores may be too ",
                               "high. Increase max_iter"), capped, length(cv_scores),
                        format(settings$max_iter)), call. = FALSE)
      }
      if (any(stalled)) {
        warning(sprintf(paste0("%d of %d fits with a fold held out stalled: their iterations ",
                               "no longer lowered the objective with the optimality residual ",
                               "above tol = %g, so their held-out scores may be too high. A ",
                               "larger tol, or the other solver, may help"),
                        sum(stalled), length(cv_scores), settings$tol), call. = FALSE)
      }
    }
  })
  N <- data$N
  J <- data$J
  lls <- lapply(fits, logLik)
  ll <- vapply(lls, as.numeric, numeric(1))
  k <- grid$n_factors
  # Penalised fits have no count of parameters (see AIC.tamsel_fit()): their criteria are NA.
  plain <- grid$penalty == 0
  table <- data.frame(
    n_factors = k,
    C = vapply(fits, function(f) f$settings$C, numeric(1)),
    penalty = grid$penalty,
    objective = vapply(fits, function(f) f$obj, numeric(1)),
    logLik = ll,
    df = vapply(lls, function(l) as.double(attr(l, "df")), numeric(1)),
    AIC = vapply(lls, stats::AIC, numeric(1)),
    BIC = vapply(lls, stats::BIC, numeric(1)),
    JIC = ifelse(plain, -2 * ll + k * max(N, J) * log(as.double(N) * J / max(N, J)), NA_real_)
  )
  if (cv_folds > 0L) {
    table$cv <- rowMeans(cv_scores)
    table$cv_se <- apply(cv_scores, 1, stats::sd) / sqrt(cv_folds)
  }
  table$iterations <- vapply(fits, function(f) f$iterations, integer(1))
  table$converged <- vapply(fits, function(f) f$converged, logical(1))
  # The likelihood only grows with the radius, so the information criteria choose among the
  # unpenalised fits with the largest one (or with each fit's default); none without an
  # unpenalised fit.
  eligible <- which(plain & (if (length(radii) > 1L) grid$C == max(radii) else TRUE))
  pick <- function(x) if (length(eligible)) eligible[which.min(x[eligible])] else NA_integer_
  rows <- c(AIC = pick(table$AIC), BIC = pick(table$BIC), JIC = pick(table$JIC))
  if (cv_folds > 0L) rows <- c(rows, .cv_picks(table$cv, table$cv_se))
  selected <- table$n_factors[rows]
  selected_C <- table$C[rows]
  selected_penalty <- table$penalty[rows]
  names(selected) <- names(selected_C) <- names(selected_penalty) <- names(rows)
  structure(list(table = table, selected = selected, selected_C = selected_C,
                 selected_penalty = selected_penalty, model = model,
                 C = radii, penalty = penalties, cv_folds = cv_folds,
                 cv_scores = if (cv_folds > 0L) cv_scores,
                 fits = if (keep_fits) fits), class = "tamsel_selection")
}

# The order in which a selection fits the rows of its grid, and the row whose fit each one
# starts from (`from`; NA: its data-driven start). Along a path (one number of factors and
# radius) the positive penalties go up from the smallest, each fit from the one before: a
# larger penalty shrinks a fit's factors, and kills the weakest, continuously from there.
# The other way would start a smaller penalty's fit from one whose factors a larger penalty
# had killed, and a factor whose scores and loadings are all 0 is a stationary point of every
# penalised problem, where the alternating solves stay (on counts of 1,500 x 60, the path
# down left every penalty's fit of one to four factors at the intercepts alone, as its
# largest penalty had them, and held-out scores then depended on the grid). The unpenalised
# fit starts from the data-driven start, as in a selection without a penalty, whose fits it
# then repeats: started from the penalised path it stops elsewhere along the flat valley
# between the balls, where rounding alone moves it.
.path_plan <- function(grid) {
  key <- paste(grid$n_factors, grid$C)
  order <- integer(0)
  from <- rep(NA_integer_, nrow(grid))
  for (path in unique(key)) {
    rows <- which(key == path)
    penalty <- grid$penalty[rows]
    along <- rows[penalty > 0][order(penalty[penalty > 0])]
    from[along[-1]] <- along[-length(along)]
    order <- c(order, along, rows[penalty == 0])
  }
  list(order = order, from = from)
}

# The penalties a selection tries, largest first: those given (finite numbers >= 0, each
# for persons and items alike), or by default .default_penalties() with cross-validation
# and none without.
.penalty_grid <- function(penalty, data, model, settings, cv_folds) {
  if (is.null(penalty)) {
    return(if (cv_folds > 0L) .default_penalties(data, model, settings) else 0)
  }
  if (!is.numeric(penalty) || length(penalty) == 0L || anyNA(penalty) ||
        !all(is.finite(penalty)) || any(penalty < 0)) {
    .arg_error("penalty", "must be NULL (a default grid) or finite numbers >= 0, each a ",
               "penalty for persons and items alike; got ", .describe(penalty))
  }
  penalty <- sort(unique(as.double(penalty)), decreasing = TRUE)
  if (length(penalty) > 1L && cv_folds == 0L) {
    .arg_error("penalty", "holds ", length(penalty), " penalties, and only cross-validation ",
               "can choose among them (a penalty never raises the likelihood of the cells ",
               "it fits); set cv_folds >= 2 or give one penalty")
  }
  penalty
}

# The default penalties: 0 and a quarter, an eighth, ... of the penalty that matches the
# noise. On the product theta A' the penalty shrinks every singular value by about
# lambda / (noise scale) in the data's units (see "Penalty" in ?fit_linear), and the
# singular values of pure noise reach about its scale times sqrt(n / J) + sqrt(n / N), n the
# used cells; that lambda is the unit. Measured: held-out scores were best at half of it on
# the bfi questionnaire (linear), and at a quarter to a third on binary tests of 300 x 24
# and 2,000 x 200 (logistic). Rounded to two digits.
.default_penalties <- function(data, model, settings) {
  edge <- sqrt(data$n_obs / data$J) + sqrt(data$n_obs / data$N)
  unit <- edge * .model(model)$noise_scale(data, settings)
  c(signif(unit * c(1, 1 / 2, 1 / 4, 1 / 8), 2), 0)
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
                .model(x$model)$cv_score))
  }
  cat("\n\n")
  print(format(x$table, digits = 6), row.names = FALSE)
  picks <- paste(names(x$selected), x$selected, sep = " = ")
  extra <- cbind(if (length(x$C) > 1L) paste0("C = ", format(x$selected_C)),
                 if (length(x$penalty) > 1L) paste0("penalty = ", format(x$selected_penalty)))
  if (!is.null(extra)) {
    picks <- paste0(picks, " (", apply(extra, 1, paste, collapse = ", "), ")")
  }
  cat("\nSelected:", paste(picks, collapse = ", "), "\n")
  invisible(x)
}

#' @rdname select_n_factors
#' @export
plot.tamsel_selection <- function(x, ...) {
  table <- x$table
  if (is.null(table$cv)) {
    stop("the selection has no held-out scores to plot (cv_folds = 0)", call. = FALSE)
  }
  # One line per penalty and radius, the held-out score against the number of factors, with
  # one standard error either side.
  # With each fit's default radius the radius differs between numbers of factors: the
  # lines are then the penalties'.
  by <- if (length(x$C) > 1L) c("penalty", "C") else "penalty"
  paths <- unique(table[by])
  low <- table$cv - table$cv_se
  high <- table$cv + table$cv_se
  ok <- is.finite(low) & is.finite(high)
  ylim <- if (any(ok)) range(low[ok], high[ok]) else c(0, 1)
  graphics::plot(range(table$n_factors), ylim, type = "n", xlab = "number of factors",
                 ylab = paste("held-out", .model(x$model)$cv_score), xaxt = "n", ...)
  graphics::axis(1, at = sort(unique(table$n_factors)))
  colours <- grDevices::hcl.colors(max(2L, nrow(paths)), "Dark 3")
  labels <- character(nrow(paths))
  for (p in seq_len(nrow(paths))) {
    rows <- which(table$penalty == paths$penalty[[p]] &
                    (if (length(x$C) > 1L) table$C == paths$C[[p]] else TRUE))
    graphics::lines(table$n_factors[rows], table$cv[rows], type = "b", pch = 19,
                    col = colours[[p]])
    graphics::arrows(table$n_factors[rows], low[rows], table$n_factors[rows], high[rows],
                     angle = 90, code = 3, length = 0.03, col = colours[[p]])
    labels[[p]] <- paste0("penalty ", format(paths$penalty[[p]]),
                          if (length(x$C) > 1L) paste0(", C ", format(paths$C[[p]])))
  }
  graphics::legend("topright", legend = labels, col = colours[seq_len(nrow(paths))], lty = 1,
                   pch = 19, bty = "n", cex = 0.8)
  invisible(x)
}
