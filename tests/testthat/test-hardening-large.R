# Matrices beyond the 32-bit element count of the core. A starting matrix is tested for its
# shape before anything is copied, so a compact integer sequence (which R stores without
# its elements) with such a shape reaches the check without 32 GB being allocated. The same
# check guards the matrices read in place; its arithmetic is tested in the core tests.

test_that("a starting matrix with more than 2^32 - 1 elements is refused before any copy", {
  skip_on_cran()
  huge <- 1:4294967296
  dim(huge) <- c(65536L, 65536L)
  expect_true(is.matrix(huge))
  too_large <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  p <- rt_linear_problem()
  q <- rt_poisson_problem()
  cases <- list(
    list("linear theta", function() rt_fit_linear(p, theta = huge)),
    list("linear A", function() rt_fit_linear(p, A = huge)),
    list("Poisson theta", function() rt_fit_poisson(q, theta = huge)),
    list("Poisson A", function() rt_fit_poisson(q, A = huge))
  )
  for (case in cases) {
    err <- rt_caught_error(case[[2]]())
    expect_s3_class(err, "std::runtime_error")
    expect_identical(conditionMessage(err), too_large, label = case[[1]])
  }
})
