# Cross-validation in select_n_factors(): the folds, their scores, the seed, a grid of radii,
# the one-standard-error rule, and persons or items that a fold leaves without a used cell.

# Data with missing cells and cells left out by Omega.
ui_cv_data <- function(model, N = 60, J = 8, seed = 41) {
  sim <- switch(model,
    linear = Tamsel::simulate_linear(N, J, n_factors = 2, missing = 0.1, seed = seed),
    poisson = Tamsel::simulate_poisson(N, J, n_factors = 2, loadings = c(0.5, 0.8),
                                       missing = 0.1, seed = seed),
    logistic = Tamsel::simulate_logistic(N, J, n_factors = 2, missing = 0.1, seed = seed),
    negbin = Tamsel::simulate_negbin(N, J, n_factors = 2, dispersion = 5, missing = 0.1,
                                     seed = seed))
  Omega <- matrix(TRUE, N, J)
  Omega[cbind(c(1, 5, 9, 30), c(2, 3, 3, 5))] <- FALSE
  list(Y = sim$Y, Omega = Omega)
}

test_that("the folds partition the used cells into folds of equal size", {
  d <- ui_cv_data("linear")
  data <- Tamsel:::.prepare_data(d$Y, d$Omega, "linear", 1L)
  used <- !is.na(d$Y) & d$Omega
  for (n_folds in c(2, 5)) {
    deal <- Tamsel:::.native_fold_deal(data, n_folds, Tamsel:::.cv_seed(3))
    held_count <- matrix(0L, nrow(used), ncol(used))
    sizes <- numeric(n_folds)
    for (f in seq_len(n_folds)) {
      mask <- Tamsel:::.native_fold_mask(data, deal, f, 2L)
      expect_true(is.logical(mask$omega) && identical(dim(mask$omega), dim(used)))
      expect_false(any(mask$omega & !used))
      held <- used & !mask$omega
      held_count <- held_count + held
      sizes[f] <- sum(held)
      expect_identical(mask$n_held_out, sizes[f])
      expect_identical(mask$row_used, as.double(rowSums(mask$omega)))
      expect_identical(mask$col_used, as.double(colSums(mask$omega)))
      # The same seed deals the same folds.
      again <- Tamsel:::.native_fold_deal(data, n_folds, Tamsel:::.cv_seed(3))
      expect_identical(Tamsel:::.native_fold_mask(data, again, f, 1L)$omega, mask$omega)
    }
    expect_true(all(held_count[used] == 1L), info = n_folds)
    expect_true(all(held_count[!used] == 0L), info = n_folds)
    expect_lte(diff(range(sizes)), 1)
  }
})

test_that("fold scores are the held-out loss of each model's fold fit", {
  # Each fold's fit, redone through the user-facing fit with the fold's mask as Omega, from
  # its own default start, and scored here on the held-out cells. The selection's starts of
  # a fold share one subspace of its data, so they differ a little from the user-facing
  # fit's own; the fits settle at the same estimates.
  # `size`: the fold fit's negative binomial size of each cell's item.
  deviance <- function(y, mu) 2 * (ifelse(y > 0, y * log(y / mu), 0) - (y - mu))
  cases <- list(
    list(model = "linear", fit = Tamsel::fit_linear, loss = function(y, m, size) (y - m)^2,
         C = 3),
    list(model = "poisson", fit = Tamsel::fit_poisson, C = 3,
         loss = function(y, m, size) deviance(y, exp(m))),
    list(model = "logistic", fit = Tamsel::fit_logistic, C = 3,
         loss = function(y, m, size) -2 * stats::dbinom(y, 1, stats::plogis(m), log = TRUE)),
    # The negative binomial fits also estimate each item's size and settle more slowly, a
    # few parts in 1e4 apart; a deviance in place of the log-likelihood would be far off.
    list(model = "negbin", fit = Tamsel::fit_negbin, C = 3, tolerance = 1e-3,
         loss = function(y, m, size) -stats::dnbinom(y, size = size, mu = exp(m), log = TRUE)))
  for (cs in cases) {
    d <- ui_cv_data(cs$model, N = 150, J = 12)
    sel <- Tamsel::select_n_factors(d$Y, cs$model, max_factors = 2, Omega = d$Omega,
                                    C = cs$C, cv_folds = 3, seed = 9, keep_fits = TRUE,
                                    tol = 1e-8, max_iter = 1e4, n_threads = 2, penalty = 0)
    expect_identical(dim(sel$cv_scores), c(2L, 3L))
    data <- Tamsel:::.prepare_data(d$Y, d$Omega, cs$model, 1L)
    deal <- Tamsel:::.native_fold_deal(data, 3, Tamsel:::.cv_seed(9))
    used <- !is.na(d$Y) & d$Omega
    for (f in 1:3) {
      mask <- Tamsel:::.native_fold_mask(data, deal, f, 1L)
      held <- used & !mask$omega
      for (k in 1:2) {
        full <- sel$fits[[k]]
        # The selection warns once of items held on the bound; the refits would again.
        refit <- suppressWarnings(cs$fit(d$Y, n_factors = k, Omega = mask$omega,
                                         C = full$settings$C, tol = 1e-8, max_iter = 1e4,
                                         n_threads = 1))
        m <- refit$theta %*% t(refit$A)
        size <- if (is.null(refit$dispersion)) NULL else refit$dispersion[col(d$Y)[held]]
        expect_equal(sel$cv_scores[k, f], mean(cs$loss(d$Y[held], m[held], size)),
                     tolerance = if (is.null(cs$tolerance)) 1e-4 else cs$tolerance,
                     info = paste(cs$model, f, k))
      }
    }
  }
})

test_that("a seed gives the same folds and leaves the caller's random numbers alone", {
  d <- ui_cv_data("linear", N = 40, J = 6)
  select <- function(...) {
    Tamsel::select_n_factors(d$Y, "linear", max_factors = 1, cv_folds = 3, n_threads = 1, ...)
  }
  set.seed(123)
  before <- .Random.seed
  a <- select(seed = 5)
  expect_identical(.Random.seed, before)
  expect_identical(select(seed = 5)$cv_scores, a$cv_scores)
  expect_false(identical(select(seed = 6)$cv_scores, a$cv_scores))
  # Without a seed the folds come from the caller's stream, which moves on.
  select()
  expect_false(identical(.Random.seed, before))
  # Nor does a seed leave a stream behind where there was none.
  saved <- .Random.seed
  rm(".Random.seed", envir = globalenv())
  select(seed = 5)
  expect_false(exists(".Random.seed", envir = globalenv()))
  assign(".Random.seed", saved, envir = globalenv())
})

test_that("a grid of radii is crossed with the numbers of factors, and the pick is a pair", {
  d <- ui_cv_data("linear", N = 50, J = 8)
  sel <- Tamsel::select_n_factors(d$Y, "linear", max_factors = 2, C = c(8, 1.5, 3, 3),
                                  cv_folds = 3, seed = 2, keep_fits = TRUE, n_threads = 1,
                                  penalty = 0)
  expect_identical(sel$table$n_factors, rep(1:2, each = 3))
  expect_identical(sel$table$C, rep(c(1.5, 3, 8), times = 2))
  expect_identical(vapply(sel$fits, function(f) f$settings$C, numeric(1)), sel$table$C)
  expect_identical(sel$C, c(1.5, 3, 8))
  best <- which.min(sel$table$cv)
  expect_identical(unname(sel$selected[["cv"]]), sel$table$n_factors[[best]])
  expect_identical(unname(sel$selected_C[["cv"]]), sel$table$C[[best]])
  # The likelihood cannot judge the radius: the information criteria choose at the largest.
  expect_true(all(sel$selected_C[c("AIC", "BIC", "JIC")] == 8))
  expect_identical(unname(sel$selected[["JIC"]]),
                   which.min(sel$table$JIC[sel$table$C == 8]))
  # Each fit is held in its own ball.
  for (r in seq_along(sel$fits)) {
    expect_lte(max(rowSums(sel$fits[[r]]$A^2)), sel$table$C[[r]]^2 * (1 + 1e-12))
  }
  expect_output(print(sel), "cv = [12] \\(C = [0-9.]+\\), cv_1se = [12] \\(C = [0-9.]+\\)")
})

test_that("the one-standard-error rule takes the fewest factors, then the smallest radius", {
  cases <- list(
    # best row 3 (0.75); 0.75 + 0.06 admits row 2
    list(cv = c(1.0, 0.8, 0.75, 0.76), se = c(0.01, 0.02, 0.06, 0.02), picks = c(3, 2)),
    # rows by factors, then radius: best row 4 (0.68 + 0.03); row 2 is the first within
    list(cv = c(0.9, 0.70, 0.72, 0.68), se = rep(0.03, 4), picks = c(4, 2)),
    # rows without a finite score take no part; a standard error that is not finite adds
    # nothing
    list(cv = c(Inf, 0.5, NaN, 0.4), se = c(NA, 0.1, NA, NA), picks = c(4, 4)),
    list(cv = c(NaN, Inf), se = c(NA, NA), picks = c(NA, NA)))
  for (cs in cases) {
    expect_identical(unname(Tamsel:::.cv_picks(cs$cv, cs$se)), as.integer(cs$picks),
                     info = paste(cs$cv, collapse = " "))
  }
})

test_that("persons and items whose used cells all fall in one fold are predicted as average", {
  sim <- Tamsel::simulate_linear(40, 6, n_factors = 1, seed = 43)
  Y <- sim$Y
  Y[1, -3] <- NA     # person 1: one used cell
  Y[-2, 6] <- NA     # item 6: one used cell
  data <- Tamsel:::.prepare_data(Y, NULL, "linear", 1L)
  deal <- Tamsel:::.native_fold_deal(data, 4, Tamsel:::.cv_seed(1))
  fit <- Tamsel::fit_linear(Y, 1, n_threads = 1)
  lost <- 0
  for (f in 1:4) {
    mask <- Tamsel:::.native_fold_mask(data, deal, f, 1L)
    start <- Tamsel:::.fold_start(fit, mask)
    if (mask$row_used[[1]] == 0) {
      lost <- lost + 1
      expect_equal(start$theta[1, ], colMeans(fit$theta[-1, ]), ignore_attr = TRUE)
      expect_identical(start$theta[-1, ], unname(fit$theta[-1, ]))
    }
    if (mask$col_used[[6]] == 0) {
      lost <- lost + 1
      expect_identical(start$A[6, ], c(mean(fit$A[-6, 1]), 0))
      expect_identical(start$A[-6, ], unname(fit$A[-6, ]))
    }
  }
  expect_identical(lost, 2)
  sel <- Tamsel::select_n_factors(Y, "linear", max_factors = 2, cv_folds = 4, seed = 1,
                                  n_threads = 1, penalty = 0)
  expect_true(all(is.finite(sel$cv_scores)))
})

test_that("a sparse Y is cross-validated over its stored cells, as the same data held dense", {
  # The fits agree to rounding; a two-factor Poisson fit of so few counts lies in a valley flat
  # enough that rounding moves where it stops, so the Poisson case has one factor.
  for (model in c("linear", "poisson")) {
    d <- ui_cv_data(model, N = 50, J = 8)
    Y <- d$Y
    stored <- which(!is.na(Y))
    # Two stored NAs: unused like the unstored cells.
    S <- Matrix::sparseMatrix(i = c(row(Y)[stored], 1, 2), j = c(col(Y)[stored], 1, 1),
                              x = c(Y[stored], NA, NA), dims = dim(Y), repr = "C")
    S <- methods::as(S, "dgCMatrix")
    Y[1:2, 1] <- NA
    select <- function(Y, ...) {
      Tamsel::select_n_factors(Y, model, max_factors = if (model == "linear") 2 else 1,
                               cv_folds = 3, seed = 4, n_threads = 2, ...)
    }
    dense <- select(Y)
    sparse <- select(S)
    expect_equal(sparse$cv_scores, dense$cv_scores, tolerance = 1e-8, info = model)
    expect_identical(sparse$selected, dense$selected, info = model)
  }
  # With unstored cells observed zeros, the held-out cells would be mostly unstored.
  S0 <- methods::as(Matrix::Matrix(outer(1:30, 1:6, function(i, j) (i + 2 * j) %% 4),
                                   sparse = TRUE), "dgCMatrix")
  sel <- Tamsel::select_n_factors(S0, "poisson", max_factors = 1, absent = "zero",
                                  n_threads = 1)
  expect_identical(sel$cv_folds, 0L)
  expect_error(Tamsel::select_n_factors(S0, "poisson", max_factors = 1, absent = "zero",
                                        cv_folds = 3),
               class = "tamsel_argument_error", regexp = "cv_folds")
})
