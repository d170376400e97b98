# Fits across MPI processes: every process holds a block of persons (rows) with the same
# items, and the fit is one fit of the stacked rows (see ?tamsel_mpi). Every step that can
# fail on one process is first checked on each and then agreed on by all, so that a problem
# anywhere stops every process with the same error instead of leaving the others waiting.

#' Fitting across MPI processes
#'
#' When the persons do not fit into one machine, `fit_linear()`, `fit_poisson()`,
#' `fit_logistic()` and `fit_negbin()` fit one model across the processes of an MPI job:
#' started as
#' `mpiexec -np 64 Rscript fit.R`, every process reads its own block of persons (rows of
#' `Y`, and of `Omega` where one is given) and calls the fit with `comm = 0`. The call is
#' collective: every process must make it, with the same items in the same order and the
#' same other arguments (these are compared, and a difference stops every process).
#'
#' @section What each process gets:
#' `theta` holds the process's own persons, in its order; `A` is the same on every process,
#' to the last bit. `obj`, `trace`, `start_obj`, `iterations`, `converged`, `n_obs`,
#' `n_persons` and [logLik()], [AIC()] and [BIC()] are those of the whole data, all
#' processes combined. [fitted()], [residuals()], [predict()] and the other methods work on
#' the process's own persons. `optimality` is the residual over the rows of every process.
#' The solvers, the stopping rules and their defaults are those of a fit on one process
#' (`solver = "newton"`, `criterion = "optimality"`), for every model; the negative binomial
#' model takes the exact solver only, and a penalty is not yet available across processes:
#' asking for them is an error.
#'
#' @section How it works:
#' Persons never move between processes. The person update needs nothing from the other
#' processes; the item update combines the items' sums over the persons of every process,
#' once per round of its solves (a value, or a gradient with its Hessian, per item) or of
#' its line search, so what travels per iteration depends on the number of items and
#' factors, not on the number of persons. The moves of the exact solver combine their sums
#' over persons in the same way. The default start combines its
#' column means, the products of its subspace iteration and its rounds of least squares in
#' the same way. Every decision is taken on combined values, so all processes take the same
#' steps. A fit from a given start equals the fit of the stacked rows in one process to
#' rounding (the sums run in another order); on one process (`mpiexec -np 1`) it is that fit
#' exactly, and repeated runs with the same layout give the same bits.
#'
#' Tamsel starts MPI when neither Rmpi nor pbdMPI has (and then ends it when R ends
#' normally; after an error it leaves MPI unended, so that Open MPI ends the whole job
#' instead of leaving the other processes waiting). `comm = 0` is the world communicator,
#' all processes of the job; other communicators are not supported. A build without MPI
#' (Open MPI's `mpicc` not found when the package was installed, or `TAMSEL_MPI=no`) stops
#' with an error naming `comm`.
#'
#' @section A cluster run:
#' A batch script (here for Slurm) starts one R process per block:
#' \preformatted{#!/bin/sh
#' #SBATCH --ntasks=64
#' #SBATCH --time=02:00:00
#' mpiexec -np 64 Rscript fit.R
#' }
#' `fit.R` reads the process's block, fits, and saves its persons' scores and, once, the
#' items:
#' \preformatted{library(Tamsel)
#' rank <- Tamsel::tamsel_mpi_rank()          # 0, 1, ..., 63
#' Y <- readRDS(sprintf("blocks/Y-\%03d.rds", rank))  # this block's persons, all items
#' fit <- fit_logistic(Y, n_factors = 3, comm = 0)
#' saveRDS(fit$theta, sprintf("out/theta-\%03d.rds", rank))
#' if (rank == 0) {
#'   saveRDS(fit$A, "out/A.rds")
#'   print(summary(fit))    # objective, iterations and counts of the whole data
#' }
#' }
#' Afterwards, in any R session, the scores of all persons are the blocks stacked in the
#' order of the processes:
#' \preformatted{files <- sprintf("out/theta-\%03d.rds", 0:63)
#' theta <- do.call(rbind, lapply(files, readRDS))
#' A <- readRDS("out/A.rds")
#' }
#' @name tamsel_mpi
NULL

#' The process's number and the number of processes
#'
#' For a script run under `mpiexec` (see [tamsel_mpi]): the rank of this process in the
#' communicator, from 0, and the number of processes. Starts MPI when nothing has.
#'
#' @param comm The communicator: 0, all processes of the job.
#' @return `tamsel_mpi_rank()` a whole number from 0, `tamsel_mpi_size()` one from 1.
#' @export
tamsel_mpi_rank <- function(comm = 0) {
  as.integer(.mpi_layout(.check_comm(comm))[["rank"]])
}

#' @rdname tamsel_mpi_rank
#' @export
tamsel_mpi_size <- function(comm = 0) {
  as.integer(.mpi_layout(.check_comm(comm))[["size"]])
}

# A communicator number, on a build that has MPI.
.check_comm <- function(comm) {
  if (is.null(comm)) return(NULL)
  if (!is.numeric(comm) || length(comm) != 1L || is.na(comm) || comm != round(comm) ||
        comm < 0) {
    .arg_error("comm", "must be NULL or a communicator number (0: all processes); got ",
               .describe(comm))
  }
  if (!.mpi_built()) {
    .arg_error("comm", "cannot be used: Tamsel was built without MPI. Reinstall it where ",
               "Open MPI's mpicc is found (and without TAMSEL_MPI=no)")
  }
  if (comm != 0) {
    .arg_error("comm", "must be 0 (all processes): other communicators are not supported; ",
               "got ", comm)
  }
  as.double(comm)
}

# Whether the library was built with MPI.
.mpi_built <- function() .Call(`_Tamsel_mpi_built`)

.mpi_layout <- function(comm) {
  layout <- .Call(`_Tamsel_mpi_setup`, comm)
  c(rank = layout[[1]], size = layout[[2]])
}

# `expr` evaluated on every process; if it fails on any, every process stops with the first
# failing process's message, naming that process.
.agreed <- function(comm, expr) {
  failure <- NULL
  value <- tryCatch(expr, error = function(e) {
    failure <<- conditionMessage(e)
    NULL
  })
  problem <- .Call(`_Tamsel_mpi_agree`, comm, failure)
  if (!is.null(problem)) {
    stop(sprintf("process %d: %s", problem$process, problem$message), call. = FALSE)
  }
  value
}

.mpi_sum <- function(comm, x) .Call(`_Tamsel_mpi_sum`, comm, as.double(x))

# Whether this process's `value` is process 0's.
.same_as_first <- function(comm, value) {
  mine <- serialize(value, NULL, xdr = TRUE, version = 2L)
  identical(.Call(`_Tamsel_mpi_broadcast`, comm, mine), mine)
}

# The fit across the processes of `comm`: .fit_user()'s steps, each agreed on by all.
.fit_across <- function(model, call, user_call, comm, Y, n_factors, Q, Omega, start, C, tol,
                        sigma_square, rotate, max_iter, verbose, n_threads, absent, solver,
                        criterion = NULL, target = NULL, penalty = 0, dispersion = NULL) {
  comm <- .with_user_call(user_call, .check_comm(comm))
  layout <- .mpi_layout(comm)
  local <- .agreed(comm, .with_user_call(user_call, {
    settings <- .check_settings(model, tol, sigma_square, rotate, max_iter, verbose, n_threads,
                                solver, criterion, penalty = penalty)
    if (any(settings$penalty > 0)) {
      .arg_error("penalty", "is not yet available across processes (comm); use 0")
    }
    if (model == "negbin" && settings$solver == "gradient") {
      .arg_error("solver", "\"gradient\" is not yet available across processes (comm) for ",
                 "the negative binomial model; use \"newton\"")
    }
    if (!is.null(dispersion)) dispersion <- .check_dispersion(dispersion)
    data <- .prepare_data(Y, Omega, model, settings$n_threads, absent, whole = FALSE)
    settings$dispersion <- .dispersion_per_item(dispersion, data$J)
    list(settings = settings, data = data)
  }))
  settings <- local$settings
  data <- local$data
  .agreed(comm, {
    if (!.same_as_first(comm, data$J)) {
      stop("Y has ", data$J, " items (columns), unlike process 0's Y: every process must ",
           "hold the same items in the same order")
    }
  })
  # The other arguments must be the same everywhere; a start's A is the items' and common,
  # its theta each process's own.
  given <- list(model = model, n_factors = n_factors, Q = unname(Q), C = C,
                settings = settings[c("tol", "sigma_square", "rotate", "max_iter", "solver",
                                     "criterion", "dispersion")],
                absent = data$absent, sparse = data$sparse, omega = is.null(Omega),
                start = if (is.list(start) && !is.data.frame(start)) unname(start$A) else start)
  .agreed(comm, {
    if (!.same_as_first(comm, given)) {
      stop("the arguments other than Y, Omega and start$theta differ from process 0's: ",
           "every process must pass the same")
    }
  })
  whole <- .whole_data(comm, data)
  shape <- .agreed(comm, .with_user_call(user_call, .model_shape(
    model, whole, n_factors, Q, start, C, settings$rotate, persons = data$N,
    target = target)))
  settings$comm <- comm
  settings$processes <- layout[["size"]]
  # Progress is reported by process 0 alone.
  settings$verbose <- settings$verbose && layout[["rank"]] == 0
  .fit_model(model = model, call = call, data = whole, shape = shape, settings = settings)
}

# The data of this process with the counts of all processes: the persons, the used cells
# and the scan's column sums, which the checks, the default radius, the start and logLik()
# read. An item without a used cell on any process is an error on all.
.whole_data <- function(comm, data) {
  scan <- data$scan
  J <- data$J
  sums <- .mpi_sum(comm, c(data$N, scan$n_used, scan$log_factorial_sum, scan$col_used,
                           scan$col_sum, scan$col_scaled_sum))
  whole <- data
  whole$N <- sums[[1]]
  whole$n_obs <- sums[[2]]
  whole$scan$n_used <- sums[[2]]
  whole$scan$log_factorial_sum <- sums[[3]]
  whole$scan$col_used <- sums[3 + seq_len(J)]
  whole$scan$col_sum <- sums[3 + J + seq_len(J)]
  whole$scan$col_scaled_sum <- sums[3 + 2 * J + seq_len(J)]
  if (any(whole$scan$col_used == 0)) {
    .arg_error("Y", "has items (columns) without any observed cell on any process; ",
               .name_some(which(whole$scan$col_used == 0), colnames(data$Y), "columns"),
               ". Remove them or supply data for them")
  }
  whole
}
