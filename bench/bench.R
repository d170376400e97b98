# Times fits of both models on simulated data of a given size and reports, per model, the
# seconds per iteration, the growth of peak resident memory during the fitting calls, and a
# checksum of the estimates. Run with the package to be measured first on .libPaths().
#
#   Rscript bench/bench.R --size=M --threads=1 [--tol=1e-4] [--count=TRUE]
#                         [--models=linear,poisson] [--interface=routine|fit] [--save=DIR]
#
# Each model is fitted once from a fixed start with the given tolerance. With --count the
# iterations of that fit are counted afterwards, by repeating it one iteration per call and
# applying the same convergence test; without it, seconds per fit are reported and two
# builds compare per iteration as long as they make the same iterations (they do when their
# results agree to rounding).

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
size <- opt("size", "S")
tol <- as.numeric(opt("tol", "1e-4"))
count <- as.logical(opt("count", "FALSE"))
threads <- as.integer(opt("threads", "1"))
models <- strsplit(opt("models", "linear,poisson"), ",")[[1]]
interface <- opt("interface", "routine")
save_dir <- opt("save", "")

dims <- switch(size,
  S = c(2000, 200, 3), M = c(20000, 1000, 5), L = c(100000, 1000, 5),
  stop("--size must be S, M or L"))
N <- dims[[1]]; J <- dims[[2]]; K <- dims[[3]]

suppressPackageStartupMessages(library(Tamsel))

# Peak resident memory, read from the kernel; writing 5 to clear_refs resets the peak.
peak_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE)))
}
rss_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE)))
}
reset_peak <- function() try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)

simulate <- function(model, seed) {
  set.seed(seed)
  theta <- cbind(1, matrix(rnorm(N * (K - 1)), N))
  A <- cbind(rnorm(J, 0, 0.3), matrix(runif(J * (K - 1), 0.2, 0.6), J))
  Omega <- matrix(as.double(runif(N * J) > 0.1), N)
  eta <- theta %*% t(A)
  Y <- if (model == "linear") eta + rnorm(N * J, sd = 0.5) else matrix(rpois(N * J, exp(eta)), N) + 0
  Y[Omega == 0] <- 0
  rm(eta)
  start_theta <- cbind(1, matrix(rnorm(N * (K - 1), sd = 0.1), N))
  start_A <- matrix(rnorm(J * K, sd = 0.1), J)
  invisible(gc())
  list(Y = Y, Omega = Omega, theta = start_theta, A = start_A, Q = matrix(1, J, K))
}

fit_once <- function(model, d, theta, A, tol) {
  if (interface == "fit") {
    f <- if (model == "linear") fit_linear else fit_poisson
    args <- list(d$Y, n_factors = K - 1, Omega = d$Omega, start = list(theta = theta, A = A),
                 C = 10, tol = tol, n_threads = threads)
    if (model == "linear") args$sigma_square <- 1
    fit <- do.call(f, args)
    return(list(theta = unname(fit$theta), A = unname(fit$A), obj = fit$obj))
  }
  options(Tamsel.n_threads = threads)
  if (model == "linear") {
    Tamsel:::.cjmle_linear(d$Y, d$Omega, theta, A, d$Q, 1, 10, tol, FALSE)
  } else {
    Tamsel:::.cjmle_poisson(d$Y, d$Omega, theta, A, d$Q, 10, tol)
  }
}

start_objective <- function(model, d) {
  eta <- d$theta %*% t(d$A)
  cells <- if (model == "linear") (d$Y - eta)^2 else exp(eta) - d$Y * eta
  sum(d$Omega * cells) / N / J
}

for (model in models) {
  d <- simulate(model, seed = if (model == "linear") 11 else 12)
  invisible(gc())
  before <- rss_kb()
  reset_peak()
  elapsed <- system.time(fit <- fit_once(model, d, d$theta, d$A, tol))[["elapsed"]]
  growth_mb <- (peak_kb() - before) / 1024
  y_mb <- as.numeric(object.size(d$Y)) / 2^20
  iterations <- NA
  if (count) {
    prev <- start_objective(model, d)
    cur <- list(theta = d$theta, A = d$A)
    iterations <- 0
    repeat {
      cur <- fit_once(model, d, cur$theta, cur$A, Inf)
      iterations <- iterations + 1
      if (!(prev - cur$obj > tol)) break
      prev <- cur$obj
    }
  }
  checksum <- sum(abs(fit$theta)) + sum(abs(fit$A))
  cat(sprintf("%-8s size=%s N=%d J=%d K=%d threads=%d tol=%g: %.3f s/fit%s, peak memory +%.1f MB (%.2f%% of Y), obj=%.12g, checksum=%.12g\n",
              model, size, N, J, K, threads, tol, elapsed,
              if (is.na(iterations)) "" else sprintf(" (%d iterations, %.3f s/iteration)", iterations, elapsed / iterations),
              growth_mb, 100 * growth_mb / y_mb, fit$obj, checksum))
  if (nzchar(save_dir)) {
    dir.create(save_dir, showWarnings = FALSE, recursive = TRUE)
    saveRDS(list(theta = fit$theta, A = fit$A, obj = fit$obj, seconds = elapsed,
                 iterations = iterations, growth_mb = growth_mb, y_mb = y_mb),
            file.path(save_dir, sprintf("%s-%s-%d.rds", model, size, threads)))
  }
  rm(d, fit); invisible(gc())
}
