# Shared by the benchmark scripts: options, sizes, simulated data and memory readings.

bench_args <- commandArgs(trailingOnly = TRUE)
bench_opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), bench_args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}

# Persons, items and factors of the named sizes.
bench_dims <- function(size) {
  d <- switch(size,
    S = c(2000, 200), M = c(20000, 1000), L = c(100000, 1000), XL = c(1000000, 2000),
    stop("size must be S, M, L or XL"))
  list(N = d[[1]], J = d[[2]], K = 4L)
}

# Data from the package's simulators: `missing` of the cells NA at random. Counts are an
# integer matrix (as rpois() gives them) when `integer`, else doubles. The simulation's own
# temporaries are collected before the data are returned, so that memory measured afterwards
# is the fit's.
bench_data <- function(model, dims, missing = 0.1, integer = TRUE, seed = 1) {
  sim <- switch(model,
    linear = Tamsel::simulate_linear(dims$N, dims$J, n_factors = dims$K, missing = missing,
                                     seed = seed),
    negbin = Tamsel::simulate_negbin(dims$N, dims$J, n_factors = dims$K, missing = missing,
                                     dispersion = 2, seed = seed),
    Tamsel::simulate_poisson(dims$N, dims$J, n_factors = dims$K, missing = missing, seed = seed))
  Y <- sim$Y
  if (model != "linear" && !integer) storage.mode(Y) <- "double"
  rm(sim)
  invisible(gc())
  list(Y = Y)
}

# Peak resident memory, read from the kernel; writing 5 to clear_refs resets the peak.
bench_status_kb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field), status, value = TRUE)))
}
bench_memory_start <- function() {
  invisible(gc())
  before <- bench_status_kb("VmRSS")
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
  before
}
bench_memory_growth <- function(before) (bench_status_kb("VmHWM") - before) / 1024

# Sparse data from the linear or Poisson model: `share` of the N x J cells stored, at random,
# built straight as a dgCMatrix without a dense matrix. For absent = "zero" count data, only
# the non-zero counts are stored.
bench_sparse_data <- function(model, dims, share, seed = 1, zeros_stored = TRUE) {
  set.seed(seed)
  N <- dims$N
  J <- dims$J
  K <- dims$K
  theta <- cbind(1, matrix(stats::rnorm(N * K), N))
  A <- cbind(stats::runif(J, -0.5, 0.5), matrix(stats::runif(J * K, 0.2, 0.6), J))
  n <- round(share * N * J)
  cell <- unique(sort(sample.int(N * J, n)))  # column-major positions
  i <- as.integer((cell - 1) %% N) + 1L
  j <- as.integer((cell - 1) %/% N) + 1L
  rm(cell)
  m <- numeric(length(i))
  for (k in seq_len(K + 1)) m <- m + theta[i, k] * A[j, k]
  x <- switch(model,
    linear = m + stats::rnorm(length(m), sd = 0.5),
    poisson = as.double(stats::rpois(length(m), exp(m))),
    logistic = as.double(stats::rbinom(length(m), 1, stats::plogis(m))))
  rm(m)
  if (model != "linear" && !zeros_stored) {
    keep <- x != 0
    i <- i[keep]
    j <- j[keep]
    x <- x[keep]
  }
  Y <- Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(N, J))
  rm(i, j, x)
  invisible(gc())
  Y
}

# A function of n that times n iterations of the fit from its estimates, through the internal
# entry with tol = -Inf (nothing stops it early), on data prepared once.
bench_iteration_timer <- function(fit, Y, model, threads, Omega = NULL, absent = NULL) {
  data <- Tamsel:::.prepare_data(Y, Omega, model, threads, absent)
  function(n) {
    system.time(Tamsel:::.native_fit(data, model, unname(fit$theta), unname(fit$A), NULL,
                                     fit$sigma_square, fit$settings$C, -Inf, n, FALSE,
                                     threads))[["elapsed"]]
  }
}

# Seconds per iteration from the fitted estimates of several fits (timers from
# bench_iteration_timer()), timed in turns: in each of `rounds` rounds every fit once, as
# calls of 1 and of 1 + n iterations. The fastest round of each is kept: on a shared machine
# other jobs only ever add time, and taking turns gives every fit the same chance of a quiet
# moment, which one timing of each does not.
bench_iterations_in_turns <- function(timers, rounds = 3, n = 3) {
  times <- matrix(NA_real_, rounds, length(timers), dimnames = list(NULL, names(timers)))
  for (r in seq_len(rounds)) {
    for (k in seq_along(timers)) {
      one <- timers[[k]](1)
      times[r, k] <- (timers[[k]](1 + n) - one) / n
    }
  }
  apply(times, 2, min)
}

# The cost of the fit's own iterations: its native time less the one evaluation of the full
# objective that the stopping rule adds at the end, divided by its iterations. That
# evaluation is timed apart, from the fitted estimates, through the internal entry with
# tol = -Inf (nothing stops it early): calls of 1 and of 3 iterations differ by 2 iterations,
# and the first is 1 iteration and 1 evaluation.
bench_iteration_cost <- function(fit, Y, model, threads, Omega = NULL, absent = NULL) {
  again <- bench_iteration_timer(fit, Y, model, threads, Omega, absent)
  one <- again(1)
  three <- again(3)
  objective <- max(one - (three - one) / 2, 0)
  list(per_iteration = (fit$time - objective) / fit$iterations, objective = objective,
       converged_iteration = (three - one) / 2)
}

# ---- builds compared in one run (bench.R, chain.R, ratios.R) -------------------------------

# The data that two builds are timed on: simulated from the linear or Poisson model at size S
# (2,000 x 200), M (20,000 x 1,000) or L (100,000 x 1,000), with 10% of the cells left out
# through Omega, and a small fixed start. K counts the intercept column. With a directory
# `dir`, the data are read from it when a run before stored them there, else stored there:
# the runs of one comparison then skip the simulation and share the very same data.
bench_start_data <- function(model, size, dir = "") {
  file <- if (nzchar(dir)) file.path(dir, sprintf("start-%s-%s.rds", model, size)) else ""
  if (nzchar(file) && file.exists(file)) return(readRDS(file))
  dims <- switch(size, S = c(2000, 200, 3), M = c(20000, 1000, 5), L = c(100000, 1000, 5),
                 stop("size must be S, M or L"))
  N <- dims[[1]]
  J <- dims[[2]]
  K <- dims[[3]]
  set.seed(if (model == "linear") 11 else 12)
  theta <- cbind(1, matrix(stats::rnorm(N * (K - 1)), N))
  A <- cbind(stats::rnorm(J, 0, 0.3), matrix(stats::runif(J * (K - 1), 0.2, 0.6), J))
  Omega <- matrix(as.double(stats::runif(N * J) > 0.1), N)
  eta <- theta %*% t(A)
  Y <- if (model == "linear") eta + stats::rnorm(N * J, sd = 0.5) else
    matrix(stats::rpois(N * J, exp(eta)), N) + 0
  Y[Omega == 0] <- 0
  rm(eta)
  d <- list(Y = Y, Omega = Omega, Q = matrix(1, J, K),
            theta = cbind(1, matrix(stats::rnorm(N * (K - 1), sd = 0.1), N)),
            A = matrix(stats::rnorm(J * K, sd = 0.1), J))
  if (nzchar(file)) {
    # Written under another name first, so that a run that stops half-way leaves no file
    # that a later run would take for the data.
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    part <- tempfile("start-", tmpdir = dir)
    saveRDS(d, part, compress = FALSE)
    file.rename(part, file)
  }
  invisible(gc())
  d
}

# One call of a model's registered routine from (theta, A) on bench_start_data(): the
# interface's checks and conversions are left out, so the core alone is timed. The call runs
# until the objective falls by no more than `tol`; tol = Inf makes it one iteration.
bench_routine <- function(model, d, theta, A, tol) {
  if (model == "linear") {
    Tamsel:::.cjmle_linear(d$Y, d$Omega, theta, A, d$Q, 1, 10, tol, FALSE)
  } else {
    Tamsel:::.cjmle_poisson(d$Y, d$Omega, theta, A, d$Q, 10, tol)
  }
}

# Saves one run's estimates and times where ratios.R looks for them: DIR/MODEL-SIZE-THREADS.rds.
bench_save <- function(dir, model, size, threads, result) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  saveRDS(result, file.path(dir, sprintf("%s-%s-%d.rds", model, size, threads)))
}

# The 25 Likert items of psych's bfi questionnaire, standardised, announced with their size.
bench_bfi_items <- function() {
  bfi <- get(utils::data("bfi", package = "psych", envir = environment()), environment())
  Y <- scale(as.matrix(bfi[, 1:25]))
  cat(sprintf("bfi: %d persons x %d items, %.1f%% of cells missing\n\n", nrow(Y), ncol(Y),
              100 * mean(is.na(Y))))
  Y
}
