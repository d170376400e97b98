# The negative binomial model through the interface: optimality against glm() with the other
# side and the sizes held fixed, the sizes against their maximum-likelihood values, recovery
# of a simulated truth, dense against sparse, bad input, and its methods and selection.

nb_inside <- function(v, C) sum(v^2) < C^2 * (1 - 1e-8)
nb_relative <- function(x, ref) sqrt(sum((x - ref)^2)) / sqrt(sum(ref^2))
nb_quiet <- function(...) suppressMessages(Tamsel::fit_negbin(...))
nb_glm <- function(y, X, phi, offset = NULL) {
  fam <- MASS::negative.binomial(phi)
  stats::coef(stats::glm.fit(X, y, offset = offset, family = fam,
                             control = stats::glm.control(epsilon = 1e-14, maxit = 200)))
}

test_that("at a converged fit rows inside the ball are glm's fits and the sizes maximise", {
  skip_if_not_installed("MASS")
  sim <- Tamsel::simulate_negbin(150, 12, n_factors = 1, missing = 0.1, dispersion = 3,
                                 seed = 7)
  Y <- sim$Y
  used <- !is.na(Y)
  # Each solver to its optimum, with the sizes given and estimated: tol on the decrease, so
  # that a fit stops once an iteration no longer lowers the objective.
  cases <- list(list(solver = "gradient", dispersion = 2, tol = 0),
                list(solver = "gradient", dispersion = NULL, tol = 0),
                list(solver = "newton", dispersion = 2, tol = 1e-15),
                list(solver = "newton", dispersion = NULL, tol = 1e-15))
  for (case in cases) {
    dispersion <- case$dispersion
    fit <- suppressMessages(Tamsel::fit_negbin(Y, 1, tol = case$tol, max_iter = 20000,
                                               dispersion = dispersion, n_threads = 1,
                                               solver = case$solver,
                                               criterion = "decrease"))
    expect_true(fit$converged)
    if (case$solver == "newton") expect_lt(fit$optimality, 1e-6)
    theta <- unname(fit$theta)
    A <- unname(fit$A)
    C <- fit$settings$C
    phi <- fit$dispersion
    if (!is.null(dispersion)) expect_equal(phi, rep(dispersion, 12))
    for (j in seq_len(ncol(Y))) {
      if (!nb_inside(A[j, ], C)) next
      u <- used[, j]
      ref <- nb_glm(Y[u, j], theta[u, , drop = FALSE], phi[j])
      expect_lt(nb_relative(A[j, ], ref), 1e-5, label = paste("item", j))
      if (is.null(dispersion)) {
        mu <- exp(drop(theta[u, , drop = FALSE] %*% A[j, ]))
        # An item no more variable than Poisson counts has no finite maximum: it sits at the
        # cap, above every smaller size's likelihood.
        if (phi[j] >= 1e6) {
          ll <- function(size) sum(stats::dnbinom(Y[u, j], size = size, mu = mu, log = TRUE))
          expect_true(all(ll(1e6) >= vapply(10^(-1:5), ll, numeric(1))),
                      label = paste("size", j))
        } else {
          ml <- suppressWarnings(MASS::theta.ml(Y[u, j], mu, limit = 200, eps = 1e-12))
          expect_lt(abs(phi[j] - ml) / ml, 1e-5, label = paste("size", j))
        }
      }
    }
    # One size for every item: a person's cells share a family, so glm() can fit them.
    if (is.null(dispersion)) next
    for (i in seq_len(nrow(Y))) {
      if (!nb_inside(theta[i, ], C)) next
      u <- used[i, ]
      ref <- nb_glm(Y[i, u], A[u, -1, drop = FALSE], dispersion, offset = A[u, 1])
      expect_lt(nb_relative(theta[i, -1], ref), 1e-5, label = paste("person", i))
    }
  }
})

test_that("a simulated truth is recovered: log-rates and sizes", {
  sim <- Tamsel::simulate_negbin(800, 40, n_factors = 2, dispersion = 2, seed = 11)
  fit <- Tamsel::fit_negbin(sim$Y, 2, n_threads = 1)
  truth <- sim$theta %*% t(sim$A)
  expect_gt(stats::cor(as.vector(truth), as.vector(predict(fit))), 0.9)
  expect_lt(abs(stats::median(fit$dispersion) - 2) / 2, 0.2)
  expect_true(fit$dispersion_estimated)
  # The log-likelihood is the full one: dnbinom over the used cells at the estimates.
  mu <- predict(fit, type = "response")
  ll <- sum(stats::dnbinom(sim$Y, size = rep(fit$dispersion, each = 800), mu = mu, log = TRUE))
  expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-8)
  expect_equal(attr(logLik(fit), "df"), 800 * 2 + length(fit$A) + 40)
  # Pearson residuals divide by the model's standard deviation, sqrt(mu + mu^2 / phi).
  sd <- sqrt(mu + mu^2 / rep(fit$dispersion, each = 800))
  expect_equal(unname(residuals(fit, type = "pearson")), unname((sim$Y - mu) / sd))
  fixed <- Tamsel::fit_negbin(sim$Y, 2, dispersion = 2, n_threads = 1)
  expect_equal(attr(logLik(fixed), "df"), 800 * 2 + length(fixed$A))
  expect_output(print(summary(fit)), "Size phi \\(estimated\\)")
  drawn <- simulate(fit, seed = 1)[[1]]
  expect_true(all(drawn >= 0 & drawn == round(drawn)))
})

test_that("every solver and stopping rule reports the estimated sizes, one per item", {
  sim <- Tamsel::simulate_negbin(200, 12, n_factors = 1, dispersion = 2, seed = 12)
  for (solver in c("newton", "gradient")) {
    for (criterion in c("optimality", "decrease")) {
      fit <- nb_quiet(sim$Y, 1, solver = solver, criterion = criterion, n_threads = 1)
      expect_length(fit$dispersion, 12)
      expect_true(all(fit$dispersion > 0 & is.finite(fit$dispersion)))
    }
  }
})

test_that("Poisson counts put every size at the cap, and the fit says so", {
  sim <- Tamsel::simulate_poisson(300, 10, n_factors = 1, seed = 5)
  expect_message(fit <- Tamsel::fit_negbin(sim$Y, 1, n_threads = 1), "at the cap")
  expect_gt(fit$dispersion_capped, 5)
  expect_output(print(fit), "at the cap")
})

test_that("dense and sparse data give the same fit from one start", {
  sim <- Tamsel::simulate_negbin(120, 15, n_factors = 1, missing = 0.2, seed = 3)
  Y <- sim$Y
  start <- list(theta = sim$theta, A = sim$A)
  dense <- nb_quiet(Y, start = start, n_threads = 1)
  # Every observed cell stored, its zeros included; the missing ones not.
  cells <- which(!is.na(Y), arr.ind = TRUE)
  S <- Matrix::sparseMatrix(i = cells[, 1], j = cells[, 2], x = as.double(Y[cells]),
                            dims = dim(Y))
  expect_equal(length(S@x), sum(!is.na(Y)))
  sparse <- nb_quiet(S, start = start, n_threads = 1)
  expect_equal(unname(sparse$A), unname(dense$A), tolerance = 1e-8)
  expect_equal(sparse$dispersion, dense$dispersion, tolerance = 1e-8)
  # Unstored zeros that are observed: the dense fit of the zero-filled data.
  Ys <- Y
  Ys[is.na(Ys)] <- 0
  zero <- nb_quiet(methods::as(Matrix::Matrix(Ys, sparse = TRUE), "CsparseMatrix"),
                             start = start, absent = "zero", n_threads = 1)
  filled <- nb_quiet(Ys, start = start, n_threads = 1)
  expect_equal(unname(zero$A), unname(filled$A), tolerance = 1e-8)
  expect_equal(zero$obj, filled$obj, tolerance = 1e-10)
})

test_that("bad counts and bad sizes stop with messages that name them", {
  Y <- matrix(c(0, 1, 2, 3, 4, 5, 1, 2, 0, 1, 3, 2), 4, 3)
  bad <- Y
  bad[2, 3] <- 1.5
  expect_error(Tamsel::fit_negbin(bad, 1), "negative binomial")
  bad[2, 3] <- -1
  expect_error(Tamsel::fit_negbin(bad, 1), "\\[2, 3\\]|row 2")
  for (dispersion in list(c(1, 2), 0, -1, NA, "a", Inf)) {
    expect_error(Tamsel::fit_negbin(Y, 1, dispersion = dispersion), "dispersion",
                 info = format(dispersion))
  }
  expect_error(Tamsel::simulate_negbin(10, 4, dispersion = 0), "dispersion")
})

test_that("select_n_factors() takes the model and scores folds by its deviance", {
  sim <- Tamsel::simulate_negbin(200, 16, n_factors = 1, dispersion = 1.5, seed = 9)
  s <- Tamsel::select_n_factors(sim$Y, "negbin", max_factors = 2, seed = 1, n_threads = 1)
  expect_identical(s$model, "negbin")
  expect_true(all(is.finite(s$table$cv)))
})

