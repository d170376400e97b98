# Fits across the processes of an MPI job, held to the fit of the stacked rows in one process.
# Run by tests/mpi/run.sh under `mpiexec -np P` (P = 1, 2, 3): every process simulates the
# same data and takes its own block of persons, so that it can fit the stacked rows itself.
# Process 0 prints "MPI-COUNTS passed failed", the checks of every process added up.
suppressPackageStartupMessages(library(Tamsel))

rank <- tamsel_mpi_rank()
size <- tamsel_mpi_size()
failures <- character(0)
passed <- 0L
check <- function(ok, what) {
  if (isTRUE(ok)) {
    passed <<- passed + 1L
  } else {
    failures <<- c(failures, what)
  }
}
relative <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))
# Whether every process holds process 0's value of x, bit for bit.
same_everywhere <- function(x) {
  bytes <- serialize(x, NULL, xdr = TRUE, version = 2L)
  agreed <- .Call(Tamsel:::`_Tamsel_mpi_broadcast`, 0, bytes)
  all(Tamsel:::.mpi_sum(0, !identical(agreed, bytes)) == 0)
}

# Blocks of persons: even, or the last process holding a single person.
blocks <- function(N, layout) {
  if (size == 1L) return(rep(1L, N))
  if (layout == "even") return(ceiling(seq_len(N) * size / N))
  c(ceiling(seq_len(N - 1L) * (size - 1L) / (N - 1L)), size)
}

simulated <- function(model, N, J, seed) {
  switch(model,
         linear = simulate_linear(N, J, n_factors = 2, missing = 0.15, seed = seed)$Y,
         poisson = simulate_poisson(N, J, n_factors = 2, missing = 0.15, seed = seed)$Y,
         logistic = simulate_logistic(N, J, n_factors = 2, missing = 0.15, seed = seed)$Y,
         negbin = simulate_negbin(N, J, n_factors = 2, missing = 0.15, dispersion = 3,
                                  seed = seed)$Y)
}

as_storage <- function(Y, storage) {
  if (storage == "dense") return(Y)
  Matrix::Matrix(Y, sparse = TRUE)  # NA cells stored as NA: missing
}

fitter <- function(model) get(paste0("fit_", model), asNamespace("Tamsel"))

# Every model with dense and sparse blocks, even and uneven layouts, both solvers, from a
# given start (perturbed, so that the fit has work to do) and from the default start. The
# gradient solver runs 15 iterations at tol = 0, the exact solver to its optimum.
# The negative binomial model takes the exact solver alone across processes.
cases <- expand.grid(model = c("linear", "poisson", "logistic", "negbin"),
                     storage = c("dense", "sparse"), layout = c("even", "single"),
                     solver = c("gradient", "newton"), stringsAsFactors = FALSE)
cases <- cases[!(cases$model == "negbin" & cases$solver == "gradient"), ]
for (r in seq_len(nrow(cases))) {
  cs <- cases[r, ]
  label <- paste(cs$model, cs$storage, cs$layout, cs$solver, sep = "/")
  # The exact solver's cases are larger: on 7 items, binary answers leave the optimum so flat
  # that rounding alone moves the path of its moves by some iterations.
  Y <- if (cs$solver == "gradient") {
    simulated(cs$model, 41, 7, seed = r)
  } else {
    simulated(cs$model, 90, 16, seed = r)
  }
  mine <- blocks(nrow(Y), cs$layout) == rank + 1L
  # Sparse counts and answers keep their zeros unstored, as observed zeros; the linear model
  # takes its unstored cells as missing in one layout and, some cells set to 0, as observed
  # zeros in the other.
  absent <- if (cs$storage == "sparse") {
    if (cs$model != "linear" || cs$layout == "single") "zero" else "missing"
  }
  if (identical(absent, "zero") && cs$model == "linear") Y[abs(Y) < 0.3] <- 0
  # The same solver and rule for the stacked rows and across processes.
  criterion <- if (cs$solver == "gradient") "decrease" else "optimality"
  fit <- function(Y, ...) {
    f <- fitter(cs$model)
    if (is.null(absent)) {
      f(Y, solver = cs$solver, criterion = criterion, ...)
    } else {
      f(Y, absent = absent, solver = cs$solver, criterion = criterion, ...)
    }
  }
  # Run to convergence, or 15 iterations from the start.
  run <- if (cs$solver == "newton") {
    list(tol = 1e-6, max_iter = 500)
  } else {
    list(tol = 0, max_iter = 15)
  }
  whole <- as_storage(Y, cs$storage)
  block <- as_storage(Y[mine, , drop = FALSE], cs$storage)

  first <- suppressWarnings(fit(whole, n_factors = 2, max_iter = 2))
  start <- list(theta = first$theta, A = first$A + 0.02)
  stacked <- suppressWarnings(do.call(fit, c(list(whole, start = start), run)))
  mine_start <- list(theta = start$theta[mine, , drop = FALSE], A = start$A)
  across <- suppressWarnings(do.call(fit, c(list(block, start = mine_start, comm = 0), run)))
  again <- suppressWarnings(do.call(fit, c(list(block, start = mine_start, comm = 0), run)))

  if (cs$solver == "gradient") {
    check(across$iterations == stacked$iterations, paste(label, "iterations"))
    check(relative(across$A, stacked$A) <= 1e-10, paste(label, "A"))
    check(relative(across$theta, stacked$theta[mine, , drop = FALSE]) <= 1e-10,
          paste(label, "theta"))
    check(relative(across$trace, stacked$trace) <= 1e-10, paste(label, "trace"))
  } else {
    # The exact solves' decisions on combined sums, which differ from the single sums by
    # rounding: the same optimum, reached in about as many iterations. Binary answers crawl
    # along a flat valley for tens of iterations, where rounding alone moves the iteration at
    # which the residual crosses tol by a fifth either way (as much as between the dense and
    # the sparse form of the same data on one process), and the estimates by some 1e-5.
    # A crawl cut short by rounding is no fault; one that runs longer across processes is.
    # (One data set of binary answers took 60 iterations on two processes and 86 on one;
    # from another start, 59 dense and 86 sparse on one.)
    check(across$converged && stacked$converged, paste(label, "converged"))
    check(across$iterations - stacked$iterations <= max(1, 0.25 * stacked$iterations),
          sprintf("%s iterations (%d across, %d stacked)", label, across$iterations,
                  stacked$iterations))
    check(abs(across$obj - stacked$obj) <= 1e-10 * abs(stacked$obj), paste(label, "objective"))
    check(across$optimality <= 1e-6, paste(label, "optimality over every process"))
  }
  check(relative(as.numeric(logLik(across)), as.numeric(logLik(stacked))) <= 1e-10,
        paste(label, "logLik"))
  check(across$n_obs == stacked$n_obs && across$n_persons == nrow(Y) &&
          nrow(across$theta) == sum(mine), paste(label, "counts"))
  check(relative(fitted(across), fitted(stacked)[mine, , drop = FALSE]) <=
          if (cs$solver == "gradient") 1e-9 else 1e-4,
        sprintf("%s fitted on the own persons (%.2g apart)", label,
                relative(fitted(across), fitted(stacked)[mine, , drop = FALSE])))
  check(relative(c(AIC(across), BIC(across)), c(AIC(stacked), BIC(stacked))) <= 1e-10,
        paste(label, "AIC and BIC of the whole data"))
  check(relative(predict(across, cells = cbind(1, 2)),
                 predict(stacked, cells = cbind(which(mine)[1], 2))) <=
          if (cs$solver == "gradient") 1e-9 else 1e-4,
        paste(label, "predict() of an own cell"))
  check(same_everywhere(across$A), paste(label, "A alike on every process"))
  check(identical(across[c("A", "theta", "trace", "obj")], again[c("A", "theta", "trace", "obj")]),
        paste(label, "repeated bitwise"))
  if (size == 1L) {
    alone <- suppressWarnings(do.call(fit, c(list(block, start = mine_start), run)))
    keys <- c("A", "theta", "obj", "trace", "iterations", "converged", "start_obj",
              "optimality")
    check(identical(across[keys], alone[keys]), paste(label, "one process bitwise comm = NULL"))
  }

  # The default start spans the processes: the same start as the stacked rows', to rounding
  # (the same start whichever solver follows it).
  if (cs$solver == "newton") next
  default_stacked <- suppressWarnings(fit(whole, n_factors = 2, max_iter = 1))
  default_across <- suppressWarnings(fit(block, n_factors = 2, max_iter = 1, comm = 0))
  check(relative(default_across$start_obj, default_stacked$start_obj) <= 1e-8,
        paste(label, "default start objective"))
  check(relative(default_across$A, default_stacked$A) <= 1e-6, paste(label, "default start A"))
  if (size == 1L) {
    check(identical(default_across[c("A", "theta", "start_obj", "trace")],
                     default_stacked[c("A", "theta", "start_obj", "trace")]),
          paste(label, "one process bitwise comm = NULL, default start"))
  }
}

failed <- length(failures)
totals <- Tamsel:::.mpi_sum(0, c(passed, failed))
for (f in failures) cat(sprintf("FAILED on process %d of %d: %s\n", rank, size, f))
if (rank == 0) cat(sprintf("MPI-COUNTS %d %d\n", as.integer(totals[[1]]), as.integer(totals[[2]])))
