# Times select_n_factors() as a user calls it, cross-validation included (5 folds by default),
# against the single fit at the largest number of factors, on simulated data with missing
# cells: the ratio of the two is the cost of the whole selection in fits. Reports, per model,
# both times, their ratio, the share of the selection spent in the fits with a fold held out,
# the iterations of every fit and the picks of every criterion. Run with the package to be
# measured first on .libPaths(); both calls run in the same process, one after the other.
#
#   Rscript bench/select.R --size=M [--models=linear,poisson] [--max_factors=6]
#                          [--folds=5] [--threads=2] [--missing=0.1] [--save=FILE.rds]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
size <- bench_opt("size", "M")
models <- strsplit(bench_opt("models", "linear,poisson"), ",")[[1]]
max_factors <- as.integer(bench_opt("max_factors", "6"))
folds <- as.integer(bench_opt("folds", "5"))
threads <- as.integer(bench_opt("threads", "2"))
missing <- as.numeric(bench_opt("missing", "0.1"))
save_file <- bench_opt("save", "")
dims <- bench_dims(size)

suppressPackageStartupMessages(library(Tamsel))
message("Tamsel from ", find.package("Tamsel"), " (set R_LIBS to measure another build)")
fitter <- function(model) if (model == "linear") fit_linear else fit_poisson

# The seconds of each fit of the selection, read off its verbose lines.
seconds_of <- function(lines) as.numeric(sub(".*, ([0-9.]+) s$", "\\1", lines))
iterations_of <- function(lines) as.integer(sub(".* after ([0-9]+) iterations?.*", "\\1", lines))

results <- list()
for (model in models) {
  d <- bench_data(model, dims, missing = missing, seed = 20)
  invisible(gc())
  single_time <- system.time(single <- fitter(model)(d$Y, n_factors = max_factors,
                                                     n_threads = threads))[["elapsed"]]
  single_iterations <- single$iterations
  rm(single)
  invisible(gc())
  lines <- character()
  select_time <- system.time(withCallingHandlers(
    sel <- select_n_factors(d$Y, model, max_factors = max_factors, cv_folds = folds, seed = 1,
                            verbose = TRUE, n_threads = threads),
    message = function(m) {
      lines <<- c(lines, sub("\n$", "", conditionMessage(m)))
      invokeRestart("muffleMessage")
    }))[["elapsed"]]
  fold_lines <- grep("^fold ", lines, value = TRUE)
  full_lines <- grep("^[0-9]+ factors?", lines, value = TRUE)
  r <- list(model = model, size = size, N = dims$N, J = dims$J, true_factors = dims$K,
            max_factors = max_factors, folds = folds, threads = threads,
            single_seconds = single_time, single_iterations = single_iterations,
            select_seconds = select_time, ratio = select_time / single_time,
            full_fit_seconds = sum(seconds_of(full_lines)),
            fold_fit_seconds = sum(seconds_of(fold_lines)),
            full_iterations = iterations_of(full_lines),
            fold_iterations = matrix(iterations_of(fold_lines), ncol = folds),
            table = sel$table, selected = sel$selected)
  cat(sprintf(paste0("%s %s (%d x %d, %d factors, %.0f%% NA), %d threads:\n",
                     "  fit at %d factors: %.1f s (%d iterations)\n",
                     "  select_n_factors(max_factors = %d, cv_folds = %d): %.1f s = %.2f x the fit\n",
                     "  of which fits on all cells %.1f s, fits with a fold held out %.1f s\n"),
              model, size, dims$N, dims$J, dims$K, 100 * missing, threads, max_factors,
              r$single_seconds, r$single_iterations, max_factors, folds, r$select_seconds,
              r$ratio, r$full_fit_seconds, r$fold_fit_seconds))
  cat("  iterations on all cells:", r$full_iterations, "\n")
  cat("  iterations with a fold held out (rows: factors, columns: folds):\n")
  print(r$fold_iterations)
  print(sel)
  results[[model]] <- r
  rm(d, sel)
  invisible(gc())
}
if (nzchar(save_file)) saveRDS(results, save_file)
