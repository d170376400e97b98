# Small problems and call helpers shared by the routine tests.

# The suite stays within the two cores that R CMD check allows, however it is run: fits
# that leave n_threads to its default then take at most 2 (see .default_threads()).
if (!nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")

# A linear-model problem: data from a K-factor model with noise, a few unobserved cells,
# a loading pattern with zeros, and starting values whose first person column is 1 and
# whose loadings outside the pattern start at 0.
rt_linear_problem <- function(N = 12, J = 5, K = 3, seed = 1, sigma_square = 0.5, C = 4,
                           tol = 1e-6) {
  set.seed(seed)
  theta_true <- cbind(1, matrix(rnorm(N * (K - 1)), N))
  A_true <- matrix(rnorm(J * K, sd = 0.8), J)
  Q <- matrix(1, J, K)
  zero_rows <- seq(1, J, by = 2)
  Q[cbind(zero_rows, 2 + (zero_rows %/% 2) %% (K - 1))] <- 0
  A_true[Q == 0] <- 0
  Y <- theta_true %*% t(A_true) + matrix(rnorm(N * J, sd = 0.4), N)
  Omega <- matrix(1, N, J)
  Omega[sample(N * J, max(1, N * J %/% 10))] <- 0
  theta <- cbind(1, matrix(rnorm(N * (K - 1), sd = 0.5), N))
  A <- matrix(rnorm(J * K, sd = 0.5), J) * Q
  list(Y = Y, Omega = Omega, theta = theta, A = A, Q = Q, sigma_square = sigma_square,
       C = C, tol = tol, theta_true = theta_true, A_true = A_true)
}

# A confirmatory Poisson problem: counts drawn with rate exp(theta A'), where each item
# loads on the intercept and on one of the factors only. `log_rate` shifts every item's
# intercept, and so the level of the counts.
rt_poisson_problem <- function(N = 12, J = 5, K = 3, seed = 2, C = 3, tol = 1e-6,
                            log_rate = 0) {
  set.seed(seed)
  theta_true <- cbind(1, matrix(rnorm(N * (K - 1), sd = 0.6), N))
  Q <- matrix(0, J, K)
  Q[, 1] <- 1
  Q[cbind(seq_len(J), 2 + (seq_len(J) %% (K - 1)))] <- 1
  A_true <- matrix(runif(J * K, 0.4, 0.9), J) * Q
  A_true[, 1] <- A_true[, 1] + log_rate
  Y <- matrix(as.double(rpois(N * J, exp(theta_true %*% t(A_true)))), N)
  Omega <- matrix(1, N, J)
  Omega[sample(N * J, max(1, N * J %/% 10))] <- 0
  theta <- cbind(1, matrix(rnorm(N * (K - 1), sd = 0.3), N))
  A <- matrix(runif(J * K, 0.1, 0.3), J) * Q
  A[, 1] <- A[, 1] + log_rate
  list(Y = Y, Omega = Omega, theta = theta, A = A, Q = Q, C = C, tol = tol,
       theta_true = theta_true, A_true = A_true)
}

# Argument lists in the routines' positions, with selected arguments replaced.
rt_linear_args <- function(p, ...) {
  args <- list(Y = p$Y, Omega = p$Omega, theta = p$theta, A = p$A, Q = p$Q,
               sigma_square = p$sigma_square, C = p$C, tol = p$tol, flag = FALSE)
  rt_replace_args(args, list(...))
}

rt_poisson_args <- function(p, ...) {
  args <- list(Y = p$Y, Omega = p$Omega, theta = p$theta, A = p$A, Q = p$Q, C = p$C,
               tol = p$tol)
  rt_replace_args(args, list(...))
}

rt_replace_args <- function(args, over) {
  stopifnot(all(names(over) %in% names(args)))
  for (nm in names(over)) args[nm] <- list(over[[nm]])
  args
}

rt_call_linear <- function(args) {
  .Call(Tamsel:::`_Tamsel_CJMLE_linear`, args$Y, args$Omega, args$theta, args$A, args$Q,
        args$sigma_square, args$C, args$tol, args$flag)
}

rt_call_poisson <- function(args) {
  .Call(Tamsel:::`_Tamsel_confirm_CJMLE_poisson_cpp`, args$Y, args$Omega, args$theta,
        args$A, args$Q, args$C, args$tol)
}

rt_fit_linear <- function(p, ...) rt_call_linear(rt_linear_args(p, ...))
rt_fit_poisson <- function(p, ...) rt_call_poisson(rt_poisson_args(p, ...))

# The condition raised by `expr`, or NULL when it succeeds.
rt_caught_error <- function(expr) {
  tryCatch({
    force(expr)
    NULL
  }, error = function(e) e)
}

# A copy that shares no memory with `x`, so that an in-place write to `x` would show.
rt_deep_copy <- function(x) unserialize(serialize(x, NULL))

rt_cpp_error_class <- function(type) c(type, "C++Error", "error", "condition")

rt_rel_diff <- function(x, y) max(abs(x - y) / pmax(abs(y), 1))

# Runs `fun(...)` in a fresh R process on the same library paths, so that a hang or a
# crash of the fit fails the test instead of the whole run.
rt_in_child <- function(fun, args = list(), timeout = 60) {
  skip_if_not_installed("callr")
  callr::r(fun, args = args, libpath = .libPaths(), timeout = timeout)
}

# The two routines side by side, so that one case runs on every model: each model's problem
# and argument list (in the routine's positions, from a problem; a hand-made problem gives
# every field, sigma_square included), its call and routine, the names of its result, its R
# reference (fit, block updates and objective), and whether its gradients name the
# prediction before the data in a subtraction (the linear y - m, the Poisson exp(m) - y),
# which fixes the matrix library's size messages. A new model is one more entry.
rt_models <- list(
  linear = list(
    name = "linear", routine = "_Tamsel_CJMLE_linear",
    problem = rt_linear_problem, args = rt_linear_args, call = rt_call_linear,
    result = c("A", "theta", "sigma_square", "obj"),
    reference = function(args) ref_fit_linear_args(args),
    objective = function(M, args) ref_linear_objective(M, args$Y, args$sigma_square, args$Omega),
    update_persons = function(theta, A, p) {
      ref_linear_update_persons(theta, p$Y, p$Omega, A, p$sigma_square, p$C)
    },
    update_items = function(A, theta, p) {
      ref_linear_update_items(A, p$Q, p$Y, p$Omega, theta, p$sigma_square, p$C)
    },
    prediction_first = FALSE),
  poisson = list(
    name = "poisson", routine = "_Tamsel_confirm_CJMLE_poisson_cpp",
    problem = rt_poisson_problem, args = rt_poisson_args, call = rt_call_poisson,
    result = c("A", "theta", "obj"),
    reference = function(args) ref_fit_poisson_args(args),
    objective = function(M, args) ref_poisson_objective(M, args$Y, args$Omega),
    update_persons = function(theta, A, p) ref_poisson_update_persons(theta, p$Y, p$Omega, A, p$C),
    update_items = function(A, theta, p) ref_poisson_update_items(A, p$Q, p$Y, p$Omega, theta, p$C),
    prediction_first = TRUE)
)

rt_fit <- function(m, p, ...) m$call(m$args(p, ...))

# A problem written out by hand: Omega all 1 unless given, and the variance 1.
rt_hand_problem <- function(Y, theta, A, Q, C, tol, Omega = matrix(1, nrow(Y), ncol(Y)),
                            sigma_square = 1) {
  list(Y = Y, Omega = Omega, theta = theta, A = A, Q = Q, sigma_square = sigma_square, C = C,
       tol = tol)
}
