# What only the linear routine does: it returns the variance it was given, and a zero
# variance is no error. The cases that both routines share are in test-routine-models.R.

test_that("sigma_square comes back bit for bit", {
  p <- rt_linear_problem()
  for (s2 in c(0.5, 1 / 3, 7.3e-5, 123456.789, 0.1 + 0.2)) {
    res <- rt_fit_linear(p, sigma_square = s2, tol = 1e-3)
    expect_identical(res$sigma_square, s2)
  }
})

test_that("a zero variance gives non-finite terms but is no error", {
  res0 <- rt_fit_linear(rt_linear_problem(), sigma_square = 0)
  expect_false(is.finite(res0$obj))
})
