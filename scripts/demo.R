# A small simulated example for each model, fitted through the package's routines.
library(Tamsel)
set.seed(2026)

n_persons <- 300
n_items <- 20
K <- 3  # intercept + 2 factors

theta_true <- cbind(1, matrix(rnorm(n_persons * (K - 1)), n_persons))
A_true <- cbind(rnorm(n_items, 0, 0.5), matrix(runif(n_items * (K - 1), 0.3, 1), n_items))
Omega <- matrix(rbinom(n_persons * n_items, 1, 0.9), n_persons)

start_theta <- cbind(1, matrix(rnorm(n_persons * (K - 1), sd = 0.1), n_persons))
start_A <- matrix(0.1, n_items, K)

cat("== Linear factor model\n")
Y <- theta_true %*% t(A_true) + matrix(rnorm(n_persons * n_items, sd = 0.5), n_persons)
Y_obs <- ifelse(Omega == 1, Y, 0)
fit <- Tamsel:::.cjmle_linear(Y_obs, Omega, start_theta, start_A, matrix(1, n_items, K),
                              sigma_square = 1, C = 5, tol = 1e-6)
truth <- theta_true %*% t(A_true)
est <- fit$theta %*% t(fit$A)
cat(sprintf("final objective: %.5f\n", fit$obj))
cat(sprintf("correlation of fitted and true means, observed cells: %.3f\n",
            cor(est[Omega == 1], truth[Omega == 1])))
cat(sprintf("correlation of fitted and true means, missing cells:  %.3f\n",
            cor(est[Omega == 0], truth[Omega == 0])))

cat("\n== Confirmatory Poisson factor model\n")
Q <- matrix(0, n_items, K)
Q[, 1] <- 1
Q[1:10, 2] <- 1
Q[11:20, 3] <- 1
A_pois <- cbind(0.5, 0.4 * Q[, 2], 0.4 * Q[, 3])
counts <- matrix(rpois(n_persons * n_items, exp(theta_true %*% t(A_pois))), n_persons)
counts_obs <- ifelse(Omega == 1, counts, 0)
fit_p <- Tamsel:::.cjmle_poisson(counts_obs, Omega, start_theta, start_A * Q, Q, C = 5, tol = 1e-7)
cat(sprintf("final objective: %.5f\n", fit_p$obj))
cat("estimated loadings (rows: items 1, 2, 11, 12; columns: intercept, factor 1, factor 2):\n")
print(round(fit_p$A[c(1, 2, 11, 12), ], 3))
cat(sprintf("correlation of fitted and true log-rates: %.3f\n",
            cor(as.vector(fit_p$theta %*% t(fit_p$A)), as.vector(theta_true %*% t(A_pois)))))
