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
if ("glm" %in% parts) {
  # Items and persons inside the ball against glm() given the other block: the largest
  # absolute difference of their free elements, over 30 items and 30 persons.
  glm_gap <- function(model, N, J, seed = 1) {
    Y <- sim_data(model, N, J, 2, seed)
    fit <- fitter(model)(Y, n_factors = 2, n_threads = threads)
    # The balls hold the compiled estimates; the reported ones are rescaled.
    fit[c("theta", "A")] <- fit$compiled[c("theta", "A")]
    C <- fit$settings$C
    fam <- function(j) {
      switch(model, poisson = stats::poisson(), logistic = stats::binomial(),
             negbin = MASS::negative.binomial(fit$dispersion[[j]]))
    }
    inside_items <- which(sqrt(rowSums(fit$A^2)) < C * (1 - 1e-6))[1:30]
    item_gap <- max(vapply(inside_items, function(j) {
      ok <- !is.na(Y[, j])
      g <- stats::glm.fit(fit$theta[ok, , drop = FALSE], Y[ok, j], family = fam(j),
                          control = list(epsilon = 1e-14, maxit = 100))
      max(abs(g$coefficients - fit$A[j, ]))
    }, numeric(1)))
    inside_persons <- which(sqrt(rowSums(fit$theta^2)) < C * (1 - 1e-6))[1:30]
    person_gap <- max(vapply(inside_persons, function(i) {
      ok <- !is.na(Y[i, ])
      x <- fit$A[ok, -1, drop = FALSE]
      off <- fit$A[ok, 1]
      y <- Y[i, ok]
      est <- if (model == "negbin") {
        size <- fit$dispersion[ok]
        nll <- function(b) {
          m <- off + x %*% b
          -sum(stats::dnbinom(y, size = size, mu = exp(m), log = TRUE))
        }
        gr <- function(b) {
          mu <- exp(off + x %*% b)
          -colSums(x * as.vector((y - mu) * size / (size + mu)))
        }
        stats::optim(fit$theta[i, -1], nll, gr, method = "BFGS",
                     control = list(reltol = 1e-15, maxit = 1000))$par
      } else {
        stats::glm.fit(x, y, offset = off, family = fam(1),
                       control = list(epsilon = 1e-14, maxit = 100))$coefficients
      }
      max(abs(est - fit$theta[i, -1]))
    }, numeric(1)))
    data.frame(model = model, N = N, J = J, optimality = signif(fit$optimality, 3),
               items = signif(item_gap, 3), persons = signif(person_gap, 3))
  }
  print(rbind(glm_gap("poisson", 2000, 100), glm_gap("logistic", 800, 60),
              glm_gap("negbin", 3000, 100)), row.names = FALSE)
}
if ("peers" %in% parts) {
  # The default logistic call against glmpca's binomial family (its defaults but sz = 1, so
  # that each cell is one Bernoulli trial without offsets; installed into bench/.peers-lib),
  # 5,000 x 200, K = 4, no missing cell (glmpca takes none): seconds and the Bernoulli
  # log-likelihood per cell of each.
  script_dir <- dirname(normalizePath(sub("^--file=", "",
                                          grep("^--file=", commandArgs(FALSE), value = TRUE))))
  peer_lib <- file.path(script_dir, ".peers-lib")
  dir.create(peer_lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(.libPaths(), peer_lib))
  if (!nzchar(system.file(package = "glmpca"))) {
    utils::install.packages("glmpca", lib = peer_lib, quiet = TRUE,
                            dependencies = c("Depends", "Imports", "LinkingTo"))
  }
  Y <- simulate_logistic(5000, 200, n_factors = 4, seed = 1)$Y
  bernoulli <- function(p) mean(Y * log(p) + (1 - Y) * log(1 - p))
  tam <- timed(fit_logistic(Y, n_factors = 4, n_threads = threads))
  set.seed(1)
  gp <- timed(glmpca::glmpca(t(Y), L = 4, fam = "binom", sz = 1))
  cat(sprintf(paste0("logistic 5,000 x 200, K = 4: Tamsel %.2f s (%d iterations, log-lik per ",
                     "cell %.6f), glmpca %.2f s (%d, %.6f): %.1f times as fast\n"),
              tam$seconds, tam$value$iterations, bernoulli(fitted(tam$value)), gp$seconds,
              length(gp$value$dev), bernoulli(t(stats::predict(gp$value))),
              gp$seconds / tam$seconds))
}
if ("select" %in% parts) {
  source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                   "..", "tests", "testthat", "helper-binary.R"))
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
