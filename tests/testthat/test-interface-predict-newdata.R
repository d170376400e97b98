# Scoring new persons against a fit: predict(fit, newdata = ) solves each new person exactly
# with the fit's A fixed. Scoring the training data reproduces a converged exact fit's theta,
# the standard errors are those of a GLM of the person's cells on the fit's loadings, and bad
# new data are refused naming `newdata`.

score_cases <- list(
  linear = list(fit = fit_linear, sim = simulate_linear, family = NULL),
  poisson = list(fit = fit_poisson, sim = simulate_poisson, family = stats::poisson()),
  logistic = list(fit = fit_logistic, sim = simulate_logistic, family = stats::binomial()),
  # One size for every item, so that a person's cells share one family in glm().
  negbin = list(fit = function(...) fit_negbin(..., dispersion = 2), sim = simulate_negbin,
                family = if (requireNamespace("MASS", quietly = TRUE)) MASS::negative.binomial(2))
)

# One converged exact fit per model (and rotation), made once.
score_fits <- local({
  fits <- list()
  function(model, rotate = "none") {
    key <- paste(model, rotate)
    if (is.null(fits[[key]])) {
      case <- score_cases[[model]]
      sim <- case$sim(120, 12, n_factors = 2, missing = 0.1, seed = 4)
      Y <- sim$Y
      dimnames(Y) <- list(paste0("p", seq_len(nrow(Y))), paste0("i", seq_len(ncol(Y))))
      fit <- case$fit(Y, n_factors = 2, solver = "newton", criterion = "decrease", tol = 1e-15,
                      max_iter = 5000, rotate = rotate)
      fits[[key]] <<- list(fit = fit, Y = Y)
    }
    fits[[key]]
  }
})

score_sparse <- function(Y) {
  used <- which(!is.na(Y), arr.ind = TRUE)
  Matrix::sparseMatrix(i = used[, 1], j = used[, 2], x = Y[used], dims = dim(Y),
                       dimnames = dimnames(Y))
}

test_that("scoring the training data reproduces a converged exact fit's theta", {
  for (model in names(score_cases)) {
    for (rotate in c("none", "varimax")) {
      info <- paste(model, rotate)
      f <- score_fits(model, rotate)
      expect_true(f$fit$converged, info = info)
      scores <- predict(f$fit, newdata = f$Y, type = "scores")
      expect_equal(dimnames(scores), dimnames(f$fit$theta), info = info)
      expect_lt(max(abs(scores - f$fit$theta)), 1e-6)
      # A sparse newdata (unstored cells missing) and items in another order sum the cells in
      # another order: the same scores up to the solves' stopping rule. Another number of
      # threads: the same bits.
      expect_equal(predict(f$fit, newdata = score_sparse(f$Y), type = "scores"), scores,
                   tolerance = 1e-6, info = info)
      expect_equal(predict(f$fit, newdata = f$Y[, rev(colnames(f$Y))], type = "scores"),
                   scores, tolerance = 1e-6, info = info)
      one <- f$fit
      one$settings$n_threads <- 1L
      expect_identical(predict(one, newdata = f$Y, type = "scores"), scores, info = info)
    }
  }
})

test_that("link and response cover every cell of the new persons, missing ones included", {
  for (model in names(score_cases)) {
    f <- score_fits(model)
    new <- f$Y[1:7, ]
    new[2, ] <- NA
    theta <- suppressWarnings(predict(f$fit, newdata = new, type = "scores"))
    link <- suppressWarnings(predict(f$fit, newdata = new))
    expected <- theta %*% t(f$fit$A)
    expect_equal(link, expected, tolerance = 1e-12, info = model)
    expect_equal(dimnames(link), list(rownames(new), colnames(f$Y)), info = model)
    expect_false(anyNA(link), info = model)
    response <- suppressWarnings(predict(f$fit, newdata = new, type = "response"))
    inverse <- switch(model, linear = identity, poisson = , negbin = exp,
                      logistic = stats::plogis)
    expect_equal(response, inverse(expected), tolerance = 1e-12, info = model)
  }
})

test_that("standard errors are a GLM's on the fit's loadings, NA on the bound", {
  for (model in names(score_cases)) {
    f <- score_fits(model)
    fit <- f$fit
    out <- predict(fit, newdata = f$Y[1:20, ], type = "scores", se = TRUE)
    expect_named(out, c("scores", "se"))
    expect_true(all(is.na(out$se[, 1])) && !any(is.nan(out$se)), info = model)
    # A person well inside the ball.
    inside <- which(sqrt(rowSums(out$scores[, -1]^2)) < 0.8 * sqrt(fit$settings$C^2 - 1))[1]
    y <- f$Y[inside, ]
    X <- fit$A[, -1]
    a0 <- fit$A[, 1]
    if (model == "negbin") {
      # The observed information: for the log link of this family it is not glm()'s expected
      # one. Its cells' weights are phi mu (phi + y) / (phi + mu)^2 at glm()'s estimates.
      u <- !is.na(y)
      g <- stats::glm(y ~ 0 + X + offset(a0), family = score_cases[[model]]$family,
                      control = stats::glm.control(epsilon = 1e-14, maxit = 100))
      mu <- exp(drop(X[u, ] %*% stats::coef(g)) + a0[u])
      weight <- 2 * mu * (2 + y[u]) / (2 + mu)^2
      se <- sqrt(diag(solve(crossprod(X[u, ], weight * X[u, ]))))
    } else if (model == "linear") {
      g <- stats::lm(y - a0 ~ 0 + X)
      # lm's standard errors with the fit's residual variance in place of the person's.
      se <- summary(g)$coefficients[, 2] / summary(g)$sigma * sqrt(Tamsel:::.residual_variance(fit))
    } else {
      if (is.null(score_cases[[model]]$family)) next
      g <- stats::glm(y ~ 0 + X + offset(a0), family = score_cases[[model]]$family,
                      control = stats::glm.control(epsilon = 1e-14, maxit = 100))
      # The models' dispersion is 1 given the sizes (glm() would estimate one for a family
      # other than its Poisson and binomial ones).
      se <- summary(g, dispersion = 1)$coefficients[, 2]
    }
    expect_equal(unname(out$scores[inside, -1]), unname(stats::coef(g)), tolerance = 1e-6,
                 info = model)
    expect_equal(unname(out$se[inside, -1]), unname(se), tolerance = 1e-6, info = model)
  }
  # A small ball puts persons on its bound, where the curvature gives no variance.
  f <- score_fits("poisson")
  small <- f$fit
  small$settings$C <- 1.2
  out <- predict(small, newdata = f$Y, type = "scores", se = TRUE)
  # The ball holds in the compiled fit's basis.
  compiled <- out$scores %*% solve(small$transform)
  bound <- abs(sqrt(rowSums(compiled[, -1]^2)) - sqrt(1.2^2 - 1)) < 1e-9
  expect_true(any(bound) && !all(bound))
  expect_true(all(is.na(out$se[bound, -1])))
  expect_false(anyNA(out$se[!bound, -1]))
})

test_that("new persons without a used cell get the intercept-only vector and a warning", {
  f <- score_fits("logistic")
  new <- f$Y[1:4, ]
  new[c(1, 3), ] <- NA
  expect_warning(scores <- predict(f$fit, newdata = new, type = "scores"),
                 "2 of 4 new persons have no observed cell")
  expect_equal(unname(scores[c(1, 3), ]), matrix(c(1, 1, 0, 0, 0, 0), 2))
  all_na <- new
  all_na[] <- NA
  expect_warning(scores <- predict(f$fit, newdata = all_na, type = "scores"),
                 "4 of 4 new persons")
  expect_true(all(scores[, 1] == 1) && all(scores[, -1] == 0))
})

test_that("bad newdata and se are refused naming the argument", {
  f <- score_fits("logistic")
  fit <- f$fit
  Y <- f$Y
  binary <- Y[1:3, ]
  binary[2, 4] <- 2
  unnamed <- unname(Y[1:3, ])
  cases <- list(
    list(newdata = unnamed[, -1], type = "scores", arg = "newdata", pattern = "12 items"),
    list(newdata = cbind(Y[1:3, ], extra = 1), type = "scores", arg = "newdata",
         pattern = "does not have: extra"),
    list(newdata = Y[1:3, -2], type = "scores", arg = "newdata", pattern = "lacks items.*i2"),
    list(newdata = binary, type = "scores", arg = "newdata",
         pattern = "only 0, 1 and NA.*row p2, column i4 holds 2"),
    list(newdata = "a", type = "scores", arg = "newdata", pattern = "numeric matrix"),
    list(newdata = Y[1:3, ], type = "link", se = TRUE, arg = "se", pattern = "scores"),
    list(newdata = NULL, type = "scores", arg = "type", pattern = "newdata")
  )
  for (case in cases) {
    err <- tryCatch(predict(fit, newdata = case$newdata, type = case$type,
                            se = isTRUE(case$se)), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), paste0("^`", case$arg, "`"), info = case$pattern)
    expect_match(conditionMessage(err), case$pattern, info = case$pattern)
  }
  # Unnamed columns are taken in the fit's order.
  expect_equal(predict(fit, newdata = unnamed, type = "scores"),
               predict(fit, newdata = Y[1:3, ], type = "scores"), ignore_attr = TRUE)
})
