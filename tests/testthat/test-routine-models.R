# Both fits through their .Call routines, each case run on every model of rt_models: the
# result list, the stopping rule, errors from mismatched dimensions, agreement with the R
# reference fit, and a fit on simulated data. What only the linear routine does is in
# test-routine-linear.R.

test_that("the result lists A, theta (and sigma_square) and obj with the starting shapes", {
  cases <- list(
    list(rt_models$linear, c(N = 12, J = 5, K = 3), c(N = 3, J = 7, K = 2),
         c(N = 4, J = 1, K = 1)),
    list(rt_models$poisson, c(N = 12, J = 5, K = 3), c(N = 3, J = 7, K = 3),
         c(N = 6, J = 2, K = 2))
  )
  for (case in cases) {
    m <- case[[1]]
    for (s in case[-1]) {
      # Problems have at least two columns; a single one is cut from two.
      p <- m$problem(N = s[["N"]], J = s[["J"]], K = max(s[["K"]], 2))
      keep <- seq_len(s[["K"]])
      p$theta <- p$theta[, keep, drop = FALSE]
      p$A <- p$A[, keep, drop = FALSE]
      p$Q <- p$Q[, keep, drop = FALSE]
      res <- rt_fit(m, p)
      label <- paste(m$name, paste(s, collapse = "x"))
      expect_type(res, "list")
      expect_named(res, m$result)
      expect_identical(attributes(res$A), list(dim = as.integer(c(s[["J"]], s[["K"]]))),
                       label = label)
      expect_identical(attributes(res$theta), list(dim = as.integer(c(s[["N"]], s[["K"]]))),
                       label = label)
      expect_type(res$A, "double")
      expect_type(res$theta, "double")
      expect_length(res$obj, 1)
      expect_type(res$obj, "double")
    }
  }
})

test_that("one iteration by hand: step lengths, halving, further steps and the pattern", {
  # One person (first element the fixed intercept) and one item, everything observed, a
  # ball too large to matter, and tol = Inf for a single iteration.
  #
  # The linear model, with y the single datum and p the prediction: the objective is
  # (y - p)^2 / sigma_square.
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
  #
  # The Poisson model, for the datum y = e: the objective of a prediction m is
  # exp(m) - e * m, lowest at m = 1. From m = 0 the gradient is 1 - e; steps 10, 5, 2.5 and
  # 1.25 raise the objective above its starting value 1 (at 1.25: m = 2.148,
  # exp(m) - e m = 2.73), step 0.625 lowers it: m = 0.625 (e - 1).
  # - K = 1: only the item moves (the person's single element is its intercept).
  # - K = 2, pattern row 0: only the person's second element moves.
  m1 <- 0.625 * (exp(1) - 1)
  obj1 <- exp(m1) - exp(1) * m1
  lin <- rt_models$linear
  pois <- rt_models$poisson
  cases <- list(
    list(lin, y = 2, theta = 1, A = 0, Q = 1, s2 = 1,
         theta_out = 1, A_out = 2.5, obj = 0.25, obj_tol = 1e-14),
    list(lin, y = 20, theta = 1, A = 0, Q = 1, s2 = 1,
         theta_out = 1, A_out = 18.75, obj = 1.5625, obj_tol = 1e-14),
    list(lin, y = 20, theta = c(1, 0), A = c(0, 1), Q = c(0, 0), s2 = 1,
         theta_out = c(1, 18.75), A_out = c(0, 1), obj = 1.5625, obj_tol = 1e-14),
    list(lin, y = 2, theta = c(1, 0), A = c(0, 1), Q = c(1, 1), s2 = 1,
         theta_out = c(1, 2.5), A_out = c(-0.078125, 0.8046875),
         obj = (2 - (-0.078125 + 2.5 * 0.8046875))^2, obj_tol = 1e-14),
    list(lin, y = 2, theta = 1, A = 0, Q = 1, s2 = 4,
         theta_out = 1, A_out = 2.5, obj = 0.0625, obj_tol = 1e-14),
    list(lin, y = 2, theta = 1, A = 0, Q = 1, s2 = 20,
         theta_out = 1, A_out = 1, obj = 0.05, obj_tol = 1e-14),
    list(pois, y = exp(1), theta = 1, A = 0, Q = 1, s2 = 1,
         theta_out = 1, A_out = m1, obj = obj1, obj_tol = 1e-13),
    list(pois, y = exp(1), theta = c(1, 0), A = c(0, 1), Q = c(0, 0), s2 = 1,
         theta_out = c(1, m1), A_out = c(0, 1), obj = obj1, obj_tol = 1e-13)
  )
  for (case in cases) {
    m <- case[[1]]
    p <- rt_hand_problem(Y = matrix(case$y), theta = matrix(case$theta, 1),
                         A = matrix(case$A, 1), Q = matrix(case$Q, 1), C = 100, tol = Inf,
                         sigma_square = case$s2)
    res <- rt_fit(m, p)
    label <- sprintf("%s: y = %g, K = %d, s2 = %g", m$name, case$y, length(case$theta), case$s2)
    expect_equal(res$theta, matrix(case$theta_out, 1), tolerance = 1e-14, label = label)
    expect_equal(res$A, matrix(case$A_out, 1), tolerance = 1e-14, label = label)
    expect_equal(res$obj, case$obj, tolerance = case$obj_tol, label = label)
  }
})

test_that("when every trial step raises the objective, the last candidate stands", {
  # One person at (1, 10, 0) fitting the first datum exactly (10 for the linear model, and
  # exp(10) for the Poisson model, which makes the person optimal along its second element),
  # outside the ball of radius 2; items fixed by a zero pattern. Every candidate
  # P((1, 10, 0.5 t)) is pulled back to the sphere and fits far worse, so the step halves
  # from 10 until it is no longer above the floor (linear 1e-7: t = 10 * 2^-27; Poisson
  # 0.001: t = 10 * 2^-14), and that candidate is kept, not the starting vector. The
  # objective is worked out at the predictions m of the kept candidate.
  cases <- list(
    list(rt_models$linear, y = c(10, 0.5), t = 10 * 2^-27, obj_tol = 1e-14,
         obj = function(m) ((10 - m[1])^2 + (0.5 - m[2])^2) / 2),
    list(rt_models$poisson, y = c(exp(10), 2), t = 10 * 2^-14, obj_tol = 1e-13,
         obj = function(m) sum(exp(m) - c(exp(10), 2) * m) / 2)
  )
  for (case in cases) {
    model <- case[[1]]
    p <- rt_hand_problem(Y = matrix(case$y, 1), theta = matrix(c(1, 10, 0), 1),
                         A = rbind(c(0, 1, 0), c(0, 0, 1)), Q = matrix(0, 2, 3), C = 2,
                         tol = Inf)
    res <- rt_fit(model, p)
    t <- case$t
    f <- sqrt(3 / (100 + 0.25 * t^2))
    expect_equal(res$theta[1:2], c(1, 10 * f), tolerance = 1e-14, label = model$name)
    expect_equal(res$theta[3], 0.5 * t * f, tolerance = 1e-12, label = model$name)
    expect_identical(res$A, rbind(c(0, 1, 0), c(0, 0, 1)), label = model$name)
    expect_equal(res$obj, case$obj(c(10 * f, 0.5 * t * f)), tolerance = case$obj_tol,
                 label = model$name)
  }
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
  cases <- list(list(rt_models$linear, Y = matrix(c(1, -2, 3, 0.5), 4, 3)),
                list(rt_models$poisson, Y = matrix(c(0, 2, 5, 1), 4, 3)))
  for (case in cases) {
    m <- case[[1]]
    p <- rt_hand_problem(Y = case$Y, Omega = matrix(0, 4, 3), theta = theta, A = A,
                         Q = matrix(1, 3, 3), C = 3, tol = Inf)
    res <- rt_fit(m, p)
    expect_equal(res$theta, theta_out, tolerance = 1e-14, label = m$name)
    expect_equal(res$A, A_out, tolerance = 1e-14, label = m$name)
    expect_identical(res$obj, 0, label = m$name)
    expect_equal(sum(res$theta[1, ]^2), 9, tolerance = 1e-14, label = m$name)
  }
})

test_that("tol = Inf and tol = NaN stop after exactly one iteration", {
  for (m in rt_models) {
    p <- m$problem()
    one <- m$reference(m$args(p, tol = Inf))
    expect_identical(one$iterations, 1)
    for (tol in c(Inf, NaN)) {
      res <- rt_fit(m, p, tol = tol)
      expect_lt(rt_rel_diff(res$theta, one$theta), 1e-10, label = m$name)
      expect_lt(rt_rel_diff(res$A, one$A), 1e-10, label = m$name)
      expect_equal(res$obj, one$obj, tolerance = 1e-12, label = m$name)
    }
    expect_identical(rt_fit(m, p, tol = NaN), rt_fit(m, p, tol = Inf))
    # Even then the returned estimates are not the starting values, and a smaller tol
    # goes on from there.
    res <- rt_fit(m, p, tol = Inf)
    expect_false(isTRUE(all.equal(res$A, p$A)), label = m$name)
    expect_lt(rt_fit(m, p, tol = 1e-6)$obj, res$obj, label = m$name)
  }
})

test_that("a decrease equal to tol ends the fit", {
  # With nothing observed every decrease is exactly 0; tol = 0 must stop after the first
  # iteration (a fit that went on would never end, hence the separate process).
  p <- rt_hand_problem(Y = matrix(1, 3, 2), Omega = matrix(0, 3, 2),
                       theta = cbind(1, c(0.1, 0.2, 0.3)), A = matrix(0.5, 2, 2),
                       Q = matrix(1, 2, 2), C = 5, tol = 0)
  for (m in rt_models) {
    res <- rt_in_child(function(routine, args) {
      do.call(.Call, c(list(utils::getFromNamespace(routine, "Tamsel")), unname(args)))
    }, args = list(m$routine, m$args(p)), timeout = 30)
    expect_identical(res$obj, 0, label = m$name)
    expect_identical(res$theta, p$theta, label = m$name)
    expect_identical(res$A, p$A, label = m$name)
  }
})

test_that("obj is the objective at the returned estimates", {
  cases <- list(
    list(rt_models$linear, list(), list(tol = Inf), list(C = 1.5), list(sigma_square = 3),
         list(Omega = matrix(1, 12, 5))),
    list(rt_models$poisson, list(), list(tol = Inf), list(C = 1.2),
         list(Omega = matrix(1, 12, 5)))
  )
  for (case in cases) {
    m <- case[[1]]
    p <- m$problem()
    for (s in case[-1]) {
      args <- do.call(m$args, c(list(p), s))
      res <- m$call(args)
      expect_equal(res$obj, m$objective(res$theta %*% t(res$A), args), tolerance = 1e-12,
                   label = paste(m$name, paste(names(s), collapse = ",")))
    }
  }
})

test_that("a NaN objective ends the fit and is returned, not raised", {
  # An unobserved cell still spoils the sum when its datum is NaN.
  cases <- list(list(rt_models$linear, cell = c(2, 3)), list(rt_models$poisson, cell = c(4, 2)))
  for (case in cases) {
    m <- case[[1]]
    p <- m$problem()
    p$Y[case$cell[1], case$cell[2]] <- NaN
    p$Omega[case$cell[1], case$cell[2]] <- 0
    res <- rt_fit(m, p)
    expect_named(res, m$result)
    expect_true(is.nan(res$obj), label = m$name)
    expect_identical(res, rt_fit(m, p, tol = Inf))
    # The anchored projection still writes the intercept into the spoilt person.
    expect_identical(res$theta[, 1], rep(1, 12), label = m$name)
    ref <- m$reference(m$args(p))
    expect_identical(ref$iterations, 1)
    expect_identical(is.nan(res$theta), is.nan(ref$theta), label = m$name)
    expect_identical(is.nan(res$A), is.nan(ref$A), label = m$name)
    expect_equal(res$theta, ref$theta, tolerance = 1e-10, label = m$name)
  }
})

test_that("the intercept column is held and zero loadings outside the pattern stay zero", {
  # `settings`: problems and fit arguments under which the intercept and the fixed zeros
  # hold; `held`: fit arguments with which no projection can rescale, so that a non-unit
  # intercept, and loadings outside the pattern that do not start at 0, come back as they
  # are.
  cases <- list(
    list(rt_models$linear, held = list(C = 1e6), outside = 0.3,
         settings = list(list(problem = list(), fit = list()),
                         list(problem = list(), fit = list(C = 1.5)),
                         list(problem = list(), fit = list(sigma_square = 1e-3, C = 2)))),
    list(rt_models$poisson, held = list(C = 1e6, tol = 1e-3), outside = 0.2,
         settings = list(list(problem = list(), fit = list()),
                         list(problem = list(C = 1.2), fit = list()),
                         list(problem = list(log_rate = -2), fit = list())))
  )
  for (case in cases) {
    m <- case[[1]]
    for (s in case$settings) {
      p <- do.call(m$problem, s$problem)
      res <- do.call(rt_fit, c(list(m, p), s$fit))
      expect_identical(res$theta[, 1], rep(1, 12), label = m$name)
      expect_identical(res$A[p$Q == 0], rep(0, sum(p$Q == 0)), label = m$name)
    }
    p <- m$problem()
    p$theta[, 1] <- seq(0.5, 1.6, by = 0.1)
    res <- do.call(rt_fit, c(list(m, p), case$held))
    expect_identical(res$theta[, 1], p$theta[, 1], label = m$name)
    # Non-zero loadings outside the pattern are not stepped: with no rescaling they stay.
    p <- m$problem()
    p$A[p$Q == 0] <- case$outside
    res <- do.call(rt_fit, c(list(m, p), case$held))
    expect_identical(res$A[p$Q == 0], p$A[p$Q == 0], label = m$name)
  }
})

test_that("dimension mismatches reach R with the matrix library's messages", {
  drop_col <- function(m) m[, -ncol(m), drop = FALSE]
  drop_row <- function(m) m[-nrow(m), , drop = FALSE]
  size <- function(op, a, b) sprintf("%s: incompatible matrix dimensions: %s and %s", op, a, b)
  for (m in rt_models) {
    p <- m$problem()   # N = 12, J = 5, K = 3
    # The gradients' subtraction of the data (first shape) and the prediction (second).
    data_size <- function(data, prediction) {
      if (m$prediction_first) size("subtraction", prediction, data)
      else size("subtraction", data, prediction)
    }
    cases <- list(
      list("theta with a column less", list(theta = drop_col(p$theta)),
           size("matrix multiplication", "5x3", "2x1"), "std::logic_error"),
      list("A and Q with a column less", list(A = drop_col(p$A), Q = drop_col(p$Q)),
           size("matrix multiplication", "5x2", "3x1"), "std::logic_error"),
      list("Y and Omega with an item less", list(Y = drop_col(p$Y), Omega = drop_col(p$Omega)),
           data_size("4x1", "5x1"), "std::logic_error"),
      list("Y and Omega with an item more", list(Y = cbind(p$Y, 1), Omega = cbind(p$Omega, 1)),
           data_size("6x1", "5x1"), "std::logic_error"),
      list("Omega with an item less", list(Omega = drop_col(p$Omega)),
           size("element-wise multiplication", "4x1", "5x1"), "std::logic_error"),
      list("Q with a column less", list(Q = drop_col(p$Q)),
           size("element-wise multiplication", "3x1", "2x1"), "std::logic_error"),
      list("Y and Omega with a person less", list(Y = drop_row(p$Y), Omega = drop_row(p$Omega)),
           data_size("11x1", "12x1"), "std::logic_error"),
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
      label <- paste(m$name, case[[1]])
      err <- rt_caught_error(m$call(do.call(m$args, c(list(p), case[[2]]))))
      expect_false(is.null(err), label = label)
      expect_identical(conditionMessage(err), case[[3]], label = label)
      expect_identical(class(err), rt_cpp_error_class(case[[4]]), label = label)
    }
  }
})

test_that("fits agree with the R reference fit", {
  # Settings in which the alternating steps settle smoothly, so that rounding does not
  # grow from one iteration to the next and the whole paths can be compared. Last in each
  # list: pattern values other than 0 and 1, and loadings outside the pattern that do not
  # start at 0 (only the projection may move them).
  weighted <- function(p, outside) {
    p$Q[p$Q == 1][c(2, 5, 7)] <- c(0.5, 2, -1)
    p$A[p$Q == 0] <- outside
    p
  }
  lin <- rt_linear_problem
  pois <- rt_poisson_problem
  cases <- list(
    list(rt_models$linear,
         list("smooth descent, pattern zeros, unobserved cells", lin(seed = 1, sigma_square = 20)),
         list("tight tolerance, long run", lin(seed = 4, sigma_square = 20, tol = 1e-8)),
         list("large decreases, further steps, active projections",
              lin(seed = 1, sigma_square = 1e-3, C = 1.5)),
         list("active projections", lin(seed = 2, C = 1.5)),
         list("one iteration", lin(seed = 3, tol = Inf)),
         list("pattern weights, fixed non-zero loadings",
              weighted(lin(seed = 1, sigma_square = 20, C = 2), 0.3))),
    list(rt_models$poisson,
         list("active projections", pois(seed = 1, C = 1.2)),
         list("low counts, long run", pois(seed = 1, C = 3, log_rate = -2)),
         list("moderate counts", pois(seed = 4, C = 3)),
         list("low counts, active projections", pois(seed = 2, C = 1.5, log_rate = -2)),
         list("one iteration", pois(seed = 3, tol = Inf)),
         list("pattern weights, fixed non-zero loadings", weighted(pois(seed = 1, C = 1.2), 0.1)))
  )
  for (model_cases in cases) {
    m <- model_cases[[1]]
    for (case in model_cases[-1]) {
      label <- paste(m$name, case[[1]])
      args <- m$args(case[[2]])
      ref <- m$reference(args)
      res <- m$call(args)
      expect_lt(rt_rel_diff(res$A, ref$A), 1e-10, label = label)
      expect_lt(rt_rel_diff(res$theta, ref$theta), 1e-10, label = label)
      expect_equal(res$obj, ref$obj, tolerance = 1e-10, label = label)
      expect_identical(res$sigma_square, ref$sigma_square, label = label)
    }
  }
})

test_that("every iteration of an oscillating fit matches the reference step", {
  # Here step lengths jump between halvings, and rounding differences grow along the
  # path, so each compiled iteration is compared with the reference iteration from the
  # same estimates; the fit itself must be the chain of those iterations.
  cases <- list(list(rt_models$linear, rt_linear_problem(seed = 1)),
                list(rt_models$poisson, rt_poisson_problem(seed = 2, C = 3)))
  for (case in cases) {
    m <- case[[1]]
    p <- case[[2]]
    step <- m$args(p, tol = Inf)
    theta <- p$theta
    A <- p$A
    n <- 0
    worst <- numeric(0)
    repeat {
      one <- m$call(rt_replace_args(step, list(theta = theta, A = A)))
      ref_theta <- m$update_persons(theta, A, p)
      ref_A <- m$update_items(A, ref_theta, p)
      n <- n + 1
      worst[n] <- max(rt_rel_diff(one$theta, ref_theta), rt_rel_diff(one$A, ref_A))
      decrease <- m$objective(theta %*% t(A), step) - one$obj
      theta <- one$theta
      A <- one$A
      if (!(decrease > p$tol) || n >= 1000) break
    }
    expect_lt(max(worst), 1e-10,
              label = sprintf("%s: largest difference (iteration %d)", m$name, which.max(worst)))
    expect_gt(n, 50)
    full <- m$call(m$args(p))
    expect_identical(full$theta, theta, label = m$name)
    expect_identical(full$A, A, label = m$name)
    expect_identical(full$obj, one$obj, label = m$name)
  }
})

test_that("a fit on simulated data lowers the objective and recovers the structure", {
  # Persons with two standard normal factors, 20 items loading on the intercept and on one
  # factor each (`pattern` may free more), about a tenth of the cells unmarked, and a start
  # near 0; `loadings`, `draw` and `start_A` make the model's parameters, data and starting
  # loadings. Each model says what its fit must achieve; every fit then keeps the pattern's
  # zeros, the intercepts and the balls.
  simulate <- function(seed, N, pattern, loadings, draw, start_A) {
    set.seed(seed)
    J <- 20
    K <- 3
    theta_true <- cbind(1, matrix(rnorm(N * (K - 1)), N))
    Q <- pattern(cbind(1, rep(c(1, 0), length.out = J), rep(c(0, 1), length.out = J)))
    A_true <- loadings(J, K) * Q
    M_true <- theta_true %*% t(A_true)
    Y <- draw(M_true)
    Omega <- matrix(rbinom(N * J, 1, 0.9), N)
    theta0 <- cbind(1, matrix(rnorm(N * (K - 1), sd = 0.1), N))
    A0 <- start_A(J, K) * Q
    list(Y = Y, Omega = Omega, theta0 = theta0, A0 = A0, Q = Q, M_true = M_true)
  }
  simulations <- list(
    linear = function() {
      d <- simulate(11, 200, function(Q) {
        Q[1:4, ] <- 1
        Q
      }, function(J, K) matrix(runif(J * K, 0.5, 1.2), J),
      function(M) M + matrix(rnorm(length(M), sd = 0.5), nrow(M)),
      function(J, K) matrix(rnorm(J * K, sd = 0.1), J))
      args <- list(Y = d$Y, Omega = d$Omega, theta = d$theta0, A = d$A0, Q = d$Q,
                   sigma_square = 0.25, C = 5, tol = 1e-7, flag = TRUE)
      list(args = args, check = function(res) {
        start_obj <- ref_linear_objective(d$theta0 %*% t(d$A0), d$Y, 0.25, d$Omega)
        expect_lt(res$obj, 0.5 * start_obj)
        # Residual variance near the noise variance 0.25 over the variance given: about 1.
        expect_lt(res$obj, 1.3)
        M_hat <- res$theta %*% t(res$A)
        expect_gt(cor(as.vector(M_hat), as.vector(d$M_true)), 0.95)
        unmarked <- d$Omega == 0
        expect_gt(cor(as.vector(M_hat[unmarked]), as.vector(d$M_true[unmarked])), 0.9)
      })
    },
    poisson = function() {
      d <- simulate(21, 300, identity,
                    function(J, K) cbind(runif(J, 0, 1), matrix(runif(J * (K - 1), 0.5, 1), J)),
                    function(M) matrix(as.double(rpois(length(M), exp(M))), nrow(M)),
                    function(J, K) cbind(0, matrix(0.1, J, K - 1)))
      args <- list(Y = d$Y, Omega = d$Omega, theta = d$theta0, A = d$A0, Q = d$Q, C = 4,
                   tol = 1e-7)
      list(args = args, check = function(res) {
        expect_lt(res$obj, ref_poisson_objective(d$theta0 %*% t(d$A0), d$Y, d$Omega))
        # The fit does at least as well as the true parameters.
        expect_lt(res$obj, ref_poisson_objective(d$M_true, d$Y, d$Omega) + 1e-3)
        M_hat <- res$theta %*% t(res$A)
        expect_gt(cor(as.vector(M_hat), as.vector(d$M_true)), 0.9)
        expect_gt(cor(exp(as.vector(M_hat)), exp(as.vector(d$M_true))), 0.9)
      })
    }
  )
  for (m in rt_models) {
    sim <- simulations[[m$name]]()
    res <- m$call(sim$args)
    sim$check(res)
    Q <- sim$args$Q
    C <- sim$args$C
    expect_identical(res$A[Q == 0], rep(0, sum(Q == 0)), label = m$name)
    expect_identical(res$theta[, 1], rep(1, nrow(res$theta)), label = m$name)
    expect_true(all(rowSums(res$theta^2) <= C^2 * (1 + 1e-12)), label = m$name)
    expect_true(all(rowSums(res$A^2) <= C^2 * (1 + 1e-12)), label = m$name)
  }
})
