# Choosing the number of factors, and simulating data with a known truth.

test_that("select_n_factors picks the true number of factors on clear data, by JIC and CV", {
  cases <- list(
    list(model = "linear", K = 2, sim = Tamsel::simulate_linear(300, 24, n_factors = 2,
                                                        missing = 0.1, seed = 31)),
    list(model = "linear", K = 3, sim = Tamsel::simulate_linear(300, 24, n_factors = 3, seed = 32)),
    list(model = "poisson", K = 2, N = 200, J = 20, tol = 1e-5,
         sim = Tamsel::simulate_poisson(200, 20, n_factors = 2, loadings = c(0.5, 0.8),
                                        missing = 0.1, seed = 33))
  )
  for (cs in cases) {
    N <- if (is.null(cs$N)) 300 else cs$N
    J <- if (is.null(cs$J)) 24 else cs$J
    tol <- if (is.null(cs$tol)) 1e-6 else cs$tol
    sel <- Tamsel::select_n_factors(cs$sim$Y, cs$model, max_factors = 4, tol = tol,
                                    n_threads = 1, seed = 1, penalty = 0)
    info <- paste(cs$model, cs$K)
    expect_s3_class(sel, "tamsel_selection")
    expect_identical(sel$table$n_factors, 1:4, info = info)
    for (criterion in c("JIC", "cv", "cv_1se")) {
      expect_identical(sel$selected[[criterion]], as.integer(cs$K), info = paste(info, criterion))
    }
    expect_equal(sel$table$cv, rowMeans(sel$cv_scores), tolerance = 1e-14)
    expect_equal(sel$table$cv_se, apply(sel$cv_scores, 1, sd) / sqrt(5), tolerance = 1e-14)
    expect_equal(sel$table$JIC,
                 -2 * sel$table$logLik + (1:4) * N * log(J), tolerance = 1e-12, info = info)
    expect_equal(sel$table$AIC, -2 * sel$table$logLik + 2 * sel$table$df, tolerance = 1e-12)
    expect_identical(sel$selected[["AIC"]], which.min(sel$table$AIC), info = info)
    expect_identical(sel$selected[["BIC"]], which.min(sel$table$BIC), info = info)
  }
})

test_that("select_n_factors fits what fit_* fits for each number of factors", {
  # The starts of the selection share one SVD of the data, so its fits come from starts a
  # little different from fit_linear()'s own; they settle at the same estimates.
  sim <- Tamsel::simulate_linear(80, 10, n_factors = 2, missing = 0.05, seed = 34)
  sel <- Tamsel::select_n_factors(sim$Y, "linear", max_factors = 3, keep_fits = TRUE,
                                  n_threads = 1, cv_folds = 0)
  for (k in 1:3) {
    fit <- Tamsel::fit_linear(sim$Y, n_factors = k, n_threads = 1)
    expect_equal(sel$fits[[k]]$A, fit$A, tolerance = 1e-5, info = k)
    expect_null(attr(sel$fits[[k]], "subspace"))
    expect_equal(sel$table$logLik[k], as.numeric(logLik(fit)), tolerance = 1e-8, info = k)
  }
  expect_output(print(sel), "Selected: AIC = [0-9], BIC = [0-9], JIC = [0-9] $")
  expect_null(sel$table$cv)
})

test_that("simulate_* with a seed are reproducible and leave the caller's RNG state alone", {
  for (simulate_fun in list(Tamsel::simulate_linear, Tamsel::simulate_poisson)) {
    set.seed(123)
    before <- .Random.seed
    a <- simulate_fun(30, 6, n_factors = 2, missing = 0.2, seed = 7)
    expect_identical(.Random.seed, before)
    b <- simulate_fun(30, 6, n_factors = 2, missing = 0.2, seed = 7)
    expect_identical(a, b)
    # Without a seed the caller's stream is used and moves on.
    c1 <- simulate_fun(30, 6, n_factors = 2)
    expect_false(identical(.Random.seed, before))
  }
  # With no RNG state at all, a seeded call leaves none behind.
  had <- exists(".Random.seed", envir = globalenv())
  saved <- if (had) get(".Random.seed", envir = globalenv())
  rm(".Random.seed", envir = globalenv())
  Tamsel::simulate_linear(10, 4, seed = 1)
  expect_false(exists(".Random.seed", envir = globalenv()))
  if (had) assign(".Random.seed", saved, envir = globalenv())
})

test_that("simulated data follow the documented truth", {
  sim <- Tamsel::simulate_linear(400, 12, n_factors = 3, missing = 0.25, noise_sd = 0.5, seed = 8)
  expect_identical(dim(sim$Y), c(400L, 12L))
  expect_true(all(sim$theta[, 1] == 1))
  expect_identical(unname(sim$Q[, 1]), rep(1, 12))
  expect_identical(unname(rowSums(sim$Q[, -1])), rep(1, 12))
  expect_true(all(sim$A[sim$Q == 0] == 0))
  expect_equal(sim$mean, sim$theta %*% t(sim$A), tolerance = 1e-14, ignore_attr = TRUE)
  expect_equal(mean(is.na(sim$Y)), 0.25, tolerance = 0.03)
  noise <- (sim$Y - sim$mean)[!is.na(sim$Y)]
  expect_equal(sd(noise), 0.5, tolerance = 0.05)

  counts <- Tamsel::simulate_poisson(300, 8, n_factors = 1, missing = 0.9, seed = 9)
  expect_true(all(rowSums(!is.na(counts$Y)) >= 1))
  expect_true(all(colSums(!is.na(counts$Y)) >= 1))
  observed <- counts$Y[!is.na(counts$Y)]
  expect_true(all(observed >= 0 & observed == round(observed)))
})
