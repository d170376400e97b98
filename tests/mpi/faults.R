# One fault on the last process of an MPI job, named by the first argument; run by
# tests/mpi/run.sh under mpiexec. Every process makes the same call; each prints the error it
# got as "MPI-ERROR <rank> <message>", which the runner expects to be one message on every
# process, naming the last process. Fault "dies": the last process quits before the call,
# and the job must end rather than leave the others waiting.
suppressPackageStartupMessages(library(Tamsel))

fault <- commandArgs(trailingOnly = TRUE)[[1]]
rank <- tamsel_mpi_rank()
size <- tamsel_mpi_size()
faulty <- rank == size - 1L

sim <- simulate_logistic(30, 6, n_factors = 1, seed = 7)
Y <- sim$Y[ceiling(seq_len(30) * size / 30) == rank + 1L, , drop = FALSE]
start <- list(theta = cbind(1, rep(0.1, nrow(Y))), A = cbind(rep(0, 6), rep(0.5, 6)))
tol <- 1e-6
penalty <- 0
if (faulty) {
  switch(fault,
         empty_row = Y[1, ] <- NA,
         not_binary = Y[1, 1] <- 2,
         items = Y <- Y[, -1, drop = FALSE],
         nan_start = start$theta[1, 2] <- NaN,
         arguments = tol <- 1e-4,
         penalty = penalty <- 1,
         negative_count = Y[1, 1] <- -1,
         dies = quit(save = "no", status = 3))
}
# The negative binomial model's faults come from its own fit on counts.
fit <- if (fault == "negative_count") fit_negbin else fit_logistic
message <- tryCatch({
  fit(Y, start = if (fault == "nan_start") start, tol = tol, penalty = penalty, comm = 0)
  "no error"
}, error = function(e) conditionMessage(e))
cat(sprintf("MPI-ERROR %d %s\n", rank, gsub("\n", " ", message)))
