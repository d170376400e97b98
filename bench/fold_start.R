# Where a fit with a fold held out should start: from the fold's own data-driven start, as
# select_n_factors() does, or from the fit on all cells. For each model, one fold of a 5-fold
# deal is held out and fitted from both starts; the script reports the iterations, seconds
# and held-out score of each. The help page of select_n_factors() quotes these figures. The
# fit on all cells has seen the held-out cells, so a lower held-out score from its start is
# no sign of a better model.
#
#   Rscript bench/fold_start.R [--size=M] [--models=linear,poisson] [--factors=6]
#                              [--fold=1] [--threads=2]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
size <- bench_opt("size", "M")
models <- strsplit(bench_opt("models", "linear,poisson"), ",")[[1]]
K <- as.integer(bench_opt("factors", "6"))
fold <- as.integer(bench_opt("fold", "1"))
threads <- as.integer(bench_opt("threads", "2"))
suppressPackageStartupMessages(library(Tamsel))
message("Tamsel from ", find.package("Tamsel"), " (set R_LIBS to measure another build)")
ns <- asNamespace("Tamsel")

timed <- function(expr) {
  clock <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - clock)
}

for (model in models) {
  d <- bench_data(model, bench_dims(size), missing = 0.1, seed = 20)
  data <- ns$.prepare_data(d$Y, NULL, model, threads, NULL)
  settings <- ns$.check_settings(model, 1e-6, 1, "none", 1000, FALSE, threads)
  fitter <- if (model == "linear") fit_linear else fit_poisson
  full <- fitter(d$Y, n_factors = K, n_threads = threads)
  C <- full$settings$C

  # The fold's data, as select_n_factors() makes them.
  deal <- ns$.native_fold_deal(data, 5L, 123)
  held_out <- ns$.fold_data(data, model, deal, fold, threads)
  fold_data <- held_out$data
  mask <- held_out$mask

  starts <- list(
    own = function() {
      ns$.fold_start(ns$.native_start(fold_data, model, K, NULL, C, threads), mask)
    },
    all_cells = function() ns$.fold_start(list(theta = full$theta, A = full$A), mask)
  )
  rows <- lapply(names(starts), function(name) {
    run <- timed({
      start <- starts[[name]]()
      ns$.run_fit(fold_data, model, start, NULL, C, settings, verbose = FALSE, exact = FALSE)
    })
    held <- ns$.native_held_out_loss(data, deal, fold, run$value$theta, run$value$A, model,
                                     threads)
    data.frame(model = model, size = size, factors = K, start = name,
               iterations = as.integer(run$value$iterations), seconds = run$seconds,
               held_out = held[["loss"]] / held[["cells"]])
  })
  print(format(do.call(rbind, rows), digits = 5), row.names = FALSE)
  rm(d, data, held_out, fold_data, mask, deal, full)
  invisible(gc())
}
