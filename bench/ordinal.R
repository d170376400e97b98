# The ordinal model against its targets, in one run:
#   R_LIBS=.lib Rscript bench/ordinal.R --part=simple    # the simulated simple design
#   R_LIBS=.lib Rscript bench/ordinal.R --part=bfi       # the questionnaire, 10% held out
#   R_LIBS=.lib Rscript bench/ordinal.R --part=speed     # per iteration at M, against logistic
# "simple": 2,000 x 30, K = 3, 5 categories, 10% missing, seed 3 (each item loads on its own
# factor U(0.8, 1.6) and on the others N(0, 0.2^2); cut points -1.8, -0.6, 0.6, 1.8 plus
# N(0, 0.3^2) noise, sorted and centred; intercepts N(0, 0.5^2)), fitted at C = 5.
source("bench/common.R")
suppressPackageStartupMessages(library(Tamsel))
part <- bench_opt("part", "simple")
tol <- as.numeric(bench_opt("tol", "1e-9"))
threads <- as.integer(bench_opt("threads", "2"))

simple_design <- function(N = 2000, J = 30, K = 3, L = 5, missing = 0.1, seed = 3) {
  set.seed(seed)
  theta <- cbind(1, matrix(rnorm(N * K), N))
  W <- matrix(rnorm(J * K, 0, 0.2), J)
  own <- cbind(seq_len(J), rep_len(seq_len(K), J))
  W[own] <- runif(J, 0.8, 1.6)
  A <- cbind(rnorm(J, 0, 0.5), W)
  base <- seq(-1.8, 1.8, length.out = L - 1)
  Tau <- t(apply(matrix(base, J, L - 1, byrow = TRUE) + rnorm(J * (L - 1), 0, 0.3), 1, sort))
  Tau <- Tau - rowMeans(Tau)
  m <- theta %*% t(A)
  U <- matrix(runif(N * J), N)
  Y <- matrix(1L, N, J)
  for (k in 1:(L - 1)) Y <- Y + (U < plogis(m - matrix(Tau[, k], N, J, byrow = TRUE)))
  Y[runif(N * J) < missing] <- NA
  list(Y = Y, theta = theta, A = A, Tau = Tau, m = m)
}

if (part == "simple") {
  sim <- simple_design()
  for (solver in c("newton", "gradient")) {
    fit <- fit_ordinal(sim$Y, n_factors = 3, C = 5, tol = tol, solver = solver,
                       max_iter = if (solver == "newton") 1000 else 5000, n_threads = threads)
    m <- predict(fit)
    cat(sprintf(paste0("%s: objective %.10f (prototype 1.148860631, rel. diff %.2e), %d ",
                       "iterations, %.2f s, optimality %.2e; cor(m, true m) %.4f; cut point ",
                       "RMSE %.4f\n"),
                solver, fit$obj, fit$obj / 1.148860631 - 1, fit$iterations, fit$time,
                fit$optimality, cor(as.vector(m), as.vector(sim$m)),
                sqrt(mean((fit$thresholds - sim$Tau)^2))))
  }
}

# 10% of the observed cells held out, at random (seed 1), the same cells for every method.
hold_out <- function(Y, fraction, seed) {
  set.seed(seed)
  obs <- which(!is.na(Y))
  test <- sort(sample(obs, round(fraction * length(obs))))
  train <- Y
  train[test] <- NA
  list(train = train, test = test, y = Y[test], i = row(Y)[test], j = col(Y)[test])
}
# Held-out log-likelihood per cell, RMSE of the expected score, share of cells whose most
# probable category is theirs.
held_out_scores <- function(P, y) {
  E <- drop(P %*% seq_len(ncol(P)))
  c(loglik = mean(log(pmax(P[cbind(seq_along(y), y)], 1e-300))),
    rmse = sqrt(mean((E - y)^2)), accuracy = mean(max.col(P, "first") == y))
}
bfi_split <- function() {
  bfi <- get(utils::data("bfi", package = "psych", envir = environment()))
  Y <- as.matrix(bfi[, 1:25])
  storage.mode(Y) <- "integer"
  hold_out(Y, 0.1, seed = 1)
}

if (part == "bfi") {
  split <- bfi_split()
  K <- as.integer(bench_opt("K", "5"))
  for (C in as.numeric(strsplit(bench_opt("C", "2"), ",")[[1]])) {
    fit <- fit_ordinal(split$train, n_factors = K, C = C, n_threads = threads)
    P <- predict(fit, type = "prob", cells = cbind(split$i, split$j))
    s <- held_out_scores(P, split$y)
    cat(sprintf(paste0("bfi ordinal K %d C %g: objective %.10f, %d iterations, %.2f s, ",
                       "optimality %.2e; held out: loglik %.4f, RMSE %.4f, accuracy %.4f\n"),
                K, C, fit$obj, fit$iterations, fit$time, fit$optimality, s[["loglik"]],
                s[["rmse"]], s[["accuracy"]]))
  }
}

# Seconds per newton iteration at M (20,000 x 1,000, K = 4, 10% missing; 5 categories),
# against the logistic model's on data of the same size, in alternated runs.
if (part == "speed") {
  N <- as.integer(bench_opt("N", "20000"))
  J <- as.integer(bench_opt("J", "1000"))
  iterations <- as.integer(bench_opt("iterations", "6"))
  # Both from their truth, so that neither takes the logistic model's gradient warm-up.
  ordinal <- simulate_ordinal(N, J, n_factors = 4, missing = 0.1, seed = 1)
  binary <- simulate_logistic(N, J, n_factors = 4, missing = 0.1, seed = 1)
  per_iteration <- function(fitter, sim) {
    fit <- suppressWarnings(fitter(sim$Y, n_factors = 4, tol = 0, max_iter = iterations,
                                   n_threads = threads, C = 5,
                                   start = list(theta = sim$theta, A = sim$A)))
    fit$time / fit$iterations
  }
  times <- replicate(2, c(ordinal = per_iteration(fit_ordinal, ordinal),
                          logistic = per_iteration(fit_logistic, binary)))
  best <- apply(times, 1, min)
  cat(sprintf("%d x %d, %d threads: s per iteration ordinal %.3f, logistic %.3f; ratio %.2f\n",
              N, J, threads, best[["ordinal"]], best[["logistic"]],
              best[["ordinal"]] / best[["logistic"]]))
}

# The questionnaire's held-out cells predicted at the pick of select_n_factors(model =
# "ordinal") on the training cells, against the linear model's fit of the standardised
# items (its prediction taken back to the items' scale; rounded to a category for the
# accuracy).
if (part == "select") {
  split <- bfi_split()
  clock <- proc.time()[["elapsed"]]
  radii <- as.numeric(strsplit(bench_opt("C", "1.5,2,2.5,3"), ",")[[1]])
  sel <- select_n_factors(split$train, model = "ordinal", max_factors = 6, C = radii,
                          seed = 1, n_threads = threads, keep_fits = TRUE)
  seconds <- proc.time()[["elapsed"]] - clock
  pick <- sel$selected[["cv_1se"]]
  row <- which(sel$table$n_factors == pick & sel$table$C == sel$selected_C[["cv_1se"]] &
                 sel$table$penalty == sel$selected_penalty[["cv_1se"]])
  fit <- sel$fits[[row]]
  P <- predict(fit, type = "prob", cells = cbind(split$i, split$j))
  s <- held_out_scores(P, split$y)
  cat(sprintf(paste0("select (%.0f s): cv_1se picks K %d, C %g, penalty %.3g; held out: ",
                     "loglik %.4f, RMSE %.4f, accuracy %.4f\n"),
              seconds, pick, sel$selected_C[["cv_1se"]], sel$selected_penalty[["cv_1se"]],
              s[["loglik"]], s[["rmse"]], s[["accuracy"]]))
  center <- colMeans(split$train, na.rm = TRUE)
  spread <- apply(split$train, 2, stats::sd, na.rm = TRUE)
  Z <- sweep(sweep(split$train, 2, center), 2, spread, "/")
  linear <- fit_linear(Z, n_factors = 5, n_threads = threads)
  m <- predict(linear, cells = cbind(split$i, split$j))
  E <- m * spread[split$j] + center[split$j]
  rounded <- pmin(pmax(round(E), 1), 6)
  cat(sprintf("linear K 5, standardised: RMSE %.4f, accuracy (rounded) %.4f\n",
              sqrt(mean((E - split$y)^2)), mean(rounded == split$y)))
}
