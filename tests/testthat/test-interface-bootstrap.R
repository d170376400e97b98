# Uncertainty and information: the bootstrap's alignment and its arguments, the persons'
# standard errors against a GLM of each person's cells, and the item information.

boot_bin <- simulate_logistic(400, 12, n_factors = 2, missing = 0.1, seed = 21)
# tol on the decrease: a fit run until its iterations no longer lower the objective, whose
# refits follow the same rule.
boot_fit <- Tamsel::fit_logistic(boot_bin$Y, n_factors = 2, rotate = "promax",
                                 solver = "newton", criterion = "decrease", tol = 1e-10,
                                 n_threads = 1)

test_that("a refit that is a transform of the fit aligns back to the fit's items", {
  for (rotate in c("none", "promax")) {
    fit <- Tamsel::fit_logistic(boot_bin$Y, n_factors = 2, rotate = rotate, n_threads = 1)
    base <- Tamsel:::.fitted_basis(fit)
    # Any shift, scale and turn of the scores, with the loadings moved against them.
    G <- matrix(c(0.6, -0.8, 0.8, 0.6), 2) %*% diag(c(1.7, 0.4))
    shift <- c(0.3, -1.2)
    theta <- base$theta
    theta[, -1] <- sweep(theta[, -1], 2, shift) %*% G
    A <- base$A
    A[, 1] <- A[, 1] + A[, -1] %*% shift
    A[, -1] <- A[, -1] %*% t(solve(G))
    expect_equal(Tamsel:::.aligned_items(fit, theta, A), c(fit$A), tolerance = 1e-10,
                 info = rotate)
  }
  # A confirmatory fit's factor whose sign is turned is turned back.
  sim <- simulate_poisson(200, 9, n_factors = 2, seed = 5)
  fitp <- Tamsel::fit_poisson(sim$Y, Q = sim$Q, n_threads = 1)
  base <- Tamsel:::.fitted_basis(fitp)
  base$theta[, 2] <- -base$theta[, 2]
  base$A[, 2] <- -base$A[, 2]
  expect_equal(Tamsel:::.aligned_items(fitp, base$theta, base$A), c(fitp$A), tolerance = 1e-10)
})

test_that("vcov() and confint() come from the same refits, seeded and named", {
  V <- vcov(boot_fit, B = 6, seed = 3)
  p <- length(boot_fit$A)
  expect_identical(dim(V), c(p, p))
  expect_identical(rownames(V)[c(1, 13)], c("I1:(Intercept)", "I1:F1"))
  expect_true(isSymmetric(unname(V)))
  expect_true(all(diag(V) > 0))
  expect_identical(vcov(boot_fit, B = 6, seed = 3), V)
  ci <- confint(boot_fit, boot = V, level = 0.9)
  expect_identical(dim(ci), c(p, 2L))
  expect_identical(colnames(ci), c("5 %", "95 %"))
  expect_true(all(ci[, 1] <= ci[, 2]))
  draws <- attr(V, "draws")
  expect_equal(unname(ci[3, ]), unname(stats::quantile(draws[, 3], c(0.05, 0.95))))
  expect_identical(confint(boot_fit, "I1:F1", boot = V),
                   confint(boot_fit, boot = V)["I1:F1", , drop = FALSE])
  s <- summary(boot_fit, se = TRUE, B = 6, seed = 3)
  expect_equal(c(s$se), sqrt(diag(V)), ignore_attr = TRUE)
  expect_output(print(s), "Standard errors")
  cases <- list(
    list(quote(vcov(boot_fit, B = 1)), "`B` must be a whole number >= 2"),
    list(quote(vcov(boot_fit, B = 2.5)), "`B` must be a whole number >= 2"),
    list(quote(vcov(boot_fit, B = "a")), "`B` must be a whole number >= 2"),
    list(quote(vcov(boot_fit, n_threads = 0)), "`n_threads` must be a whole number"),
    list(quote(confint(boot_fit, level = 1)), "`level` must be a number between 0 and 1"),
    list(quote(confint(boot_fit, boot = diag(2))), "`boot` must be NULL or a result")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tamsel_argument_error",
                 info = deparse(case[[1]]))
  }
})

test_that("the refits take the fit's solver, rule and tol, the defaults included", {
  sim <- simulate_poisson(150, 8, n_factors = 1, missing = 0.1, seed = 8)
  fits <- list(default = Tamsel::fit_poisson(sim$Y, n_factors = 1, n_threads = 1),
               gradient = Tamsel::fit_poisson(sim$Y, n_factors = 1, n_threads = 1,
                                              solver = "gradient", criterion = "decrease"))
  expect_identical(fits$default$settings[c("solver", "criterion", "tol")],
                   list(solver = "newton", criterion = "optimality", tol = 1e-5))
  for (kind in names(fits)) {
    expect_silent(V <- vcov(fits[[kind]], B = 4, seed = 1))
    expect_identical(attr(V, "not_converged"), 0L, info = kind)
    expect_true(all(is.finite(diag(V))) && all(diag(V) > 0), info = kind)
  }
  # A rule too strict for its refits says how they ended.
  strict <- suppressWarnings(Tamsel::fit_poisson(sim$Y, n_factors = 1, n_threads = 1,
                                                 max_iter = 3, solver = "gradient",
                                                 criterion = "decrease", tol = 0))
  expect_warning(vcov(strict, B = 2, seed = 1), "2 of 2 bootstrap refits reached max_iter = 3")
})

test_that("the fit's own persons' standard errors are those of a GLM of their cells", {
  own <- coef(boot_fit, "persons", se = TRUE)
  expect_identical(own$scores, boot_fit$theta)
  expect_true(all(is.na(own$se[, 1])))
  A <- boot_fit$A
  # Persons on the bound have none (their estimates are not stationary points).
  on_bound <- Tamsel:::.persons_on_bound(boot_fit)
  expect_true(any(on_bound))
  expect_true(all(is.na(own$se[on_bound, ])))
  for (i in utils::head(which(!on_bound), 3)) {
    y <- boot_bin$Y[i, ]
    seen <- !is.na(y)
    glm_fit <- stats::glm(y[seen] ~ 0 + A[seen, -1], offset = A[seen, 1],
                          family = stats::binomial())
    # The fit stops within about 1e-5 of the person's optimum, and so do its errors.
    expect_equal(unname(coef(glm_fit)), unname(boot_fit$theta[i, -1]), tolerance = 1e-4)
    expect_equal(unname(sqrt(diag(vcov(glm_fit)))), unname(own$se[i, -1]), tolerance = 1e-3)
  }
  # Scoring the same persons as new data gives the same scores and errors.
  new <- predict(boot_fit, newdata = boot_bin$Y, type = "scores", se = TRUE)
  expect_equal(new$scores, own$scores, tolerance = 1e-4)
  kept <- !is.na(new$se[, 2])
  expect_identical(unname(kept), !on_bound)
  expect_equal(new$se[kept, ], own$se[kept, ], tolerance = 1e-3)
  expect_error(coef(boot_fit, "items", se = TRUE), "`se` applies to which = \"persons\"",
               class = "tamsel_argument_error")
})

test_that("item and test information follow the 2PL formula along each factor", {
  theta <- c(-1.5, 0, 2)
  info <- item_information(boot_fit, theta)
  A <- boot_fit$A
  for (k in 1:2) {
    p <- stats::plogis(outer(theta, A[, k + 1]) + rep(A[, 1], each = 3))
    expect_equal(info$items[, , k], p * (1 - p) * rep(A[, k + 1]^2, each = 3),
                 ignore_attr = TRUE)
    expect_equal(info$test[, k], rowSums(info$items[, , k]))
  }
  expect_output(print(info), "Test information")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(boot_fit, which = "information"))
  lin <- Tamsel::fit_linear(simulate_linear(50, 6, seed = 1)$Y, n_threads = 1)
  expect_error(item_information(lin), "`fit` must be a logistic fit",
               class = "tamsel_argument_error")
  expect_error(item_information(boot_fit, theta = c(0, NA)), "`theta` must be finite",
               class = "tamsel_argument_error")
})
