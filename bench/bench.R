# Times fits of both models on simulated data of a given size and reports, per model, the
# seconds per iteration, the growth of peak resident memory during the fitting calls, and a
# checksum of the estimates. Run with the package to be measured first on .libPaths().
#
#   Rscript bench/bench.R --size=M --threads=1 [--tol=1e-4] [--count=TRUE]
#                         [--models=linear,poisson] [--interface=routine|fit] [--save=DIR]
#                         [--data=DIR]
#
# Each model is fitted once from a fixed start with the given tolerance. With --count the
# iterations of that fit are counted afterwards, by repeating it one iteration per call and
# applying the same convergence test; without it, seconds per fit are reported and two
# builds compare per iteration as long as they make the same iterations (they do when their
# results agree to rounding). --save keeps the estimates and times for ratios.R; --data keeps
# the simulated data for the next run (see bench_start_data() in common.R).

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
size <- bench_opt("size", "S")
tol <- as.numeric(bench_opt("tol", "1e-4"))
count <- as.logical(bench_opt("count", "FALSE"))
threads <- as.integer(bench_opt("threads", "1"))
models <- strsplit(bench_opt("models", "linear,poisson"), ",")[[1]]
interface <- bench_opt("interface", "routine")
save_dir <- bench_opt("save", "")
data_dir <- bench_opt("data", "")

suppressPackageStartupMessages(library(Tamsel))
options(Tamsel.threads = threads)

fit_once <- function(model, d, theta, A, tol) {
  if (interface == "fit") {
    f <- if (model == "linear") fit_linear else fit_poisson
    args <- list(d$Y, n_factors = ncol(d$A) - 1, Omega = d$Omega,
                 start = list(theta = theta, A = A), C = 10, tol = tol, n_threads = threads)
    if (model == "linear") args$sigma_square <- 1
    fit <- do.call(f, args)
    return(list(theta = unname(fit$theta), A = unname(fit$A), obj = fit$obj))
  }
  bench_routine(model, d, theta, A, tol)
}

start_objective <- function(model, d) {
  eta <- d$theta %*% t(d$A)
  cells <- if (model == "linear") (d$Y - eta)^2 else exp(eta) - d$Y * eta
  sum(d$Omega * cells) / length(d$Y)
}

for (model in models) {
  d <- bench_start_data(model, size, data_dir)
  N <- nrow(d$Y)
  J <- ncol(d$Y)
  K <- ncol(d$A)
  memory <- bench_memory_start()
  elapsed <- system.time(fit <- fit_once(model, d, d$theta, d$A, tol))[["elapsed"]]
  growth_mb <- bench_memory_growth(memory)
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
    bench_save(save_dir, model, size, threads,
               list(theta = fit$theta, A = fit$A, obj = fit$obj, seconds = elapsed,
                    iterations = iterations, growth_mb = growth_mb, y_mb = y_mb))
  }
  rm(d, fit); invisible(gc())
}
