#' Fit a linear or Poisson latent factor model
#'
#' Fits a latent factor model to a persons x items data matrix that may have
#' missing cells, by constrained joint maximum likelihood (CJMLE).
#'
#' @section The model:
#' Person \eqn{i} has a parameter vector \eqn{\theta_i = (1, \theta_{i1}, \dots,
#' \theta_{iK})}{theta_i = (1, theta_i1, ..., theta_iK)}: a fixed 1 (the person
#' intercept) followed by its \eqn{K} = `n_factors` factor scores. Item \eqn{j}
#' has \eqn{a_j = (a_{j0}, a_{j1}, \dots, a_{jK})}{a_j = (a_j0, a_j1, ..., a_jK)}:
#' its intercept \eqn{a_{j0}}{a_j0} followed by its loadings. The linear
#' predictor of cell \eqn{(i, j)} is \eqn{m_{ij} = \theta_i^\top a_j}{m_ij =
#' theta_i' a_j}, so `theta` is N x (K + 1) and `A` is J x (K + 1).
#'
#' * `fit_linear()`: \eqn{Y_{ij} \sim N(m_{ij}, \sigma^2)}{Y_ij ~ N(m_ij,
#'   sigma^2)}. The objective is
#'   \deqn{\frac{1}{NJ} \sum_{i,j} \Omega_{ij} (Y_{ij} - m_{ij})^2 / \sigma^2.}{
#'   sum_ij Omega_ij (Y_ij - m_ij)^2 / sigma^2 / (N J).}
#' * `fit_poisson()`: \eqn{Y_{ij} \sim \mathrm{Poisson}(\exp(m_{ij}))}{Y_ij ~
#'   Poisson(exp(m_ij))}. The objective is
#'   \deqn{\frac{1}{NJ} \sum_{i,j} \Omega_{ij} (\exp(m_{ij}) - Y_{ij} m_{ij}),}{
#'   sum_ij Omega_ij (exp(m_ij) - Y_ij m_ij) / (N J),}
#'   the negative log-likelihood without the \eqn{\log Y_{ij}!}{log Y_ij!} term.
#'
#' Both are minimised subject to \eqn{\|\theta_i\| \le C}{||theta_i|| <= C} for
#' every person and \eqn{\|a_j\| \le C}{||a_j|| <= C} for every item (Euclidean
#' norms, the intercepts included). \eqn{\Omega_{ij}}{Omega_ij} is 1 for a cell
#' that is used and 0 otherwise. The objective is divided by all \eqn{NJ} cells,
#' not by the observed ones. The fit alternates projected gradient updates of all
#' persons and of all items until an iteration lowers the objective by no more
#' than `tol`.
#'
#' A loading pattern `Q` (J x (K + 1), intercept column first) makes the fit
#' confirmatory: where `Q` is 0 the element of `A` never moves from its start.
#' The default start puts 0 there, so a 0 in `Q` fixes that loading at 0; a
#' user `start` can fix it at another value. Without `Q` every loading and
#' intercept is free (an exploratory fit), and the factors can be rotated.
#'
#' @section Missing cells:
#' `NA` (or `NaN`) in `Y` marks a missing cell. Such a cell gets a 0 in the
#' indicator and a 0 in the data before the compiled core sees it, so it never
#' enters the fit. `Omega` can in addition mark observed cells as unused, for
#' example to hold them out for validation. [fitted()] and [predict()] return
#' values for every cell, the missing ones included.
#'
#' @section Defaults and how they were chosen:
#' * `C`: `max(5, sqrt(1 + qchisq(0.9999, n_factors)))`. The person ball then
#'   holds the intercept and all but one in 10,000 standard normal factor score
#'   vectors, and an item ball of radius 5 holds the intercept and loadings of
#'   standardised data with room to spare. For counts the radius is raised,
#'   when needed, to `1 + sqrt(L^2 + n_factors)`, `L` being the largest
#'   absolute log mean count of an item, so that the item intercepts fit with a
#'   loading of up to 1 per factor. Too small a `C` biases the estimates towards
#'   0; too large a `C` slows nothing down but gives up the protection that the
#'   bound gives against runaway estimates of persons or items with few cells.
#' * `tol = 1e-6`: the objective is an average over cells, so the fit stops
#'   when an iteration improves the average cell's loss by no more than one
#'   millionth; on standardised data or counts the estimates are then settled
#'   well below their standard errors.
#' * `sigma_square = 1`: the variance does not move the optimum of the linear
#'   model. It scales the objective, and so the effective step sizes and the
#'   meaning of `tol`; 1 suits standardised data. The residual variance
#'   estimated at the optimum is reported by [summary()] and used by [logLik()].
#'
#' @param Y A numeric matrix or data frame, persons in rows, items in columns.
#'   `NA` marks a missing cell. For `fit_poisson()`, counts (whole numbers >= 0).
#' @param n_factors Number of latent factors, a whole number >= 1. The intercept
#'   comes on top: `theta` and `A` have `n_factors + 1` columns.
#' @param Q `NULL` (exploratory) or a J x (`n_factors` + 1) matrix of 0 and 1,
#'   the loading pattern, intercept column first; 1 lets that element of `A`
#'   move.
#' @param Omega `NULL` or an N x J matrix of 0 and 1 (numeric or logical); 0
#'   leaves a cell out of the fit even when `Y` has a value there.
#' @param start `NULL` for data-driven starting values (a truncated SVD of the
#'   centred data, for counts of `log(y + 0.5)`, with unused cells filled in by
#'   the low-rank fit until the fill settles), or a list with
#'   `theta` (N x (`n_factors` + 1), first column all 1) and `A`
#'   (J x (`n_factors` + 1)).
#' @param C Radius of the constraint ball, a finite number greater than 1;
#'   `NULL` for the default described below.
#' @param tol Convergence tolerance on the decrease of the objective per
#'   iteration, a finite number >= 0.
#' @param sigma_square The variance of the linear model, a finite positive
#'   number.
#' @param rotate For exploratory fits with two or more factors: `"none"`,
#'   `"varimax"` or `"promax"` (via [stats::varimax()] and [stats::promax()]).
#'   Loadings and factor scores are rotated together, so `theta %*% t(A)` is
#'   unchanged; intercepts are left alone. Rotated scores may lie outside the
#'   ball.
#' @param n_threads Number of threads for the compiled core, a whole number of
#'   at least 1; by default at most 2.
#'
#' @return An object of class `c("tamsel_linear", "tamsel_fit")` or
#'   `c("tamsel_poisson", "tamsel_fit")`, a list with
#'   \item{theta}{N x (K + 1) person parameters, first column `(Intercept)` all
#'     1, rows named after `rownames(Y)`.}
#'   \item{A}{J x (K + 1) item parameters: intercepts, then loadings; rows named
#'     after `colnames(Y)`.}
#'   \item{obj}{the final value of the objective.}
#'   \item{sigma_square}{(linear) the variance the fit used.}
#'   \item{settings}{the settings used: `n_factors`, `C`, `tol`,
#'     `sigma_square`, `rotate`, `n_threads`, `start` (`"svd"` or `"user"`),
#'     `Q` (`NULL` when exploratory).}
#'   \item{rotation}{the rotation matrix applied to the loadings, or `NULL`.}
#'   \item{n_obs, n_persons, n_items}{observed cells, rows and columns.}
#'   \item{time}{seconds spent in the compiled fit.}
#'   \item{call}{the call.}
#'   The data are kept by reference for the methods ([residuals()],
#'   [logLik()]).
#'
#' @seealso [summary.tamsel_fit()], [predict.tamsel_fit()],
#'   [select_n_factors()], [simulate_linear()].
#' @examples
#' sim <- simulate_linear(200, 12, n_factors = 2, missing = 0.1, seed = 1)
#' fit <- fit_linear(sim$Y, n_factors = 2, rotate = "varimax")
#' summary(fit)
#' filled <- predict(fit)          # every cell, the missing ones included
#'
#' counts <- simulate_poisson(200, 12, n_factors = 2, missing = 0.1, seed = 2)
#' fitp <- fit_poisson(counts$Y, n_factors = 2, Q = counts$Q)
#' coef(fitp)[1:3, ]
#' @export
fit_linear <- function(Y, n_factors = 1, Q = NULL, Omega = NULL, start = NULL, C = NULL,
                       tol = 1e-6, sigma_square = 1,
                       rotate = c("none", "varimax", "promax"),
                       n_threads = .default_threads()) {
  call <- match.call()
  .with_user_call(sys.call(), {
    rotate <- .check_rotate(rotate)
    sigma_square <- .check_sigma_square(sigma_square)
    .fit_model("linear", call, Y, n_factors, Q, Omega, start, C, tol, sigma_square, rotate,
               n_threads)
  })
}

#' @rdname fit_linear
#' @export
fit_poisson <- function(Y, n_factors = 1, Q = NULL, Omega = NULL, start = NULL, C = NULL,
                        tol = 1e-6, rotate = c("none", "varimax", "promax"),
                        n_threads = .default_threads()) {
  call <- match.call()
  .with_user_call(sys.call(), {
    rotate <- .check_rotate(rotate)
    .fit_model("poisson", call, Y, n_factors, Q, Omega, start, C, tol, NULL, rotate,
               n_threads)
  })
}

.check_rotate <- function(rotate) {
  .check_choice(rotate, "rotate", c("none", "varimax", "promax"))
}

# The default radius; see the documentation of fit_linear().
.default_C <- function(n_factors, data, model) {
  C <- max(5, sqrt(1 + stats::qchisq(0.9999, n_factors)))
  if (model == "poisson") {
    L <- max(abs(log(.observed_col_means(data) + 0.5)))
    C <- max(C, 1 + sqrt(L^2 + n_factors))
  }
  C
}

# Column means over the cells that the fit uses, without an N x J temporary when every cell
# is observed.
.observed_col_means <- function(data) {
  if (is.null(data$omega) && !data$has_na) return(colMeans(data$Y))
  sums <- numeric(data$J)
  for (cols in .column_blocks(data$N, data$J)) {
    sums[cols] <- colSums(data$Y_native[, cols, drop = FALSE] *
                            data$Omega_native[, cols, drop = FALSE])
  }
  sums / colSums(data$Omega_native)
}

# The worker behind fit_linear() and fit_poisson(): checks, start, native fit, result.
.fit_model <- function(model, call, Y, n_factors, Q, Omega, start, C, tol, sigma_square,
                       rotate, n_threads, data = NULL) {
  n_factors <- .check_whole(n_factors, "n_factors", 1, "the number of latent factors")
  tol <- .check_tol(tol)
  n_threads <- .check_n_threads(n_threads)
  if (is.null(data)) data <- .prepare_data(Y, Omega, model)
  K <- n_factors + 1L
  if (n_factors >= min(data$N, data$J)) {
    .arg_error("n_factors", "must be smaller than both the number of persons (", data$N,
               ") and of items (", data$J, "); got ", n_factors)
  }
  Q <- .check_Q(Q, data$J, K)
  if (!is.null(Q) && rotate != "none") {
    .arg_error("rotate", "applies to exploratory fits only (Q = NULL); a loading pattern ",
               "already fixes the orientation of the factors")
  }
  start <- .check_start(start, data$N, data$J, K)
  C <- if (is.null(C)) .default_C(n_factors, data, model) else .check_C(C)

  Q_native <- if (is.null(Q)) matrix(1, data$J, K) else Q
  if (is.null(start)) {
    start <- .start_from_svd(.svd_components(data, model, n_factors), n_factors, Q, C)
    start_kind <- "svd"
    # Items that do not fit in the ball even at the start mean that the data are on a
    # scale the radius was not chosen for; the estimates would be pulled towards 0.
    if (start$items_shrunk > 0) {
      warning(sprintf(paste0(
        "%d of %d items have intercepts and loadings too large for the ball of radius ",
        "C = %s; their estimates will be held on its bound. Standardise Y (e.g. with ",
        "scale()) or choose a larger C"), start$items_shrunk, data$J, format(C, digits = 4)),
        call. = FALSE)
    }
  } else {
    start_kind <- "user"
  }

  time <- system.time(native <- .with_threads(n_threads, switch(model,
    linear = .cjmle_linear(data$Y_native, data$Omega_native, start$theta, start$A, Q_native,
                           sigma_square, C, tol, FALSE),
    poisson = .cjmle_poisson(data$Y_native, data$Omega_native, start$theta, start$A,
                             Q_native, C, tol))))[["elapsed"]]
  if (!is.finite(native$obj)) {
    warning("the objective is not finite at the estimates (", native$obj, "); the fit ",
            "diverged. Try a smaller C or other starting values", call. = FALSE)
  }

  theta <- native$theta
  A <- native$A
  rotation <- NULL
  if (rotate != "none" && n_factors >= 2L) {
    r <- .rotate(theta, A, rotate)
    theta <- r$theta
    A <- r$A
    rotation <- r$rotation
  }
  factor_names <- c("(Intercept)", paste0("F", seq_len(n_factors)))
  item_names <- colnames(data$Y)
  if (is.null(item_names)) item_names <- paste0("V", seq_len(data$J))
  dimnames(theta) <- list(rownames(data$Y), factor_names)
  dimnames(A) <- list(item_names, factor_names)

  fit <- list(
    theta = theta, A = A, obj = native$obj,
    sigma_square = if (model == "linear") native$sigma_square,
    settings = list(n_factors = n_factors, C = C, tol = tol, sigma_square = sigma_square,
                    rotate = rotate, n_threads = n_threads, start = start_kind, Q = Q),
    rotation = rotation,
    n_obs = data$n_obs, n_persons = data$N, n_items = data$J,
    time = time, call = call, model = model,
    data = list(Y = data$Y, omega = data$omega)
  )
  if (model == "poisson") fit$sigma_square <- NULL
  class(fit) <- c(paste0("tamsel_", model), "tamsel_fit")
  fit
}

# Rotates the factor part of A by `method` and counter-rotates the scores, so that
# theta %*% t(A) stays as it was: A_f T and theta_f solve(T)'.
.rotate <- function(theta, A, method) {
  f <- seq_len(ncol(A))[-1]
  r <- switch(method,
              varimax = stats::varimax(A[, f, drop = FALSE]),
              promax = stats::promax(A[, f, drop = FALSE]))
  T <- unclass(r$rotmat)
  A[, f] <- A[, f, drop = FALSE] %*% T
  theta[, f] <- theta[, f, drop = FALSE] %*% t(solve(T))
  list(theta = theta, A = A, rotation = T)
}
