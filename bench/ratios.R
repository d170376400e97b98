# Reads the saved results of bench.R for a base and a new build and prints the speed ratios
# and the agreement of the estimates.
args <- commandArgs(trailingOnly = TRUE)
base_dir <- args[[1]]
new_dir <- args[[2]]
rel_diff <- function(x, y) max(abs(x - y)) / max(abs(y))
cat(sprintf("%-8s %-4s %6s %12s %12s %12s %9s %9s %12s %10s\n", "model", "size", "iters",
            "base s/it", "new 1t s/it", "new 2t s/it", "ratio 1t", "ratio 2t", "max rel diff",
            "1t == 2t"))
for (f in sort(list.files(base_dir, pattern = "-1\\.rds$"))) {
  key <- sub("-1\\.rds$", "", f)
  parts <- strsplit(key, "-")[[1]]
  base <- readRDS(file.path(base_dir, f))
  one <- readRDS(file.path(new_dir, paste0(key, "-1.rds")))
  two <- readRDS(file.path(new_dir, paste0(key, "-2.rds")))
  diff <- max(rel_diff(one$theta, base$theta), rel_diff(one$A, base$A))
  same <- identical(one$theta, two$theta) && identical(one$A, two$A) && identical(one$obj, two$obj)
  it <- one$iterations
  cat(sprintf("%-8s %-4s %6d %12.3f %12.3f %12.3f %9.1f %9.1f %12.2e %10s\n", parts[[1]], parts[[2]],
              as.integer(it), base$seconds / it, one$seconds / it, two$seconds / it,
              base$seconds / one$seconds, base$seconds / two$seconds, diff, same))
}
