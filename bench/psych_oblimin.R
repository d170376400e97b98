# The oblique five-factor solution of the bfi questionnaire (psych's 25 personality items,
# 2,800 persons, some cells missing) against psych::fa(nfactors = 5, fm = "ml",
# rotate = "oblimin"): Tucker's congruence of each matched factor and the factor
# correlations entry by entry; the invariance of theta A' and the objective under the
# rotations; and the time of vcov(B = 200) against the fit's own. psych is not a dependency
# of Tamsel: install it apart (Debian: r-cran-psych).
#
#   Rscript bench/psych_oblimin.R [--threads=2] [--B=200]

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
threads <- as.integer(bench_opt("threads", "2"))
B <- as.integer(bench_opt("B", "200"))
for (p in c("psych", "GPArotation")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("this script needs the ", p, " package")
}
suppressPackageStartupMessages(library(Tamsel))

Y <- bench_bfi_items()

clock <- proc.time()[["elapsed"]]
fit <- fit_linear(Y, n_factors = 5, rotate = "oblimin", n_threads = threads)
fit_time <- proc.time()[["elapsed"]] - clock
ref <- psych::fa(Y, nfactors = 5, fm = "ml", rotate = "oblimin")

# Factors matched by the largest absolute congruence (greedily), signs aligned.
L <- coef(fit, "items", standardized = TRUE)[, 1:5]
M <- unclass(ref$loadings)
congruence <- crossprod(L, M) / sqrt(outer(colSums(L^2), colSums(M^2)))
match <- integer(5)
left <- abs(congruence)
for (step in 1:5) {
  at <- which(left == max(left), arr.ind = TRUE)[1, ]
  match[at[[1]]] <- at[[2]]
  left[at[[1]], ] <- -1
  left[, at[[2]]] <- -1
}
signs <- sign(congruence[cbind(1:5, match)])
phi_ref <- ref$Phi[match, match] * outer(signs, signs)
cat("Congruence of matched factors (Tamsel factor : psych factor):\n")
print(round(setNames(abs(congruence[cbind(1:5, match)]),
                     paste0(colnames(L), ":", colnames(M)[match])), 3))
cat("\nPhi, Tamsel:\n")
print(round(fit$Phi, 3))
cat("\nPhi, psych (matched order and signs):\n")
print(round(unname(phi_ref), 3))
cat(sprintf("\nLargest |Phi difference|: %.3f\n", max(abs(fit$Phi - phi_ref))))
cat(sprintf("Items highest on their own scale: %d of 25\n",
            sum(apply(abs(L), 1, which.max) ==
                  match(substr(rownames(L), 1, 1),
                        substr(rownames(L), 1, 1)[apply(abs(L), 2, which.max)]))))

# No estimate changes: every rotation keeps theta A' and the objective.
base <- fit_linear(Y, n_factors = 5, n_threads = threads)
m0 <- base$theta %*% t(base$A)
cat("\nRotation     rel. change of theta A'   change of objective\n")
for (r in c("varimax", "quartimax", "geominT", "bentlerT", "promax", "oblimin", "quartimin",
            "geominQ")) {
  f <- fit_linear(Y, n_factors = 5, rotate = r, n_threads = threads)
  cat(sprintf("%-12s %.2e                  %.1e\n", r,
              max(abs(f$theta %*% t(f$A) - m0)) / max(abs(m0)), abs(f$obj - base$obj)))
}

clock <- proc.time()[["elapsed"]]
V <- vcov(fit, B = B, seed = 1, n_threads = threads)
boot_time <- proc.time()[["elapsed"]] - clock
cat(sprintf(paste("\nvcov(B = %d) on %d threads: %.2f s; the fit: %.2f s; ratio %.1f",
                  "(refits not converged: %d)\n"), B, threads, boot_time, fit_time,
            boot_time / fit_time, attr(V, "not_converged")))
cat("Median bootstrap SE of the loadings:",
    format(stats::median(sqrt(diag(V))[grepl(":F", rownames(V))]), digits = 3), "\n")
