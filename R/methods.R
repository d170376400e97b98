# Methods for fitted models. Only those whose result is N x J pass over the cells; the
# log-likelihood and the residual variance come from the objective of the fit.

# The mean of cells from their linear predictors m in items `item` (unevaluated unless the
# model's cells depend on their item; by default each cell's column of m).
.inverse_link <- function(object, m, item = col(m)) {
  record <- .model(object$model)
  record$inverse_link(m, record$draw_parameters(object), item)
}

# The standard deviation of cells given their means (and linear predictors m) and their
# items, as the model has it.
.model_sd <- function(object, mu, item, m) {
  sqrt(.model(object$model)$variance(object, mu, item, m))
}

# Methods take `...` only because their generics do; an argument a method would ignore is
# refused, naming it, rather than passed over in silence.
.no_other_arguments <- function(..., call = sys.call(-1)) {
  extra <- list(...)
  if (length(extra) == 0L) return(invisible())
  nm <- names(extra)
  if (is.null(nm)) nm <- rep("", length(extra))
  shown <- ifelse(nzchar(nm), nm, "...")
  .with_user_call(call, .arg_error(
    shown[[1]], "is not an argument of this method",
    if (length(shown) > 1L) paste0(" (nor ", paste0("`", shown[-1], "`", collapse = ", "), ")"),
    "; see ?tamsel_methods"))
}

.item_names <- function(object) rownames(object$A)

#' Methods for fitted latent factor models
#'
#' `fitted()` and `predict()` give values for every cell, the missing and
#' held-out ones included: this is how missing data are filled in.
#' `residuals()` gives them on the cells the fit used and `NA` elsewhere.
#' `predict(fit, cells = )` gives them for the cells asked for only; a fit of
#' more than 1e8 cells needs it.
#'
#' `predict(fit, newdata = )` scores new persons over the fit's items: each new
#' person's vector is the exact solution of that person's problem with the
#' fit's `A` held fixed, in the fit's ball (radius `fit$settings$C`) and with
#' the intercept fixed at 1, as the fit solves its own persons. The scores are
#' in the fit's basis (rotated, if the fit was), since \eqn{\theta A^\top}{theta
#' A'} does not change under the rotation. Scoring the fit's own data gives
#' back its `theta` when the fit has converged (`solver = "newton"` with a
#' small `tol`). A new person without any observed cell gets the
#' intercept-only vector \eqn{(1, 0, \dots, 0)}{(1, 0, ..., 0)}, with a warning
#' that counts such persons. With `se = TRUE` the standard errors are
#' conditional on `A`: the square roots of the diagonal of the inverse of the
#' Hessian of the person's negative log-likelihood (summed over the person's
#' observed cells; for the linear model with the fit's residual variance) in
#' the free elements, as a GLM of the person's cells on the fit's loadings
#' would give them (for the negative binomial model, whose log link is not its
#' family's canonical one, this observed information differs a little from the
#' expected information that `glm()` reports). They ignore the uncertainty of
#' `A`. They are `NA` for the
#' intercept column, which is fixed, and for a person whose vector is on the
#' bound of the ball: there the estimate is not a stationary point of the
#' likelihood, so its curvature does not give its variance. They are also
#' `NA` for a person whose cells do not identify all the factors (a Hessian
#' that is not positive definite). For a fit of a sparse `Y`, `fitted()`,
#' `residuals()` and `simulate()` give sparse matrices over the stored cells
#' that the fit used (with `absent = "zero"`, the unstored zeros are used too
#' but left out of these matrices, which would be dense otherwise;
#' `predict(fit, cells = )` reaches any cell).
#' `coef(fit, "persons", se = TRUE)` gives the fit's own persons' scores with
#' their standard errors, `list(scores = , se = )`, from the same conditional
#' information as those of new persons, evaluated at the fit's estimates.
#'
#' @section Standardised solution:
#' `coef(fit, "items", standardized = TRUE)` and `summary(fit, standardized =
#' TRUE)` give a J x (K + 2) matrix: the standardised loadings, the
#' communalities `h2` and the uniquenesses `u2` = 1 - `h2`, with the variance
#' each factor explains (the sum over the items of \eqn{\lambda_{jk}
#' (\lambda \Phi)_{jk}}{lambda_jk (lambda Phi)_jk}, and its share of the
#' items' total) as attribute `"explained"`. For the linear model the
#' loadings are on the scale of each item's standard deviation under the model,
#' \eqn{\lambda_j = l_j / \sqrt{l_j^\top \Phi l_j + \psi_j}}{lambda_j = l_j /
#' sqrt(l_j' Phi l_j + psi_j)}, with \eqn{\psi_j}{psi_j} the mean squared
#' residual of item \eqn{j}{j} over its used cells; for the logistic model they
#' are the loadings of the latent response, \eqn{l_j / \sqrt{l_j^\top \Phi
#' l_j + \pi^2/3}}{l_j / sqrt(l_j' Phi l_j + pi^2/3)}. The scores have
#' variance 1 and correlations \eqn{\Phi}{Phi} (`fit$Phi`). Count models have
#' no standardised solution.
#'
#' `logLik()` is the full log-likelihood over the used cells: Gaussian with the
#' residual variance estimated at the estimates (residual sum of squares divided
#' by the number of used cells) for the linear model, Poisson including the
#' \eqn{-\log y!}{-log y!} term for the Poisson model, and Bernoulli for the
#' logistic model, \eqn{\sum (y m - \log(1 + e^m))}{sum (y m - log(1 + exp(m)))}
#' over the used cells, which has no constant term, and negative binomial,
#' \eqn{-\log y!}{-log y!} included, for the negative binomial model, whose
#' Pearson residuals divide by \eqn{\sqrt{\mu + \mu^2 / \phi_j}}{sqrt(mu + mu^2 /
#' phi_j)}. Its `df` is the number of
#' free parameters: the factor scores of every person, every element of `A`
#' that `Q` lets move and, for the linear model, the variance, for the negative
#' binomial model the sizes when they were estimated (no correction is
#' made for the rotational freedom of exploratory fits); its `nobs` is the
#' number of used cells. [stats::AIC()] and [stats::BIC()] work on it.
#'
#' @param object,x A fit from [fit_linear()], [fit_poisson()] or [fit_logistic()].
#' @param type For `predict()`: `"link"` (the linear predictor
#'   \eqn{\theta A^\top}{theta A'}) or `"response"` (its mean: the same for the
#'   linear model, `exp()` of it for the Poisson model, the probability of a 1,
#'   `plogis()` of it, for the logistic model), or, with `newdata` only,
#'   `"scores"` (the new persons' vectors). For `residuals()`:
#'   `"response"` (data minus mean) or `"pearson"` (divided by the standard
#'   deviation of the model).
#' @param which For `coef()`: `"items"` (the J x (K + 1) matrix `A`) or
#'   `"persons"` (`theta`). For `plot()`: `"loadings"` (the default: the
#'   estimated loadings as a heat map), `"convergence"` (the decrease of the
#'   objective in each iteration, on a log scale, with `tol` marked) or
#'   `"information"` (logistic fits: each item's information and the test's
#'   along each factor, see [item_information()]).
#' @param standardized For `coef(which = "items")` and `summary()`: `TRUE` for
#'   the standardised solution (see "Standardised solution").
#' @param cells For `predict()`: `NULL` (every cell), or the cells to predict,
#'   as a two-column matrix or data frame of (person, item) pairs given by
#'   index or by name (the row and column names of `Y`). The predictions come
#'   back as a vector in the order of the pairs.
#' @param newdata For `predict()`: `NULL` (the fit's own persons), or new
#'   persons over the fit's items: a numeric or logical matrix, a data frame or
#'   a sparse matrix of the Matrix package (its unstored cells missing), with
#'   `NA` for missing cells, holding what the model's data hold (counts for
#'   the Poisson model, 0/1 for the logistic model). Its columns are matched to
#'   the fit's items by name when both have column names (every item exactly
#'   once); without names it must have the fit's items, in their order.
#' @param se For `predict(newdata = , type = "scores")` and
#'   `coef(which = "persons")`: whether to give the scores' conditional standard
#'   errors as well (see Details). For `summary()`: whether to show bootstrap
#'   standard errors of the item parameters (see [vcov.tamsel_fit()]), from
#'   `B` refits drawn with `seed`.
#' @param B For `summary(se = TRUE)`: the number of bootstrap data sets.
#' @param nsim For `simulate()`: the number of data sets.
#' @param seed For `simulate()` and `summary(se = TRUE)`: an optional seed; the
#'   caller's random-number state is restored afterwards when a seed is given.
#' @param digits Number of significant digits to print.
#' @param ... For `print()` and `plot()`, passed on to the printing or plotting
#'   function; the other methods take no further arguments and refuse any.
#' @return `predict()`, `fitted()`, `residuals()`: an N x J matrix named after
#'   the data (a sparse matrix for the fit of a sparse `Y`, a vector for
#'   `predict(cells = )`). `predict(newdata = )`: an N_new x J matrix (`"link"`,
#'   `"response"`, every cell, the missing ones included) or the N_new x (K + 1)
#'   scores, intercept column first, named as `fit$theta`'s columns and
#'   `newdata`'s rows; with `se = TRUE`, `list(scores = , se = )`, both of
#'   that shape. `coef()`: a matrix. `logLik()`: an object of class `logLik`.
#'   `simulate()`: a list of `nsim` N x J matrices with `NA` where the fit had
#'   no used cell, and the seed as attribute `"seed"`. `summary()`: an object of
#'   class `summary.tamsel_fit`.
#' @examples
#' sim <- simulate_poisson(150, 10, n_factors = 1, missing = 0.2, seed = 3)
#' fit <- fit_poisson(sim$Y, n_factors = 1)
#' fit
#' head(predict(fit, type = "response"))
#' new <- simulate_poisson(5, 10, n_factors = 1, seed = 4)$Y
#' predict(fit, newdata = new, type = "scores", se = TRUE)
#' c(AIC = AIC(fit), BIC = BIC(fit))
#' @name tamsel_methods
#' @importFrom stats AIC BIC coef fitted logLik nobs predict residuals simulate
NULL

#' @rdname tamsel_methods
#' @export
predict.tamsel_fit <- function(object, newdata = NULL,
                               type = c("link", "response", "scores", "prob"), cells = NULL,
                               se = FALSE, ...) {
  .no_other_arguments(...)
  call <- sys.call()
  type <- .with_user_call(call, .check_choice(type, "type",
                                              c("link", "response", "scores", "prob")))
  if (type == "prob" && is.null(object$thresholds)) {
    .with_user_call(call, .arg_error("type", "\"prob\" applies to ordinal fits, whose cells ",
                                     "have categories; for this model use \"response\""))
  }
  .with_user_call(call, .check_se(se, type))
  if (!is.null(newdata)) {
    if (!is.null(cells)) {
      .with_user_call(call, .arg_error("cells", "cannot go with `newdata`: the new persons' ",
                                       "predictions come for every cell"))
    }
    return(.with_user_call(call, .predict_new(object, newdata, type, se)))
  }
  if (type == "scores") {
    .with_user_call(call, .arg_error("type", "\"scores\" needs `newdata`; the fit's own ",
                                     "scores are coef(fit, \"persons\")"))
  }
  if (!is.null(cells)) {
    at <- .with_user_call(call, .cell_indices(object, cells))
    m <- .link_at(object, at[, 1], at[, 2])
    if (type == "prob") return(.ordinal_prob(object, m, at[, 2]))
    return(if (type == "response") .inverse_link(object, m, at[, 2]) else m)
  }
  if (.n_cells(object) > .max_cells) {
    .with_user_call(call, .arg_error(
      "cells", "is needed: this fit has ",
      format(.n_cells(object), big.mark = ",", scientific = FALSE),
      " cells, too many to predict at once; ask for the cells you need with ",
      "predict(fit, cells = cbind(person, item))"))
  }
  m <- object$theta %*% t(object$A)
  dimnames(m) <- dimnames(object$data$Y)
  if (type == "prob") return(.ordinal_prob(object, m, col(m)))
  if (type == "response") .inverse_link(object, m) else m
}

.check_se <- function(se, type) {
  if (!is.logical(se) || length(se) != 1L || is.na(se)) {
    .arg_error("se", "must be TRUE or FALSE; got ", .describe(se))
  }
  if (se && type != "scores") {
    .arg_error("se", "applies only to type = \"scores\": the standard errors are those of the ",
               "new persons' scores")
  }
  invisible(se)
}

# Above this many cells, predict() wants the cells it is to predict.
.max_cells <- 1e8

# The (person, item) index pairs of `cells`: a two-column matrix or data frame of indices, or
# of names of persons and items.
.cell_indices <- function(object, cells) {
  if (is.data.frame(cells)) {
    cells <- lapply(cells, function(x) if (is.factor(x)) as.character(x) else x)
  } else if (is.matrix(cells)) {
    cells <- list(cells[, 1], cells[, 2])[seq_len(min(2L, ncol(cells)))]
  }
  if (!is.list(cells) || length(cells) != 2L) {
    .arg_error("cells", "must be a two-column matrix or data frame: persons (rows of Y) in ",
               "the first column, items (columns of Y) in the second")
  }
  index <- function(x, names, n, what) {
    if (is.character(x)) {
      at <- match(x, names)
      if (anyNA(at)) {
        .arg_error("cells", "names ", what, " that the fit does not have: ",
                   paste(utils::head(unique(x[is.na(at)]), 5), collapse = ", "))
      }
      return(at)
    }
    if (!is.numeric(x) || anyNA(x) || any(x != round(x)) || any(x < 1 | x > n)) {
      .arg_error("cells", "must hold ", what, " as names or whole numbers from 1 to ", n)
    }
    as.integer(x)
  }
  # Across processes, the persons are this process's own.
  cbind(index(cells[[1]], rownames(object$theta), nrow(object$theta), "persons"),
        index(cells[[2]], rownames(object$A), object$n_items, "items"))
}

# The linear predictor of the cells (persons[k], items[k]), a million cells at a time.
.link_at <- function(object, persons, items) {
  out <- numeric(length(persons))
  # No cells (a sparse Y whose stored cells are all NA): no chunk.
  for (start in seq.int(1, by = 2^20, length.out = ceiling(length(persons) / 2^20))) {
    k <- start:min(length(persons), start + 2^20 - 1)
    out[k] <- rowSums(object$theta[persons[k], , drop = FALSE] *
                        object$A[items[k], , drop = FALSE])
  }
  out
}

# The used stored cells of a sparse fit: their rows and columns (from 1) and data, and the
# pattern they make, as a dgCMatrix with Y's dimensions.
.stored_cells <- function(object) {
  Y <- object$data$Y
  used <- .used_cells(object$data)
  columns <- rep.int(seq_len(ncol(Y)), diff(Y@p))
  list(rows = Y@i[used] + 1L, cols = columns[used], y = Y@x[used],
       like = function(values) {
         Matrix::sparseMatrix(i = Y@i[used] + 1L, j = columns[used], x = values, dims = dim(Y),
                              dimnames = dimnames(Y))
       })
}

#' @rdname tamsel_methods
#' @export
fitted.tamsel_fit <- function(object, ...) {
  .no_other_arguments(...)
  if (isTRUE(object$data$sparse)) {
    cells <- .stored_cells(object)
    return(cells$like(.inverse_link(object, .link_at(object, cells$rows, cells$cols),
                                    cells$cols)))
  }
  predict(object, type = "response")
}

#' @rdname tamsel_methods
#' @export
residuals.tamsel_fit <- function(object, type = c("response", "pearson"), ...) {
  .no_other_arguments(...)
  type <- .with_user_call(sys.call(), .check_choice(type, "type", c("response", "pearson")))
  pearson <- function(r, mu, item, m) {
    if (type == "pearson") r / .model_sd(object, mu, item, m) else r
  }
  if (isTRUE(object$data$sparse)) {
    cells <- .stored_cells(object)
    m <- .link_at(object, cells$rows, cells$cols)
    mu <- .inverse_link(object, m, cells$cols)
    return(cells$like(pearson(cells$y - mu, mu, cells$cols, m)))
  }
  m <- predict(object)
  mu <- .inverse_link(object, m)
  out <- pearson(object$data$Y - mu, mu, col(mu), m)
  out[!.used_cells(object$data)] <- NA
  out
}

#' @rdname tamsel_methods
#' @export
coef.tamsel_fit <- function(object, which = c("items", "persons"), standardized = FALSE,
                            se = FALSE, ...) {
  .no_other_arguments(...)
  .with_user_call(sys.call(), {
    which <- .check_choice(which, "which", c("items", "persons"))
    standardized <- .check_flag(standardized, "standardized")
    se <- .check_flag(se, "se")
    if (standardized && which != "items") {
      .arg_error("standardized", "applies to which = \"items\"; the scores are standardised ",
                 "already")
    }
    if (se && which != "persons") {
      .arg_error("se", "applies to which = \"persons\"; the items' standard errors come ",
                 "from vcov(fit) (a bootstrap)")
    }
    if (standardized) return(.standardized_items(object))
    if (se) return(.own_person_se(object))
    switch(which, items = object$A, persons = object$theta)
  })
}

# The residual sum of squares over the used cells, divided by their number. The objective
# is that sum divided by the variance and by all N x J cells, evaluated by the compiled core
# at the estimates, so no pass over the data is needed.
.residual_variance <- function(object) {
  .loss_obj(object) * .n_cells(object) * object$sigma_square / object$n_obs
}

.n_cells <- function(object) as.double(object$n_persons) * object$n_items

.n_parameters <- function(object) {
  Q <- object$settings$Q
  free_items <- if (is.null(Q)) length(object$A) else sum(Q != 0)
  object$n_persons * object$settings$n_factors + free_items +
    .model(object$model)$n_parameters(object)
}

#' @rdname tamsel_methods
#' @export
logLik.tamsel_fit <- function(object, ...) {
  .no_other_arguments(...)
  # A penalty shrinks the parameters without removing any: there is no count of them for
  # the information criteria to charge (see AIC.tamsel_fit()).
  df <- if (.penalised(object)) NA_real_ else .n_parameters(object)
  structure(.model(object$model)$log_lik(object), df = df, nobs = object$n_obs,
            class = "logLik")
}

#' @rdname tamsel_methods
#' @param k For `AIC()`, the charge per parameter (2).
#' @export
AIC.tamsel_fit <- function(object, ..., k = 2) {
  .refuse_penalised_criterion(object, "AIC")
  stats::AIC(logLik(object, ...), k = k)
}

#' @rdname tamsel_methods
#' @export
BIC.tamsel_fit <- function(object, ...) {
  .refuse_penalised_criterion(object, "BIC")
  stats::BIC(logLik(object, ...))
}

.refuse_penalised_criterion <- function(object, what) {
  if (!.penalised(object)) return(invisible())
  stop(what, " counts the fit's parameters, and a penalty shrinks them without removing ",
       "any: a penalised joint fit has no count of them that ", what, " could charge. ",
       "Compare penalised fits by their held-out scores (select_n_factors(..., penalty = ))",
       call. = FALSE)
}

#' @rdname tamsel_methods
#' @export
nobs.tamsel_fit <- function(object, ...) {
  .no_other_arguments(...)
  object$n_obs
}

#' @rdname tamsel_methods
#' @export
simulate.tamsel_fit <- function(object, nsim = 1, seed = NULL, ...) {
  .no_other_arguments(...)
  call <- sys.call()
  nsim <- .with_user_call(call, .check_whole(nsim, "nsim", 1, "the number of data sets"))
  rng <- .with_user_call(call, .use_seed(seed))
  on.exit(rng$restore(), add = TRUE)
  record <- .model(object$model)
  parameters <- record$draw_parameters(object)
  draw <- function(m, item) record$draw(m, parameters, item)
  if (isTRUE(object$data$sparse)) {
    cells <- .stored_cells(object)
    m <- .link_at(object, cells$rows, cells$cols)
    out <- lapply(seq_len(nsim), function(s) cells$like(as.double(draw(m, cells$cols))))
    attr(out, "seed") <- rng$seed
    return(out)
  }
  m <- predict(object)
  unused <- !.used_cells(object$data)
  out <- lapply(seq_len(nsim), function(s) {
    y <- array(draw(m, col(m)), dim(m), dimnames(m))
    y[unused] <- NA
    y
  })
  attr(out, "seed") <- rng$seed
  out
}

#' @rdname tamsel_methods
#' @export
print.tamsel_fit <- function(x, digits = 4, ...) {
  digits <- .with_user_call(sys.call(), .check_digits(digits))
  cat(.model_title(x), "\n", sep = "")
  cat(sprintf("%d persons x %d items, %d used cells (%.1f%%); %d factor%s%s\n",
              x$n_persons, x$n_items, as.integer(x$n_obs),
              100 * x$n_obs / (as.double(x$n_persons) * x$n_items),
              x$settings$n_factors, if (x$settings$n_factors == 1L) "" else "s",
              if (x$settings$rotate != "none") paste0(", ", x$settings$rotate, " rotation")
              else ""))
  cat("Objective:", format(x$obj, digits = digits), "  C:", format(x$settings$C, digits = digits),
      .penalty_text(x, digits), "  tol:", format(x$settings$tol), "  time:",
      sprintf("%.2fs", x$time), "\n")
  cat(.convergence_text(x), .optimality_text(x), "\n", sep = "")
  if (!is.null(x$dispersion)) {
    cat("Size phi:", format(stats::median(x$dispersion), digits = digits), "(median)")
    if (x$dispersion_capped > 0) cat(";", x$dispersion_capped, "at the cap", .dispersion_cap)
    cat("\n")
  }
  cat("\nItem parameters (first rows):\n")
  print(utils::head(round(x$A, digits)), ...)
  .print_phi(x$Phi, digits)
  invisible(x)
}

# The penalty as print() and summary() show it: nothing for a fit without one.
.penalty_text <- function(x, digits = 4) {
  penalty <- x$settings$penalty
  if (!any(penalty > 0)) return("")
  shown <- if (penalty[[1]] == penalty[[2]]) {
    format(penalty[[1]], digits = digits)
  } else {
    paste0(format(penalty[["persons"]], digits = digits), " (persons), ",
           format(penalty[["items"]], digits = digits), " (items)")
  }
  paste("  penalty:", shown)
}

# The factor correlations, where they are not the identity.
.print_phi <- function(Phi, digits) {
  if (is.null(Phi) || isTRUE(all.equal(unname(Phi), diag(nrow(Phi))))) return(invisible())
  cat("\nFactor correlations (Phi):\n")
  print(round(Phi, digits))
}

# The largest relative optimality residual of the rows and the solver, as print() and
# summary() append them to the convergence line; nothing for a fit that lacks them.
.optimality_text <- function(x) {
  if (is.null(x$optimality) || is.na(x$optimality)) return("")
  sprintf("; optimality residual %s (%s solver)", format(x$optimality, digits = 3),
          if (is.null(x$settings$solver)) "gradient" else x$settings$solver)
}

# "Converged after 12 iterations" or why not.
.convergence_text <- function(x) {
  n <- x$iterations
  its <- sprintf("%d iteration%s", n, if (identical(n, 1L)) "" else "s")
  if (isTRUE(x$converged)) return(paste("Converged after", its))
  if (!is.finite(x$obj)) return(paste("Did not converge: the objective is not finite after", its))
  if (isTRUE(x$stalled)) {
    return(paste("Not converged: stalled (no decrease, optimality residual above tol) after",
                 its))
  }
  sprintf("Not converged: stopped at max_iter = %s after %s", format(x$settings$max_iter), its)
}

.model_title <- function(x) {
  paste0(.model(x$model)$title,
         if (is.null(x$settings$Q)) " exploratory" else " confirmatory",
         " factor model, constrained joint maximum likelihood")
}

#' @rdname tamsel_methods
#' @export
summary.tamsel_fit <- function(object, standardized = FALSE, se = FALSE, B = 200, seed = NULL,
                               ...) {
  .no_other_arguments(...)
  call <- sys.call()
  standardized <- .with_user_call(call, .check_flag(standardized, "standardized"))
  se <- .with_user_call(call, .check_flag(se, "se"))
  ll <- logLik(object)
  C <- object$settings$C
  # Estimates held at the bound: C limits them on purpose, and print() says so.
  # The balls hold in the compiled fit's basis, not in the reported one.
  held <- .fitted_basis(object)
  on_bound <- c(persons = sum(sqrt(rowSums(held$theta^2)) >= C * (1 - 1e-6)),
                items = sum(sqrt(rowSums(held$A^2)) >= C * (1 - 1e-6)))
  out <- list(
    title = .model_title(object), call = object$call,
    intercepts = object$A[, 1],
    loadings = object$A[, -1, drop = FALSE],
    pattern = object$settings$Q,
    score_sd = apply(object$theta[, -1, drop = FALSE], 2, stats::sd),
    logLik = ll, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
    obj = object$obj, n_obs = object$n_obs, n_persons = object$n_persons,
    n_items = object$n_items, settings = object$settings, time = object$time,
    convergence = paste0(.convergence_text(object), .optimality_text(object)),
    optimality = object$optimality, on_bound = on_bound, Phi = object$Phi,
    standardized = if (standardized) .with_user_call(call, .standardized_items(object)),
    se = if (se) {
      V <- .with_user_call(call, vcov(object, B = B, seed = seed))
      matrix(sqrt(diag(V)), nrow(object$A), dimnames = dimnames(object$A))
    }
  )
  out <- c(out, .model(object$model)$summary_parameters(object))
  class(out) <- "summary.tamsel_fit"
  out
}

#' @rdname tamsel_methods
#' @export
print.summary.tamsel_fit <- function(x, digits = 3, ...) {
  digits <- .with_user_call(sys.call(), .check_digits(digits))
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
  if (!is.null(x$se)) {
    cat("\nStandard errors (parametric bootstrap, see ?tamsel_bootstrap):\n")
    print(round(x$se, digits))
  }
  .print_phi(x$Phi, digits)
  if (!is.null(x$standardized)) {
    cat("\nStandardised loadings, communalities h2 and uniquenesses u2:\n")
    print(round(x$standardized, digits))
    cat("\nVariance explained:\n")
    print(round(attr(x$standardized, "explained"), digits))
  }
  cat("\nSD of factor scores:", paste(format(x$score_sd, digits = digits), collapse = "  "),
      "\n")
  if (!is.null(x$residual_variance)) {
    cat("Residual variance:", format(x$residual_variance, digits = digits), "\n")
  }
  if (!is.null(x$dispersion)) .print_dispersion(x, digits)
  if (!is.null(x$thresholds)) {
    cat("\nCut points (first rows; each item's categories from its smallest):\n")
    print(utils::head(round(x$thresholds, digits)))
  }
  if (is.na(attr(x$logLik, "df"))) {
    cat(sprintf("log-likelihood %s (of the cells; a penalised fit has no AIC or BIC)\n",
                format(as.numeric(x$logLik), digits = 8)))
  } else {
    cat(sprintf("log-likelihood %s (df %d)   AIC %s   BIC %s\n",
                format(as.numeric(x$logLik), digits = 8), attr(x$logLik, "df"),
                format(x$AIC, digits = 8), format(x$BIC, digits = 8)))
  }
  cat(sprintf("Objective %s   C %s%s   tol %s   start %s   %.2fs\n",
              format(x$obj, digits = 6), format(x$settings$C, digits = 4),
              .penalty_text(x), format(x$settings$tol), x$settings$start, x$time))
  cat(x$convergence, "\n", sep = "")
  hit <- !is.na(x$on_bound) & x$on_bound > 0
  if (any(hit)) {
    total <- c(persons = x$n_persons, items = x$n_items)
    cat(strwrap(sprintf(paste(
      "Note: the estimates of %s sit on the bound C = %s. C limits them on purpose: it is a",
      "regulariser, and a larger C, though it fits these cells more closely, may predict",
      "others worse. For a cross-validated choice of C:"),
      paste(sprintf("%d of %d %s", x$on_bound[hit], total[hit], names(total)[hit]),
            collapse = " and "), format(x$settings$C, digits = 4))),
      "  select_n_factors(..., C = c(...))", sep = "\n")
  }
  invisible(x)
}

# The negative binomial sizes: their spread, and the items at the cap.
.print_dispersion <- function(x, digits) {
  phi <- x$dispersion
  cat(sprintf("Size phi (%s): ", if (x$dispersion_estimated) "estimated" else "fixed"))
  if (length(unique(phi)) == 1L) {
    cat(format(phi[[1]], digits = digits), "for every item\n")
  } else {
    q <- stats::quantile(phi, c(0, 0.5, 1), names = FALSE)
    cat(sprintf("min %s  median %s  max %s\n", format(q[1], digits = digits),
                format(q[2], digits = digits), format(q[3], digits = digits)))
  }
  if (x$dispersion_capped > 0) {
    cat(sprintf("%d item%s at the cap %g (Poisson-like): %s\n", x$dispersion_capped,
                if (x$dispersion_capped == 1) "" else "s", .dispersion_cap,
                paste(utils::head(names(phi)[phi >= .dispersion_cap], 5), collapse = ", ")))
  }
}

#' @rdname tamsel_methods
#' @param main Title of the plot; by default one that names what is drawn.
#' @export
plot.tamsel_fit <- function(x, which = c("loadings", "convergence", "information"), main = NULL,
                            ...) {
  which <- .with_user_call(sys.call(), .check_choice(which, "which",
                                                     c("loadings", "convergence",
                                                       "information")))
  if (which == "information") {
    .plot_information(.with_user_call(sys.call(), item_information(x)), main, ...)
  } else if (which == "convergence") {
    .plot_convergence(x, if (is.null(main)) "Convergence of the fit" else main, ...)
  } else {
    .plot_loadings(x, if (is.null(main)) "Estimated loadings" else main, ...)
  }
  invisible(x)
}

# The decrease of the objective in every iteration, on a log scale: the first from the
# objective at the start. Decreases that are not positive (the objective went up, or did
# not move) cannot be shown on that scale and are marked at the bottom.
.plot_convergence <- function(x, main, ...) {
  objective <- c(x$start_obj, x$trace)
  decrease <- -diff(objective)
  it <- seq_along(decrease)
  positive <- is.finite(decrease) & decrease > 0
  tol <- x$settings$tol
  shown <- c(decrease[positive], if (tol > 0) tol)
  ylim <- if (length(shown)) range(shown) else c(1e-16, 1)
  if (ylim[1] == ylim[2]) ylim <- ylim * c(0.5, 2)
  op <- graphics::par(mar = c(5, 5, 4, 5))
  on.exit(graphics::par(op), add = TRUE)
  graphics::plot(it[positive], decrease[positive], log = "y", type = "b", pch = 19, cex = 0.6,
                 xlim = c(0.5, max(1, length(it)) + 0.5), ylim = ylim, xaxt = "n",
                 xlab = "iteration", ylab = "decrease of the objective", main = main, ...)
  graphics::axis(1, at = unique(pmax(1, round(pretty(c(1, length(it)))))))
  if (any(!positive)) {
    graphics::points(it[!positive], rep(ylim[1], sum(!positive)), pch = 4, col = "red")
  }
  if (tol > 0) {
    graphics::abline(h = tol, lty = 2, col = "grey40")
    graphics::mtext(sprintf("tol = %g", tol), side = 4, at = tol, las = 1, cex = 0.7,
                    line = 0.3)
  }
  graphics::mtext(.convergence_text(x), side = 3, line = 0.4, cex = 0.8)
}

.plot_loadings <- function(x, main, ...) {
  L <- x$A[, -1, drop = FALSE]
  # The colour scale spans the finite loadings; a cell that is not finite stays blank.
  lim <- max(abs(L[is.finite(L)]), 1e-8)
  cols <- grDevices::hcl.colors(21, "Blue-Red 3")
  op <- graphics::par(mar = c(5, 7, 3, 2))
  on.exit(graphics::par(op), add = TRUE)
  graphics::image(seq_len(ncol(L)), seq_len(nrow(L)), t(L)[, rev(seq_len(nrow(L))), drop = FALSE],
                  zlim = c(-lim, lim), col = cols, axes = FALSE, xlab = "factor", ylab = "",
                  main = main, ...)
  graphics::axis(1, at = seq_len(ncol(L)), labels = colnames(L))
  graphics::axis(2, at = seq_len(nrow(L)), labels = rev(rownames(L)), las = 1,
                 cex.axis = 0.7)
  # Dark cells get white numbers, so that every value stays legible.
  graphics::text(rep(seq_len(ncol(L)), each = nrow(L)), rep(rev(seq_len(nrow(L))), ncol(L)),
                 format(round(L, 2)), cex = 0.6,
                 col = ifelse(abs(L) > 0.6 * lim, "white", "black"))
}
