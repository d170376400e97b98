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
# The fit's own iterations are weighed as they ran: its native time less the evaluation of
# the full objective that the stopping rule adds at the end, divided by its iterations. The
# cost of one evaluation is measured apart, from the fitted estimates, through the internal
# entry with tol = -Inf (so that nothing stops it early): a call of 1 and a call of 3
# iterations differ by 2 iterations, and the first call is 1 iteration and 1 evaluation.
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
  data <- Tamsel:::.prepare_data(d$Y, Omega, model, threads)
  again <- function(n) {
    system.time(Tamsel:::.native_fit(data, model, unname(fit$theta), unname(fit$A), NULL,
                                     fit$sigma_square, fit$settings$C, -Inf, n, FALSE,
                                     threads))[["elapsed"]]
  }
  one <- again(1)
  three <- again(3)
  converged_iteration <- (three - one) / 2
  objective <- max(one - converged_iteration, 0)
  per_iteration <- (fit$time - objective) / fit$iterations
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
  rm(d, fit, Omega, data)
  invisible(gc())
}
if (nzchar(save_file)) saveRDS(do.call(rbind, results), save_file)
