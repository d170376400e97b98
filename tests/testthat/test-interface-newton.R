# The exact row solves (solver = "newton") through the user functions: the objective never
# rises, both solvers find the same optimum, dense and sparse data and the threads agree, Q's
# zeros and the person intercepts stay, and every fit reports its optimality residual.

newton_cases <- list(
  linear = list(fit = fit_linear,
                sim = function() simulate_linear(80, 12, n_factors = 2, missing = 0.1, seed = 1)),
  poisson = list(fit = fit_poisson,
                 sim = function() simulate_poisson(80, 12, n_factors = 2, missing = 0.1, seed = 1)),
  logistic = list(fit = fit_logistic,
                  sim = function() simulate_logistic(80, 12, n_factors = 2, missing = 0.1,
                                                     seed = 1)),
  # Data on which neither ball binds at the optimum: where both do, a negative binomial fit
  # crawls along the valley between them as a logistic one does.
  negbin = list(fit = function(...) suppressMessages(fit_negbin(...)),
                sim = function() simulate_negbin(80, 12, n_factors = 2, missing = 0.1,
                                                 dispersion = 5, seed = 3))
)

# The used cells of a dense Y as a sparse one whose unstored cells are missing.
newton_sparse <- function(Y) {
  used <- which(!is.na(Y), arr.ind = TRUE)
  Matrix::sparseMatrix(i = used[, 1], j = used[, 2], x = Y[used], dims = dim(Y))
}

test_that("the objective never rises along a newton fit, dense or sparse, with or without Q", {
  for (model in names(newton_cases)) {
    case <- newton_cases[[model]]
    sim <- case$sim()
    Q <- matrix(1, 12, 3)
    Q[1:6, 3] <- 0
    # tol on the decrease: each fit stops once an iteration lowers the objective by less.
    fits <- list(
      dense = case$fit(sim$Y, n_factors = 2, tol = 1e-10, solver = "newton",
                       criterion = "decrease"),
      Q = case$fit(sim$Y, Q = Q, tol = 1e-10, solver = "newton", criterion = "decrease"),
      sparse = case$fit(newton_sparse(sim$Y), n_factors = 2, tol = 1e-10, solver = "newton",
                        criterion = "decrease"),
      zero = case$fit(newton_sparse(replace(sim$Y, is.na(sim$Y), 0)), n_factors = 2,
                      tol = 1e-10, solver = "newton", criterion = "decrease", absent = "zero")
    )
    for (kind in names(fits)) {
      fit <- fits[[kind]]
      info <- paste(model, kind)
      objective <- c(fit$start_obj, fit$trace)
      # The last value is the full evaluation, which may differ from the tracked one in
      # its last bits.
      expect_true(all(diff(objective) <= 1e-13 * abs(objective[-1])), info = info)
      expect_identical(fit$settings$solver, "newton", info = info)
      expect_true(all(fit$theta[, 1] == 1), info = info)
      expect_true(all(rowSums(fit$compiled$theta^2) <= fit$settings$C^2 * (1 + 1e-12)),
                  info = info)
      expect_true(all(rowSums(fit$compiled$A^2) <= fit$settings$C^2 * (1 + 1e-12)),
                  info = info)
      expect_lt(fit$optimality, 1e-4)
    }
    expect_true(all(fits$Q$A[Q == 0] == 0), info = model)
    # A sparse Y whose unstored cells are missing holds the same data as the dense one. The
    # two starts differ in their last bits, and a logistic fit of this size still crawls
    # along the valley between the balls when tol stops it (its optimality residual near
    # 1e-4; mid-way the two fits differ by far more), so where it stops depends on the way:
    # its two ends agree to the crawl's last steps, not to rounding.
    expect_equal(fits$sparse$obj, fits$dense$obj,
                 tolerance = if (model == "logistic") 1e-8 else 1e-10, info = model)
  }
})

test_that("both solvers reach the same optimum on a small problem", {
  sim <- simulate_poisson(80, 12, n_factors = 1, missing = 0.1, seed = 1)
  used <- !is.na(sim$Y)
  gradient <- suppressWarnings(fit_poisson(sim$Y, n_factors = 1, C = 20, tol = 0,
                                           max_iter = 20000, solver = "gradient",
                                           criterion = "decrease"))
  newton <- fit_poisson(sim$Y, n_factors = 1, C = 20, tol = 1e-15, solver = "newton",
                        criterion = "decrease")
  expect_lt(abs(newton$obj - gradient$obj), 1e-9 * abs(gradient$obj))
  expect_lte(newton$obj, gradient$obj)
  # The gradient fit stops where its steps no longer lower the objective in its last bits,
  # a little short of the optimum.
  expect_lt(max(abs(predict(newton) - predict(gradient))[used]), 1e-5)
  expect_lt(newton$optimality, gradient$optimality)
})

test_that("the gauge move crosses the valley along which alternating solves crawl", {
  with_moves <- function(moves, expr) {
    old <- options(Tamsel.newton_moves = moves)
    on.exit(options(old))
    expr
  }
  # Binary data on which persons and items both end on their bounds: plain alternation, no
  # move at all, creeps to the optimum in some 700 iterations; that is the reference.
  # Both from one gradient iteration off the default start, which an exact fit from the
  # default start itself would take as the first of its warm-up.
  sim <- simulate_logistic(200, 20, n_factors = 2, missing = 0.1, seed = 1)
  start <- suppressWarnings(fit_logistic(sim$Y, n_factors = 2, solver = "gradient",
                                         criterion = "decrease", max_iter = 1))
  plain <- with_moves(c(FALSE, FALSE, FALSE), suppressWarnings(
    fit_logistic(sim$Y, start = start, tol = 0, max_iter = 5000, solver = "newton",
                 criterion = "decrease")))
  moved <- fit_logistic(sim$Y, start = start, tol = 1e-13, solver = "newton",
                        criterion = "decrease")
  expect_gt(plain$iterations, 300)
  expect_lt(moved$iterations, 100)
  expect_lte(moved$obj, plain$obj + 1e-12 * abs(plain$obj))
  expect_lt(moved$optimality, 1e-5)
  # Counts whose sizes the fit estimates: without the gauge move the fit does not converge
  # in 300 iterations (to the default optimality residual) and stops higher.
  counts <- simulate_negbin(80, 12, n_factors = 2, missing = 0.1, dispersion = 2, seed = 1)
  fits <- lapply(list(gauge = c(TRUE, TRUE, TRUE), none = c(TRUE, TRUE, FALSE)), function(m) {
    with_moves(m, suppressWarnings(fit_negbin(counts$Y, n_factors = 2, max_iter = 300,
                                              solver = "newton")))
  })
  expect_true(fits$gauge$converged)
  expect_false(fits$none$converged)
  expect_lt(fits$gauge$obj, fits$none$obj - 1e-6)
})

test_that("a newton fit has the same bits on one and on two threads", {
  for (model in names(newton_cases)) {
    case <- newton_cases[[model]]
    sim <- case$sim()
    one <- case$fit(sim$Y, n_factors = 2, solver = "newton", n_threads = 1)
    two <- case$fit(sim$Y, n_factors = 2, solver = "newton", n_threads = 2)
    expect_identical(one$theta, two$theta, info = model)
    expect_identical(one$A, two$A, info = model)
    expect_identical(one$trace, two$trace, info = model)
    expect_identical(one$optimality, two$optimality, info = model)
  }
})

test_that("the newton solver on optimality is the default and the arguments change no bit", {
  sim <- newton_cases$poisson$sim()
  default <- fit_poisson(sim$Y, n_factors = 2)
  named <- fit_poisson(sim$Y, n_factors = 2, solver = "newton", criterion = "optimality",
                       tol = 1e-5)
  expect_identical(default$settings$solver, "newton")
  expect_identical(default$settings$criterion, "optimality")
  expect_identical(default$settings$tol, 1e-5)
  expect_identical(named$theta, default$theta)
  expect_identical(named$A, default$A)
  expect_identical(named$trace, default$trace)
})

test_that("the optimality residual is small at an optimum and large away from it", {
  sim <- newton_cases$linear$sim()
  optimum <- fit_linear(sim$Y, n_factors = 2, tol = 1e-14, solver = "newton",
                        criterion = "decrease")
  expect_lt(optimum$optimality, 1e-6)
  moved <- optimum$A
  moved[, 2] <- moved[, 2] * 0.9
  # One gradient iteration: a newton one would solve the rows to the optimum.
  away <- fit_linear(sim$Y, start = list(theta = optimum$theta, A = moved), max_iter = 1,
                     tol = 1e6, solver = "gradient", criterion = "decrease")
  expect_gt(away$optimality, 1e-3)
  printed <- utils::capture.output(print(optimum))
  expect_true(any(grepl("optimality residual", printed)))
  expect_true(any(grepl("optimality residual", utils::capture.output(print(summary(optimum))))))
})

test_that("select_n_factors() passes the solver to its fits", {
  sim <- newton_cases$poisson$sim()
  sel <- select_n_factors(sim$Y, "poisson", max_factors = 2, cv_folds = 2, seed = 1,
                          keep_fits = TRUE, solver = "newton", penalty = 0)
  expect_identical(vapply(sel$fits, function(f) f$settings$solver, ""), c("newton", "newton"))
  expect_true(all(sel$table$converged))
})

test_that("the solver argument is checked by name", {
  sim <- newton_cases$poisson$sim()
  expect_error(fit_poisson(sim$Y, solver = "bfgs"), "`solver`")
  expect_error(fit_logistic(newton_cases$logistic$sim()$Y, solver = 1), "`solver`")
  expect_error(select_n_factors(sim$Y, "poisson", solver = NA), "`solver`")
})

test_that("exact logistic fits from the default start end in no worse basin than the gradient solver", {
  skip_on_cran()
  # Binary tests with two correlated factors on which exact solves from the default start
  # leapt into a worse basin (4e-5 to 3e-3 above the gradient solver's optimum) before the
  # gradient warm-up.
  for (seed in c(2, 3, 7)) {
    Y <- correlated_binary(600, 32, rho = 0.5, seed = seed)
    gradient <- fit_logistic(Y, n_factors = 2, solver = "gradient", criterion = "decrease",
                             tol = 1e-11, max_iter = 20000)
    exact <- fit_logistic(Y, n_factors = 2)
    expect_true(exact$converged)
    expect_lte(exact$obj, gradient$obj * (1 + 1e-9), label = paste("seed", seed))
  }
})
