# select_n_factors() on real data with a known structure: the 25 personality items of the
# bfi data (2,800 persons, five factors of five items each, some cells missing) from the
# psych package. psych is not a dependency of Tamsel: install it apart (Debian:
# r-cran-psych) to run this script. The items are standardised, as the help of fit_linear()
# advises for the default radius.
#
#   Rscript bench/bfi.R [--max_factors=8] [--threads=2] [--radii=2,3,5,10]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
max_factors <- as.integer(bench_opt("max_factors", "8"))
threads <- as.integer(bench_opt("threads", "2"))
radii <- as.numeric(strsplit(bench_opt("radii", "2,3,5,10"), ",")[[1]])
if (!requireNamespace("psych", quietly = TRUE)) stop("this script needs the psych package")
suppressPackageStartupMessages(library(Tamsel))

Y <- bench_bfi_items()

clock <- proc.time()[["elapsed"]]
sel <- select_n_factors(Y, "linear", max_factors = max_factors, seed = 1, n_threads = threads,
                        keep_fits = TRUE)
print(sel)
cat(sprintf("(%.1f s)\n\n", proc.time()[["elapsed"]] - clock))

# The five-factor fit against the classical maximum-likelihood factor analysis of the
# complete rows: Tucker's congruence of each factor with its best match after rotation.
fit5 <- fit_linear(Y, n_factors = 5, rotate = "varimax", n_threads = threads)
complete <- stats::complete.cases(Y)
ml <- stats::factanal(Y[complete, ], factors = 5, rotation = "varimax")
L <- fit5$A[, -1]
M <- unclass(ml$loadings)
congruence <- crossprod(L, M) / sqrt(outer(colSums(L^2), colSums(M^2)))
cat("Congruence of the five factors with factanal()'s (best match of each):",
    format(apply(abs(congruence), 1, max), digits = 3), "\n\n")

clock <- proc.time()[["elapsed"]]
grid <- select_n_factors(Y, "linear", max_factors = max_factors, C = radii, seed = 1,
                         n_threads = threads)
print(grid)
cat(sprintf("(%.1f s)\n", proc.time()[["elapsed"]] - clock))
