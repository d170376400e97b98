# The ridge penalty chosen by cross-validation, against the unpenalised fits, on the data where
# joint maximum likelihood overfits the persons. Each part prints its own table; times are
# within one run.
#
#   questionnaire  the 25 bfi items (psych; Debian's r-cran-psych), standardised, 10% of the
#                  cells held out: the held-out RMSE (in the items' own units) at the
#                  (K, penalty) that select_n_factors() picks, and unpenalised
#   binary         300 x 24 tests of two correlated factors, 10 seeds: the number of factors
#                  cross-validation picks with and without the penalty, and the persons who
#                  answered every item alike: their scores and standard errors
#   negbin         1,500 x 60 overdispersed counts of 3 factors (size 1, 10% missing, 20% of
#                  the cells held out): the picks, held-out negative log-likelihood and the
#                  held-out links
#   ratings        3,000 x 1,000 ratings at 2% with a person and an item effect and one weak
#                  factor: held-out RMSE against an additive ridge model on the same split
#   iterations     the default logistic fit at S (2,000 x 200, K = 4) with and without the
#                  penalty that cross-validation picks: exact iterations and time
#   cost           a penalised fit's time per iteration against the unpenalised one's, and
#                  select_n_factors() over 5 penalties x 5 factors x 5 folds against 5 factors
#
#   Rscript bench/penalty.R [--parts=questionnaire,binary,negbin,ratings,iterations,cost]
#                           [--threads=2] [--seeds=10]
suppressPackageStartupMessages(library(Tamsel))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
source(file.path(here, "..", "tests", "testthat", "helper-binary.R"))
parts <- strsplit(bench_opt("parts", "questionnaire,binary,negbin,ratings,iterations,cost"),
                  ",")[[1]]
threads <- as.integer(bench_opt("threads", "2"))
seeds <- as.integer(bench_opt("seeds", "10"))

timed <- function(expr) {
  clock <- proc.time()[["elapsed"]]
  value <- suppressMessages(suppressWarnings(expr))
  list(value = value, seconds = proc.time()[["elapsed"]] - clock)
}
# `share` of the used cells of Y, drawn from `seed`, as a 0/1 matrix of the cells kept.
hold_out <- function(Y, share, seed) {
  set.seed(seed)
  used <- which(!is.na(Y))
  held <- sample(used, round(share * length(used)))
  omega <- matrix(1, nrow(Y), ncol(Y))
  omega[held] <- 0
  list(held = held, omega = omega)
}
# The pick of cross-validation by the one-standard-error rule, as a row of the table.
picked <- function(sel, rule = "cv_1se") {
  t <- sel$table
  t[t$n_factors == sel$selected[[rule]] & t$penalty == sel$selected_penalty[[rule]] &
      t$C == sel$selected_C[[rule]], ][1, ]
}

if ("questionnaire" %in% parts) {
  Y <- bench_bfi_items()
  sds <- attr(Y, "scaled:scale")
  if (is.null(sds)) sds <- rep(1, ncol(Y))
  split <- hold_out(Y, 0.1, 1)
  Y_train <- Y
  Y_train[split$held] <- NA
  rmse <- function(fit) {
    p <- predict(fit)
    e <- (Y[split$held] - p[split$held]) * sds[col(Y)[split$held]]
    sqrt(mean(e^2))
  }
  rows <- list()
  # The default grid, a finer one about its pick, and none.
  for (grid in list(NULL, c(20, 27, 35, 45, 60), 0)) {
    sel <- timed(select_n_factors(Y_train, "linear", max_factors = 8, seed = 1,
                                  n_threads = threads, penalty = grid))
    for (rule in c("cv", "cv_1se")) {
      row <- picked(sel$value, rule)
      fit <- fit_linear(Y_train, row$n_factors, penalty = row$penalty, n_threads = threads)
      rows[[length(rows) + 1]] <- data.frame(
        grid = if (is.null(grid)) "default" else paste(grid, collapse = ","), rule = rule,
        K = row$n_factors,
        penalty = row$penalty, rmse = round(rmse(fit), 4), iterations = fit$iterations,
        select_seconds = round(sel$seconds, 1))
    }
  }
  cat("\nQuestionnaire (bfi, 25 items, 10% of cells held out; RMSE in the items' units)\n")
  print(do.call(rbind, rows), row.names = FALSE)
}

if ("binary" %in% parts) {
  rows <- list()
  for (seed in seq_len(seeds)) {
    Y <- correlated_binary(300, 24, rho = 0.5, seed = seed)
    alike <- which(apply(Y, 1, function(y) {
      y <- y[!is.na(y)]
      all(y == 1) || all(y == 0)
    }))
    pen <- timed(select_n_factors(Y, "logistic", max_factors = 4, seed = seed,
                                  n_threads = threads))
    plain <- timed(select_n_factors(Y, "logistic", max_factors = 4, seed = seed,
                                    n_threads = threads, penalty = 0))
    row <- picked(pen$value)
    fit <- fit_logistic(Y, row$n_factors, penalty = row$penalty, n_threads = threads)
    scores <- coef(fit, "persons", se = TRUE)
    ends <- if (length(alike)) alike else integer(0)
    room <- sqrt(fit$settings$C^2 - 1)
    compiled <- fit$compiled$theta[ends, -1, drop = FALSE]
    rows[[length(rows) + 1]] <- data.frame(
      seed = seed, alike = length(alike),
      cv = pen$value$selected[["cv"]], cv_1se = pen$value$selected[["cv_1se"]],
      penalty = row$penalty,
      plain_cv = plain$value$selected[["cv"]], plain_1se = plain$value$selected[["cv_1se"]],
      ends_interior = sum(sqrt(rowSums(compiled^2)) < room * (1 - 1e-9)),
      ends_finite_se = sum(rowSums(!is.finite(scores$se[ends, -1, drop = FALSE])) == 0),
      seconds = round(pen$seconds, 1), plain_seconds = round(plain$seconds, 1))
  }
  cat("\nBinary tests, 300 x 24, two factors (picks: number of factors)\n")
  out <- do.call(rbind, rows)
  print(out, row.names = FALSE)
  cat(sprintf("penalised cv_1se picks 2 on %d of %d seeds (cv: %d); unpenalised %d (%d)\n",
              sum(out$cv_1se == 2), nrow(out), sum(out$cv == 2), sum(out$plain_1se == 2),
              sum(out$plain_cv == 2)))
}

if ("negbin" %in% parts) {
  set.seed(1)
  N <- 1500
  J <- 60
  # Each item on one factor: with every item loading on all three (U(0.2, 0.7) each), the
  # second and third factors move a cell by about 0.15 on the log scale, which counts of
  # size 1 hide; the held-out score of the truth itself was then only 0.023 below the
  # one-factor fit's, and cross-validation rightly picks 1.
  L <- matrix(0, J, 3)
  L[cbind(seq_len(J), rep(1:3, length.out = J))] <- stats::runif(J, 0.2, 0.7)
  scores <- matrix(stats::rnorm(N * 3), N, 3)
  eta <- scores %*% t(L) + rep(stats::rnorm(J, 0.5, 0.5), each = N)
  Y <- matrix(stats::rnbinom(N * J, size = 1, mu = exp(eta)), N, J)
  Y[stats::runif(N * J) < 0.1] <- NA
  split <- hold_out(Y, 0.2, 2)
  Y_train <- Y
  Y_train[split$held] <- NA
  held_nll <- function(fit) {
    link <- predict(fit)[split$held]
    size <- fit$dispersion[col(Y)[split$held]]
    c(nll = -mean(stats::dnbinom(Y[split$held], size = size, mu = exp(link), log = TRUE)),
      link_low = min(link), link_high = max(link))
  }
  sel <- timed(select_n_factors(Y_train, "negbin", max_factors = 4, seed = 1,
                                n_threads = threads))
  plain <- timed(select_n_factors(Y_train, "negbin", max_factors = 4, seed = 1,
                                  n_threads = threads, penalty = 0))
  truth <- -mean(stats::dnbinom(Y[split$held], size = 1, mu = exp(eta[split$held]), log = TRUE))
  cat("\nOverdispersed counts, 1,500 x 60, 3 factors (truth's held-out links",
      sprintf("%.2f to %.2f, its held-out score %.4f)\n", min(eta[split$held]),
              max(eta[split$held]), truth))
  cat("penalised picks:", paste(names(sel$value$selected), sel$value$selected, "/",
                                sel$value$selected_penalty, collapse = ", "),
      sprintf("(%.1f s)\n", sel$seconds))
  cat("unpenalised picks:", paste(names(plain$value$selected), plain$value$selected,
                                  collapse = ", "), sprintf("(%.1f s)\n", plain$seconds))
  # At K = 1 and 3: unpenalised, and at the penalty that cross-validation liked best there.
  rows <- list()
  t <- sel$value$table
  for (K in c(1, 3)) {
    at_K <- t[t$n_factors == K, ]
    for (lambda in unique(c(0, at_K$penalty[which.min(at_K$cv)]))) {
      fit <- suppressMessages(fit_negbin(Y_train, K, penalty = lambda, n_threads = threads))
      rows[[length(rows) + 1]] <- data.frame(K = K, penalty = lambda,
                                             t(round(held_nll(fit), 3)))
    }
  }
  print(do.call(rbind, rows), row.names = FALSE)
  best <- picked(sel$value, "cv")
  cat("best by cv: K =", best$n_factors, "penalty =", best$penalty, "\n")
}

if ("ratings" %in% parts) {
  set.seed(3)
  N <- 3000
  J <- 1000
  n <- round(0.02 * N * J)
  cells <- unique(cbind(sample.int(N, n, replace = TRUE), sample.int(J, n, replace = TRUE)))
  person <- stats::rnorm(N, sd = 0.5)
  item <- stats::rnorm(J, sd = 0.5)
  f <- stats::rnorm(N)
  a <- stats::rnorm(J, sd = 0.3)
  y <- 3 + person[cells[, 1]] + item[cells[, 2]] + f[cells[, 1]] * a[cells[, 2]] +
    stats::rnorm(nrow(cells))
  held <- sample.int(nrow(cells), round(0.1 * nrow(cells)))
  train <- setdiff(seq_len(nrow(cells)), held)
  Y <- Matrix::sparseMatrix(i = cells[train, 1], j = cells[train, 2], x = y[train],
                            dims = c(N, J))
  rmse_of <- function(pred) sqrt(mean((y[held] - pred)^2))
  # The additive ridge model y = m + b_i + c_j, both effects penalised by lambda, by
  # alternating exact updates; its best lambda on the held-out ratings.
  additive <- function(lambda) {
    i <- cells[train, 1]
    j <- cells[train, 2]
    r <- y[train]
    m <- mean(r)
    b <- numeric(N)
    cc <- numeric(J)
    for (it in 1:200) {
      b_old <- b
      b <- rowsum(r - m - cc[j], factor(i, levels = seq_len(N)))[, 1] /
        (tabulate(i, N) + lambda)
      cc <- rowsum(r - m - b[i], factor(j, levels = seq_len(J)))[, 1] /
        (tabulate(j, J) + lambda)
      m <- mean(r - b[i] - cc[j])
      if (max(abs(b - b_old)) < 1e-9) break
    }
    rmse_of(m + b[cells[held, 1]] + cc[cells[held, 2]])
  }
  baseline <- sapply(c(1, 2, 5, 10, 20), additive)
  tamsel_rmse <- function(fit) {
    th <- fit$theta
    A <- fit$A
    rmse_of(rowSums(th[cells[held, 1], , drop = FALSE] * A[cells[held, 2], , drop = FALSE]))
  }
  # The person main effect: a latent column with every loading fixed at 1 (Q = 0 there and
  # a start of 1s), and one free factor.
  Q <- matrix(c(1, 0, 1), J, 3, byrow = TRUE)
  means <- Matrix::colSums(Y) / pmax(1, Matrix::colSums(Y != 0))
  start <- list(theta = cbind(1, 0, stats::rnorm(N, sd = 0.1)),
                A = cbind(means, 1, stats::rnorm(J, sd = 0.1)))
  rows <- list()
  for (lambda in c(0, 2, 5, 10, 20, 40)) {
    main <- timed(fit_linear(Y, n_factors = 2, Q = Q, start = start, penalty = lambda,
                             n_threads = threads, max_iter = 2000))
    plain <- timed(fit_linear(Y, n_factors = 1, penalty = lambda, n_threads = threads,
                              max_iter = 2000))
    rows[[length(rows) + 1]] <- data.frame(
      penalty = lambda, person_effect = round(tamsel_rmse(main$value), 4),
      iterations = main$value$iterations, seconds = round(main$seconds, 1),
      one_factor = round(tamsel_rmse(plain$value), 4))
  }
  cat(sprintf(paste("\nRatings, 3,000 x 1,000 at 2%%, 10%% held out: additive ridge RMSE %s",
                    "(best %.4f)\n"), paste(round(baseline, 4), collapse = " "), min(baseline)))
  out <- do.call(rbind, rows)
  print(out, row.names = FALSE)
  cat(sprintf("best Tamsel with the person effect %.4f: %+.4f against the additive ridge\n",
              min(out$person_effect), min(out$person_effect) - min(baseline)))
}

if ("iterations" %in% parts) {
  d <- bench_dims("S")
  Y <- simulate_logistic(d$N, d$J, n_factors = d$K, missing = 0.1, seed = 1)$Y
  sel <- timed(select_n_factors(Y, "logistic", max_factors = d$K, seed = 1,
                                n_threads = threads))
  lambda <- picked(sel$value)$penalty
  rows <- list()
  for (pen in c(0, lambda)) {
    lines <- character()
    fit <- timed(withCallingHandlers(
      fit_logistic(Y, d$K, penalty = pen, n_threads = threads, verbose = TRUE),
      message = function(m) {
        lines <<- c(lines, conditionMessage(m))
        invokeRestart("muffleMessage")
      }))
    warm <- as.integer(sub(".*warm-up: ([0-9]+) iterations.*", "\\1",
                           grep("warm-up", lines, value = TRUE)))
    if (!length(warm)) warm <- 0L
    rows[[length(rows) + 1]] <- data.frame(
      penalty = pen, iterations = fit$value$iterations, gradient_warm_up = warm,
      exact = fit$value$iterations - warm, converged = fit$value$converged,
      optimality = signif(fit$value$optimality, 3), seconds = round(fit$seconds, 2))
  }
  cat(sprintf("\nLogistic at S (%d x %d, K = %d); cross-validation picked penalty %g (%.0f s)\n",
              d$N, d$J, d$K, lambda, sel$seconds))
  print(do.call(rbind, rows), row.names = FALSE)
}

if ("cost" %in% parts) {
  rows <- list()
  for (model in c("linear", "poisson", "logistic")) {
    d <- bench_dims("S")
    Y <- if (model == "logistic") {
      simulate_logistic(d$N, d$J, n_factors = d$K, missing = 0.1, seed = 1)$Y
    } else {
      bench_data(model, d)$Y
    }
    fit <- switch(model, linear = fit_linear, poisson = fit_poisson, logistic = fit_logistic)
    base <- fit(Y, d$K, n_threads = threads)
    # Iterations from the same converged point, the penalty's and none, alternated.
    lambda <- Tamsel:::.default_penalties(
      Tamsel:::.prepare_data(Y, NULL, model, threads, NULL), model, list(sigma_square = 1))[[3]]
    per <- function(pen) {
      t <- timed(fit(Y, d$K, start = base, penalty = pen, tol = 0, max_iter = 5,
                     n_threads = threads, C = base$settings$C))
      t$seconds / t$value$iterations
    }
    times <- replicate(3, c(plain = per(0), penalised = per(lambda)))
    rows[[length(rows) + 1]] <- data.frame(
      model = model, penalty = lambda,
      plain_per_iteration = round(median(times["plain", ]), 3),
      penalised_per_iteration = round(median(times["penalised", ]), 3),
      ratio = round(median(times["penalised", ]) / median(times["plain", ]), 2))
  }
  cat("\nCost per iteration at S, from the unpenalised optimum, 5 iterations, median of 3\n")
  print(do.call(rbind, rows), row.names = FALSE)
  rows <- list()
  for (model in c("linear", "logistic")) {
    Y <- if (model == "logistic") correlated_binary(316, 24, seed = 1) else
      bench_data("linear", list(N = 1000, J = 50, K = 3L))$Y
    plain <- timed(select_n_factors(Y, model, max_factors = 5, seed = 1, n_threads = threads,
                                    penalty = 0))
    grid <- timed(select_n_factors(Y, model, max_factors = 5, seed = 1, n_threads = threads))
    rows[[length(rows) + 1]] <- data.frame(
      model = model, data = paste(nrow(Y), "x", ncol(Y)),
      five_factors = round(plain$seconds, 1), five_by_five = round(grid$seconds, 1),
      ratio = round(grid$seconds / plain$seconds, 2))
  }
  cat("\nselect_n_factors(): 5 penalties x 5 factors x 5 folds against 5 factors x 5 folds\n")
  print(do.call(rbind, rows), row.names = FALSE)
}
