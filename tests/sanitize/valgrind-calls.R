# The reduced set of calls that valgrind.sh runs under memcheck: tiny fits through the two
# routines and of all three models through the interface, refusals, and one fuzz batch, all
# in this one process (memcheck does not follow child processes).
suppressPackageStartupMessages(library(Tamsel))
args <- commandArgs(trailingOnly = TRUE)
fuzz_file <- args[[1]]
n_calls <- as.integer(args[[2]])

set.seed(1)
Y <- matrix(rpois(30, 2), 6)
theta <- cbind(1, rnorm(6, sd = 0.3))
A <- matrix(runif(10, -0.3, 0.3), 5)
Q <- matrix(1, 5, 2)
Omega <- matrix(1, 6, 5)
Omega[2, 3] <- 0
stopifnot(
  is.list(Tamsel:::.cjmle_linear(Y, Omega, theta, A, Q, 1, 5, 1e-4, FALSE)),
  is.list(Tamsel:::.cjmle_poisson(Y, Omega, theta, A, Q, 5, 1e-4)),
  is.list(Tamsel:::.cjmle_linear(Y * 1L, Omega > 0, theta, A, Q, 1, 5, 1e-4, TRUE)),
  inherits(try(Tamsel:::.cjmle_poisson(Y, Omega, theta, A[1:4, ], Q, 5, 0), silent = TRUE),
           "try-error"),
  inherits(try(Tamsel:::.cjmle_linear(Y, 1:3, theta, A, Q, 1, 5, 0, FALSE), silent = TRUE),
           "try-error"))
sim <- simulate_linear(30, 8, n_factors = 2, missing = 0.1, seed = 3)
fit <- fit_linear(sim$Y, 2, tol = 1e-4, rotate = "varimax", n_threads = 2)
invisible(summary(fit))
counts <- simulate_poisson(30, 8, n_factors = 2, missing = 0.1, seed = 4)
fitp <- fit_poisson(counts$Y, 2, Q = counts$Q, tol = 1e-4, n_threads = 2)
invisible(predict(fitp, type = "response"))
answers <- simulate_logistic(30, 8, n_factors = 2, missing = 0.1, seed = 5)
fitl <- fit_logistic(answers$Y == 1, 2, tol = 1e-4, rotate = "promax", n_threads = 2)
invisible(list(summary(fitl), simulate(fitl, seed = 1), residuals(fitl, type = "pearson")))

source(fuzz_file)
res <- fz_run_batch(seed = 11, batch = 1, n = n_calls, limit = 60)
print(res$counts)
if (length(res$faults)) stop(paste(res$faults, collapse = "\n"))
cat("valgrind calls: done\n")
