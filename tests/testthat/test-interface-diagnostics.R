# What a fit tells of itself: its iterations, whether it converged, the objective after each
# iteration, progress as it runs, the cap on iterations; the number of factors read off Q or
# the start; methods that refuse what they would ignore.

ui_diag_problem <- function(model, N = 50, J = 9, seed = 31) {
  set.seed(seed)
  theta <- cbind(1, matrix(rnorm(N * 2), N))
  A <- cbind(runif(J, 0.2, 0.8), matrix(runif(J * 2, 0.3, 0.8), J))
  Y <- switch(model,
    linear = theta %*% t(A) + matrix(rnorm(N * J, sd = 0.5), N),
    poisson = matrix(as.double(rpois(N * J, exp(theta %*% t(A)))), N),
    logistic = matrix(as.double(rbinom(N * J, 1, plogis(theta %*% t(A)))), N))
  # A start far enough from the answer that the fit takes a good many iterations.
  start <- list(theta = cbind(1, matrix(rnorm(N * 2, sd = 0.2), N)),
                A = matrix(runif(J * 3, -0.2, 0.2), J))
  list(Y = Y, start = start, N = N, J = J)
}

ui_diag_fit <- function(model, ...) {
  switch(model, linear = Tamsel::fit_linear(...), poisson = Tamsel::fit_poisson(...),
         logistic = Tamsel::fit_logistic(...))
}

# k iterations of the registered routine, one call each, and the objective after each. The
# logistic model has no registered routine: the interface's own entry makes its single
# iterations.
ui_diag_chain <- function(model, p, k, C = 4) {
  cur <- p$start
  objs <- numeric(k)
  data <- Tamsel:::.prepare_data(p$Y, NULL, model, 1L)
  for (i in seq_len(k)) {
    cur <- switch(model,
      linear = Tamsel:::.cjmle_linear(p$Y, matrix(1, p$N, p$J), cur$theta, cur$A,
                                      matrix(1, p$J, 3), 1, C, Inf, FALSE),
      poisson = Tamsel:::.cjmle_poisson(p$Y, matrix(1, p$N, p$J), cur$theta, cur$A,
                                        matrix(1, p$J, 3), C, Inf),
      logistic = Tamsel:::.native_fit(data, model, cur$theta, cur$A, NULL, NULL, C, Inf, 1,
                                      FALSE, 1L))
    objs[i] <- cur$obj
  }
  list(theta = cur$theta, A = cur$A, objs = objs)
}

test_that("the record of a fit agrees with the routine run one iteration at a time", {
  for (model in c("linear", "poisson", "logistic")) {
    p <- ui_diag_problem(model)
    fit <- ui_diag_fit(model, p$Y, 2, start = p$start, C = 4, tol = 1e-7, n_threads = 1,
                       solver = "gradient", criterion = "decrease")
    expect_true(fit$converged, info = model)
    expect_gt(fit$iterations, 5)
    chain <- ui_diag_chain(model, p, fit$iterations)
    expect_length(fit$trace, fit$iterations)
    expect_equal(fit$trace, chain$objs, tolerance = 1e-12, info = model)
    expect_identical(fit$trace[[fit$iterations]], fit$obj, info = model)
    expect_identical(fit$compiled$theta, chain$theta, info = model)
    # The last iteration lowered the objective by no more than tol, the one before by more.
    expect_lte(fit$trace[fit$iterations - 1] - fit$obj, 1e-7)
    expect_gt(fit$trace[fit$iterations - 2] - fit$trace[fit$iterations - 1], 1e-7)
    expect_match(capture.output(print(fit)), sprintf("Converged after %d iterations",
                                                     fit$iterations), all = FALSE)
    expect_match(capture.output(print(summary(fit))), "Converged after", all = FALSE)
  }
})

test_that("max_iter caps a fit, which keeps its estimates and warns", {
  for (model in c("linear", "poisson", "logistic")) {
    p <- ui_diag_problem(model)
    expect_warning(
      capped <- ui_diag_fit(model, p$Y, 2, start = p$start, C = 4, tol = 1e-7, max_iter = 3,
                            n_threads = 2, solver = "gradient", criterion = "decrease"),
      "reached max_iter = 3 iterations .* lowered the objective by [0-9.e-]+ \\(tol = 1e-07\\)")
    chain <- ui_diag_chain(model, p, 3)
    expect_false(capped$converged, info = model)
    expect_identical(capped$iterations, 3L, info = model)
    expect_identical(capped$compiled$A, chain$A, info = model)
    expect_match(capture.output(print(capped)), "Not converged: stopped at max_iter = 3",
                 all = FALSE)
    # A cap that is not reached changes nothing.
    free <- ui_diag_fit(model, p$Y, 2, start = p$start, C = 4, tol = 1e-7, n_threads = 1)
    roomy <- ui_diag_fit(model, p$Y, 2, start = p$start, C = 4, tol = 1e-7,
                         max_iter = free$iterations, n_threads = 1)
    expect_identical(roomy$A, free$A, info = model)
    expect_true(roomy$converged, info = model)
  }
  expect_error(Tamsel::fit_linear(ui_diag_problem("linear")$Y, max_iter = 0),
               "`max_iter` must be a whole number >= 1", class = "tamsel_argument_error")
})

test_that("verbose reports progress through messages, and nothing otherwise", {
  p <- ui_diag_problem("linear")
  msgs <- capture_messages(Tamsel::fit_linear(p$Y, 2, C = 4, verbose = TRUE, n_threads = 1))
  expect_match(msgs[[1]], "^start: [0-9.]+ s")
  last <- msgs[[length(msgs)]]
  expect_match(last, paste0("^iteration [0-9]+: objective [0-9.e-]+, decrease [0-9.e-]+, ",
                            "optimality [0-9.e-]+ \\(tol 1e-05\\), [0-9.]+ s: converged"))
  capped <- capture_messages(suppressWarnings(
    Tamsel::fit_linear(p$Y, 2, start = p$start, C = 4, max_iter = 2, verbose = TRUE)))
  expect_match(capped[[length(capped)]], "^iteration 2: .*: stopped at max_iter")
  expect_length(capture_messages(Tamsel::fit_linear(p$Y, 2, C = 4, n_threads = 1)), 0)
  sel <- capture_messages(Tamsel::select_n_factors(p$Y, "linear", max_factors = 2,
                                                   verbose = TRUE, cv_folds = 2, seed = 1,
                                                   penalty = 0))
  expect_length(sel, 2 + 2 * 2)
  expect_match(sel[1:2], "^[12] factors?: objective [0-9.e-]+, converged after [0-9]+ iterations?")
  expect_match(sel[3:6], paste0("^fold [12] of 2, [12] factors?: mean squared error [0-9.e-]+, ",
                                "converged after [0-9]+ iterations?, [0-9.]+ s"))
})

test_that("the number of factors is read off Q or the start, and must agree with them", {
  p <- ui_diag_problem("linear")
  Q <- cbind(1, rep(c(1, 0), c(5, 4)), rep(c(0, 1), c(5, 4)))
  expect_identical(Tamsel::fit_linear(p$Y, Q = Q, n_threads = 1)$settings$n_factors, 2L)
  expect_identical(Tamsel::fit_linear(p$Y, start = p$start, C = 4,
                                      n_threads = 1)$settings$n_factors, 2L)
  expect_identical(Tamsel::fit_linear(p$Y, n_threads = 1)$settings$n_factors, 1L)
  cases <- list(
    list(quote(Tamsel::fit_linear(p$Y, 1, Q = Q)),
         "`n_factors` is 1 but disagrees with `Q`, whose 3 columns mean 2 factors"),
    list(quote(Tamsel::fit_poisson(abs(round(p$Y)), 3, start = p$start)),
         "`n_factors` is 3 but disagrees with `start$theta`, whose 3 columns mean 2 factors"),
    list(quote(Tamsel::fit_linear(p$Y, Q = Q[, 1:2], start = p$start)),
         "`Q` and `start` disagree on the number of factors: `Q`, whose 2 columns mean 1 factor"),
    list(quote(Tamsel::fit_linear(p$Y, Q = Q[, 1, drop = FALSE])),
         "`Q` must have at least two columns"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tamsel_argument_error",
                 info = deparse(case[[1]]))
  }
})

test_that("methods refuse the arguments they would ignore, naming them", {
  fit <- Tamsel::fit_linear(ui_diag_problem("linear")$Y, 2, n_threads = 1)
  cases <- list(
    quote(fitted(fit, type = "link")), quote(predict(fit, interval = "confidence")),
    quote(residuals(fit, scale = 2)), quote(coef(fit, complete = TRUE)),
    quote(logLik(fit, REML = TRUE)), quote(nobs(fit, use.fallback = TRUE)),
    quote(summary(fit, digits = 3)), quote(simulate(fit, 1, 1, extra = 2)))
  names <- c("type", "interval", "scale", "complete", "REML", "use.fallback", "digits", "extra")
  for (i in seq_along(cases)) {
    expect_error(eval(cases[[i]]), paste0("`", names[[i]], "` is not an argument of this method"),
                 fixed = TRUE, class = "tamsel_argument_error", info = deparse(cases[[i]]))
  }
  expect_error(fitted(fit, "link"), "`...` is not an argument", fixed = TRUE)
})

test_that("plot draws the loadings by default and the convergence on request", {
  p <- ui_diag_problem("poisson")
  fit <- Tamsel::fit_poisson(p$Y, 2, start = p$start, C = 4, n_threads = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, which = "convergence"))
  expect_invisible(plot(fit))
  expect_error(plot(fit, which = "trace"), "`which` must be one of \"loadings\", \"convergence\"",
               fixed = TRUE)
})

test_that("a fit on optimality stops once the residual is at most tol, and not before", {
  sim <- simulate_logistic(150, 12, n_factors = 2, missing = 0.1, seed = 4)
  # The exact solver measures the residual after every exact iteration, the gradient solver
  # at gaps of an eighth of its iterations: one iteration short of where the exact solver
  # stopped, the residual is above tol; the gradient solver is short at its first check.
  # From a given start, so that the exact fit takes no gradient warm-up.
  start <- fit_logistic(sim$Y, n_factors = 2, solver = "gradient", criterion = "decrease",
                        max_iter = 20)
  cases <- list(list(solver = "newton", tol = 1e-5, short = function(n) n - 1L),
                list(solver = "gradient", tol = 1e-3, short = function(n) 1L))
  for (cs in cases) {
    fit <- fit_logistic(sim$Y, start = start, solver = cs$solver, tol = cs$tol,
                        max_iter = 5000)
    expect_true(fit$converged, label = cs$solver)
    expect_false(fit$stalled, label = cs$solver)
    expect_lte(fit$optimality, cs$tol)
    expect_gt(fit$iterations, 1L)
    expect_warning(
      short <- fit_logistic(sim$Y, start = start, solver = cs$solver, tol = cs$tol,
                            max_iter = cs$short(fit$iterations)),
      "reached max_iter = [0-9]+ iterations before converging; the optimality residual is"
    )
    expect_false(short$converged, label = cs$solver)
    expect_gt(short$optimality, cs$tol)
  }
})

test_that("a fit whose iterations no longer lower the objective stalls, and says so", {
  sim <- simulate_linear(60, 10, n_factors = 2, missing = 0.1, seed = 5)
  # No residual reaches 0 in floating point: the exact solves settle and then stall.
  expect_warning(fit <- fit_linear(sim$Y, n_factors = 2, tol = 0, max_iter = 500),
                 "stalled after [0-9]+ iterations")
  expect_true(fit$stalled)
  expect_false(fit$converged)
  expect_lt(fit$iterations, 500L)
  expect_lt(fit$optimality, 1e-8)
  expect_match(capture.output(print(fit))[[4]], "stalled")
})
