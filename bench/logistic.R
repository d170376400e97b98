# The logistic model's time per iteration against the Poisson model's, on data of the same
# shape, in one run: both models are fitted as a user fits them (default start, default tol)
# and then timed in alternation, several rounds, each round running a few iterations of each
# from its own fitted estimates; the fastest round of each counts, so that on a shared
# machine the ratio compares the rounds least disturbed. Also reports the iterations of
# the whole fits, their seconds per iteration and the growth of peak memory.
#
#   Rscript bench/logistic.R [--size=M] [--threads=2] [--rounds=3] [--iterations=4]
#                            [--missing=0.1] [--from=fit|start]
#
# --from=start times the iterations from each model's default start instead, where the
# searches halve more often than near the fitted estimates.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
size <- bench_opt("size", "M")
threads <- as.integer(bench_opt("threads", "2"))
rounds <- as.integer(bench_opt("rounds", "3"))
iterations <- as.integer(bench_opt("iterations", "4"))
missing <- as.numeric(bench_opt("missing", "0.1"))
from <- bench_opt("from", "fit")
dims <- bench_dims(size)
suppressPackageStartupMessages(library(Tamsel))

simulate_model <- function(model) {
  sim <- if (model == "poisson") {
    simulate_poisson(dims$N, dims$J, n_factors = dims$K, missing = missing, seed = 30)
  } else {
    simulate_logistic(dims$N, dims$J, n_factors = dims$K, missing = missing, seed = 31)
  }
  Y <- sim$Y
  rm(sim)
  invisible(gc())
  Y
}
fitter <- list(poisson = fit_poisson, logistic = fit_logistic)

models <- c("poisson", "logistic")
state <- list()
for (model in models) {
  Y <- simulate_model(model)
  memory <- bench_memory_start()
  fit <- fitter[[model]](Y, n_factors = dims$K, n_threads = threads)
  growth <- bench_memory_growth(memory)
  data <- Tamsel:::.prepare_data(Y, NULL, model, threads)
  origin <- if (from == "start") {
    Tamsel:::.default_start(data, model, dims$K, NULL, fit$settings$C, threads)
  } else {
    list(theta = unname(fit$theta), A = unname(fit$A))
  }
  state[[model]] <- list(data = data, fit = fit, growth = growth, origin = origin,
                         y_mb = as.numeric(object.size(Y)) / 2^20)
  cat(sprintf("%-8s whole fit: %d iterations, %.2f s, %.3f s/iteration, obj %.10g, peak memory +%.1f MB (%.1f%% of Y)\n",
              model, fit$iterations, fit$time, fit$time / fit$iterations, fit$obj, growth,
              100 * growth / state[[model]]$y_mb))
  rm(Y, fit, data)
  invisible(gc())
}

# n iterations from the fitted estimates (or the start), never stopped early; a call of 1
# iteration and one of 1 + n differ by n iterations (their single final objective evaluation
# cancels). Elapsed seconds, and the processor seconds of both threads, which a busy machine
# disturbs less.
per_iteration <- function(model) {
  s <- state[[model]]
  run <- function(n) {
    t <- system.time(Tamsel:::.native_fit(s$data, model, s$origin$theta, s$origin$A, NULL, NULL,
                                          s$fit$settings$C, -Inf, n, FALSE, threads))
    c(elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  }
  (run(1 + iterations) - run(1)) / iterations
}
elapsed <- cpu <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, models))
for (r in seq_len(rounds)) {
  for (model in models) {
    t <- per_iteration(model)
    elapsed[r, model] <- t[["elapsed"]]
    cpu[r, model] <- t[["cpu"]]
  }
}
print(round(cbind(elapsed = elapsed, cpu = cpu), 4))
best <- apply(elapsed, 2, min)
best_cpu <- apply(cpu, 2, min)
cat(sprintf("size %s (%d x %d, %d factors), %d threads, from the %s: s/iteration poisson %.4f, logistic %.4f; ratio logistic / poisson %.3f (processor time: %.3f)\n",
            size, dims$N, dims$J, dims$K, threads, from, best[["poisson"]], best[["logistic"]],
            best[["logistic"]] / best[["poisson"]], best_cpu[["logistic"]] / best_cpu[["poisson"]]))
