# The speed-up of a default fit with the number of threads: each model and solver fitted as a
# user fits it (default start, tol and radius) on the same data, once per number of threads,
# the numbers in turn within each round so that a change of the machine's load touches them
# alike; the fastest round of each counts. Reports the seconds of the whole call and of the
# compiled fit alone, the speed-up over one thread, the iterations, whether the estimates
# are identical for every number of threads (they must be), and the load average of the
# machine before and after, which a shared machine needs next to its timings.
#
#   Rscript bench/threads.R [--size=M] [--threads=1,2,4,8] [--models=poisson,logistic]
#                           [--solvers=gradient,newton] [--rounds=1] [--missing=0.1]
#
# Size M is 20,000 persons x 1,000 items with K = 4 factors (bench_dims()).

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
size <- bench_opt("size", "M")
threads <- as.integer(strsplit(bench_opt("threads", "1,2,4,8"), ",")[[1]])
models <- strsplit(bench_opt("models", "poisson,logistic"), ",")[[1]]
solvers <- strsplit(bench_opt("solvers", "gradient,newton"), ",")[[1]]
rounds <- as.integer(bench_opt("rounds", "1"))
missing <- as.numeric(bench_opt("missing", "0.1"))
dims <- bench_dims(size)
suppressPackageStartupMessages(library(Tamsel))
options(width = 120)

load_average <- function() {
  paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1]], 3), collapse = " ")
}

simulate_model <- function(model) {
  sim <- switch(model,
    poisson = simulate_poisson(dims$N, dims$J, n_factors = dims$K, missing = missing, seed = 30),
    logistic = simulate_logistic(dims$N, dims$J, n_factors = dims$K, missing = missing,
                                 seed = 31))
  Y <- sim$Y
  rm(sim)
  invisible(gc())
  Y
}
fitter <- list(poisson = fit_poisson, logistic = fit_logistic)

cat(sprintf("size %s: %d x %d, K = %d, %.0f%% NA; %d cores detected; load average %s\n",
            size, dims$N, dims$J, dims$K, 100 * missing, parallel::detectCores(),
            load_average()))
rows <- list()
for (model in models) {
  Y <- simulate_model(model)
  for (solver in solvers) {
    best <- setNames(rep(Inf, length(threads)), threads)
    native <- best
    fits <- list()
    for (round in seq_len(rounds)) {
      for (k in seq_along(threads)) {
        n <- threads[[k]]
        invisible(gc())
        seconds <- system.time(
          fit <- suppressWarnings(fitter[[model]](Y, dims$K, solver = solver, n_threads = n))
        )[["elapsed"]]
        best[[k]] <- min(best[[k]], seconds)
        native[[k]] <- min(native[[k]], fit$time)
        fits[[k]] <- fit
      }
    }
    same <- vapply(fits, function(f) {
      identical(f$theta, fits[[1]]$theta) && identical(f$A, fits[[1]]$A)
    }, logical(1))
    for (k in seq_along(threads)) {
      rows[[length(rows) + 1L]] <- data.frame(
        model = model, solver = solver, threads = threads[[k]],
        seconds = round(best[[k]], 2), fit_seconds = round(native[[k]], 2),
        speedup = round(best[[1]] / best[[k]], 2),
        fit_speedup = round(native[[1]] / native[[k]], 2),
        iterations = fits[[k]]$iterations, identical = same[[k]])
    }
    cat(sprintf("%s %s done; load average %s\n", model, solver, load_average()))
    rm(fits, fit)
  }
  rm(Y)
  invisible(gc())
}
print(do.call(rbind, rows), row.names = FALSE)
cat("load average at the end:", load_average(), "\n")
