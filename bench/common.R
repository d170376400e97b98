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
  sim <- if (model == "linear") {
    Tamsel::simulate_linear(dims$N, dims$J, n_factors = dims$K, missing = missing, seed = seed)
  } else {
    Tamsel::simulate_poisson(dims$N, dims$J, n_factors = dims$K, missing = missing, seed = seed)
  }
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
  x <- if (model == "linear") m + stats::rnorm(length(m), sd = 0.5) else
    as.double(stats::rpois(length(m), exp(m)))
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

# The cost of the fit's own iterations: its native time less the one evaluation of the full
# objective that the stopping rule adds at the end, divided by its iterations. That
# evaluation is timed apart, from the fitted estimates, through the internal entry with
# tol = -Inf (nothing stops it early): calls of 1 and of 3 iterations differ by 2 iterations,
# and the first is 1 iteration and 1 evaluation.
bench_iteration_cost <- function(fit, Y, model, threads, Omega = NULL, absent = NULL) {
  data <- Tamsel:::.prepare_data(Y, Omega, model, threads, absent)
  again <- function(n) {
    system.time(Tamsel:::.native_fit(data, model, unname(fit$theta), unname(fit$A), NULL,
                                     fit$sigma_square, fit$settings$C, -Inf, n, FALSE,
                                     threads))[["elapsed"]]
  }
  one <- again(1)
  three <- again(3)
  objective <- max(one - (three - one) / 2, 0)
  list(per_iteration = (fit$time - objective) / fit$iterations, objective = objective,
       converged_iteration = (three - one) / 2)
}
