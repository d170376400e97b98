# Fits under gctorture: every allocation collects garbage, so an R object that the routines
# or the interface leave unprotected is lost and shows as a wrong result or a crash. Runs
# in a child process, where a crash fails the test instead of the run. The cases add to the
# plain routine check elsewhere: arguments that the routines must coerce (and keep
# protected while the fit reads them), errors raised after a coercion, and whole fits
# through fit_linear(), fit_poisson(), fit_logistic() and select_n_factors(), whose checks,
# starts, fits, fold masks and held-out scores are native calls.

test_that("fits and refusals are unchanged when memory is reclaimed at every allocation", {
  skip_on_cran()
  run <- function() {
    Y <- matrix(c(1L, 2L, 0L, 3L, 1L, 2L, 2L, 0L, 1L, 4L, 0L, 1L), 4)  # integer: coerced
    Omega <- matrix(TRUE, 4, 3)                                         # logical: coerced
    Omega[2, 3] <- FALSE
    theta <- cbind(1, c(0.1, -0.2, 0.3, 0))
    A <- matrix(c(0.2, 0.1, 0.3, -0.1, 0.2, 0), 3)
    Q <- matrix(1L, 3, 2)
    caught <- function(expr) tryCatch(expr, error = function(e) conditionMessage(e))
    list(
      linear = Tamsel:::.cjmle_linear(Y, Omega, theta, A, Q, 1, 5, 1e-3, NA),
      poisson = Tamsel:::.cjmle_poisson(Y, Omega, theta, A, Q, 5, 1e-3),
      # The coerced Y and Omega are held while a later argument fails.
      refused = caught(Tamsel:::.cjmle_poisson(Y, Omega, theta, A, Q, 5, "x")),
      mismatch = caught(Tamsel:::.cjmle_linear(Y, Omega, theta, A[1:2, ], Q, 1, 5, 0, FALSE)),
      fit_linear = unclass(Tamsel::fit_linear(Y * 1.5, tol = 1e-3, n_threads = 1))[
        c("theta", "A", "obj", "sigma_square", "trace")],
      # Integer counts with a missing cell and a logical Omega, read in place; verbose
      # progress calls back into R from the compiled fit.
      fit_poisson = unclass(Tamsel::fit_poisson(replace(Y, 5, NA), Q = Q, Omega = Omega,
                                                tol = 1e-3, n_threads = 2, verbose = TRUE))[
        c("theta", "A", "obj", "iterations", "converged")],
      fit_logistic = unclass(Tamsel::fit_logistic(Y > 1, tol = 1e-3, n_threads = 2))[
        c("theta", "A", "obj")],
      scan_refused = caught(Tamsel::fit_poisson(replace(Y, 7, -1L))),
      # A sparse Y: its slots read in place, a row-major copy made in the compiled code.
      fit_sparse = unclass(Tamsel::fit_linear(
        Matrix::sparseMatrix(i = c(1, 2, 3, 4, 1, 3, 2, 4), j = c(1, 1, 2, 2, 3, 3, 1, 3),
                             x = c(0.5, 1, -0.2, 0.4, 1.1, 0.3, NA, 0.7)[c(1:6, 8, 7)],
                             dims = c(4, 3)),
        absent = "zero", tol = 1e-3, n_threads = 2))[c("theta", "A", "obj")],
      # Cross-validation: each fold's mask, scan, start, fit and held-out score.
      select = Tamsel::select_n_factors(Y, "poisson", max_factors = 1, Omega = Omega,
                                        tol = 1e-3, cv_folds = 2, seed = 1,
                                        n_threads = 2)[c("table", "cv_scores")])
  }
  out <- rt_in_child(function(run) {
    suppressMessages(suppressWarnings({
      expected <- run()
      # Tortured from entry to exit of every native call, the interface's included; the
      # R code around them cannot leave objects unprotected and would take hours so.
      ns <- asNamespace("Tamsel")
      for (f in c(".cjmle_linear", ".cjmle_poisson", ".native_scan", ".native_start",
                  ".native_fit", ".native_fold_deal", ".native_fold_mask",
                  ".native_held_out_loss")) {
        trace(f, tracer = quote(gctorture(TRUE)), exit = quote(gctorture(FALSE)),
              where = ns, print = FALSE)
      }
      tortured <- run()
    }))
    list(expected = expected, tortured = tortured)
  }, args = list(run = run), timeout = 300)
  expect_identical(out$tortured, out$expected)
  expect_named(out$expected$linear, c("A", "theta", "sigma_square", "obj"))
  expect_match(out$expected$refused, "Not compatible with requested type", fixed = TRUE)
  expect_match(out$expected$mismatch, "incompatible matrix dimensions", fixed = TRUE)
  expect_match(out$expected$scan_refused, "row 3, column 2 holds -1", fixed = TRUE)
})
