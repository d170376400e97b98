# Runs the fuzz harness: batches of generated calls, each batch in a child R process, so
# that a crash is caught and reported rather than fatal. One batch counts as one test; it
# fails on a crash or on any fault the calls report (see fuzz.R).
#
#   Rscript tests/fuzz/run.R [--seed=1] [--batches=30] [--calls=80] [--limit=1] [--jobs=2]
#                            [--counts=FILE] [--replay=BATCH:CALL]
#
# --limit is the time limit of one call in seconds; a call that reaches it (a fit that
# does not converge, e.g. with a negative tolerance) counts as a timeout, not a fault.
#
# --counts writes "passed failed" for the test script. --replay makes one call again in
# this process, printing its arguments and outcome.

args <- commandArgs(trailingOnly = FALSE)
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", args, value = TRUE))))
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), commandArgs(trailingOnly = TRUE), value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[[1]]) else default
}
seed <- as.integer(opt("seed", "1"))
n_batches <- as.integer(opt("batches", "30"))
n_calls <- as.integer(opt("calls", "80"))
limit <- as.numeric(opt("limit", "1"))
jobs <- as.integer(opt("jobs", "2"))
counts_file <- opt("counts", "")
replay <- opt("replay", "")
fuzz_file <- file.path(here, "fuzz.R")

# The calls run as R CMD check runs them (see fuzz.R).
Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")

if (nzchar(replay)) {
  where <- as.integer(strsplit(replay, ":", fixed = TRUE)[[1]])
  suppressPackageStartupMessages(library(Tamsel))
  source(fuzz_file)
  res <- fz_run_batch(seed, where[1], 0L, limit, only = where[2], verbose = TRUE)
  print(res)
  quit(status = if (length(res$faults)) 1L else 0L)
}

child <- function(fuzz_file, seed, batch, n, limit, progress) {
  suppressPackageStartupMessages(library(Tamsel))
  source(fuzz_file)
  fz_run_batch(seed, batch, n, limit, progress)
}

totals <- c(calls = 0, errors = 0, results = 0, timeouts = 0, crashes = 0, faults = 0)
passed <- 0L
failed <- 0L

# Reads the outcome of a finished child and counts its batch as one test.
collect <- function(job) {
  res <- tryCatch(job$process$get_result(), error = function(e) e)
  batch <- job$batch
  if (inherits(res, "error") && !is.null(res$parent)) {
    # The harness itself failed in the child: no crash, but the batch proves nothing.
    failed <<- failed + 1L
    cat(sprintf("HARNESS ERROR in batch %d: %s\n", batch, conditionMessage(res$parent)))
  } else if (inherits(res, "error")) {
    last <- if (file.exists(job$progress)) readLines(job$progress, warn = FALSE) else
      "before any call"
    totals[["crashes"]] <<- totals[["crashes"]] + 1
    failed <<- failed + 1L
    cat(sprintf("CRASH in %s (exit status %s)\n  replay: Rscript tests/fuzz/run.R --seed=%d --replay=%d:%s\n",
                paste(last, collapse = " "), format(job$process$get_exit_status()), seed, batch,
                sub("^batch [0-9]+ call ([0-9]+).*", "\\1", last[1])))
    err <- readLines(job$stderr, warn = FALSE)
    cat(substr(utils::tail(err, 15), 1, 200), sep = "\n")
  } else {
    totals[names(res$counts)] <<- totals[names(res$counts)] + res$counts
    totals[["faults"]] <<- totals[["faults"]] + length(res$faults)
    if (length(res$faults)) {
      failed <<- failed + 1L
      cat(sprintf("FAULT %s\n", res$faults), sep = "")
    } else {
      passed <<- passed + 1L
    }
  }
  unlink(c(job$progress, job$stderr))
}

# Batches run in `jobs` children at a time; a batch that outlives its budget is killed and
# reported as a crash (a hang that the per-call time limit could not end).
started <- Sys.time()
budget <- 60 + n_calls * limit * 3
pending <- seq_len(n_batches)
running <- list()
while (length(pending) || length(running)) {
  while (length(pending) && length(running) < jobs) {
    batch <- pending[1]
    pending <- pending[-1]
    job <- list(batch = batch, progress = tempfile("fuzz-progress-"),
                stderr = tempfile("fuzz-stderr-"), started = Sys.time())
    job$process <- callr::r_bg(child, args = list(fuzz_file, seed, batch, n_calls, limit,
                                                  job$progress),
                               libpath = .libPaths(), stderr = job$stderr)
    running[[length(running) + 1L]] <- job
  }
  Sys.sleep(0.05)
  done <- vapply(running, function(j) !j$process$is_alive(), logical(1))
  late <- vapply(running, function(j) {
    as.numeric(Sys.time() - j$started, units = "secs") > budget
  }, logical(1))
  for (j in running[late & !done]) j$process$kill()
  for (j in running[done | late]) collect(j)
  running <- running[!(done | late)]
}
elapsed <- as.numeric(Sys.time() - started, units = "secs")
cat(sprintf(paste0("fuzz (seed %d): %d calls, %d R errors, %d results, %d timeouts, ",
                   "%d crashes, %d faults; %d of %d batches passed in %.0f s\n"),
            seed, as.integer(totals[["calls"]]), as.integer(totals[["errors"]]),
            as.integer(totals[["results"]]), as.integer(totals[["timeouts"]]),
            as.integer(totals[["crashes"]]), as.integer(totals[["faults"]]), passed, n_batches,
            elapsed))
if (nzchar(counts_file)) writeLines(sprintf("%d %d", passed, failed), counts_file)
quit(status = if (failed > 0L) 1L else 0L)
