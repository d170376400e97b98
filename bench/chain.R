# One round of bench/ab.sh: on the data of bench.R (bench_start_data() in common.R), times
# ITERATIONS single-iteration calls of each model's routine, chained from the fixed start,
# and saves the estimates and the seconds as bench.R does, for ratios.R. Nothing is written
# but the results under --save and, with --data, the data there.
#
#   Rscript bench/chain.R --size=M --iterations=3 --threads=1 --save=DIR
#                         [--models=linear,poisson] [--data=DIR]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
size <- bench_opt("size", "S")
iterations <- as.integer(bench_opt("iterations", "3"))
threads <- as.integer(bench_opt("threads", "1"))
models <- strsplit(bench_opt("models", "linear,poisson"), ",")[[1]]
save_dir <- bench_opt("save", "")
data_dir <- bench_opt("data", "")
if (!nzchar(save_dir)) stop("--save=DIR is needed: the results go nowhere else")

suppressPackageStartupMessages(library(Tamsel))
options(Tamsel.threads = threads)

for (model in models) {
  d <- bench_start_data(model, size, data_dir)
  cur <- list(theta = d$theta, A = d$A)
  seconds <- system.time(for (k in seq_len(iterations)) {
    cur <- bench_routine(model, d, cur$theta, cur$A, Inf)
  })[["elapsed"]]
  bench_save(save_dir, model, size, threads,
             list(theta = cur$theta, A = cur$A, obj = cur$obj, seconds = seconds,
                  iterations = iterations))
  rm(d, cur)
  invisible(gc())
}
