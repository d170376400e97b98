# Reads the results that bench.R or chain.R saved for a base and a new build (run by
# compare.sh or ab.sh) and prints the speed ratios and the agreement of the estimates. Each
# directory holds MODEL-SIZE-THREADS.rds files, directly or in one subdirectory per round;
# of several rounds, the fastest counts (the one the least disturbed by other work).
#
#   Rscript bench/ratios.R BASE_DIR NEW_DIR
args <- commandArgs(trailingOnly = TRUE)
base_dir <- args[[1]]
new_dir <- args[[2]]

fastest <- function(dir) {
  files <- list.files(dir, pattern = "\\.rds$", recursive = TRUE, full.names = TRUE)
  runs <- split(lapply(files, readRDS), basename(files))
  lapply(runs, function(r) r[[which.min(vapply(r, `[[`, 0, "seconds"))]])
}
base_runs <- fastest(base_dir)
new_runs <- fastest(new_dir)

rel_diff <- function(x, y) max(abs(x - y)) / max(abs(y))
cat(sprintf("%-8s %-4s %7s %12s %12s %12s %9s %9s %12s %9s %9s\n", "model", "size", "iters",
            "base s/it", "new 1t s/it", "new 2t s/it", "ratio 1t", "ratio 2t", "max rel diff",
            "1t == 2t", "obj diff"))
for (f in grep("-1\\.rds$", names(base_runs), value = TRUE)) {
  key <- sub("-1\\.rds$", "", f)
  parts <- strsplit(key, "-")[[1]]
  base <- base_runs[[f]]
  one <- new_runs[[paste0(key, "-1.rds")]]
  two <- new_runs[[paste0(key, "-2.rds")]]
  diff <- max(rel_diff(one$theta, base$theta), rel_diff(one$A, base$A))
  same <- identical(one$theta, two$theta) && identical(one$A, two$A) && identical(one$obj, two$obj)
  it <- one$iterations
  # Per iteration holds only while both builds make the same iterations; where both counted
  # and they differ, both counts are shown.
  iters <- if (!is.na(base$iterations) && base$iterations != it) {
    sprintf("%d/%d", as.integer(base$iterations), as.integer(it))
  } else {
    as.character(as.integer(it))
  }
  cat(sprintf("%-8s %-4s %7s %12.3f %12.3f %12.3f %9.1f %9.1f %12.2e %9s %9.1e\n", parts[[1]],
              parts[[2]], iters, base$seconds / it, one$seconds / it, two$seconds / it,
              base$seconds / one$seconds, base$seconds / two$seconds, diff, same,
              one$obj - base$obj))
}
