# The confirmatory Poisson fit through its .Call routine: the result list, the stopping
# rule, errors from mismatched dimensions, agreement with the R reference fit, and a fit
# on simulated counts.

pois_obj <- function(res, args) {
  ref_poisson_objective(res$theta %*% t(res$A), args$Y, args$Omega)
}

test_that("the result is A, theta and obj with the starting shapes", {
  shapes <- list(c(N = 12, J = 5, K = 3), c(N = 3, J = 7, K = 3), c(N = 6, J = 2, K = 2))
  for (s in shapes) {
    p <- rt_poisson_problem(N = s[["N"]], J = s[["J"]], K = s[["K"]])
    res <- rt_fit_poisson(p)
    label <- paste(s, collapse = "x")
    expect_type(res, "list")
    expect_named(res, c("A", "theta", "obj"))
    expect_identical(attributes(res$A), list(dim = as.integer(c(s[["J"]], s[["K"]]))),
                     label = label)
    expect_identical(attributes(res$theta), list(dim = as.integer(c(s[["N"]], s[["K"]]))),
                     label = label)
    expect_type(res$A, "double")
    expect_type(res$theta, "double")
    expect_length(res$obj, 1)
    expect_type(res$obj, "double")
  }
})

test_that("one iteration by hand: step length 10, halving and the pattern", {
  # One person and one item, all observed, a ball too large to matter, tol = Inf. The
  # objective of a prediction m for the datum y = e is exp(m) - e * m, lowest at m = 1.
  # From m = 0 the gradient is 1 - e; steps 10, 5, 2.5 and 1.25 raise the objective above
  # its starting value 1 (at 1.25: m = 2.148, exp(m) - e m = 2.73), step 0.625 lowers it:
  # m = 0.625 (e - 1).
  m1 <- 0.625 * (exp(1) - 1)
  obj1 <- exp(m1) - exp(1) * m1
  cases <- list(
    # K = 1: only the item moves (the person's single element is its intercept).
    list(theta = 1, A = 0, Q = 1, theta_out = 1, A_out = m1),
    # K = 2, pattern row 0: only the person's second element moves.
    list(theta = c(1, 0), A = c(0, 1), Q = c(0, 0), theta_out = c(1, m1), A_out = c(0, 1))
  )
  for (case in cases) {
    res <- rt_call_poisson(list(Y = matrix(exp(1)), Omega = matrix(1),
                                theta = matrix(case$theta, 1), A = matrix(case$A, 1),
                                Q = matrix(case$Q, 1), C = 100, tol = Inf))
    label <- paste("K =", length(case$theta))
    expect_equal(res$theta, matrix(case$theta_out, 1), tolerance = 1e-14, label = label)
    expect_equal(res$A, matrix(case$A_out, 1), tolerance = 1e-14, label = label)
    expect_equal(res$obj, obj1, tolerance = 1e-13, label = label)
  }
})

test_that("when every trial step raises the objective, the last candidate stands", {
  # As in the linear tests, but the Poisson search stops halving at 0.001: t = 10 * 2^-14.
  # The first datum exp(10) makes the starting person optimal along its second element.
  res <- rt_call_poisson(list(Y = matrix(c(exp(10), 2), 1), Omega = matrix(1, 1, 2),
                              theta = matrix(c(1, 10, 0), 1), A = rbind(c(0, 1, 0), c(0, 0, 1)),
                              Q = matrix(0, 2, 3), C = 2, tol = Inf))
  t <- 10 * 2^-14
  f <- sqrt(3 / (100 + 0.25 * t^2))
  expect_equal(res$theta[1:2], c(1, 10 * f), tolerance = 1e-14)
  expect_equal(res$theta[3], 0.5 * t * f, tolerance = 1e-12)
  expect_identical(res$A, rbind(c(0, 1, 0), c(0, 0, 1)))
  m <- c(10 * f, 0.5 * t * f)
  expect_equal(res$obj, sum(exp(m) - c(exp(10), 2) * m) / 2, tolerance = 1e-13)
})

test_that("with no observed cells the vectors are only projected onto their balls", {
  theta <- rbind(c(1, 3, 4), c(3, 4, 0), c(1, 0.5, 0.5), c(0.5, 0, 0))
  A <- rbind(c(3, 4, 0), c(1, 2, 2), c(0, 0, 0))
  f1 <- sqrt(8 / 25)
  f2 <- sqrt(8 / 24)
  res <- rt_call_poisson(list(Y = matrix(c(0, 2, 5, 1), 4, 3), Omega = matrix(0, 4, 3),
                              theta = theta, A = A, Q = matrix(1, 3, 3), C = 3, tol = Inf))
  expect_equal(res$theta,
               rbind(c(1, 3 * f1, 4 * f1), c(1, 4 * f2, 0), c(1, 0.5, 0.5), c(0.5, 0, 0)),
               tolerance = 1e-14)
  expect_equal(res$A, rbind(c(1.8, 2.4, 0), c(1, 2, 2), c(0, 0, 0)), tolerance = 1e-14)
  expect_identical(res$obj, 0)
})

test_that("tol = Inf and tol = NaN stop after exactly one iteration", {
  p <- rt_poisson_problem()
  one <- ref_fit_poisson_args(rt_poisson_args(p, tol = Inf))
  expect_identical(one$iterations, 1)
  for (tol in c(Inf, NaN)) {
    res <- rt_fit_poisson(p, tol = tol)
    expect_lt(rt_rel_diff(res$theta, one$theta), 1e-10)
    expect_lt(rt_rel_diff(res$A, one$A), 1e-10)
    expect_equal(res$obj, one$obj, tolerance = 1e-12)
  }
  expect_identical(rt_fit_poisson(p, tol = NaN), rt_fit_poisson(p, tol = Inf))
  res <- rt_fit_poisson(p, tol = Inf)
  expect_false(isTRUE(all.equal(res$A, p$A)))
  expect_lt(rt_fit_poisson(p, tol = 1e-6)$obj, res$obj)
})

test_that("a decrease equal to tol ends the fit", {
  res <- rt_in_child(function() {
    .Call(Tamsel:::`_Tamsel_confirm_CJMLE_poisson_cpp`, matrix(1, 3, 2), matrix(0, 3, 2),
          cbind(1, c(0.1, 0.2, 0.3)), matrix(0.5, 2, 2), matrix(1, 2, 2), 5, 0)
  }, timeout = 30)
  expect_identical(res$obj, 0)
  expect_identical(res$A, matrix(0.5, 2, 2))
})

test_that("obj is the objective at the returned estimates", {
  p <- rt_poisson_problem()
  settings <- list(list(), list(tol = Inf), list(C = 1.2), list(Omega = matrix(1, 12, 5)))
  for (s in settings) {
    args <- do.call(rt_poisson_args, c(list(p), s))
    res <- rt_call_poisson(args)
    expect_equal(res$obj, pois_obj(res, args), tolerance = 1e-12,
                 label = paste(names(s), collapse = ","))
  }
})

test_that("a NaN objective ends the fit and is returned, not raised", {
  p <- rt_poisson_problem()
  p$Y[4, 2] <- NaN
  p$Omega[4, 2] <- 0
  res <- rt_fit_poisson(p)
  expect_named(res, c("A", "theta", "obj"))
  expect_true(is.nan(res$obj))
  expect_identical(res, rt_fit_poisson(p, tol = Inf))
  ref <- ref_fit_poisson_args(rt_poisson_args(p))
  expect_identical(ref$iterations, 1)
  expect_identical(is.nan(res$theta), is.nan(ref$theta))
  expect_identical(is.nan(res$A), is.nan(ref$A))
  expect_equal(res$theta, ref$theta, tolerance = 1e-10)
})

test_that("the intercept column is held and zero loadings outside the pattern stay zero", {
  for (s in list(list(), list(C = 1.2), list(log_rate = -2))) {
    p <- do.call(rt_poisson_problem, s)
    res <- rt_fit_poisson(p)
    expect_identical(res$theta[, 1], rep(1, 12))
    expect_identical(res$A[p$Q == 0], rep(0, sum(p$Q == 0)))
  }
  p <- rt_poisson_problem()
  p$theta[, 1] <- seq(0.5, 1.6, by = 0.1)
  res <- rt_fit_poisson(p, C = 1e6, tol = 1e-3)
  expect_identical(res$theta[, 1], p$theta[, 1])
  # Non-zero loadings outside the pattern are not stepped: with no rescaling they stay.
  p <- rt_poisson_problem()
  p$A[p$Q == 0] <- 0.2
  res <- rt_fit_poisson(p, C = 1e6, tol = 1e-3)
  expect_identical(res$A[p$Q == 0], p$A[p$Q == 0])
})

test_that("dimension mismatches reach R with the matrix library's messages", {
  p <- rt_poisson_problem()   # N = 12, J = 5, K = 3
  drop_col <- function(m) m[, -ncol(m), drop = FALSE]
  drop_row <- function(m) m[-nrow(m), , drop = FALSE]
  size <- function(op, a, b) sprintf("%s: incompatible matrix dimensions: %s and %s", op, a, b)
  # The Poisson gradients name the prediction before the data in a subtraction, the
  # reverse of the linear ones.
  cases <- list(
    list("theta with a column less", list(theta = drop_col(p$theta)),
         size("matrix multiplication", "5x3", "2x1"), "std::logic_error"),
    list("A and Q with a column less", list(A = drop_col(p$A), Q = drop_col(p$Q)),
         size("matrix multiplication", "5x2", "3x1"), "std::logic_error"),
    list("Y and Omega with an item less", list(Y = drop_col(p$Y), Omega = drop_col(p$Omega)),
         size("subtraction", "5x1", "4x1"), "std::logic_error"),
    list("Omega with an item less", list(Omega = drop_col(p$Omega)),
         size("element-wise multiplication", "4x1", "5x1"), "std::logic_error"),
    list("Q with a column less", list(Q = drop_col(p$Q)),
         size("element-wise multiplication", "3x1", "2x1"), "std::logic_error"),
    list("Y and Omega with a person less", list(Y = drop_row(p$Y), Omega = drop_row(p$Omega)),
         size("subtraction", "12x1", "11x1"), "std::logic_error"),
    list("Omega with a person more", list(Omega = rbind(p$Omega, 1)),
         size("element-wise multiplication", "13x1", "12x1"), "std::logic_error"),
    list("Omega with a person less", list(Omega = drop_row(p$Omega)),
         "Mat::row(): index out of bounds", "std::out_of_range"),
    list("theta with a person less", list(theta = drop_row(p$theta)),
         "Mat::row(): index out of bounds", "std::out_of_range"),
    list("Q with an item less", list(Q = drop_row(p$Q)),
         "Mat::row(): index out of bounds", "std::out_of_range"),
    list("K = 0", list(theta = p$theta[, 0], A = p$A[, 0], Q = p$Q[, 0]),
         "Mat::operator(): index out of bounds", "std::out_of_range")
  )
  for (case in cases) {
    err <- rt_caught_error(rt_call_poisson(do.call(rt_poisson_args, c(list(p), case[[2]]))))
    expect_false(is.null(err), label = case[[1]])
    expect_identical(conditionMessage(err), case[[3]], label = case[[1]])
    expect_identical(class(err), rt_cpp_error_class(case[[4]]), label = case[[1]])
  }
})

test_that("fits agree with the R reference fit", {
  # Settings in which the paths settle smoothly (see the linear tests).
  cases <- list(
    list("active projections", rt_poisson_problem(seed = 1, C = 1.2)),
    list("low counts, long run", rt_poisson_problem(seed = 1, C = 3, log_rate = -2)),
    list("moderate counts", rt_poisson_problem(seed = 4, C = 3)),
    list("low counts, active projections", rt_poisson_problem(seed = 2, C = 1.5, log_rate = -2)),
    list("one iteration", rt_poisson_problem(seed = 3, tol = Inf))
  )
  p <- rt_poisson_problem(seed = 1, C = 1.2)
  p$Q[p$Q == 1][c(2, 5, 7)] <- c(0.5, 2, -1)
  p$A[p$Q == 0] <- 0.1
  cases <- c(cases, list(list("pattern weights, fixed non-zero loadings", p)))
  for (case in cases) {
    args <- rt_poisson_args(case[[2]])
    ref <- ref_fit_poisson_args(args)
    res <- rt_call_poisson(args)
    expect_lt(rt_rel_diff(res$A, ref$A), 1e-10, label = case[[1]])
    expect_lt(rt_rel_diff(res$theta, ref$theta), 1e-10, label = case[[1]])
    expect_equal(res$obj, ref$obj, tolerance = 1e-10, label = case[[1]])
  }
})

test_that("every iteration of an oscillating fit matches the reference step", {
  p <- rt_poisson_problem(seed = 2, C = 3)
  step <- rt_poisson_args(p, tol = Inf)
  theta <- p$theta
  A <- p$A
  n <- 0
  worst <- numeric(0)
  repeat {
    one <- rt_call_poisson(rt_replace_args(step, list(theta = theta, A = A)))
    ref_theta <- ref_poisson_update_persons(theta, p$Y, p$Omega, A, p$C)
    ref_A <- ref_poisson_update_items(A, p$Q, p$Y, p$Omega, ref_theta, p$C)
    n <- n + 1
    worst[n] <- max(rt_rel_diff(one$theta, ref_theta), rt_rel_diff(one$A, ref_A))
    decrease <- ref_poisson_objective(theta %*% t(A), p$Y, p$Omega) - one$obj
    theta <- one$theta
    A <- one$A
    if (!(decrease > p$tol) || n >= 1000) break
  }
  expect_lt(max(worst), 1e-10,
            label = sprintf("largest difference (iteration %d)", which.max(worst)))
  expect_gt(n, 50)
  full <- rt_call_poisson(rt_poisson_args(p))
  expect_identical(full$theta, theta)
  expect_identical(full$A, A)
  expect_identical(full$obj, one$obj)
})

test_that("a fit on simulated counts lowers the objective and recovers the structure", {
  set.seed(21)
  N <- 300
  J <- 20
  K <- 3
  theta_true <- cbind(1, matrix(rnorm(N * (K - 1)), N))
  Q <- cbind(1, rep(c(1, 0), length.out = J), rep(c(0, 1), length.out = J))
  A_true <- cbind(runif(J, 0, 1), matrix(runif(J * (K - 1), 0.5, 1), J)) * Q
  M_true <- theta_true %*% t(A_true)
  Y <- matrix(as.double(rpois(N * J, exp(M_true))), N)
  Omega <- matrix(rbinom(N * J, 1, 0.9), N)
  theta0 <- cbind(1, matrix(rnorm(N * (K - 1), sd = 0.1), N))
  A0 <- cbind(0, matrix(0.1, J, K - 1)) * Q
  args <- list(Y = Y, Omega = Omega, theta = theta0, A = A0, Q = Q, C = 4, tol = 1e-7)
  res <- rt_call_poisson(args)
  start_obj <- ref_poisson_objective(theta0 %*% t(A0), Y, Omega)
  expect_lt(res$obj, start_obj)
  # The fit does at least as well as the true parameters.
  expect_lt(res$obj, ref_poisson_objective(M_true, Y, Omega) + 1e-3)
  M_hat <- res$theta %*% t(res$A)
  expect_gt(cor(as.vector(M_hat), as.vector(M_true)), 0.9)
  expect_gt(cor(exp(as.vector(M_hat)), exp(as.vector(M_true))), 0.9)
  expect_identical(res$A[Q == 0], rep(0, sum(Q == 0)))
  expect_identical(res$theta[, 1], rep(1, N))
  expect_true(all(rowSums(res$theta^2) <= 16 * (1 + 1e-12)))
  expect_true(all(rowSums(res$A^2) <= 16 * (1 + 1e-12)))
})
