# The linear fit through its .Call routine: the result list, the stopping rule, errors
# from mismatched dimensions, agreement with the R reference fit, and a fit on simulated
# data.

lin_obj <- function(res, args) {
  ref_linear_objective(res$theta %*% t(res$A), args$Y, args$sigma_square, args$Omega)
}

test_that("the result is A, theta, sigma_square and obj with the starting shapes", {
  shapes <- list(c(N = 12, J = 5, K = 3), c(N = 3, J = 7, K = 2), c(N = 4, J = 1, K = 1))
  for (s in shapes) {
    p <- rt_linear_problem(N = s[["N"]], J = s[["J"]], K = max(s[["K"]], 2))
    p$theta <- p$theta[, seq_len(s[["K"]]), drop = FALSE]
    p$A <- p$A[, seq_len(s[["K"]]), drop = FALSE]
    p$Q <- p$Q[, seq_len(s[["K"]]), drop = FALSE]
    res <- rt_fit_linear(p)
    label <- paste(s, collapse = "x")
    expect_type(res, "list")
    expect_named(res, c("A", "theta", "sigma_square", "obj"))
    expect_identical(dim(res$A), as.integer(c(s[["J"]], s[["K"]])), label = label)
    expect_identical(dim(res$theta), as.integer(c(s[["N"]], s[["K"]])), label = label)
    expect_type(res$A, "double")
    expect_type(res$theta, "double")
    expect_identical(attributes(res$A), list(dim = as.integer(c(s[["J"]], s[["K"]]))))
    expect_length(res$obj, 1)
    expect_type(res$obj, "double")
  }
})

test_that("sigma_square comes back bit for bit", {
  p <- rt_linear_problem()
  for (s2 in c(0.5, 1 / 3, 7.3e-5, 123456.789, 0.1 + 0.2)) {
    res <- rt_fit_linear(p, sigma_square = s2, tol = 1e-3)
    expect_identical(res$sigma_square, s2)
  }
})

test_that("one iteration by hand: step lengths, halving, further steps and the variance", {
  # One person (first element the fixed intercept) and one item, everything observed,
  # a ball too large to matter, and tol = Inf for a single iteration. With y the single
  # datum and the prediction p, the objective is (y - p)^2 / sigma_square.
  # - K = 1, y = 2, a = 0: the item gradient is -4; steps 5, 2.5, 1.25 overshoot
  #   (objectives 324, 64, 9 against 4), 0.625 gives a = 2.5 (objective 0.25).
  # - K = 1, y = 20: the same step gives a = 25 and lowers the objective by 375 > 100, so
  #   a further step follows from 25 with the step length 0.625 kept: 25 - 0.625 * 10.
  # - K = 2, y = 20, pattern row 0: the person moves as the item did above (its step
  #   starts at 10, so 10, 5, 2.5, 1.25 fail and 0.625 is taken), the item stays put.
  # - K = 2, y = 2: the person goes to (1, 2.5); the item's gradient is then (1, 2.5) and
  #   steps 5 ... 0.15625 fail, 0.078125 is taken: a = (0, 1) - 0.078125 * (1, 2.5).
  # - K = 1, y = 2, sigma_square = 4: the gradient is -1, step 5 fails (9/4 > 1), step
  #   2.5 is taken.
  # - K = 1, y = 2, sigma_square = 20: the gradient is -0.2 and the first item step, 5,
  #   is taken at once: a = 1, objective 1 / 20.
  cases <- list(
    list(y = 2, theta = 1, A = 0, Q = 1, s2 = 1,
         theta_out = 1, A_out = 2.5, obj = 0.25),
    list(y = 20, theta = 1, A = 0, Q = 1, s2 = 1,
         theta_out = 1, A_out = 18.75, obj = 1.5625),
    list(y = 20, theta = c(1, 0), A = c(0, 1), Q = c(0, 0), s2 = 1,
         theta_out = c(1, 18.75), A_out = c(0, 1), obj = 1.5625),
    list(y = 2, theta = c(1, 0), A = c(0, 1), Q = c(1, 1), s2 = 1,
         theta_out = c(1, 2.5), A_out = c(-0.078125, 0.8046875),
         obj = (2 - (-0.078125 + 2.5 * 0.8046875))^2),
    list(y = 2, theta = 1, A = 0, Q = 1, s2 = 4,
         theta_out = 1, A_out = 2.5, obj = 0.0625),
    list(y = 2, theta = 1, A = 0, Q = 1, s2 = 20,
         theta_out = 1, A_out = 1, obj = 0.05)
  )
  for (case in cases) {
    res <- rt_call_linear(list(Y = matrix(case$y), Omega = matrix(1),
                               theta = matrix(case$theta, 1), A = matrix(case$A, 1),
                               Q = matrix(case$Q, 1), sigma_square = case$s2, C = 100,
                               tol = Inf, flag = FALSE))
    label <- sprintf("y = %g, K = %d, s2 = %g", case$y, length(case$theta), case$s2)
    expect_equal(res$theta, matrix(case$theta_out, 1), tolerance = 1e-14, label = label)
    expect_equal(res$A, matrix(case$A_out, 1), tolerance = 1e-14, label = label)
    expect_equal(res$obj, case$obj, tolerance = 1e-14, label = label)
  }
})

test_that("when every trial step raises the objective, the last candidate stands", {
  # One person at (1, 10, 0) fitting the first datum exactly, outside the ball of radius
  # 2; items fixed by a zero pattern. Every candidate P((1, 10, 0.5 t)) is pulled back to
  # the sphere and fits far worse, so the step halves from 10 until it is no longer above
  # 1e-7, i.e. t = 10 * 2^-27, and that candidate is kept, not the starting vector.
  res <- rt_call_linear(list(Y = matrix(c(10, 0.5), 1), Omega = matrix(1, 1, 2),
                             theta = matrix(c(1, 10, 0), 1), A = rbind(c(0, 1, 0), c(0, 0, 1)),
                             Q = matrix(0, 2, 3), sigma_square = 1, C = 2, tol = Inf,
                             flag = FALSE))
  t <- 10 * 2^-27
  f <- sqrt(3 / (100 + 0.25 * t^2))
  expect_equal(res$theta[1:2], c(1, 10 * f), tolerance = 1e-14)
  expect_equal(res$theta[3], 0.5 * t * f, tolerance = 1e-12)
  expect_identical(res$A, rbind(c(0, 1, 0), c(0, 0, 1)))
  expect_equal(res$obj, ((10 - 10 * f)^2 + (0.5 - 0.5 * t * f)^2) / 2, tolerance = 1e-14)
})

test_that("with no observed cells the vectors are only projected onto their balls", {
  # Zero indicator: zero gradients and objective 0, so the iteration's only effect is the
  # projections (C = 3).
  theta <- rbind(c(1, 3, 4),   # squared norm 26 > 9: (1, 3f, 4f), f = sqrt(8 / 25)
                 c(3, 4, 0),   # squared norm 25: f = sqrt(8 / 24), first element set to 1
                 c(1, 0.5, 0.5),  # inside: unchanged
                 c(0.5, 0, 0))    # inside, intercept other than 1 kept
  A <- rbind(c(3, 4, 0),   # squared norm 25 > 9: scaled by 3 / 5
             c(1, 2, 2),   # squared norm 9 = C^2: on the sphere, unchanged
             c(0, 0, 0))
  f1 <- sqrt(8 / 25)
  f2 <- sqrt(8 / 24)
  theta_out <- rbind(c(1, 3 * f1, 4 * f1), c(1, 4 * f2, 0), c(1, 0.5, 0.5), c(0.5, 0, 0))
  A_out <- rbind(c(1.8, 2.4, 0), c(1, 2, 2), c(0, 0, 0))
  Y <- matrix(c(1, -2, 3, 0.5), 4, 3)
  res <- rt_call_linear(list(Y = Y, Omega = matrix(0, 4, 3), theta = theta, A = A,
                             Q = matrix(1, 3, 3), sigma_square = 1, C = 3, tol = Inf,
                             flag = FALSE))
  expect_equal(res$theta, theta_out, tolerance = 1e-14)
  expect_equal(res$A, A_out, tolerance = 1e-14)
  expect_identical(res$obj, 0)
  expect_equal(sum(res$theta[1, ]^2), 9, tolerance = 1e-14)
})

test_that("tol = Inf and tol = NaN stop after exactly one iteration", {
  p <- rt_linear_problem()
  one <- ref_fit_linear_args(rt_linear_args(p, tol = Inf))
  expect_identical(one$iterations, 1)
  for (tol in c(Inf, NaN)) {
    res <- rt_fit_linear(p, tol = tol)
    expect_lt(rt_rel_diff(res$theta, one$theta), 1e-10)
    expect_lt(rt_rel_diff(res$A, one$A), 1e-10)
    expect_equal(res$obj, one$obj, tolerance = 1e-12)
  }
  expect_identical(rt_fit_linear(p, tol = NaN), rt_fit_linear(p, tol = Inf))
  # Even then the returned estimates are not the starting values, and a smaller tol
  # goes on from there.
  res <- rt_fit_linear(p, tol = Inf)
  expect_false(isTRUE(all.equal(res$A, p$A)))
  expect_lt(rt_fit_linear(p, tol = 1e-6)$obj, res$obj)
})

test_that("a decrease equal to tol ends the fit", {
  # With nothing observed every decrease is exactly 0; tol = 0 must stop after the first
  # iteration (a fit that went on would never end, hence the separate process).
  res <- rt_in_child(function() {
    .Call(Tamsel:::`_Tamsel_CJMLE_linear`, matrix(1, 3, 2), matrix(0, 3, 2),
          cbind(1, c(0.1, 0.2, 0.3)), matrix(0.5, 2, 2), matrix(1, 2, 2), 1, 5, 0, FALSE)
  }, timeout = 30)
  expect_identical(res$obj, 0)
  expect_identical(res$theta, cbind(1, c(0.1, 0.2, 0.3)))
})

test_that("obj is the objective at the returned estimates", {
  p <- rt_linear_problem()
  settings <- list(list(), list(tol = Inf), list(C = 1.5), list(sigma_square = 3),
                   list(Omega = matrix(1, 12, 5)))
  for (s in settings) {
    args <- do.call(rt_linear_args, c(list(p), s))
    res <- rt_call_linear(args)
    expect_equal(res$obj, lin_obj(res, args), tolerance = 1e-12,
                 label = paste(names(s), collapse = ","))
  }
})

test_that("a NaN objective ends the fit and is returned, not raised", {
  p <- rt_linear_problem()
  # An unobserved cell still spoils the sum when its datum is NaN.
  p$Y[2, 3] <- NaN
  p$Omega[2, 3] <- 0
  res <- rt_fit_linear(p)
  expect_named(res, c("A", "theta", "sigma_square", "obj"))
  expect_true(is.nan(res$obj))
  expect_identical(res, rt_fit_linear(p, tol = Inf))
  # The anchored projection still writes the intercept into the spoilt person.
  expect_identical(res$theta[, 1], rep(1, 12))
  ref <- ref_fit_linear_args(rt_linear_args(p))
  expect_identical(ref$iterations, 1)
  expect_identical(is.nan(res$theta), is.nan(ref$theta))
  expect_identical(is.nan(res$A), is.nan(ref$A))
  expect_equal(res$theta, ref$theta, tolerance = 1e-10)
  # A zero variance gives non-finite terms but is no error either.
  res0 <- rt_fit_linear(rt_linear_problem(), sigma_square = 0)
  expect_false(is.finite(res0$obj))
})

test_that("the intercept column is held: at 1 it stays 1, otherwise it is not stepped", {
  p <- rt_linear_problem()
  for (s in list(list(), list(C = 1.5), list(sigma_square = 1e-3, C = 2))) {
    res <- do.call(rt_fit_linear, c(list(p), s))
    expect_identical(res$theta[, 1], rep(1, 12))
  }
  # No projection can rescale with this radius, so a non-unit intercept comes back as is.
  p$theta[, 1] <- seq(0.5, 1.6, by = 0.1)
  res <- rt_fit_linear(p, C = 1e6)
  expect_identical(res$theta[, 1], p$theta[, 1])
})

test_that("dimension mismatches reach R with the matrix library's messages", {
  p <- rt_linear_problem()   # N = 12, J = 5, K = 3
  drop_col <- function(m) m[, -ncol(m), drop = FALSE]
  drop_row <- function(m) m[-nrow(m), , drop = FALSE]
  size <- function(op, a, b) sprintf("%s: incompatible matrix dimensions: %s and %s", op, a, b)
  cases <- list(
    list("theta with a column less", list(theta = drop_col(p$theta)),
         size("matrix multiplication", "5x3", "2x1"), "std::logic_error"),
    list("A and Q with a column less", list(A = drop_col(p$A), Q = drop_col(p$Q)),
         size("matrix multiplication", "5x2", "3x1"), "std::logic_error"),
    list("Y and Omega with an item less", list(Y = drop_col(p$Y), Omega = drop_col(p$Omega)),
         size("subtraction", "4x1", "5x1"), "std::logic_error"),
    list("Y and Omega with an item more", list(Y = cbind(p$Y, 1), Omega = cbind(p$Omega, 1)),
         size("subtraction", "6x1", "5x1"), "std::logic_error"),
    list("Omega with an item less", list(Omega = drop_col(p$Omega)),
         size("element-wise multiplication", "4x1", "5x1"), "std::logic_error"),
    list("Q with a column less", list(Q = drop_col(p$Q)),
         size("element-wise multiplication", "3x1", "2x1"), "std::logic_error"),
    list("Y and Omega with a person less", list(Y = drop_row(p$Y), Omega = drop_row(p$Omega)),
         size("subtraction", "11x1", "12x1"), "std::logic_error"),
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
    err <- rt_caught_error(rt_call_linear(do.call(rt_linear_args, c(list(p), case[[2]]))))
    expect_false(is.null(err), label = case[[1]])
    expect_identical(conditionMessage(err), case[[3]], label = case[[1]])
    expect_identical(class(err), rt_cpp_error_class(case[[4]]), label = case[[1]])
  }
})

test_that("fits agree with the R reference fit", {
  # Settings in which the alternating steps settle smoothly, so that rounding does not
  # grow from one iteration to the next and the whole paths can be compared.
  cases <- list(
    list("smooth descent, pattern zeros, unobserved cells",
         rt_linear_problem(seed = 1, sigma_square = 20)),
    list("tight tolerance, long run", rt_linear_problem(seed = 4, sigma_square = 20, tol = 1e-8)),
    list("large decreases, further steps, active projections",
         rt_linear_problem(seed = 1, sigma_square = 1e-3, C = 1.5)),
    list("active projections", rt_linear_problem(seed = 2, C = 1.5)),
    list("one iteration", rt_linear_problem(seed = 3, tol = Inf))
  )
  # Pattern values other than 0 and 1, and loadings outside the pattern that do not start
  # at 0 (only the projection may move them).
  p <- rt_linear_problem(seed = 1, sigma_square = 20, C = 2)
  p$Q[p$Q == 1][c(2, 5, 7)] <- c(0.5, 2, -1)
  p$A[p$Q == 0] <- 0.3
  cases <- c(cases, list(list("pattern weights, fixed non-zero loadings", p)))
  for (case in cases) {
    args <- rt_linear_args(case[[2]])
    ref <- ref_fit_linear_args(args)
    res <- rt_call_linear(args)
    expect_lt(rt_rel_diff(res$A, ref$A), 1e-10, label = case[[1]])
    expect_lt(rt_rel_diff(res$theta, ref$theta), 1e-10, label = case[[1]])
    expect_equal(res$obj, ref$obj, tolerance = 1e-10, label = case[[1]])
    expect_identical(res$sigma_square, ref$sigma_square)
  }
})

test_that("every iteration of an oscillating fit matches the reference step", {
  # Here step lengths jump between halvings, and rounding differences grow along the
  # path, so each compiled iteration is compared with the reference iteration from the
  # same estimates; the fit itself must be the chain of those iterations.
  p <- rt_linear_problem(seed = 1)
  args <- rt_linear_args(p)
  step <- rt_linear_args(p, tol = Inf)
  theta <- p$theta
  A <- p$A
  n <- 0
  worst <- numeric(0)
  repeat {
    one <- rt_call_linear(rt_replace_args(step, list(theta = theta, A = A)))
    ref_theta <- ref_linear_update_persons(theta, p$Y, p$Omega, A, p$sigma_square, p$C)
    ref_A <- ref_linear_update_items(A, p$Q, p$Y, p$Omega, ref_theta, p$sigma_square, p$C)
    n <- n + 1
    worst[n] <- max(rt_rel_diff(one$theta, ref_theta), rt_rel_diff(one$A, ref_A))
    decrease <- ref_linear_objective(theta %*% t(A), p$Y, p$sigma_square, p$Omega) - one$obj
    theta <- one$theta
    A <- one$A
    if (!(decrease > p$tol) || n >= 1000) break
  }
  expect_lt(max(worst), 1e-10,
            label = sprintf("largest difference (iteration %d)", which.max(worst)))
  expect_gt(n, 50)
  full <- rt_call_linear(args)
  expect_identical(full$theta, theta)
  expect_identical(full$A, A)
  expect_identical(full$obj, one$obj)
})

test_that("a fit on simulated data lowers the objective and recovers the structure", {
  set.seed(11)
  N <- 200
  J <- 20
  K <- 3
  theta_true <- cbind(1, matrix(rnorm(N * (K - 1)), N))
  Q <- cbind(1, rep(c(1, 0), length.out = J), rep(c(0, 1), length.out = J))
  Q[1:4, ] <- 1
  A_true <- matrix(runif(J * K, 0.5, 1.2), J) * Q
  M_true <- theta_true %*% t(A_true)
  Y <- M_true + matrix(rnorm(N * J, sd = 0.5), N)
  Omega <- matrix(rbinom(N * J, 1, 0.9), N)
  theta0 <- cbind(1, matrix(rnorm(N * (K - 1), sd = 0.1), N))
  A0 <- matrix(rnorm(J * K, sd = 0.1), J) * Q
  args <- list(Y = Y, Omega = Omega, theta = theta0, A = A0, Q = Q, sigma_square = 0.25,
               C = 5, tol = 1e-7, flag = TRUE)
  res <- rt_call_linear(args)
  start_obj <- ref_linear_objective(theta0 %*% t(A0), Y, 0.25, Omega)
  expect_lt(res$obj, 0.5 * start_obj)
  # Residual variance near the noise variance 0.25 over the variance given: about 1.
  expect_lt(res$obj, 1.3)
  M_hat <- res$theta %*% t(res$A)
  expect_gt(cor(as.vector(M_hat), as.vector(M_true)), 0.95)
  expect_gt(cor(as.vector(M_hat[Omega == 0]), as.vector(M_true[Omega == 0])), 0.9)
  expect_identical(res$A[Q == 0], rep(0, sum(Q == 0)))
  expect_identical(res$theta[, 1], rep(1, N))
  expect_true(all(rowSums(res$theta^2) <= 25 * (1 + 1e-12)))
  expect_true(all(rowSums(res$A^2) <= 25 * (1 + 1e-12)))
})
