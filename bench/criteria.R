# Which number of factors each criterion of select_n_factors() picks on simulated data with a
# known number of factors, as the data gain or lose persons, items and used cells per person.
# The help page of select_n_factors() quotes these counts. Every data set comes from the
# package's simulators (items load on one factor each, in blocks; seeds 1, 2, ...), and each
# selection runs with max_factors = 6, 5 folds and every other argument at its default.
#
#   Rscript bench/criteria.R [--reps=5] [--threads=2] [--only=NAME,...] [--save=FILE.rds]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
reps <- as.integer(bench_opt("reps", "5"))
threads <- as.integer(bench_opt("threads", "2"))
only <- bench_opt("only", "")
save_file <- bench_opt("save", "")
suppressPackageStartupMessages(library(Tamsel))

scenarios <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
  name                 model     N     J   K  missing
  base                 linear    1000  30  3  0.1
  few_items            linear    1000  8   3  0.1
  many_items           linear    1000  100 3  0.1
  few_persons          linear    100   30  3  0.1
  many_persons         linear    10000 30  3  0.1
  few_cells_per_person linear    1000  30  3  0.85
  poisson_base         poisson   1000  30  3  0.1
  poisson_few_items    poisson   1000  8   3  0.1
  poisson_few_cells    poisson   1000  30  3  0.85
")
if (nzchar(only)) scenarios <- scenarios[scenarios$name %in% strsplit(only, ",")[[1]], ]

criteria <- c("AIC", "BIC", "JIC", "cv", "cv_1se")
rows <- list()
for (s in seq_len(nrow(scenarios))) {
  sc <- scenarios[s, ]
  picks <- matrix(NA_integer_, reps, length(criteria), dimnames = list(NULL, criteria))
  clock <- proc.time()[["elapsed"]]
  for (r in seq_len(reps)) {
    simulate <- if (sc$model == "linear") simulate_linear else simulate_poisson
    sim <- simulate(sc$N, sc$J, n_factors = sc$K, missing = sc$missing, seed = r)
    sel <- suppressWarnings(select_n_factors(sim$Y, sc$model, max_factors = 6, seed = r,
                                             n_threads = threads))
    picks[r, ] <- sel$selected[criteria]
  }
  row <- data.frame(scenario = sc$name, model = sc$model, N = sc$N, J = sc$J, K = sc$K,
                    missing = sc$missing, cells_per_person = round(sc$J * (1 - sc$missing), 1))
  for (cr in criteria) {
    row[[cr]] <- sprintf("%d/%d (%s)", sum(picks[, cr] == sc$K), reps,
                         paste(picks[, cr], collapse = ","))
  }
  row$seconds <- round(proc.time()[["elapsed"]] - clock)
  rows[[s]] <- row
  print(row, row.names = FALSE)
}
result <- do.call(rbind, rows)
cat("\nTrue number picked / data sets (the picks):\n")
print(result, row.names = FALSE)
if (nzchar(save_file)) saveRDS(result, save_file)
