# Whether default fits end at their optimum, and what they cost against the gradient solver
# stopping on the decrease (the default before the exact solver became it). For each case:
# the default call's time, iterations, `converged` and `optimality`; the objective against
# the one that a fit from there at tol = 1e-12 reaches (relative gap); and the time of the
# gradient solver's call, all in one run.
#
#   Rscript bench/optimal.R [--parts=sim,public,glm,select] [--sizes=S,M] [--threads=2]
#
# public needs psych (bfi) and vegan (BCI), from Debian's r-cran-psych and r-cran-vegan.
suppressPackageStartupMessages(library(Tamsel))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "common.R"))
parts <- strsplit(bench_opt("parts", "sim,public,glm,select"), ",")[[1]]
sizes <- strsplit(bench_opt("sizes", "S,M"), ",")[[1]]
threads <- as.integer(bench_opt("threads", "2"))

fitter <- function(model) {
  switch(model, linear = fit_linear, poisson = fit_poisson, logistic = fit_logistic,
         negbin = fit_negbin)
}
timed <- function(expr) {
  clock <- proc.time()[["elapsed"]]
  value <- suppressMessages(suppressWarnings(expr))
  list(value = value, seconds = proc.time()[["elapsed"]] - clock)
}

row_of <- function(name, model, Y, K, ...) {
  fit <- fitter(model)
  default <- timed(fit(Y, n_factors = K, n_threads = threads, ...))
  f <- default$value
  tight <- timed(fit(Y, n_factors = K, n_threads = threads, start = f, tol = 1e-12,
                     max_iter = 5000, C = f$settings$C, ...))$value
  old <- timed(fit(Y, n_factors = K, n_threads = threads, solver = "gradient",
                   criterion = "decrease", ...))
  data.frame(case = name, model = model, seconds = default$seconds, iterations = f$iterations,
             converged = f$converged, optimality = signif(f$optimality, 3),
             gap = signif((f$obj - tight$obj) / abs(tight$obj), 3),
             gradient_seconds = old$seconds, ratio = round(default$seconds / old$seconds, 2),
             gradient_optimality = signif(old$value$optimality, 3))
}

sim_data <- function(model, N, J, K, seed = 1) {
  switch(model,
         linear = simulate_linear(N, J, n_factors = K, missing = 0.1, seed = seed)$Y,
         poisson = simulate_poisson(N, J, n_factors = K, missing = 0.1, seed = seed)$Y,
         logistic = simulate_logistic(N, J, n_factors = K, missing = 0.1, seed = seed)$Y,
         negbin = simulate_negbin(N, J, n_factors = K, missing = 0.1, dispersion = 2,
                                  seed = seed)$Y)
}

rows <- list()
if ("sim" %in% parts) {
  for (size in sizes) {
    d <- bench_dims(size)
    for (model in c("linear", "poisson", "logistic", "negbin")) {
      Y <- sim_data(model, d$N, d$J, d$K)
      rows[[length(rows) + 1]] <- row_of(paste(size, model), model, Y, d$K)
      print(rows[[length(rows)]])
    }
  }
}
if ("public" %in% parts) {
  data("bfi", package = "psych", envir = environment())
  rows[[length(rows) + 1]] <- row_of("bfi, 28 columns", "linear", as.matrix(bfi), 5)
  rows[[length(rows) + 1]] <- row_of("bfi, 25 items standardised", "linear",
                                     scale(as.matrix(bfi[, 1:25])), 5)
  data("BCI", package = "vegan", envir = environment())
  rows[[length(rows) + 1]] <- row_of("BCI", "poisson", as.matrix(BCI), 2)
  rows[[length(rows) + 1]] <- row_of("BCI", "negbin", as.matrix(BCI), 1)
  rows[[length(rows) + 1]] <- row_of("Poisson 5,000 x 300", "poisson",
                                     sim_data("poisson", 5000, 300, 3), 3)
  print(do.call(rbind, rows))
}
if ("select" %in% parts) {
  source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                   "binary_tests.R"))
  Y <- correlated_binary(316, 24, rho = 0.5, seed = 1)
  new <- timed(select_n_factors(Y, "logistic", max_factors = 4, n_threads = threads, seed = 1))
  old <- timed(select_n_factors(Y, "logistic", max_factors = 4, n_threads = threads, seed = 1,
                                solver = "gradient", criterion = "decrease"))
  cat(sprintf("select_n_factors, logistic, 316 x 24, 1 to 4 factors: %.2f s against %.2f s (%.2f)\n",
              new$seconds, old$seconds, new$seconds / old$seconds))
  print(new$value$table)
}
if (length(rows)) {
  cat("\n")
  print(do.call(rbind, rows), row.names = FALSE)
}
