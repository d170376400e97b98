# The ridge penalty: its rows' solutions against closed forms and optim(), the penalised
# residual, the scores and standard errors of new persons, the selection over a grid of
# penalties, the arguments and the methods that a penalty changes.

# The compiled fit's basis, where the balls and the penalty hold.
pen_compiled <- function(fit) fit$compiled

# Data of every model, small, with missing cells.
pen_data <- function(model, N = 60, J = 10, seed = 1) {
  switch(model,
         linear = Tamsel::simulate_linear(N, J, n_factors = 2, missing = 0.1, seed = seed)$Y,
         poisson = Tamsel::simulate_poisson(N, J, n_factors = 2, missing = 0.1, seed = seed)$Y,
         logistic = Tamsel::simulate_logistic(N, J, n_factors = 2, missing = 0.1, seed = seed)$Y,
         negbin = Tamsel::simulate_negbin(N, J, n_factors = 2, missing = 0.1, dispersion = 2,
                                          seed = seed)$Y)
}
pen_fitter <- function(model) {
  switch(model, linear = Tamsel::fit_linear, poisson = Tamsel::fit_poisson,
         logistic = Tamsel::fit_logistic, negbin = Tamsel::fit_negbin)
}

test_that("a penalised linear fit's rows are the ridge regressions of their cells", {
  Y <- pen_data("linear", N = 80, J = 12)
  lambda <- c(persons = 1.5, items = 0.4)
  W <- !is.na(Y)
  Y0 <- Y
  Y0[!W] <- 0
  for (solver in c("newton", "gradient")) {
    # So tight a tol ends in a stall where the objective's rounding hides every further gain,
    # which warns; the rows are then at their solutions to far below the tolerance here.
    fit <- suppressWarnings(Tamsel::fit_linear(Y, 2, penalty = lambda, tol = 1e-10,
                                               solver = solver, max_iter = 20000, n_threads = 2))
    th <- pen_compiled(fit)$theta
    A <- pen_compiled(fit)$A
    room <- fit$settings$C^2
    # Every person inside its ball: the ridge regression of its cells on the loadings.
    for (i in seq_len(nrow(Y))) {
      if (sum(th[i, ]^2) > room * (1 - 1e-6)) next
      L <- A[W[i, ], -1, drop = FALSE]
      t_i <- solve(crossprod(L) + lambda[["persons"]] * diag(2),
                   crossprod(L, Y0[i, W[i, ]] - A[W[i, ], 1]))
      expect_equal(th[i, -1], drop(t_i), tolerance = 1e-6, info = paste(solver, i))
    }
    # Every item: the ridge regression of its cells on the scores, its intercept free.
    for (j in seq_len(ncol(Y))) {
      if (sum(A[j, ]^2) > room * (1 - 1e-6)) next
      X <- th[W[, j], , drop = FALSE]
      a_j <- solve(crossprod(X) + lambda[["items"]] * diag(c(0, 1, 1)),
                   crossprod(X, Y0[W[, j], j]))
      expect_equal(A[j, ], drop(a_j), tolerance = 1e-6, info = paste(solver, j))
    }
    cells <- sum((Y0 - tcrossprod(th, A))^2 * W)
    penalty <- lambda[["persons"]] * sum(th[, -1]^2) + lambda[["items"]] * sum(A[, -1]^2)
    expect_equal(fit$obj, (cells + penalty) / length(Y), tolerance = 1e-12)
    expect_equal(fit$penalty_obj, penalty / length(Y), tolerance = 1e-12)
    # The log-likelihood is that of the cells alone, at the residual variance.
    s2 <- cells / sum(W)
    expect_equal(as.numeric(logLik(fit)), -0.5 * sum(W) * (log(2 * pi * s2) + 1),
                 tolerance = 1e-10)
  }
})

test_that("a new person's penalised score is the optimum of its problem, inside and on the ball", {
  Y <- pen_data("logistic", N = 200, J = 16)
  lambda <- 0.8
  new <- Y[1:6, ]
  # Inside the ball at the default radius; on it at a radius that binds every score.
  for (C in c(5, 1.05)) {
    # The small ball warns that it holds the items on its bound, as it is meant to here.
    fit <- suppressWarnings(Tamsel::fit_logistic(Y, 2, penalty = lambda, C = C, n_threads = 2))
    A <- pen_compiled(fit)$A
    scores <- predict(fit, newdata = new, type = "scores")
    back <- scores %*% solve(fit$transform)
    room <- sqrt(C^2 - 1)
    for (i in seq_len(nrow(new))) {
      y <- new[i, ]
      w <- !is.na(y)
      f <- function(t) {
        m <- A[w, 1] + A[w, -1] %*% t
        sum(log1p(exp(m)) - y[w] * m) + lambda * sum(t^2)
      }
      free <- stats::optim(c(0, 0), f, method = "BFGS",
                           control = list(reltol = 1e-14, maxit = 1000))$par
      if (sqrt(sum(free^2)) < room) {
        expected <- free
      } else {
        # On the bound: the best point of the circle of radius `room`.
        angle <- stats::optimize(function(a) f(room * c(cos(a), sin(a))),
                                 c(atan2(free[2], free[1]) - 1, atan2(free[2], free[1]) + 1),
                                 tol = 1e-12)$minimum
        expected <- room * c(cos(angle), sin(angle))
      }
      expect_equal(back[i, -1], expected, tolerance = 1e-5, info = paste(C, i))
    }
  }
})

test_that("penalty = 0 gives the unpenalised fit bit for bit", {
  for (model in c("linear", "poisson", "logistic", "negbin")) {
    Y <- pen_data(model)
    fit <- pen_fitter(model)
    for (solver in c("newton", "gradient")) {
      # Thirty iterations show it; a gradient fit of binary cells there is far from its end,
      # which warns.
      run <- function(...) {
        suppressWarnings(suppressMessages(fit(Y, 2, solver = solver, n_threads = 2,
                                              max_iter = 30, ...)))
      }
      plain <- run()
      for (zero in list(0, c(persons = 0, items = 0), c(0, 0))) {
        none <- run(penalty = zero)
        info <- paste(model, solver)
        expect_identical(none$compiled, plain$compiled, info = info)
        expect_identical(none$obj, plain$obj, info = info)
        expect_identical(none$trace, plain$trace, info = info)
        expect_identical(none$penalty_obj, 0, info = info)
      }
    }
  }
})

# The largest relative optimality residual of the penalised linear problem at the compiled
# estimates, row by row, as the help of fit_linear() defines it.
pen_residual <- function(Y, th, A, lambda, C) {
  W <- !is.na(Y)
  Y0 <- Y
  Y0[!W] <- 0
  E <- (Y0 - tcrossprod(th, A)) * W
  one <- function(g, x, f, r) {
    nx <- sqrt(sum(x^2))
    if (nx >= r * (1 - 1e-9) && sum(g * x) < 0) g <- g - sum(g * x) / sum(x^2) * x
    sqrt(sum(g^2)) * max(1, nx) / max(1, abs(f))
  }
  persons <- vapply(seq_len(nrow(Y)), function(i) {
    x <- th[i, -1]
    g <- (-2 * colSums(E[i, ] * A[, -1, drop = FALSE]) + 2 * lambda[[1]] * x) / ncol(Y)
    f <- (sum(E[i, ]^2) + lambda[[1]] * sum(x^2)) / ncol(Y)
    one(g, x, f, sqrt(C^2 - 1))
  }, numeric(1))
  items <- vapply(seq_len(ncol(Y)), function(j) {
    x <- A[j, ]
    g <- (-2 * colSums(E[, j] * th) + 2 * lambda[[2]] * c(0, x[-1])) / nrow(Y)
    f <- (sum(E[, j]^2) + lambda[[2]] * sum(x[-1]^2)) / nrow(Y)
    one(g, x, f, C)
  }, numeric(1))
  max(persons, items)
}

test_that("optimality is the residual of the penalised problem, dense and sparse", {
  Y <- pen_data("linear", N = 70, J = 9)
  lambda <- c(persons = 2, items = 0.5)
  # Short of the optimum (two iterations), where the residual is far from 0, and at it.
  for (max_iter in c(2, 1000)) {
    fit <- suppressWarnings(Tamsel::fit_linear(Y, 2, penalty = lambda, max_iter = max_iter,
                                               solver = "gradient", n_threads = 2))
    expected <- pen_residual(Y, pen_compiled(fit)$theta, pen_compiled(fit)$A, lambda,
                             fit$settings$C)
    expect_equal(fit$optimality, expected, tolerance = 1e-6, info = max_iter)
  }
  expect_gt(expected, 0)
  expect_lt(fit$optimality, 1e-5)
  # A sparse Y measures row by row: the same residual.
  sparse <- Matrix::sparseMatrix(i = row(Y)[!is.na(Y)], j = col(Y)[!is.na(Y)],
                                 x = Y[!is.na(Y)], dims = dim(Y))
  fit_s <- suppressWarnings(Tamsel::fit_linear(sparse, 2, penalty = lambda, max_iter = 2,
                                               solver = "gradient", n_threads = 2))
  expect_equal(fit_s$optimality,
               pen_residual(Y, pen_compiled(fit_s)$theta, pen_compiled(fit_s)$A, lambda,
                            fit_s$settings$C), tolerance = 1e-6)
})

test_that("persons who answer every item alike get interior scores with finite standard errors", {
  Y <- correlated_binary(300, 24, seed = 7)
  Y[1, ] <- 1
  Y[2, ] <- 0
  plain <- Tamsel::fit_logistic(Y, 2, n_threads = 2)
  penalised <- Tamsel::fit_logistic(Y, 2, penalty = 2, n_threads = 2)
  room <- sqrt(plain$settings$C^2 - 1)
  norm <- function(fit) sqrt(rowSums(pen_compiled(fit)$theta[1:2, -1]^2))
  expect_true(all(norm(plain) >= room * (1 - 1e-9)))
  expect_true(all(norm(penalised) < room * 0.9))
  own <- coef(penalised, "persons", se = TRUE)
  expect_true(all(is.finite(own$se[1:2, -1])))
  expect_true(all(is.na(coef(plain, "persons", se = TRUE)$se[1:2, -1])))
  # The all-right person scores above the all-wrong one on the general direction.
  expect_gt(sum(predict(penalised)[1, ]), sum(predict(penalised)[2, ]))
  new <- predict(penalised, newdata = Y[1:2, ], type = "scores", se = TRUE)
  expect_true(all(is.finite(new$se[, -1])))
})

test_that("a new person's standard errors come from the penalised information", {
  Y <- pen_data("logistic", N = 250, J = 14, seed = 3)
  lambda <- 1.2
  fit <- Tamsel::fit_logistic(Y, 2, penalty = lambda, n_threads = 2)
  new <- Y[1:5, ]
  out <- predict(fit, newdata = new, type = "scores", se = TRUE)
  # The penalty is lambda ||t||^2 on the compiled scores t = (s - m) B^-1 of the reported ones
  # s, B the transform's latent block: its curvature in s is 2 lambda B^-1 B^-T.
  B_inv <- solve(fit$transform[-1, -1])
  prior <- 2 * lambda * tcrossprod(B_inv)
  L <- fit$A[, -1]
  for (i in seq_len(nrow(new))) {
    w <- !is.na(new[i, ])
    p <- stats::plogis(drop(fit$A[w, , drop = FALSE] %*% out$scores[i, ]))
    info <- crossprod(L[w, , drop = FALSE] * sqrt(p * (1 - p))) + prior
    expect_equal(out$se[i, -1], sqrt(diag(solve(info))), tolerance = 1e-8, info = i)
  }
})

test_that("select_n_factors() chooses the penalty with the factors over a grid", {
  Y <- pen_data("linear", N = 120, J = 12, seed = 5)
  grid <- c(1, 8, 0, 3)
  sel <- Tamsel::select_n_factors(Y, "linear", max_factors = 2, cv_folds = 3, seed = 2,
                                  penalty = grid, n_threads = 2, keep_fits = TRUE)
  # Rows by factors, then penalty from the largest.
  expect_identical(sel$table$n_factors, rep(1:2, each = 4))
  expect_identical(sel$table$penalty, rep(c(8, 3, 1, 0), 2))
  expect_identical(sel$penalty, c(8, 3, 1, 0))
  expect_identical(vapply(sel$fits, function(f) f$settings$penalty[["items"]], 1),
                   sel$table$penalty)
  penalised <- sel$table$penalty > 0
  expect_true(all(is.na(sel$table[penalised, c("df", "AIC", "BIC", "JIC")])))
  expect_true(all(is.finite(unlist(sel$table[!penalised, c("df", "AIC", "BIC", "JIC")]))))
  # The information criteria choose among the unpenalised rows; cross-validation among all.
  expect_identical(unname(sel$selected_penalty[c("AIC", "BIC", "JIC")]), c(0, 0, 0))
  best <- which.min(sel$table$cv)
  expect_identical(unname(sel$selected[["cv"]]), sel$table$n_factors[[best]])
  expect_identical(unname(sel$selected_penalty[["cv"]]), sel$table$penalty[[best]])
  # The unpenalised rows are the fits of a selection without a penalty, bit for bit.
  plain <- Tamsel::select_n_factors(Y, "linear", max_factors = 2, cv_folds = 3, seed = 2,
                                    penalty = 0, n_threads = 2)
  expect_identical(sel$cv_scores[!penalised, ], plain$cv_scores)
  expect_identical(sel$table$objective[!penalised], plain$table$objective)
  # A path runs up from the smallest penalty: a penalty that kills every factor comes after
  # the one that does not, whose fits are then those of a selection of that penalty alone.
  # (Run down, the small penalty's fits would start where the large one killed the factors,
  # a stationary point they stay at.)
  both <- Tamsel::select_n_factors(Y, "linear", max_factors = 1, cv_folds = 3, seed = 2,
                                   penalty = c(1e4, 1), n_threads = 2, keep_fits = TRUE)
  alone <- Tamsel::select_n_factors(Y, "linear", max_factors = 1, cv_folds = 3, seed = 2,
                                    penalty = 1, n_threads = 2)
  expect_identical(both$cv_scores[2, ], alone$cv_scores[1, ])
  expect_lt(max(abs(both$fits[[1]]$compiled$A[, -1])), 1e-3)
  expect_gt(max(abs(both$fits[[2]]$compiled$A[, -1])), 0.1)
  expect_output(print(sel), "penalty = ")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(sel))
  # The default grid: five penalties, 0 the last, with cross-validation; none without.
  default <- Tamsel::select_n_factors(Y, "linear", max_factors = 1, cv_folds = 2, seed = 1,
                                      n_threads = 2)
  expect_length(default$penalty, 5)
  expect_identical(default$penalty[[5]], 0)
  without <- Tamsel::select_n_factors(Y, "linear", max_factors = 1, cv_folds = 0)
  expect_identical(without$penalty, 0)
  expect_error(plot(without), "no held-out scores")
})

test_that("bad penalties are refused with messages that name the argument", {
  Y <- pen_data("linear", N = 20, J = 6)
  cases <- list(
    list(-1, "must be one finite number >= 0"),
    list(NA, "must be one finite number >= 0"),
    list(Inf, "must be one finite number >= 0"),
    list(c(1, 2, 3), "must be one finite number >= 0"),
    list("1", "must be one finite number >= 0"),
    list(list(1), "must be one finite number >= 0"),
    list(c(a = 1), "must be unnamed when it is one number"),
    list(c(persons = 1, things = 2), "must be named `persons` and `items`"),
    list(c(persons = 1, persons = 2), "must be named `persons` and `items`")
  )
  for (case in cases) {
    expect_error(Tamsel::fit_linear(Y, 1, penalty = case[[1]]), case[[2]], fixed = TRUE,
                 class = "tamsel_argument_error", info = case[[2]])
  }
  grid_cases <- list(
    list(c(1, -1), "finite numbers >= 0"),
    list(c(1, NA), "finite numbers >= 0"),
    list(numeric(0), "finite numbers >= 0"),
    list("a", "finite numbers >= 0")
  )
  for (case in grid_cases) {
    expect_error(Tamsel::select_n_factors(Y, max_factors = 1, penalty = case[[1]]), case[[2]],
                 fixed = TRUE, class = "tamsel_argument_error")
  }
  expect_error(Tamsel::select_n_factors(Y, max_factors = 1, cv_folds = 0, penalty = c(1, 2)),
               "only cross-validation", class = "tamsel_argument_error")
  # Named in either order.
  a <- Tamsel::fit_linear(Y, 1, penalty = c(items = 0.5, persons = 2))
  b <- Tamsel::fit_linear(Y, 1, penalty = c(2, 0.5))
  expect_identical(a$compiled, b$compiled)
  expect_identical(a$settings$penalty, c(persons = 2, items = 0.5))
})

test_that("a penalised fit has no count of parameters for AIC and BIC", {
  Y <- pen_data("poisson")
  fit <- Tamsel::fit_poisson(Y, 2, penalty = 1)
  ll <- logLik(fit)
  expect_true(is.na(attr(ll, "df")))
  # The cells' log-likelihood, without the penalty.
  expect_equal(as.numeric(ll), -(fit$obj - fit$penalty_obj) * length(Y) -
                 sum(lfactorial(Y[!is.na(Y)])), tolerance = 1e-12)
  expect_error(AIC(fit), "a penalty shrinks them without removing any")
  expect_error(BIC(fit), "a penalty shrinks them without removing any")
  plain <- Tamsel::fit_poisson(Y, 2)
  expect_equal(AIC(plain), -2 * as.numeric(logLik(plain)) + 2 * attr(logLik(plain), "df"))
  expect_output(print(fit), "penalty: 1")
  expect_output(print(summary(fit)), "penalty: 1")
  expect_output(print(summary(fit)), "a penalised fit has no AIC or BIC")
})
