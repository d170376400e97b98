# The table of bench/kernels.sh: for each model, solver and thread count the fastest round of
# each build's whole call, and base over new.
#
#   Rscript bench/kernels_table.R WORK/calls.txt
lines <- readLines(commandArgs(TRUE)[[1]])
pattern <- "^(\\S+) (\\S+) (\\S+) threads (\\d+): ([0-9.]+) s, fit ([0-9.]+) s, (\\d+) iterations"
m <- regmatches(lines, regexec(pattern, lines))
m <- do.call(rbind, m[lengths(m) > 0])
runs <- data.frame(build = m[, 2], model = m[, 3], solver = m[, 4], threads = as.integer(m[, 5]),
                   seconds = as.numeric(m[, 6]), fit = as.numeric(m[, 7]),
                   iterations = as.integer(m[, 8]))
best <- aggregate(cbind(seconds, fit) ~ build + model + solver + threads, runs, min)
iters <- aggregate(iterations ~ build + model + solver + threads, runs, function(x) x[[1]])
best <- merge(best, iters)
wide <- reshape(best, idvar = c("model", "solver", "threads"), timevar = "build",
                direction = "wide")
wide$speedup <- wide$seconds.base / wide$seconds.new
wide <- wide[order(wide$model, wide$solver, wide$threads), ]
cat("| model | solver | threads | before (s) | after (s) | before / after | iterations before, after |\n")
cat("| --- | --- | --- | --- | --- | --- | --- |\n")
for (i in seq_len(nrow(wide))) {
  w <- wide[i, ]
  cat(sprintf("| %s | %s | %d | %.2f | %.2f | %.2f | %d, %d |\n", w$model, w$solver, w$threads,
              w$seconds.base, w$seconds.new, w$speedup, w$iterations.base, w$iterations.new))
}
