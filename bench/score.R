# Scoring new persons against a fit (predict(fit, newdata = , type = "scores")) against one
# person half-iteration of the exact solver on data of the same size.
#
#   R_LIBS=.lib Rscript bench/score.R [--size=L] [--threads=2] [--reps=3]
#
# Both solve every person exactly with A fixed; scoring starts each person from the
# intercept-only vector, a fit's half-iteration from the person's last vector. The
# half-iteration is timed as half the difference between fits of two and of one iteration
# from the same start (a person and an item half each, no moves, no final evaluation).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "common.R"))
dims <- bench_dims(bench_opt("size", "L"))
threads <- as.integer(bench_opt("threads", "2"))
reps <- as.integer(bench_opt("reps", "3"))
Y <- bench_data("poisson", dims)$Y
cat(sprintf("Poisson, %d persons x %d items, K = %d, %.0f%% missing, %d threads\n", dims$N,
            dims$J, dims$K, 100 * mean(is.na(Y[seq_len(min(nrow(Y), 1000)), ])), threads))

fit <- suppressWarnings(Tamsel::fit_poisson(Y, n_factors = dims$K, solver = "newton",
                                            max_iter = 3, n_threads = threads))
best <- function(f) min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 1))

score <- best(function() predict(fit, newdata = Y, type = "scores"))

data <- Tamsel:::.prepare_data(Y, NULL, "poisson", threads)
iterations <- function(n) {
  function() {
    Tamsel:::.native_fit(data, "poisson", fit$theta, fit$A, NULL, NULL, fit$settings$C, tol = 0,
                         max_iter = n, verbose = FALSE, n_threads = threads, exact = FALSE,
                         solver = "newton", moves = c(FALSE, FALSE, FALSE))
  }
}
one <- best(iterations(1))
two <- best(iterations(2))
half <- (two - one) / 2
cat(sprintf("scoring %d persons: %.2f s\n", dims$N, score))
cat(sprintf("fit of 1 iteration %.2f s, of 2 %.2f s: a person half-iteration about %.2f s\n",
            one, two, half))
cat(sprintf("scoring / half-iteration: %.2f\n", score / half))
