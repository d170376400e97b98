# One round of bench/ab.sh: loads (or first simulates and stores) the data of a size, then
# times ITERATIONS single-iteration calls chained from a fixed start.
#   Rscript bench/chain.R MODEL SIZE ITERATIONS THREADS OUT.rds
args <- commandArgs(trailingOnly = TRUE)
model <- args[[1]]; size <- args[[2]]; iterations <- as.integer(args[[3]])
threads <- as.integer(args[[4]]); out <- args[[5]]
dims <- switch(size, S = c(2000, 200, 3), M = c(20000, 1000, 5), L = c(100000, 1000, 5))
N <- dims[[1]]; J <- dims[[2]]; K <- dims[[3]]
cache <- file.path(tempdir(), "..", sprintf("tamsel-bench-%s-%s.rds", model, size))
if (file.exists(cache)) {
  d <- readRDS(cache)
} else {
  set.seed(if (model == "linear") 11 else 12)
  theta <- cbind(1, matrix(rnorm(N * (K - 1)), N))
  A <- cbind(rnorm(J, 0, 0.3), matrix(runif(J * (K - 1), 0.2, 0.6), J))
  Omega <- matrix(as.double(runif(N * J) > 0.1), N)
  eta <- theta %*% t(A)
  Y <- if (model == "linear") eta + rnorm(N * J, sd = 0.5) else matrix(rpois(N * J, exp(eta)), N) + 0
  Y[Omega == 0] <- 0
  d <- list(Y = Y, Omega = Omega, Q = matrix(1, J, K),
            theta = cbind(1, matrix(rnorm(N * (K - 1), sd = 0.1), N)),
            A = matrix(rnorm(J * K, sd = 0.1), J))
  saveRDS(d, cache, compress = FALSE)
}
suppressPackageStartupMessages(library(Tamsel))
options(Tamsel.n_threads = threads)
cur <- list(theta = d$theta, A = d$A)
seconds <- system.time(for (k in seq_len(iterations)) {
  cur <- if (model == "linear") {
    Tamsel:::.cjmle_linear(d$Y, d$Omega, cur$theta, cur$A, d$Q, 1, 10, Inf, FALSE)
  } else {
    Tamsel:::.cjmle_poisson(d$Y, d$Omega, cur$theta, cur$A, d$Q, 10, Inf)
  }
})[["elapsed"]] / iterations
saveRDS(c(cur, seconds = seconds), out)
