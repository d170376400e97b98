# Problems without persons, or without persons and parameter columns, have nothing to fit;
# the routines still run the updates over the items and return the empty shapes with the
# objective 0 / 0. Under the sanitizer build (tests/sanitize) these also show that no empty
# matrix is read through its null storage.

test_that("fits without persons return the empty starting shapes and a NaN objective", {
  cases <- list(
    list("no persons", N = 0L, J = 3L, K = 2L),
    list("no persons, no columns", N = 0L, J = 3L, K = 0L),
    list("no persons, one column", N = 0L, J = 4L, K = 1L)
  )
  for (case in cases) {
    Y <- matrix(0, case$N, case$J)
    theta <- matrix(1, case$N, case$K)
    A <- matrix(0.1, case$J, case$K)
    Q <- matrix(1, case$J, case$K)
    fits <- list(
      linear = Tamsel:::.cjmle_linear(Y, Y, theta, A, Q, 1, 5, 1e-4, FALSE),
      poisson = Tamsel:::.cjmle_poisson(Y, Y, theta, A, Q, 5, 1e-4))
    for (model in names(fits)) {
      label <- paste(model, case[[1]])
      expect_identical(dim(fits[[model]]$theta), dim(theta), label = label)
      expect_identical(dim(fits[[model]]$A), dim(A), label = label)
      expect_true(is.nan(fits[[model]]$obj), label = label)
    }
  }
})
