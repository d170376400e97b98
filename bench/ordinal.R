# The ordinal model against its targets, in one run:
#   R_LIBS=.lib Rscript bench/ordinal.R --part=simple    # the simulated simple design
#   R_LIBS=.lib Rscript bench/ordinal.R --part=bfi       # the questionnaire, 10% held out
#   R_LIBS=.lib Rscript bench/ordinal.R --part=speed     # per iteration at M, against logistic
# "simple": 2,000 x 30, K = 3, 5 categories, 10% missing, seed 3 (each item loads on its own
# factor U(0.8, 1.6) and on the others N(0, 0.2^2); cut points -1.8, -0.6, 0.6, 1.8 plus
# N(0, 0.3^2) noise, sorted and centred; intercepts N(0, 0.5^2)), fitted at C = 5.
source("bench/common.R")
suppressPackageStartupMessages(library(Tamsel))
part <- bench_opt("part", "simple")
threads <- as.integer(bench_opt("threads", "2"))

simple_design <- function(N = 2000, J = 30, K = 3, L = 5, missing = 0.1, seed = 3) {
  set.seed(seed)
  theta <- cbind(1, matrix(rnorm(N * K), N))
  W <- matrix(rnorm(J * K, 0, 0.2), J)
  own <- cbind(seq_len(J), rep_len(seq_len(K), J))
  W[own] <- runif(J, 0.8, 1.6)
  A <- cbind(rnorm(J, 0, 0.5), W)
  base <- seq(-1.8, 1.8, length.out = L - 1)
  Tau <- t(apply(matrix(base, J, L - 1, byrow = TRUE) + rnorm(J * (L - 1), 0, 0.3), 1, sort))
  Tau <- Tau - rowMeans(Tau)
  m <- theta %*% t(A)
  U <- matrix(runif(N * J), N)
  Y <- matrix(1L, N, J)
  for (k in 1:(L - 1)) Y <- Y + (U < plogis(m - matrix(Tau[, k], N, J, byrow = TRUE)))
  Y[runif(N * J) < missing] <- NA
  list(Y = Y, theta = theta, A = A, Tau = Tau, m = m)
}

if (part == "simple") {
  sim <- simple_design()
  for (solver in c("newton", "gradient")) {
    fit <- fit_ordinal(sim$Y, n_factors = 3, C = 5, tol = 1e-9, solver = solver,
                       max_iter = if (solver == "newton") 1000 else 5000, n_threads = threads)
    m <- predict(fit)
    cat(sprintf(paste0("%s: objective %.10f (prototype 1.148860631, rel. diff %.2e), %d ",
                       "iterations, %.2f s, optimality %.2e; cor(m, true m) %.4f; cut point ",
                       "RMSE %.4f\n"),
                solver, fit$obj, fit$obj / 1.148860631 - 1, fit$iterations, fit$time,
                fit$optimality, cor(as.vector(m), as.vector(sim$m)),
                sqrt(mean((fit$thresholds - sim$Tau)^2))))
  }
}
