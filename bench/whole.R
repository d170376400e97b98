# Times the whole user call, as a user makes it: `fit_linear(Y, n_factors = 4)` or
# `fit_poisson(Y, n_factors = 4)` with every other argument at its default, on simulated data
# with missing cells. Reports, per model: seconds for the call, the iterations the fit made,
# the seconds one iteration costs, everything outside the iterations (checks, data
# preparation, start, result) counted in iterations, the final objective and the growth of
# peak resident memory, relative to the size of Y. Run with the package to be measured first
# on .libPaths().
#
#   Rscript bench/whole.R --size=M [--models=linear,poisson] [--threads=2] [--missing=0.1]
#                         [--kind=double|integer] [--omega=none|logical|integer]
#                         [--save=FILE.rds]
#
# The fit's own iterations are weighed as they ran (see bench_iteration_cost() in common.R).
#
# --kind=integer stores counts as an integer matrix (Poisson only); --omega adds an Omega of
# that storage type that leaves a further 1% of cells out.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
size <- bench_opt("size", "M")
models <- strsplit(bench_opt("models", "linear,poisson"), ",")[[1]]
threads <- as.integer(bench_opt("threads", "2"))
missing <- as.numeric(bench_opt("missing", "0.1"))
kind <- bench_opt("kind", "double")
omega_kind <- bench_opt("omega", "none")
save_file <- bench_opt("save", "")
dims <- bench_dims(size)

suppressPackageStartupMessages(library(Tamsel))
fitter <- function(model) if (model == "linear") fit_linear else fit_poisson

results <- list()
for (model in models) {
  d <- bench_data(model, dims, missing = missing, integer = kind == "integer", seed = 20)
  Omega <- NULL
  if (omega_kind != "none") {
    set.seed(21)
    Omega <- matrix(stats::runif(length(d$Y)) > 0.01, nrow(d$Y))
    if (omega_kind == "integer") storage.mode(Omega) <- "integer"
    invisible(gc())
  }
  y_mb <- as.numeric(object.size(d$Y)) / 2^20
  f <- fitter(model)
  invisible(gc())
  memory <- bench_memory_start()
  whole <- system.time(fit <- f(d$Y, n_factors = dims$K, Omega = Omega,
                                n_threads = threads))[["elapsed"]]
  growth_mb <- bench_memory_growth(memory)
  cost <- bench_iteration_cost(fit, d$Y, model, threads, Omega)
  per_iteration <- cost$per_iteration
  objective <- cost$objective
  overhead <- whole - fit$iterations * per_iteration
  row <- data.frame(model = model, size = size, kind = kind, omega = omega_kind,
                    whole_s = whole, fit_s = fit$time, iterations = fit$iterations,
                    s_per_iteration = per_iteration, objective_s = objective,
                    overhead_s = overhead, overhead_iterations = overhead / per_iteration,
                    obj = fit$obj,
                    peak_growth_mb = growth_mb, y_mb = y_mb,
                    growth_pct_of_y = 100 * growth_mb / y_mb)
  print(format(row, digits = 4), row.names = FALSE)
  results[[model]] <- row
  rm(d, fit, Omega)
  invisible(gc())
}
if (nzchar(save_file)) saveRDS(do.call(rbind, results), save_file)
