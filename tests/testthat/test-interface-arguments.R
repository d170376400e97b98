# Bad input to the user-facing functions stops before any native call, with a message that
# names the argument and says what was expected.

ui_args_data <- local({
  Y <- matrix(c(1.2, -0.3, 0.8, 2.1, 0.4, -1.0, 0.7, 1.5, -0.2, 0.9, 1.1, 0.0), 4, 3,
              dimnames = list(paste0("p", 1:4), c("a", "b", "c")))
  counts <- matrix(c(0, 3, 1, 2, 5, 0, 1, 1, 4, 2, 0, 3), 4, 3)
  list(Y = Y, counts = counts)
})

test_that("bad arguments of the fit functions are refused with a message naming them", {
  Y <- ui_args_data$Y
  counts <- ui_args_data$counts
  na_row <- Y
  na_row[2, ] <- NA
  na_col <- Y
  na_col[, 3] <- NA
  with_inf <- Y
  with_inf[1, 1] <- Inf
  good_start <- list(theta = cbind(1, c(0.1, -0.2, 0.3, 0)), A = matrix(0.1, 3, 2))
  cases <- list(
    list(quote(Tamsel::fit_linear("a")), "`Y` must be a numeric matrix, a data frame or a sparse matrix"),
    list(quote(Tamsel::fit_linear(1:12)), "`Y` must be a numeric matrix, a data frame or a sparse matrix"),
    list(quote(Tamsel::fit_linear(matrix(letters[1:12], 4))), "`Y` must be a numeric matrix"),
    list(quote(Tamsel::fit_linear(list(1, 2))), "`Y` must be a numeric matrix, a data frame or a sparse matrix"),
    list(quote(Tamsel::fit_linear(data.frame(x = 1:3, y = c("a", "b", "c")))),
         "these columns are not numeric: y"),
    list(quote(Tamsel::fit_linear(matrix(numeric(0), 0, 3))), "`Y` must have at least one row"),
    list(quote(Tamsel::fit_linear(data.frame())), "`Y` must have at least one row"),
    list(quote(Tamsel::fit_linear(matrix(NA_real_, 3, 3))), "`Y` has no observed cell"),
    list(quote(Tamsel::fit_linear(na_row)), "persons (rows) without any observed cell; rows p2"),
    list(quote(Tamsel::fit_linear(na_col)), "items (columns) without any observed cell; columns c"),
    list(quote(Tamsel::fit_linear(with_inf)),
         "`Y` must not contain infinite values; mark missing cells with NA (row p1, column a holds Inf)"),
    list(quote(Tamsel::fit_poisson(-counts)),
         "`Y` must hold counts (whole numbers >= 0) for the Poisson model; row 2, column 1 holds -3"),
    list(quote(Tamsel::fit_poisson(counts + 0.5)), "row 1, column 1 holds 0.5"),
    list(quote(Tamsel::fit_linear(Y, n_factors = 0)), "`n_factors` must be a whole number >= 1"),
    list(quote(Tamsel::fit_linear(Y, n_factors = 1.5)), "`n_factors` must be a whole number"),
    list(quote(Tamsel::fit_linear(Y, n_factors = NA)), "`n_factors` must be a whole number"),
    list(quote(Tamsel::fit_linear(Y, n_factors = 3)), "`n_factors` must be smaller than"),
    list(quote(Tamsel::fit_linear(Y, C = 1)), "`C` must be a single finite number greater than 1"),
    list(quote(Tamsel::fit_linear(Y, C = 0.5)), "`C` must be a single finite number greater than 1"),
    list(quote(Tamsel::fit_linear(Y, C = Inf)), "`C` must be a single finite number"),
    list(quote(Tamsel::fit_linear(Y, C = c(2, 3))), "`C` must be a single finite number"),
    list(quote(Tamsel::fit_linear(Y, C = "5")), "`C` must be a single finite number"),
    list(quote(Tamsel::fit_linear(Y, tol = -1e-6)), "`tol` must be a single finite number >= 0"),
    list(quote(Tamsel::fit_linear(Y, tol = NaN)), "`tol` must be a single finite number >= 0"),
    list(quote(Tamsel::fit_poisson(counts, tol = Inf)), "`tol` must be a single finite number >= 0"),
    list(quote(Tamsel::fit_linear(Y, sigma_square = 0)), "`sigma_square` must be a single finite"),
    list(quote(Tamsel::fit_linear(Y, sigma_square = Inf)), "`sigma_square` must be a single finite"),
    list(quote(Tamsel::fit_linear(Y, n_threads = 0)), "`n_threads` must be a whole number >= 1"),
    list(quote(Tamsel::fit_linear(Y, n_threads = 1.5)), "`n_threads` must be a whole number >= 1"),
    list(quote(Tamsel::fit_linear(Y, Q = matrix(1, 2, 2))), "`Q` must be 3 x 2"),
    list(quote(Tamsel::fit_linear(Y, Q = matrix(2, 3, 2))), "`Q` must hold only 0"),
    list(quote(Tamsel::fit_linear(Y, Q = "x")), "`Q` must be a numeric or logical matrix"),
    list(quote(Tamsel::fit_linear(Y, Omega = matrix(1, 3, 3))), "`Omega` must have the dimensions"),
    list(quote(Tamsel::fit_linear(Y, Omega = matrix(0.5, 4, 3))), "`Omega` must hold only 0"),
    list(quote(Tamsel::fit_linear(Y, Omega = matrix(NA, 4, 3))),
         "`Omega` must hold only 0 (cell not used) and 1 (cell used), without NA; row 1, column 1 holds NA"),
    list(quote(Tamsel::fit_linear(Y, Omega = 1)), "`Omega` must be a numeric or logical matrix"),
    list(quote(Tamsel::fit_linear(Y, Omega = rbind(0, matrix(1, 3, 3)))),
         "persons (rows) without any observed cell"),
    list(quote(Tamsel::fit_linear(Y, start = list(theta = good_start$theta))),
         "`start` must be NULL or a list with elements `theta`"),
    list(quote(Tamsel::fit_linear(Y, start = list(theta = good_start$theta, A = matrix(0, 2, 2)))),
         "`start$A` must be 3 x 2"),
    list(quote(Tamsel::fit_linear(Y, start = list(theta = matrix(1, 3, 2), A = good_start$A))),
         "`start$theta` must be 4 x 2"),
    list(quote(Tamsel::fit_linear(Y, start = list(theta = cbind(0, 1:4), A = good_start$A))),
         "`start$theta` must have a first column of 1s"),
    list(quote(Tamsel::fit_linear(Y, start = list(theta = good_start$theta, A = matrix(NA, 3, 2)))),
         "`start$A` must be a numeric matrix"),
    list(quote(Tamsel::fit_linear(Y, rotate = "oblique")), "`rotate` must be one of"),
    list(quote(Tamsel::fit_linear(Y, Q = matrix(1, 3, 2), rotate = "varimax")),
         "`rotate` applies to exploratory fits only"),
    list(quote(Tamsel::fit_linear(Y, comm = -1)), "`comm` must be NULL or a communicator number"),
    list(quote(Tamsel::fit_poisson(counts, comm = 0.5)),
         "`comm` must be NULL or a communicator number"),
    list(quote(Tamsel::fit_logistic(counts > 1, comm = "0")),
         "`comm` must be NULL or a communicator number"),
    list(quote(Tamsel::fit_linear(Y, comm = c(0, 0))),
         "`comm` must be NULL or a communicator number"),
    # A subnormal size makes the objective -Inf; both solvers refuse it before fitting.
    list(quote(Tamsel::fit_negbin(counts, dispersion = 5e-324)),
         "`dispersion` must be at least 2.225074e-308 (the smallest normal double); got 4.940656e-324"),
    list(quote(Tamsel::fit_negbin(counts, dispersion = c(2, 1e-310, 2), solver = "newton")),
         "`dispersion` must be at least 2.225074e-308"),
    list(quote(Tamsel::fit_negbin(counts, dispersion = "2")),
         "one for all items or one per item; got the character string \"2\""),
    list(quote(Tamsel::fit_negbin(counts, dispersion = c(1, 2))),
         "`dispersion` must have one size for all items or one per item (3); got 2 sizes")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tamsel_argument_error", info = deparse(case[[1]]))
  }
})

test_that("a communicator is refused where the fit cannot use it, naming `comm`", {
  # Built with MPI, only the world communicator is reached; built without, none is. Neither
  # starts MPI.
  Y <- ui_args_data$Y
  if (Tamsel:::.mpi_built()) {
    expect_error(Tamsel::fit_linear(Y, comm = 1), "`comm` must be 0 (all processes)",
                 fixed = TRUE, class = "tamsel_argument_error")
  } else {
    expect_error(Tamsel::fit_linear(Y, comm = 0), "`comm` cannot be used: Tamsel was built without MPI",
                 fixed = TRUE, class = "tamsel_argument_error")
  }
})

test_that("argument errors are reported against the user's call", {
  err <- tryCatch(Tamsel::fit_linear(ui_args_data$Y, C = 0), error = identity)
  expect_match(deparse(err$call[[1]]), "fit_linear$")
  err <- tryCatch(Tamsel::fit_poisson("x"), error = identity)
  expect_match(deparse(err$call[[1]]), "fit_poisson$")
})

test_that("bad arguments of selection and simulation are refused with a message naming them", {
  Y <- ui_args_data$Y
  cases <- list(
    list(quote(Tamsel::select_n_factors(Y, model = "probit")), "`model` must be one of \"linear\", \"poisson\""),
    list(quote(Tamsel::select_n_factors(Y, max_factors = 0)), "`max_factors` must be a whole number"),
    list(quote(Tamsel::select_n_factors(Y, max_factors = 3)), "`max_factors` must be smaller than"),
    list(quote(Tamsel::select_n_factors(Y, keep_fits = NA)), "`keep_fits` must be TRUE or FALSE"),
    list(quote(Tamsel::select_n_factors("Y")), "`Y` must be a numeric matrix"),
    list(quote(Tamsel::select_n_factors(Y, cv_folds = 1)), "`cv_folds` must be 0 (no cross-validation) or at least 2"),
    list(quote(Tamsel::select_n_factors(Y, cv_folds = 2.5)), "`cv_folds` must be a whole number >= 0"),
    list(quote(Tamsel::select_n_factors(Y, cv_folds = 13)), "`cv_folds` must be at most the number of used cells (12)"),
    list(quote(Tamsel::select_n_factors(Y, cv_folds = 256)), "`cv_folds` must be at most 255; got 256"),
    list(quote(Tamsel::select_n_factors(Y, C = c(2, NA))), "`C` must be NULL or finite numbers greater than 1"),
    list(quote(Tamsel::select_n_factors(Y, C = c(2, 1))), "`C` must be NULL or finite numbers greater than 1"),
    list(quote(Tamsel::select_n_factors(Y, C = 1)), "`C` must be a single finite number greater than 1"),
    list(quote(Tamsel::select_n_factors(Y, C = c(2, 3), cv_folds = 0)), "`C` holds 2 radii, and only cross-validation can choose"),
    list(quote(Tamsel::select_n_factors(Y, seed = "a")), "`seed` must be NULL or a single"),
    list(quote(Tamsel::select_n_factors(Y, seed = NA, cv_folds = 0)), "`seed` must be NULL or a single"),
    list(quote(Tamsel::simulate_linear(1, 5)), "`n_persons` must be a whole number >= 2"),
    list(quote(Tamsel::simulate_linear(10, 5.5)), "`n_items` must be a whole number >= 2"),
    list(quote(Tamsel::simulate_linear(10, 5, n_factors = 6)), "`n_factors` must be at most n_items"),
    list(quote(Tamsel::simulate_linear(10, 5, missing = 1)), "`missing` must be a single number in"),
    list(quote(Tamsel::simulate_linear(10, 5, noise_sd = -1)), "`noise_sd` must be a single finite"),
    list(quote(Tamsel::simulate_poisson(10, 5, loadings = c(1, 0))), "`loadings` must be two finite"),
    list(quote(Tamsel::simulate_poisson(10, 5, seed = "a")), "`seed` must be NULL or a single")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tamsel_argument_error", info = deparse(case[[1]]))
  }
})

test_that("a data frame of numbers is accepted like the matrix it holds", {
  Y <- ui_args_data$Y
  fit_m <- Tamsel::fit_linear(Y, tol = 1e-4, n_threads = 1)
  fit_d <- Tamsel::fit_linear(as.data.frame(Y), tol = 1e-4, n_threads = 1)
  expect_equal(fit_d$A, fit_m$A, tolerance = 1e-12)
  expect_equal(fit_d$theta, fit_m$theta, tolerance = 1e-12)
})

test_that("bad arguments of the methods are refused with a message naming them", {
  fit <- Tamsel::fit_linear(ui_args_data$Y, tol = 1e-4, n_threads = 1)
  cases <- list(
    list(quote(predict(fit, type = "mean")), "`type` must be one of \"link\", \"response\""),
    list(quote(residuals(fit, type = "deviance")), "`type` must be one of \"response\""),
    list(quote(coef(fit, which = "both")), "`which` must be one of \"items\", \"persons\""),
    list(quote(simulate(fit, nsim = 0)), "`nsim` must be a whole number >= 1"),
    list(quote(simulate(fit, seed = c(1, 2))), "`seed` must be NULL or a single finite")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tamsel_argument_error", info = deparse(case[[1]]))
  }
})
