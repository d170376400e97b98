# The negative binomial model: its time per iteration against the Poisson model's on the same
# counts, its recovery of a known truth, and what cross-validation picks on its data.
#
#   Rscript bench/negbin.R [--size=M] [--threads=2] [--rounds=3] [--iterations=3]
#                          [--parts=speed,whole,recovery,choice]
#
# speed: counts of the shape --size drawn from the negative binomial model (size 2, 10%
#   missing); both models iterate from the same default start (they share it), in
#   alternation, several rounds of a few iterations each, the fastest round of each counting.
#   The negative binomial iterations include the Newton steps of its sizes.
# whole: the whole fits of the same counts as a user makes them (default start and tol):
#   iterations and seconds of each model.
# recovery: 3,000 x 100, 2 factors, size 2: the correlation of the fitted log-rates with the
#   true ones, and the median relative error of the sizes.
# choice: 1,000 x 60, 3 factors, size 1: the numbers of factors that select_n_factors()
#   picks with the negative binomial and with the Poisson model.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
size <- bench_opt("size", "M")
threads <- as.integer(bench_opt("threads", "2"))
rounds <- as.integer(bench_opt("rounds", "3"))
iterations <- as.integer(bench_opt("iterations", "3"))
parts <- strsplit(bench_opt("parts", "speed,whole,recovery,choice"), ",")[[1]]
suppressPackageStartupMessages(library(Tamsel))

if ("speed" %in% parts) {
  dims <- bench_dims(size)
  Y <- simulate_negbin(dims$N, dims$J, n_factors = dims$K, missing = 0.1, dispersion = 2,
                       seed = 40)$Y
  invisible(gc())
  models <- c("poisson", "negbin")
  data <- lapply(stats::setNames(models, models),
                 function(m) Tamsel:::.prepare_data(Y, NULL, m, threads))
  C <- Tamsel:::.default_C(dims$K, data$negbin, "negbin")
  start <- Tamsel:::.default_start(data$negbin, "negbin", dims$K, NULL, C, threads)
  rm(Y)
  invisible(gc())
  run <- function(model, n) {
    system.time(Tamsel:::.native_fit(data[[model]], model, start$theta, start$A, NULL, NULL, C,
                                     -Inf, n, FALSE, threads))
  }
  best <- list(poisson = c(Inf, Inf), negbin = c(Inf, Inf))
  for (r in seq_len(rounds)) {
    for (model in models) {
      t <- run(model, iterations)
      seconds <- c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]]) / iterations
      best[[model]] <- pmin(best[[model]], seconds)
    }
  }
  cat(sprintf("speed at %s (%d x %d, K = %d, %d threads), fastest of %d rounds of %d iterations\n",
              size, dims$N, dims$J, dims$K, threads, rounds, iterations))
  for (model in models) {
    cat(sprintf("  %-8s %.3f s/iteration elapsed, %.3f s processor\n", model,
                best[[model]][1], best[[model]][2]))
  }
  cat(sprintf("  negbin / poisson: %.2f elapsed, %.2f processor\n",
              best$negbin[1] / best$poisson[1], best$negbin[2] / best$poisson[2]))
  rm(data)
  invisible(gc())
}

if ("whole" %in% parts) {
  dims <- bench_dims(size)
  Y <- simulate_negbin(dims$N, dims$J, n_factors = dims$K, missing = 0.1, dispersion = 2,
                       seed = 40)$Y
  for (model in c("poisson", "negbin")) {
    fitter <- if (model == "poisson") fit_poisson else fit_negbin
    clock <- proc.time()[["elapsed"]]
    fit <- fitter(Y, n_factors = dims$K, n_threads = threads)
    cat(sprintf("whole fit at %s, %-8s %d iterations, %.1f s in the iterations, %.1f s in all\n",
                size, model, fit$iterations, fit$time, proc.time()[["elapsed"]] - clock))
  }
  rm(Y)
  invisible(gc())
}

if ("recovery" %in% parts) {
  sim <- simulate_negbin(3000, 100, n_factors = 2, dispersion = 2, seed = 41)
  fit <- fit_negbin(sim$Y, n_factors = 2, n_threads = threads)
  truth <- sim$theta %*% t(sim$A)
  cat(sprintf(paste("recovery at 3000 x 100, K = 2, size 2: %d iterations, %.1f s;",
                    "cor(log-rates) %.4f; median |phi - 2| / 2 %.3f (median phi %.3f)\n"),
              fit$iterations, fit$time, stats::cor(as.vector(truth), as.vector(predict(fit))),
              stats::median(abs(fit$dispersion - 2) / 2), stats::median(fit$dispersion)))
}

if ("choice" %in% parts) {
  sim <- simulate_negbin(1000, 60, n_factors = 3, dispersion = 1, seed = 42)
  for (model in c("negbin", "poisson")) {
    s <- select_n_factors(sim$Y, model, max_factors = 5, seed = 43, n_threads = threads)
    picks <- s$selected
    cat(sprintf("choice with %s on size-1 data with 3 factors: %s\n", model,
                paste(names(picks), picks, sep = " ", collapse = ", ")))
  }
}
