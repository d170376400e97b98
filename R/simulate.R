# Seeds for simulation. With a seed, the caller's stream is put back afterwards (or removed,
# if there was none), so that a seeded simulation leaves no trace on later random numbers.
.use_seed <- function(seed) {
  if (!is.null(seed) && !.is_number(seed)) {
    .arg_error("seed", "must be NULL or a single finite number; got ", .describe(seed))
  }
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (is.null(seed)) {
    if (!had) stats::runif(1)
    return(list(seed = get(".Random.seed", envir = env), restore = function() NULL))
  }
  old <- if (had) get(".Random.seed", envir = env)
  set.seed(seed)
  list(seed = seed, restore = function() {
    if (had) assign(".Random.seed", old, envir = env)
    else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  })
}

#' Simulate data from the linear, Poisson, negative binomial or logistic factor model
#'
#' Draws a persons x items data matrix from the model with a known truth, for
#' trying out the fit. Items load on one factor each, in contiguous blocks (a
#' simple structure, returned as `Q`); factor scores are standard normal.
#'
#' @param n_persons,n_items Numbers of persons (rows) and items (columns),
#'   whole numbers >= 2.
#' @param n_factors Number of latent factors, a whole number between 1 and
#'   `n_items`.
#' @param missing Share of cells set to `NA` at random, in \[0, 1); every person
#'   and item keeps at least one observed cell.
#' @param loadings Range of the non-zero loadings (drawn uniformly).
#' @param intercepts Range of the item intercepts (drawn uniformly).
#' @param noise_sd Standard deviation of the Gaussian noise (linear model).
#' @param seed `NULL` to draw from the current random-number stream, or a
#'   number: the draws are then reproducible and the caller's random-number
#'   state is left exactly as it was.
#' @return A list with `Y` (the data, `NA` in missing cells; for the Poisson
#'   and logistic models an integer matrix), the true `theta` (N x (K + 1),
#'   first column 1), `A` (J x (K + 1), intercepts first) and `Q`, `mean` (the
#'   true mean of every cell: for the logistic model the probability of a 1),
#'   for the linear model `noise_sd`, and for the negative binomial model
#'   `dispersion` (the size of every item).
#' @examples
#' sim <- simulate_linear(100, 8, n_factors = 2, missing = 0.1, seed = 42)
#' dim(sim$Y)
#' mean(is.na(sim$Y))
#' counts <- simulate_poisson(100, 8, seed = 42)
#' range(counts$Y)
#' answers <- simulate_logistic(100, 8, n_factors = 2, seed = 42)
#' colMeans(answers$Y)
#' @export
simulate_linear <- function(n_persons, n_items, n_factors = 1, missing = 0,
                            loadings = c(0.5, 1), intercepts = c(-0.5, 0.5), noise_sd = 0.5,
                            seed = NULL) {
  .with_user_call(sys.call(), {
    noise_sd <- .check_number(noise_sd, "noise_sd", 0, FALSE, "the noise standard deviation")
    .simulate("linear", n_persons, n_items, n_factors, missing, loadings, intercepts,
              list(noise_sd = noise_sd), seed)
  })
}

#' @rdname simulate_linear
#' @export
simulate_poisson <- function(n_persons, n_items, n_factors = 1, missing = 0,
                             loadings = c(0.3, 0.6), intercepts = c(0.5, 1.5), seed = NULL) {
  .with_user_call(sys.call(), .simulate("poisson", n_persons, n_items, n_factors, missing,
                                          loadings, intercepts, list(), seed))
}

#' @rdname simulate_linear
#' @export
simulate_logistic <- function(n_persons, n_items, n_factors = 1, missing = 0,
                              loadings = c(0.8, 1.6), intercepts = c(-1.5, 1.5), seed = NULL) {
  .with_user_call(sys.call(), .simulate("logistic", n_persons, n_items, n_factors, missing,
                                          loadings, intercepts, list(), seed))
}

#' @rdname simulate_linear
#' @param dispersion For `simulate_negbin()`: the size \eqn{\phi}{phi} of the
#'   negative binomial counts (variance \eqn{\mu + \mu^2 / \phi}{mu + mu^2 /
#'   phi}), one positive number for every item or one per item.
#' @export
simulate_negbin <- function(n_persons, n_items, n_factors = 1, missing = 0,
                            loadings = c(0.3, 0.6), intercepts = c(0.5, 1.5), dispersion = 2,
                            seed = NULL) {
  .with_user_call(sys.call(), {
    dispersion <- .check_dispersion(dispersion)
    J <- .check_whole(n_items, "n_items", 2, "the number of items")
    .simulate("negbin", n_persons, n_items, n_factors, missing, loadings, intercepts,
              list(dispersion = .dispersion_per_item(dispersion, J)), seed)
  })
}

.check_range <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 2L || anyNA(x) || !all(is.finite(x)) || x[1] > x[2]) {
    .arg_error(arg, "must be two finite numbers, lower then upper; got ", .describe(x))
  }
  x
}

# The draw behind the simulators. `parameters` are the model's own (see .model_record()),
# checked; they are passed to its draw and returned with the truth.
.simulate <- function(model, n_persons, n_items, n_factors, missing, loadings, intercepts,
                      parameters, seed) {
  N <- .check_whole(n_persons, "n_persons", 2, "the number of persons")
  J <- .check_whole(n_items, "n_items", 2, "the number of items")
  K <- .check_whole(n_factors, "n_factors", 1, "the number of latent factors")
  if (K > J) .arg_error("n_factors", "must be at most n_items (", J, "); got ", K)
  if (!.is_number(missing) || missing < 0 || missing >= 1) {
    .arg_error("missing", "must be a single number in [0, 1) (the share of missing ",
               "cells); got ", .describe(missing))
  }
  loadings <- .check_range(loadings, "loadings")
  intercepts <- .check_range(intercepts, "intercepts")
  rng <- .use_seed(seed)
  on.exit(rng$restore(), add = TRUE)

  Q <- cbind(1, outer(ceiling(seq_len(J) * K / J), seq_len(K), "==") * 1)
  A <- cbind(stats::runif(J, intercepts[1], intercepts[2]),
             matrix(stats::runif(J * K, loadings[1], loadings[2]), J, K) * Q[, -1])
  theta <- cbind(1, matrix(stats::rnorm(N * K), N, K))
  record <- .model(model)
  m <- theta %*% t(A)
  mu <- record$inverse_link(m, parameters, col(m))
  Y <- matrix(record$draw(m, parameters, col(m)), N, J)
  if (missing > 0) {
    miss <- matrix(stats::runif(N * J) < missing, N, J)
    # Keep one observed cell in every row and column, so every simulated data set can be fitted.
    for (i in which(rowSums(!miss) == 0)) miss[i, sample.int(J, 1)] <- FALSE
    for (j in which(colSums(!miss) == 0)) miss[sample.int(N, 1), j] <- FALSE
    Y[miss] <- NA
  }
  persons <- paste0("P", seq_len(N))
  items <- paste0("I", seq_len(J))
  factors <- c("(Intercept)", paste0("F", seq_len(K)))
  dimnames(Y) <- dimnames(mu) <- list(persons, items)
  dimnames(theta) <- list(persons, factors)
  dimnames(A) <- dimnames(Q) <- list(items, factors)
  c(list(Y = Y, theta = theta, A = A, Q = Q, mean = mu), parameters)
}
