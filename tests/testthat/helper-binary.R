# Binary tests of two correlated factors, simple structure, for the tests and benchmarks: N
# persons, J items (half on each factor), factor correlation rho, slopes U(0.8, 2),
# intercepts U(-1.5, 1.5), 5% of the cells missing.
correlated_binary <- function(N, J, rho = 0.5, seed = 1, missing = 0.05) {
  set.seed(seed)
  L <- chol(matrix(c(1, rho, rho, 1), 2))
  scores <- matrix(stats::rnorm(2 * N), N) %*% L
  load <- matrix(0, J, 2)
  half <- seq_len(J) <= J / 2
  load[half, 1] <- stats::runif(sum(half), 0.8, 2)
  load[!half, 2] <- stats::runif(sum(!half), 0.8, 2)
  eta <- scores %*% t(load) + rep(stats::runif(J, -1.5, 1.5), each = N)
  Y <- matrix(as.double(stats::runif(N * J) < stats::plogis(eta)), N)
  Y[stats::runif(N * J) < missing] <- NA
  Y
}
