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
