# The demo of the README's main job: the models fitted through the package's interface on
# simulated data with missing cells, their summaries, and a figure of the estimated
# loadings written to tamsel-loadings.png in the current directory.
library(Tamsel)

cat("== Linear factor model: 500 persons x 24 items, 2 factors, 10% of cells missing\n")
sim <- simulate_linear(500, 24, n_factors = 2, missing = 0.10, seed = 2026)
sel <- select_n_factors(sim$Y, "linear", max_factors = 4, seed = 1)
print(sel)
# The number of factors and the penalty that cross-validation picked, by the one-SE rule.
fit <- fit_linear(sim$Y, n_factors = sel$selected[["cv_1se"]],
                  penalty = sel$selected_penalty[["cv_1se"]], rotate = "varimax")
print(summary(fit))
filled <- predict(fit)
missing <- is.na(sim$Y)
cat(sprintf("\nCorrelation of fitted and true means: observed cells %.3f, missing cells %.3f\n",
            cor(filled[!missing], sim$mean[!missing]), cor(filled[missing], sim$mean[missing])))

cat("\n== Confirmatory Poisson factor model: 500 persons x 24 counts, 2 factors, 10% missing\n")
counts <- simulate_poisson(500, 24, n_factors = 2, missing = 0.10, seed = 7)
fit_p <- fit_poisson(counts$Y, n_factors = 2, Q = counts$Q)
print(summary(fit_p))
cat(sprintf("\nCorrelation of fitted and true log-rates, missing cells: %.3f\n",
            cor(predict(fit_p)[is.na(counts$Y)], log(counts$mean)[is.na(counts$Y)])))

cat("\n== Logistic factor model: 1000 persons x 40 right/wrong items, 2 factors, 10% missing\n")
answers <- simulate_logistic(1000, 40, n_factors = 2, missing = 0.10, seed = 11)
fit_b <- fit_logistic(answers$Y, n_factors = 2, rotate = "varimax")
print(fit_b)
missing_cells <- is.na(answers$Y)
cat(sprintf("\nCorrelation of fitted and true probabilities, missing cells: %.3f\n",
            cor(predict(fit_b, type = "response")[missing_cells], answers$mean[missing_cells])))

cat("\n== Ordinal factor model: 1000 persons x 30 five-point items, 2 factors, 10% missing\n")
likert <- simulate_ordinal(1000, 30, n_factors = 2, categories = 5, missing = 0.10, seed = 13)
fit_o <- fit_ordinal(likert$Y, n_factors = 2, rotate = "varimax")
print(fit_o)
cat("\nCut points of the first items:\n")
print(round(utils::head(fit_o$thresholds, 3), 3))
missing_cells <- is.na(likert$Y)
cat(sprintf("\nCorrelation of fitted and true expected scores, missing cells: %.3f\n",
            cor(predict(fit_o, type = "response")[missing_cells], likert$mean[missing_cells])))

figure <- "tamsel-loadings.png"
grDevices::png(figure, width = 1000, height = 700, res = 110)
graphics::par(mfrow = c(1, 2))
plot(fit, main = "Linear model (varimax)")
plot(fit_p, main = "Poisson model (confirmatory)")
invisible(grDevices::dev.off())
cat(sprintf("\nEstimated loadings drawn in %s\n", normalizePath(figure)))
