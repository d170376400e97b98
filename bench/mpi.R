# Fits across MPI processes against the fit in one process. Run by bench/mpi.sh, which starts
# it as one process with 2 threads and under `mpiexec -np 2` with 1 thread each, in turns.
# Every process simulates the same data and fits its own block of persons; process 0 prints
# one line per model:
#   RESULT model N J processes threads seconds iterations seconds/iteration bytes/iteration
#          peak-memory-growth-MB block-MB
# `seconds` is the whole default call, seconds/iteration its compiled fit's time over its
# iterations; bytes are those process 0 sent through the combined sums during the fit.
#
#   Rscript bench/mpi.R --size=M [--models=poisson,negbin] [--threads=2]
#   mpiexec -np 2 Rscript bench/mpi.R --size=M --threads=1 --comm=0
#   mpiexec -np 2 Rscript bench/mpi.R --N=5000,20000 --J=1000 --bytes=1   (bytes only)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
suppressPackageStartupMessages(library(Tamsel))
models <- strsplit(bench_opt("models", "poisson,negbin"), ",")[[1]]
threads <- as.integer(bench_opt("threads", "1"))
comm <- if (bench_opt("comm", "") == "") NULL else as.numeric(bench_opt("comm", "0"))
bytes_only <- bench_opt("bytes", "0") == "1"
rank <- if (is.null(comm)) 0L else tamsel_mpi_rank(comm)
size <- if (is.null(comm)) 1L else tamsel_mpi_size(comm)
sent <- function() if (is.null(comm)) 0 else .Call(Tamsel:::`_Tamsel_mpi_bytes_sent`)
# The processes make their data at their own pace; a combined sum before the clock starts
# keeps the one that finished first from timing its wait for the others.
together <- function() if (!is.null(comm)) invisible(Tamsel:::.mpi_sum(comm, 0))
dims_list <- if (bytes_only) {
  lapply(as.numeric(strsplit(bench_opt("N", "5000,20000"), ",")[[1]]), function(N) {
    list(N = N, J = as.numeric(bench_opt("J", "1000")), K = 4L)
  })
} else {
  list(bench_dims(bench_opt("size", "M")))
}

for (dims in dims_list) {
  for (model in models) {
    Y <- bench_data(model, dims)$Y
    mine <- ceiling(seq_len(dims$N) * size / dims$N) == rank + 1L
    Y <- Y[mine, , drop = FALSE]
    invisible(gc())
    fit_fun <- get(paste0("fit_", model), asNamespace("Tamsel"))
    block_mb <- as.numeric(object.size(Y)) / 2^20
    if (bytes_only) {
      # From a start moved off the fit, so that the iterations have work to do; the bytes of
      # one call of one iteration (the agreed checks, the counts) are taken off.
      first <- suppressWarnings(fit_fun(Y, n_factors = dims$K, max_iter = 2, comm = comm,
                                        n_threads = threads))
      start <- list(theta = first$theta, A = first$A + 0.05)
      b0 <- sent()
      one <- suppressWarnings(fit_fun(Y, start = start, max_iter = 1, tol = 0, comm = comm,
                                      n_threads = threads))
      b1 <- sent()
      fit <- suppressWarnings(fit_fun(Y, start = start, max_iter = 6, tol = 0, comm = comm,
                                      n_threads = threads))
      seconds <- NA
      memory <- NA
    } else {
      together()
      before <- bench_memory_start()
      b0 <- sent()
      clock <- proc.time()[["elapsed"]]
      fit <- suppressWarnings(fit_fun(Y, n_factors = dims$K, comm = comm, n_threads = threads))
      seconds <- proc.time()[["elapsed"]] - clock
      memory <- bench_memory_growth(before)
    }
    bytes <- if (bytes_only) {
      ((sent() - b1) - (b1 - b0)) / (fit$iterations - one$iterations)
    } else {
      (sent() - b0) / fit$iterations
    }
    if (rank == 0L) {
      cat(sprintf("RESULT %s %d %d %d %d %.3f %d %.4f %.0f %.1f %.1f\n", model, dims$N, dims$J,
                  size, threads, seconds, fit$iterations, fit$time / fit$iterations, bytes,
                  memory, block_mb))
    }
    rm(Y, fit)
    invisible(gc())
  }
}
