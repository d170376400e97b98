# Saves the results of a fixed set of calls, so that two builds can be held to the same bits:
# every model, dense and sparse Y, with and without Omega and Q, both solvers and their
# optimality residuals, both registered routines, the default start, simulate(), the methods,
# scoring of new persons with standard errors and select_n_factors() with its cross-validation.
# Run once per build, each with its own library first on the path, then compare the files:
#
#   R_LIBS=LIB_A Rscript bench/same_results.R --save=a.rds
#   R_LIBS=LIB_B Rscript bench/same_results.R --save=b.rds
#   Rscript bench/same_results.R --compare=a.rds,b.rds
#
# Timings and the installation's path are left out; everything else must be identical().

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
compare <- bench_opt("compare", "")
if (nzchar(compare)) {
  files <- strsplit(compare, ",")[[1]]
  a <- readRDS(files[[1]])
  b <- readRDS(files[[2]])
  names_ab <- union(names(a), names(b))
  differ <- names_ab[!vapply(names_ab, function(n) identical(a[[n]], b[[n]]), logical(1))]
  cat(length(names_ab) - length(differ), "of", length(names_ab), "results identical\n")
  for (n in differ) cat("differs:", n, "\n")
  quit(status = as.integer(length(differ) > 0))
}

suppressPackageStartupMessages({
  library(Tamsel)
  library(Matrix)
})
cat("measuring", find.package("Tamsel"), "\n")

# A fit without what changes from run to run (its time, its call), and without what later
# builds report besides the estimates (the optimality residual and the solver, which the
# print-outs name at the end of the convergence line), so that builds before and after them
# can be compared.
strip <- function(fit) {
  fit$time <- NULL
  fit$call <- NULL
  fit$optimality <- NULL
  fit$settings$solver <- NULL
  fit
}
strip_lines <- function(lines) sub("; optimality residual .*$", "", lines)
# The methods, once per fit: their values must not change either.
methods_of <- function(fit) {
  list(fit = strip(fit), link = predict(fit), response = predict(fit, type = "response"),
       residuals = residuals(fit), pearson = residuals(fit, type = "pearson"),
       logLik = logLik(fit), AIC = AIC(fit), BIC = BIC(fit), coef = coef(fit),
       simulate = simulate(fit, seed = 3),
       summary = strip_lines(grep("[0-9]s$", utils::capture.output(print(summary(fit))),
                                  value = TRUE, invert = TRUE)))
}

out <- list()
sims <- list(
  linear = simulate_linear(300, 40, n_factors = 2, missing = 0.1, seed = 1),
  poisson = simulate_poisson(300, 40, n_factors = 2, missing = 0.1, seed = 2),
  logistic = simulate_logistic(300, 40, n_factors = 2, missing = 0.1, seed = 3),
  negbin = simulate_negbin(300, 40, n_factors = 2, missing = 0.1, seed = 7)
)
fitters <- list(linear = fit_linear, poisson = fit_poisson, logistic = fit_logistic,
                negbin = fit_negbin)
set.seed(4)
Omega <- matrix(stats::runif(300 * 40) > 0.05, 300, 40)
for (model in names(sims)) {
  Y <- sims[[model]]$Y
  Q <- matrix(1, 40, 3)
  Q[1:20, 3] <- 0
  Q[21:40, 2] <- 0
  fit <- fitters[[model]]
  out[[paste(model, "dense")]] <- methods_of(fit(Y, n_factors = 2, rotate = "varimax"))
  out[[paste(model, "omega")]] <- strip(fit(Y, n_factors = 2, Omega = Omega))
  out[[paste(model, "Q")]] <- methods_of(fit(Y, Q = Q))
  given <- fit(Y, n_factors = 2, max_iter = 5, tol = 0)
  out[[paste(model, "given start")]] <-
    strip(suppressWarnings(fit(Y, start = list(theta = given$theta, A = given$A), max_iter = 7)))
  # Sparse, its unstored cells missing, then zero.
  Ys <- Y
  Ys[is.na(Ys)] <- 0
  S <- as(Matrix(Ys, sparse = TRUE), "CsparseMatrix")
  S@x[seq(1, length(S@x), by = 11)] <- NA
  out[[paste(model, "sparse missing")]] <- methods_of(fit(S, n_factors = 2))
  out[[paste(model, "sparse zero")]] <- strip(fit(S, n_factors = 2, absent = "zero"))
  out[[paste(model, "sparse Q")]] <- strip(fit(S, Q = Q))
  out[[paste(model, "select")]] <-
    lapply(select_n_factors(Y, model, max_factors = 3, seed = 5, keep_fits = TRUE),
           function(x) if (is.list(x) && !is.data.frame(x)) lapply(x, strip) else x)
  out[[paste(model, "select grid")]] <-
    select_n_factors(Y, model, max_factors = 2, C = c(2, 4), seed = 6)$table
  out[[paste(model, "simulate")]] <- sims[[model]]
  # What the strip above leaves out, for each solver: the residuals, the iterations, and the
  # scores and standard errors of new persons (the first 30 rows, scored against the rest).
  for (solver in c("newton", "gradient")) {
    key <- paste(model, solver)
    dense <- fit(Y[-(1:30), ], n_factors = 2, solver = solver)
    sparse <- fit(S, n_factors = 2, solver = solver)
    out[[paste(key, "optimality")]] <-
      list(dense = dense$optimality, sparse = sparse$optimality,
           iterations = c(dense$iterations, sparse$iterations))
    out[[paste(key, "newdata")]] <- predict(dense, newdata = Y[1:30, ], type = "scores", se = TRUE)
  }
}
# The registered routines, on cleaned data.
lin <- sims$linear
Y0 <- lin$Y
W <- 1 * !is.na(Y0)
Y0[is.na(Y0)] <- 0
start <- fit_linear(lin$Y, n_factors = 2, max_iter = 3, tol = 0)
out$routine_linear <- Tamsel:::.cjmle_linear(Y0, W, unname(start$theta), unname(start$A),
                                             matrix(1, 40, 3), 1, 5, 1e-6)
cnt <- sims$poisson
Y1 <- cnt$Y
W1 <- 1 * !is.na(Y1)
Y1[is.na(Y1)] <- 0
start_p <- fit_poisson(cnt$Y, n_factors = 2, max_iter = 3, tol = 0)
out$routine_poisson <- Tamsel:::.cjmle_poisson(Y1, W1, unname(start_p$theta), unname(start_p$A),
                                               matrix(1, 40, 3), 5, 1e-6)
save_file <- bench_opt("save", "same_results.rds")
saveRDS(out, save_file)
cat("saved", length(out), "results to", save_file, "\n")
