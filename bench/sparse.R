# Sparse data at the cost of their stored cells. Two measurements, each in one run:
#
#   Rscript bench/sparse.R --part=xl [--size=XL] [--threads=2]
#     fit_linear(Y, n_factors = 4) with defaults on a dgCMatrix with 2% of the cells of
#     1,000,000 x 2,000 stored (absent = "missing"), against the dense path at M (20,000 x
#     1,000, 10% NA) in the same run: seconds per iteration per used cell, the whole call
#     against its iterations, and the growth of peak resident memory against the size of Y.
#
#   Rscript bench/sparse.R --part=same [--threads=2]
#     Fits of each model on a sparse Y with 20% of the cells stored, with either kind of
#     `absent`, against the fits of the dense Y of the same data (NA or 0 in the unstored
#     cells), at S and at M: the largest relative difference of the two default starts; with
#     the defaults, the iterations and the relative difference of the objectives; after 20
#     iterations from one start (the dense Y's default start, tol = 0), the largest relative
#     differences of the estimates and of the objectives.
#
#   Rscript bench/sparse.R --part=zero [--threads=2]
#     The linear model at M with 5% of the cells stored and the others observed zeros:
#     seconds per iteration of the sparse fit (absent = "zero") against the dense fit of the
#     same matrix.
#
# Iterations are weighed as in whole.R (bench_iteration_cost() in common.R). The per-cell
# ratio is also given from iterations at the fitted estimates, dense and sparse timed in turns
# (bench_iterations_in_turns()), which a shared machine disturbs far less than one timing of
# each; and the whole call against its iterations from whole calls and iterations timed in
# turns.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
part <- bench_opt("part", "xl")
size <- bench_opt("size", "XL")
threads <- as.integer(bench_opt("threads", "2"))
suppressPackageStartupMessages(library(Tamsel))
message("Tamsel from ", find.package("Tamsel"), " (set R_LIBS to measure another build)")

row <- function(...) print(format(data.frame(...), digits = 4), row.names = FALSE)

if (part == "xl") {
  # The dense path at M, for the time per used cell.
  d <- bench_data("linear", bench_dims("M"), missing = 0.1, seed = 20)
  fit <- fit_linear(d$Y, n_factors = 4, n_threads = threads)
  cost <- bench_iteration_cost(fit, d$Y, "linear", threads)
  dense_per_cell <- cost$per_iteration / fit$n_obs
  row(path = "dense M", used_cells = fit$n_obs, iterations = fit$iterations,
      s_per_iteration = cost$per_iteration, ns_per_cell = 1e9 * dense_per_cell)
  dense_fit <- fit
  rm(d, fit)
  invisible(gc())

  Y <- bench_sparse_data("linear", bench_dims(size), share = 0.02, seed = 21)
  y_mb <- as.numeric(object.size(Y)) / 2^20
  memory <- bench_memory_start()
  whole <- system.time(fit <- fit_linear(Y, n_factors = 4, n_threads = threads))[["elapsed"]]
  growth_mb <- bench_memory_growth(memory)
  cost <- bench_iteration_cost(fit, Y, "linear", threads, absent = "missing")
  per_cell <- cost$per_iteration / fit$n_obs
  iterations_s <- fit$iterations * cost$per_iteration
  row(path = paste("sparse", size), used_cells = fit$n_obs, iterations = fit$iterations,
      s_per_iteration = cost$per_iteration, ns_per_cell = 1e9 * per_cell,
      per_cell_vs_dense = per_cell / dense_per_cell)
  row(whole_s = whole, iterations_s = iterations_s, whole_vs_iterations = whole / iterations_s,
      y_mb = y_mb, peak_growth_mb = growth_mb, growth_vs_y = growth_mb / y_mb,
      vectors_mb = 8 * (nrow(Y) + ncol(Y)) * 5 / 2^20)

  # The same ratio from iterations at the fitted estimates, the two paths timed in turns.
  d <- bench_data("linear", bench_dims("M"), missing = 0.1, seed = 20)
  turns <- bench_iterations_in_turns(list(
    dense = bench_iteration_timer(dense_fit, d$Y, "linear", threads),
    sparse = bench_iteration_timer(fit, Y, "linear", threads, absent = "missing")))
  row(in_turns = "fastest of 3", dense_s = turns[["dense"]], sparse_s = turns[["sparse"]],
      per_cell_vs_dense = (turns[["sparse"]] / fit$n_obs) / (turns[["dense"]] / dense_fit$n_obs))

  # The whole call against its iterations the same way: whole calls and iterations at the
  # fitted estimates in turns, the fastest of 3 of each.
  again <- bench_iteration_timer(fit, Y, "linear", threads, absent = "missing")
  wholes <- iterations <- numeric(3)
  for (r in seq_along(wholes)) {
    wholes[r] <- system.time(fit_linear(Y, n_factors = 4, n_threads = threads))[["elapsed"]]
    iterations[r] <- (again(4) - again(1)) / 3
  }
  row(in_turns = "fastest of 3", whole_s = min(wholes),
      iterations_s = fit$iterations * min(iterations),
      whole_vs_iterations = min(wholes) / (fit$iterations * min(iterations)))
} else if (part == "same") {
  rel <- function(x, y) max(abs(x - y)) / max(abs(y))
  fitter <- list(linear = fit_linear, poisson = fit_poisson, logistic = fit_logistic)
  for (size in c("S", "M")) {
    for (model in names(fitter)) {
      Y <- bench_sparse_data(model, bench_dims(size), share = 0.2, seed = 23)
      for (absent in c("missing", "zero")) {
        # The stored cells, explicit zeros included, in a matrix of NA or of 0.
        dense <- matrix(if (absent == "missing") NA_real_ else 0, nrow(Y), ncol(Y))
        dense[cbind(Y@i + 1L, rep(seq_len(ncol(Y)), diff(Y@p)))] <- Y@x
        fits <- function(...) {
          list(dense = fitter[[model]](dense, n_factors = 4, n_threads = threads, ...),
               sparse = fitter[[model]](Y, n_factors = 4, absent = absent, n_threads = threads,
                                        ...))
        }
        starts <- lapply(list(dense = dense, sparse = Y), function(y) {
          data <- Tamsel:::.prepare_data(y, NULL, model, threads,
                                         if (methods::is(y, "sparseMatrix")) absent)
          C <- Tamsel:::.model_shape(model, data, 4L, NULL, NULL, NULL, "none")$C
          suppressWarnings(Tamsel:::.default_start(data, model, 4L, NULL, C, threads))
        })
        by_default <- suppressWarnings(fits())
        start <- list(theta = starts$dense$theta, A = starts$dense$A)
        twenty <- suppressWarnings(fits(tol = 0, max_iter = 20, start = start))
        row(size = size, model = model, absent = absent,
            start_rel = max(rel(starts$sparse$A, starts$dense$A),
                            rel(starts$sparse$theta, starts$dense$theta)),
            default_iterations = paste(by_default$dense$iterations, by_default$sparse$iterations,
                                       sep = "/"),
            default_rel_obj = rel(by_default$sparse$obj, by_default$dense$obj),
            iterations = paste(twenty$dense$iterations, twenty$sparse$iterations, sep = "/"),
            rel_A = rel(twenty$sparse$A, twenty$dense$A),
            rel_theta = rel(twenty$sparse$theta, twenty$dense$theta),
            rel_obj = rel(twenty$sparse$obj, twenty$dense$obj))
        rm(dense, starts, by_default, twenty)
        invisible(gc())
      }
    }
  }
} else {
  dims <- bench_dims("M")
  Y <- bench_sparse_data("linear", dims, share = 0.05, seed = 22)
  dense <- as.matrix(Y)
  fit_d <- fit_linear(dense, n_factors = 4, max_iter = 20, n_threads = threads)
  cost_d <- bench_iteration_cost(fit_d, dense, "linear", threads)
  fit_s <- fit_linear(Y, n_factors = 4, absent = "zero", max_iter = 20, n_threads = threads)
  cost_s <- bench_iteration_cost(fit_s, Y, "linear", threads, absent = "zero")
  row(path = c("dense", "sparse, absent = zero"), iterations = c(fit_d$iterations, fit_s$iterations),
      s_per_iteration = c(cost_d$per_iteration, cost_s$per_iteration),
      converged_iteration_s = c(cost_d$converged_iteration, cost_s$converged_iteration),
      obj = c(fit_d$obj, fit_s$obj))
  row(ratio_sparse_vs_dense = cost_s$per_iteration / cost_d$per_iteration,
      ratio_at_convergence = cost_s$converged_iteration / cost_d$converged_iteration)
}
