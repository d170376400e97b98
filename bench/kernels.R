# The exact solver against its arithmetic floor, and whole calls, one line of results per
# run, for bench/kernels.sh to alternate between two builds.
#
#   Rscript bench/kernels.R --part=floor --data=DIR [--models=poisson,logistic] [--threads=1]
#   Rscript bench/kernels.R --part=call --data=DIR --model=poisson --solver=newton --threads=2
#
# The data are size M (20,000 x 1,000, K = 4, 10% NA), simulated once into DIR (--data) and
# read by every later run, so that both builds fit the very same data.
#
# "floor": the cost of the C library's exp and log1p per value, each measured by a compiled
# loop over 2e7 values (bench/exp_floor.c, the fastest of five), and for each model the newton fit from
# the default start (no warm-up, tol 1e-5 on the residual) with its seconds per iteration,
# also over the floor: 2 sides x 2 passes x 2e7 cells x one exp (Poisson, linear: the same
# floor), with one exp and one log1p per cell (logistic, negative binomial).
#
# "call": one default call (fit_<model>(Y, 4, solver = ..., n_threads = ...)): its seconds,
# the compiled fit's, its iterations and objective.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
part <- bench_opt("part", "floor")
data_dir <- bench_opt("data", "/tmp/tamsel-kernels-data")
threads <- as.integer(bench_opt("threads", "1"))
suppressPackageStartupMessages(library(Tamsel))
dims <- bench_dims("M")

kernel_data <- function(model) {
  dir.create(data_dir, showWarnings = FALSE, recursive = TRUE)
  file <- file.path(data_dir, paste0(model, ".rds"))
  if (file.exists(file)) return(readRDS(file))
  Y <- if (model == "logistic") {
    simulate_logistic(dims$N, dims$J, n_factors = dims$K, missing = 0.1, seed = 30)$Y
  } else {
    bench_data(model, dims, seed = 30)$Y
  }
  saveRDS(Y, file, compress = FALSE)
  Y
}
fitter <- list(linear = fit_linear, poisson = fit_poisson, logistic = fit_logistic,
               negbin = fit_negbin)

if (part == "floor") {
  models <- strsplit(bench_opt("models", "poisson,logistic"), ",")[[1]]
  # The C library's exp and log1p per value, by a compiled loop (bench/exp_floor.c).
  bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
  program <- file.path(tempdir(), "exp_floor")
  cc <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"), stdout = TRUE)
  system(sprintf("%s -O2 -o %s %s -lm", cc, program, file.path(bench_dir, "exp_floor.c")))
  costs <- strsplit(system(program, intern = TRUE), " ")[[1]]
  exp_ns <- as.numeric(costs[[2]])
  log1p_ns <- as.numeric(costs[[4]])
  cat(sprintf("exp %.2f ns, log1p %.2f ns per value; floor (one exp) %.3f s, (exp + log1p) %.3f s\n",
              exp_ns, log1p_ns, 8e7 * exp_ns * 1e-9, 8e7 * (exp_ns + log1p_ns) * 1e-9))
  for (model in models) {
    Y <- kernel_data(model)
    data <- Tamsel:::.prepare_data(Y, NULL, model, threads)
    C <- Tamsel:::.default_C(dims$K, data, model)
    start <- suppressWarnings(Tamsel:::.default_start(data, model, dims$K, NULL, C, threads))
    parameters <- if (model == "linear") 1 else if (model == "negbin") numeric(0) else NULL
    invisible(gc())
    seconds <- system.time(native <- Tamsel:::.native_fit(
      data, model, start$theta, start$A, NULL, parameters, C, 1e-5, 1000, FALSE, threads,
      TRUE, solver = "newton", criterion = "optimality"))[["elapsed"]]
    per <- seconds / native$iterations
    floor <- 8e7 * 1e-9 * (if (model %in% c("logistic", "negbin")) exp_ns + log1p_ns else exp_ns)
    cat(sprintf("%-8s threads %d: %6.2f s, %2d iterations, %.3f s per iteration = %.2f x floor; objective %.17g\n",
                model, threads, seconds, as.integer(native$iterations), per, per / floor,
                native$obj))
    rm(Y, data, start, native)
    invisible(gc())
  }
} else {
  model <- bench_opt("model", "poisson")
  solver <- bench_opt("solver", "newton")
  Y <- kernel_data(model)
  invisible(gc())
  seconds <- system.time(
    fit <- suppressWarnings(fitter[[model]](Y, dims$K, solver = solver, n_threads = threads))
  )[["elapsed"]]
  cat(sprintf("%s %s %s threads %d: %.2f s, fit %.2f s, %d iterations, objective %.17g\n",
              Sys.getenv("BUILD", "build"), model, solver, threads, seconds, fit$time,
              as.integer(fit$iterations), fit$obj))
}
