# The ordinal model through the interface: two categories are the logistic model, reversed
# categories mirror the fit, items inside their ball are polr()'s fits given the persons,
# empty categories, bad input, sparse against dense, and its methods and selection.

ord_fit <- function(...) suppressWarnings(Tamsel::fit_ordinal(...))

test_that("with two categories the ordinal fit is the logistic fit", {
  sim <- Tamsel::simulate_logistic(200, 10, n_factors = 1, missing = 0.1, seed = 3)
  fits <- list(
    ordinal = Tamsel::fit_ordinal(sim$Y, 1, C = 4, tol = 1e-7, n_threads = 1),
    logistic = Tamsel::fit_logistic(sim$Y, 1, C = 4, tol = 1e-7, n_threads = 1))
  expect_equal(fits$ordinal$obj, fits$logistic$obj, tolerance = 1e-9)
  expect_equal(predict(fits$ordinal), predict(fits$logistic), tolerance = 1e-5)
  expect_equal(unname(fits$ordinal$thresholds[, 1]), rep(0, 10))
  # The expected score is the probability of a 1, in the data's own values.
  expect_equal(predict(fits$ordinal, type = "response"),
               predict(fits$logistic, type = "response"), tolerance = 1e-5)
  expect_equal(logLik(fits$ordinal), logLik(fits$logistic), tolerance = 1e-9)
})

test_that("reversing every item's categories mirrors the fit", {
  sim <- Tamsel::simulate_ordinal(250, 8, n_factors = 2, categories = 4, missing = 0.05,
                                  seed = 5)
  fit <- Tamsel::fit_ordinal(sim$Y, 2, C = 3, tol = 1e-7, n_threads = 1)
  mirrored <- Tamsel::fit_ordinal(5 - sim$Y, 2, C = 3, tol = 1e-7, n_threads = 1)
  expect_equal(mirrored$obj, fit$obj, tolerance = 1e-9)
  expect_equal(predict(mirrored), -predict(fit), tolerance = 1e-5)
  expect_equal(unname(mirrored$thresholds), unname(-fit$thresholds[, 3:1]), tolerance = 1e-5)
})

test_that("items inside their ball are polr()'s fits given the persons", {
  skip_if_not_installed("MASS")
  sim <- Tamsel::simulate_ordinal(400, 6, n_factors = 1, categories = 5, seed = 9)
  fit <- suppressWarnings(Tamsel::fit_ordinal(sim$Y, 1, C = 6, tol = 1e-9, n_threads = 1))
  expect_lt(fit$optimality, 1e-7)
  scores <- fit$theta[, 2]
  checked <- 0
  for (j in seq_len(ncol(sim$Y))) {
    a <- fit$A[j, ]
    if (sum(a^2) >= 36 * (1 - 1e-8)) next
    y <- factor(sim$Y[, j], levels = 1:5, ordered = TRUE)
    ref <- MASS::polr(y ~ scores, method = "logistic",
                      control = list(reltol = 1e-14, maxit = 1000))
    # polr: P(Y <= k) = plogis(zeta_k - eta), so zeta = tau - a_j0 and eta's slope is a_j1.
    expect_equal(unname(stats::coef(ref)), unname(a[2]), tolerance = 1e-5)
    expect_equal(unname(ref$zeta), unname(fit$thresholds[j, ] - a[1]), tolerance = 1e-5)
    checked <- checked + 1
  }
  expect_gt(checked, 3)
})

test_that("items with their own categories, empty ones and ordered factors", {
  sim <- Tamsel::simulate_ordinal(300, 6, n_factors = 1, categories = c(2, 3, 5, 5, 6, 7),
                                  seed = 2)
  Y <- sim$Y
  # The second item's values 10, 11, 12: its categories are counted from its smallest.
  Y[, 2] <- Y[, 2] + 9
  # The third item never shows its category 3.
  Y[Y[, 3] == 3, 3] <- 4
  expect_warning(fit <- Tamsel::fit_ordinal(Y, 1, n_threads = 1),
                 "1 category inside an item's range has no observed cell.*I3: 3")
  expect_equal(fit$categories, c(2L, 3L, 5L, 5L, 6L, 7L))
  expect_equal(fit$lowest, c(1, 10, 1, 1, 1, 1))
  expect_equal(sum(!is.na(fit$thresholds)), sum(fit$categories - 1L))
  expect_equal(fit$thresholds[3, 2], fit$thresholds[3, 3])
  P <- predict(fit, type = "prob")
  expect_equal(dim(P), c(300L, 6L, 7L))
  expect_equal(apply(P, 1:2, sum), matrix(1, 300, 6, dimnames = dimnames(P)[1:2]),
               tolerance = 1e-12)
  expect_true(all(P[, 1, 3:7] == 0))
  expect_equal(P[, 3, 3], rep(0, 300), ignore_attr = TRUE)
  # The expected score, in the item's own values.
  E <- predict(fit, type = "response")
  expect_equal(E[, 2], 10 + P[, 2, 2] + 2 * P[, 2, 3], tolerance = 1e-12)
  expect_equal(residuals(fit)[, 2], Y[, 2] - E[, 2])
  # Ordered factors give their codes and label the categories.
  frame <- as.data.frame(lapply(seq_len(6), function(j) {
    factor(sim$Y[, j], levels = seq_len(max(sim$Y[, j])), ordered = TRUE)
  }))
  names(frame) <- colnames(sim$Y)
  from_frame <- Tamsel::fit_ordinal(frame, 1, n_threads = 1)
  from_matrix <- Tamsel::fit_ordinal(sim$Y, 1, n_threads = 1)
  expect_equal(from_frame$obj, from_matrix$obj)
  expect_equal(from_frame$levels[[6]], as.character(1:7))
})

test_that("bad input is refused, naming what is wrong", {
  Y <- Tamsel::simulate_ordinal(30, 4, seed = 1)$Y
  cases <- list(
    list(Y = replace(Y, 3, 2.5), message = "whole numbers.*cell \\[3, 1\\] is 2.5"),
    list(Y = cbind(Y, 2), message = "one category only, .*; item 5$"),
    list(Y = data.frame(a = letters[1:30], b = 1), message = "numbers or ordered factors"))
  for (case in cases) {
    expect_error(Tamsel::fit_ordinal(case$Y, 1, n_threads = 1), case$message)
  }
  expect_error(Tamsel::fit_ordinal(Matrix::Matrix(Y, sparse = TRUE), 1, absent = "zero"),
               "unused argument")
  expect_error(Tamsel::fit_ordinal(Y, 1, thresholds = "none"), "`thresholds` must be one of")
  fit <- Tamsel::fit_ordinal(Y, 1, n_threads = 1)
  expect_error(predict(fit, newdata = Y[1:2, ] + 10), "categories the fit has")
  expect_error(predict(Tamsel::fit_logistic(Y > 2, 1, n_threads = 1), type = "prob"),
               "applies to ordinal fits")
})

test_that("a sparse Y gives the dense fit", {
  sim <- Tamsel::simulate_ordinal(120, 10, n_factors = 1, missing = 0.3, seed = 4)
  sparse <- Matrix::sparseMatrix(i = row(sim$Y)[!is.na(sim$Y)], j = col(sim$Y)[!is.na(sim$Y)],
                                 x = sim$Y[!is.na(sim$Y)], dims = dim(sim$Y))
  # Sums in another order take another path to the optimum: each fit goes all the way.
  dense <- Tamsel::fit_ordinal(sim$Y, 1, tol = 1e-7, n_threads = 1)
  from_sparse <- Tamsel::fit_ordinal(sparse, 1, tol = 1e-7, n_threads = 1)
  expect_equal(from_sparse$obj, dense$obj, tolerance = 1e-12)
  expect_equal(unname(from_sparse$thresholds), unname(dense$thresholds), tolerance = 1e-5)
  expect_equal(unname(as.matrix(fitted(from_sparse)))[!is.na(sim$Y)],
               unname(fitted(dense))[!is.na(sim$Y)], tolerance = 1e-5)
})

test_that("the methods: likelihood, simulation, new persons and selection", {
  sim <- Tamsel::simulate_ordinal(200, 8, n_factors = 1, categories = 4, seed = 6)
  fit <- Tamsel::fit_ordinal(sim$Y, 1, n_threads = 1)
  # The cells' log-likelihood from the category probabilities, and the cut points counted.
  P <- predict(fit, type = "prob")
  direct <- sum(log(P[cbind(rep(seq_len(200), 8), rep(seq_len(8), each = 200),
                            as.vector(sim$Y))]))
  expect_equal(as.numeric(logLik(fit)), direct, tolerance = 1e-10)
  expect_equal(attr(logLik(fit), "df"), 200 + 8 * 2 + 8 * 2)
  drawn <- simulate(fit, nsim = 2, seed = 1)
  expect_true(all(drawn[[1]] %in% 1:4))
  expect_equal(dim(drawn[[2]]), dim(sim$Y))
  # New persons scored against the fit's items and cut points: the fit's own persons again.
  scored <- predict(fit, newdata = sim$Y[1:20, ], type = "scores", se = TRUE)
  expect_equal(scored$scores, fit$theta[1:20, ], tolerance = 1e-4)
  # Persons on the bound have none.
  expect_gt(sum(scored$se[, 2] > 0, na.rm = TRUE), 10)
  expect_equal(dim(predict(fit, newdata = sim$Y[1:3, ], type = "prob")), c(3L, 8L, 4L))
  out <- utils::capture.output(summary(fit))
  expect_true(any(grepl("Cut points", out)))
  sel <- Tamsel::select_n_factors(sim$Y, model = "ordinal", max_factors = 2, cv_folds = 3,
                                  seed = 1, n_threads = 1)
  expect_true(all(is.finite(sel$table$cv)))
  expect_true(sel$selected[["cv"]] %in% 1:2)
})

test_that("shared cut points: one rating scale for every item", {
  sim <- Tamsel::simulate_ordinal(150, 12, n_factors = 1, categories = 5, seed = 8)
  Y <- sim$Y
  # Few cells per item, and one item that never shows the top category.
  Y[(row(Y) + 3 * col(Y)) %% 5 < 3] <- NA
  Y[Y[, 4] == 5 & !is.na(Y[, 4]), 4] <- 4
  shared <- Tamsel::fit_ordinal(Y, 1, thresholds = "shared", n_threads = 1)
  own <- suppressWarnings(Tamsel::fit_ordinal(Y, 1, n_threads = 1))
  expect_equal(unname(shared$thresholds), unname(shared$thresholds[rep(1, 12), ]))
  expect_equal(shared$categories, rep(5L, 12))
  expect_equal(own$categories[[4]], 4L)
  expect_equal(attr(logLik(shared), "df"), 150 + 12 * 2 + 3)
  expect_gt(shared$obj, own$obj)
  # The fourth item's top category: possible under the shared scale.
  P <- predict(shared, type = "prob", cells = cbind(1:3, 4))
  expect_true(all(P[, 5] > 0))
  expect_equal(unname(rowSums(P)), rep(1, 3), tolerance = 1e-12)
})

test_that("the bootstrap redraws data in the fit's own categories", {
  sim <- Tamsel::simulate_ordinal(100, 6, n_factors = 1, categories = 4, seed = 10)
  fit <- Tamsel::fit_ordinal(sim$Y, 1, n_threads = 1)
  V <- suppressWarnings(vcov(fit, B = 4, seed = 2))
  expect_equal(dim(V), c(12L, 12L))
  expect_true(all(is.finite(diag(V))))
})
