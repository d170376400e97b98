# The two solvers side by side, in one run on one machine.
#
#   R_LIBS=.lib Rscript bench/newton.R --part=iterations          # iteration counts at tol 1e-8
#   R_LIBS=.lib Rscript bench/newton.R --part=accuracy --size=M   # time to a given accuracy
#
# "iterations": newton fits at tol = 1e-8 of Poisson data of 5,000 x 300 and 2,000 x 100
# (3 factors, 10% missing) and of the default S data (2,000 x 200, 4 factors), and of
# logistic data of 2,000 x 100 and S, each with all three moves through the valley between
# the balls (balance, extrapolation, gauge), with some of them, and with none (`--moves=`
# names the sets to run, `--problems=` numbers the problems); the iterations, seconds,
# objective and optimality residual of each.
#
# "accuracy": for Poisson and logistic data of the given size, on `--threads` threads, the
# newton fit at tol = 1e-12 and the gradient fit at tol = 0 with at most `--max-gradient`
# iterations (`--max-newton` caps the newton fit, `--models` picks the models); the best
# objective either reaches is the reference. The time each solver
# needs to come within 1e-9 (relative) of it is read off its trace, an iteration costing its
# fit's time divided by its iterations (the gradient's are alike; a newton iteration's cost
# varies, so its figure is an estimate). The ratio is gradient over newton; a gradient fit
# that never gets there gives a lower bound (">").
source("bench/common.R")
suppressPackageStartupMessages(library(Tamsel))

part <- bench_opt("part", "iterations")
threads <- as.integer(bench_opt("threads", "2"))

bench_binary <- function(N, J, K, seed) {
  Tamsel::simulate_logistic(N, J, n_factors = K, missing = 0.1, seed = seed)$Y
}
bench_counts <- function(N, J, K, seed) {
  Tamsel::simulate_poisson(N, J, n_factors = K, missing = 0.1, seed = seed)$Y
}
fitter <- function(model) if (model == "poisson") fit_poisson else fit_logistic

with_moves <- function(moves, expr) {
  old <- options(Tamsel.newton_moves = moves)
  on.exit(options(old))
  expr
}

if (part == "iterations") {
  problems <- list(
    list(model = "poisson", N = 5000, J = 300, K = 3),
    list(model = "poisson", N = 2000, J = 100, K = 3),
    list(model = "poisson", N = 2000, J = 200, K = 4),
    list(model = "logistic", N = 2000, J = 100, K = 3),
    list(model = "logistic", N = 2000, J = 200, K = 4)
  )
  moves <- list(all = c(TRUE, TRUE, TRUE), "no gauge" = c(TRUE, TRUE, FALSE),
                "gauge only" = c(FALSE, FALSE, TRUE), "no balance" = c(FALSE, TRUE, TRUE),
                "no extrapolation" = c(TRUE, FALSE, TRUE), neither = c(FALSE, FALSE, FALSE))
  if (nzchar(bench_opt("moves", ""))) moves <- moves[strsplit(bench_opt("moves", ""), ",")[[1]]]
  if (nzchar(bench_opt("problems", ""))) {
    problems <- problems[as.integer(strsplit(bench_opt("problems", ""), ",")[[1]])]
  }
  rows <- list()
  for (p in problems) {
    Y <- if (p$model == "poisson") bench_counts(p$N, p$J, p$K, 1) else bench_binary(p$N, p$J, p$K, 1)
    for (m in names(moves)) {
      fit <- with_moves(moves[[m]], suppressWarnings(
        fitter(p$model)(Y, n_factors = p$K, tol = 1e-8, max_iter = 500, solver = "newton",
                        n_threads = threads)))
      rows[[length(rows) + 1]] <- data.frame(
        model = p$model, size = sprintf("%d x %d, K %d", p$N, p$J, p$K), moves = m,
        iterations = fit$iterations, seconds = round(fit$time, 2),
        objective = sprintf("%.12f", fit$obj), optimality = signif(fit$optimality, 3))
    }
    gradient <- suppressWarnings(fitter(p$model)(Y, n_factors = p$K, tol = 1e-8,
                                                 max_iter = 5000, n_threads = threads))
    rows[[length(rows) + 1]] <- data.frame(
      model = p$model, size = sprintf("%d x %d, K %d", p$N, p$J, p$K), moves = "gradient solver",
      iterations = gradient$iterations, seconds = round(gradient$time, 2),
      objective = sprintf("%.12f", gradient$obj), optimality = signif(gradient$optimality, 3))
  }
  print(do.call(rbind, rows), row.names = FALSE)
}

if (part == "accuracy") {
  dims <- bench_dims(bench_opt("size", "M"))
  max_gradient <- as.integer(bench_opt("max-gradient", "300"))
  max_newton <- as.integer(bench_opt("max-newton", "1000"))
  models <- strsplit(bench_opt("models", "poisson,logistic"), ",")[[1]]
  # The first iteration whose objective lies within `rel` of `best`, and the seconds to it.
  time_to <- function(fit, best, rel) {
    hit <- which(fit$trace - best <= rel * abs(best))
    if (!length(hit)) return(c(iterations = NA, seconds = NA))
    c(iterations = hit[[1]], seconds = fit$time * hit[[1]] / fit$iterations)
  }
  for (model in models) {
    Y <- if (model == "poisson") bench_counts(dims$N, dims$J, dims$K, 1) else
      bench_binary(dims$N, dims$J, dims$K, 1)
    newton <- suppressWarnings(fitter(model)(Y, n_factors = dims$K, tol = 1e-12,
                                             max_iter = max_newton, solver = "newton",
                                             n_threads = threads))
    gradient <- suppressWarnings(fitter(model)(Y, n_factors = dims$K, tol = 0,
                                               max_iter = max_gradient, n_threads = threads))
    best <- min(newton$obj, gradient$obj)
    tn <- time_to(newton, best, 1e-9)
    tg <- time_to(gradient, best, 1e-9)
    cat(sprintf(paste0("%s %d x %d: best %.12f; newton %d iterations %.1f s (to 1e-9: %s it, ",
                       "%.1f s), optimality %.3g; gradient %d iterations %.1f s (to 1e-9: %s), ",
                       "optimality %.3g, objective %.12f; ratio %s\n"),
                model, dims$N, dims$J, best, newton$iterations, newton$time, tn[["iterations"]],
                tn[["seconds"]], newton$optimality, gradient$iterations, gradient$time,
                if (is.na(tg[["seconds"]])) "not reached" else sprintf("%.1f s", tg[["seconds"]]),
                gradient$optimality, gradient$obj,
                if (is.na(tg[["seconds"]])) sprintf("> %.1f", gradient$time / tn[["seconds"]])
                else sprintf("%.1f", tg[["seconds"]] / tn[["seconds"]])))
  }
}
