# The logistic model through the interface: its data check, what it reads, optimality against
# glm() at a converged fit, recovery of the simulated truth, its methods and its choice of
# the number of factors.

lg_data <- local({
  sim <- Tamsel::simulate_logistic(300, 16, n_factors = 2, missing = 0.1, seed = 41)
  list(sim = sim, Y = sim$Y)
})

test_that("Y must hold 0, 1 and NA only; the first other cell is named", {
  Y <- matrix(c(0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0), 4, 3,
              dimnames = list(paste0("p", 1:4), c("a", "b", "c")))
  with_value <- function(cells, values) {
    Y[cells] <- values
    Y
  }
  cases <- list(
    list(with_value(cbind(2, 2), 2), "row p2, column b holds 2"),
    list(with_value(cbind(c(3, 1), c(1, 3)), c(-1, 0.5)), "row p3, column a holds -1"),
    # Column-major order decides which cell is first, whatever the kind of problem.
    list(with_value(cbind(c(4, 1), c(2, 3)), c(0.5, Inf)), "row p4, column b holds 0.5"),
    list(with_value(cbind(1, 3), -Inf), "row p1, column c holds -Inf"),
    list(unname(with_value(cbind(2, 1), 1 + 1e-15)), "row 2, column 1 holds 1")
  )
  for (case in cases) {
    expect_error(Tamsel::fit_logistic(case[[1]]),
                 paste0("`Y` must hold only 0, 1 and NA (or TRUE, FALSE and NA) for the ",
                        "logistic model; ", case[[2]]),
                 fixed = TRUE, class = "tamsel_argument_error")
  }
  counts <- Y
  counts[1, 1] <- 3L
  expect_error(Tamsel::select_n_factors(counts, "logistic"), "row p1, column a holds 3",
               fixed = TRUE, class = "tamsel_argument_error")
  err <- tryCatch(Tamsel::fit_logistic(with_value(cbind(1, 1), 7)), error = identity)
  expect_identical(deparse(conditionCall(err)[[1]]), "Tamsel::fit_logistic")
})

test_that("double, integer and logical data, NA and Omega give the same fit", {
  Y <- lg_data$Y
  set.seed(46)
  start <- list(theta = cbind(1, matrix(rnorm(300 * 2, sd = 0.3), 300)),
                A = matrix(runif(16 * 3, -0.2, 0.2), 16))
  fit <- function(Y, ...) {
    Tamsel::fit_logistic(Y, 2, start = start, C = 5, tol = 1e-6, n_threads = 1, ...)
  }
  ref <- fit(Y)
  expect_s3_class(ref, c("tamsel_logistic", "tamsel_fit"), exact = TRUE)
  as_double <- Y + 0
  as_logical <- Y == 1
  as_frame <- as.data.frame(as_logical)
  # A missing cell and a cell left out by Omega are the same to the fit.
  held_out <- Y
  held_out[is.na(Y)] <- 1
  for (variant in list(list("double", fit(as_double)), list("logical", fit(as_logical)),
                       list("data frame of logicals", fit(as_frame)),
                       list("Omega", fit(held_out, Omega = 1 * !is.na(Y))),
                       list("two threads", Tamsel::fit_logistic(Y, 2, start = start, C = 5,
                                                                tol = 1e-6, n_threads = 2)))) {
    expect_identical(unname(variant[[2]]$theta), unname(ref$theta), info = variant[[1]])
    expect_identical(unname(variant[[2]]$A), unname(ref$A), info = variant[[1]])
    expect_identical(variant[[2]]$obj, ref$obj, info = variant[[1]])
  }
  expect_equal(ref$n_obs, sum(!is.na(Y)))
})

# glm() with the other side held fixed, on a row's used cells: the intercept and loadings
# of an item given theta, or the factor scores of a person given A (their intercept 1 enters
# as the offset A[, 1]).
lg_glm_item <- function(y, theta) {
  stats::coef(stats::glm(y ~ theta[, -1], family = stats::binomial(),
                         control = stats::glm.control(epsilon = 1e-14, maxit = 100)))
}
lg_glm_person <- function(y, A) {
  stats::coef(stats::glm(y ~ 0 + A[, -1], offset = A[, 1], family = stats::binomial(),
                         control = stats::glm.control(epsilon = 1e-14, maxit = 100)))
}

test_that("at a converged fit every row inside its ball is glm's fit, every row on it is held", {
  sim <- Tamsel::simulate_logistic(200, 20, n_factors = 2, missing = 0.1, seed = 42)
  Y <- sim$Y
  # A person with every answer right has no finite estimate: the bound must hold it.
  Y[1, ] <- ifelse(is.na(Y[1, ]), NA, 1)
  # tol = 0: the fit stops only once an iteration no longer lowers the objective.
  fit <- Tamsel::fit_logistic(Y, 2, tol = 0, max_iter = 20000, n_threads = 1,
                              criterion = "decrease")
  expect_true(fit$converged)
  # The balls hold in the compiled fit's basis.
  theta <- fit$compiled$theta
  A <- fit$compiled$A
  C <- fit$settings$C
  used <- !is.na(Y)
  inside <- function(v) sum(v^2) < C^2 * (1 - 1e-8)
  # The relative difference of two coefficient vectors.
  relative <- function(x, ref) sqrt(sum((x - ref)^2)) / sqrt(sum(ref^2))
  # The gradient of a row's objective (its mean over the row's N or J cells).
  gradient <- function(y, X, v) {
    m <- drop(X %*% v)
    drop(crossprod(X, stats::plogis(m) - y)) / length(y)
  }
  # On the bound the steepest descent points out of the ball: minus the gradient is a
  # non-negative multiple of the row (of the free part of a person's row), to 1e-4 of its
  # length.
  check_bound <- function(g, v, label) {
    scale <- sum(g * v) / sum(v * v)
    expect_lte(scale, 0, label = label)
    expect_lte(sqrt(sum((g - scale * v)^2)), 1e-4 * sqrt(sum(g^2)), label = label)
  }
  worst <- c(items = 0, persons = 0)
  counts <- matrix(0, 2, 2, dimnames = list(c("items", "persons"), c("inside", "bound")))
  for (j in seq_len(ncol(Y))) {
    u <- used[, j]
    if (inside(A[j, ])) {
      worst[["items"]] <- max(worst[["items"]],
                              relative(A[j, ], lg_glm_item(Y[u, j], theta[u, , drop = FALSE])))
      counts["items", "inside"] <- counts["items", "inside"] + 1
    } else {
      check_bound(gradient(ifelse(u, Y[, j], 0), theta * u, A[j, ]), A[j, ], paste("item", j))
      counts["items", "bound"] <- counts["items", "bound"] + 1
    }
  }
  for (i in seq_len(nrow(Y))) {
    u <- used[i, ]
    if (inside(theta[i, ])) {
      ref <- lg_glm_person(Y[i, u], A[u, , drop = FALSE])
      worst[["persons"]] <- max(worst[["persons"]], relative(theta[i, -1], ref))
      counts["persons", "inside"] <- counts["persons", "inside"] + 1
    } else {
      g <- gradient(ifelse(u, Y[i, ], 0), A * u, theta[i, ])
      check_bound(g[-1], theta[i, -1], paste("person", i))
      counts["persons", "bound"] <- counts["persons", "bound"] + 1
    }
  }
  expect_lt(worst[["items"]], 1e-5)
  expect_lt(worst[["persons"]], 1e-5)
  # Both cases occur on both sides, person 1 on the bound among them.
  expect_true(all(counts >= 1))
  expect_false(inside(theta[1, ]))
})

test_that("fits from the default start recover the simulated predictors", {
  # A few thousand persons and enough items for each person's scores to be pinned down: with
  # a few dozen items joint maximum likelihood inflates the scores of short tests.
  sim <- Tamsel::simulate_logistic(3000, 100, n_factors = 2, missing = 0.1, seed = 43)
  fit <- Tamsel::fit_logistic(sim$Y, n_factors = 2, n_threads = 2, solver = "gradient",
                              criterion = "decrease")
  expect_true(fit$converged)
  expect_identical(fit$settings$start, "svd")
  truth <- sim$theta %*% t(sim$A)
  expect_gt(cor(c(predict(fit)), c(truth)), 0.95)
  # A confirmatory fit keeps the pattern's zeros and recovers as well.
  fitq <- Tamsel::fit_logistic(sim$Y, n_factors = 2, Q = sim$Q, n_threads = 2,
                               solver = "gradient", criterion = "decrease")
  expect_true(all(fitq$A[sim$Q == 0] == 0))
  expect_gt(cor(c(predict(fitq)), c(truth)), 0.95)
})

test_that("methods of a logistic fit: probabilities, Bernoulli log-likelihood, 0/1 draws", {
  Y <- lg_data$Y
  Omega <- matrix(1, nrow(Y), ncol(Y))
  Omega[cbind(1:3, 4:6)] <- 0
  fit <- Tamsel::fit_logistic(Y, 2, Omega = Omega, rotate = "varimax", n_threads = 1,
                              solver = "gradient", criterion = "decrease")
  used <- !is.na(Y) & Omega == 1
  link <- fit$theta %*% t(fit$A)
  p <- 1 / (1 + exp(-link))
  expect_equal(predict(fit), link, tolerance = 1e-14, ignore_attr = TRUE)
  expect_equal(predict(fit, type = "response"), p, tolerance = 1e-14, ignore_attr = TRUE)
  expect_identical(dimnames(fitted(fit)), dimnames(Y))
  expect_equal(residuals(fit, type = "pearson")[used], ((Y - p) / sqrt(p * (1 - p)))[used],
               tolerance = 1e-12)
  expect_true(all(is.na(residuals(fit)[!used])))

  ll <- logLik(fit)
  expected <- sum(stats::dbinom(Y[used], 1, p[used], log = TRUE))
  expect_equal(as.numeric(ll), expected, tolerance = 1e-10)
  df <- 300 * 2 + length(fit$A)
  expect_equal(attr(ll, "df"), df)
  expect_equal(attr(ll, "nobs"), sum(used))
  expect_equal(AIC(fit), -2 * expected + 2 * df, tolerance = 1e-10)
  expect_equal(BIC(fit), -2 * expected + log(sum(used)) * df, tolerance = 1e-10)

  sims <- simulate(fit, nsim = 100, seed = 3)
  expect_identical(is.na(sims[[1]]), !used)
  expect_true(all(sims[[1]][used] %in% c(0, 1)))
  share <- Reduce(`+`, lapply(sims, function(s) replace(s, is.na(s), 0))) / 100
  z <- (abs(share - p) / sqrt(p * (1 - p) / 100))[used]
  expect_lt(max(z), 5)

  expect_match(capture.output(print(fit))[1], "Logistic exploratory factor model")
  expect_true(any(grepl("log-likelihood", capture.output(print(summary(fit))))))
})

test_that("select_n_factors compares logistic fits by the Bernoulli likelihood", {
  sim <- Tamsel::simulate_logistic(600, 30, n_factors = 2, missing = 0.05, seed = 44)
  sel <- Tamsel::select_n_factors(sim$Y, "logistic", max_factors = 3, keep_fits = TRUE,
                                  n_threads = 2, penalty = 0)
  expect_identical(sel$model, "logistic")
  expect_identical(sel$selected[["JIC"]], 2L)
  expect_equal(sel$table$JIC, -2 * sel$table$logLik + (1:3) * 600 * log(30), tolerance = 1e-12)
  # The selection's starts share one SVD of the data, so its fit comes from a start a little
  # different from fit_logistic()'s own: at tol = 1e-6 the two settle to the same
  # log-likelihood, to its fifth digit, and to probabilities a few hundredths apart at most.
  fit <- Tamsel::fit_logistic(sim$Y, 2, n_threads = 1)
  expect_equal(sel$table$logLik[2], as.numeric(logLik(fit)), tolerance = 1e-5)
  expect_lt(max(abs(predict(sel$fits[[2]], type = "response") -
                      predict(fit, type = "response"))), 0.05)
})

test_that("simulate_logistic draws 0/1 data from the documented truth", {
  sim <- Tamsel::simulate_logistic(2000, 6, n_factors = 2, missing = 0.2, seed = 45)
  expect_identical(typeof(sim$Y), "integer")
  observed <- sim$Y[!is.na(sim$Y)]
  expect_true(all(observed %in% 0:1))
  expect_equal(sim$mean, stats::plogis(sim$theta %*% t(sim$A)), tolerance = 1e-14,
               ignore_attr = TRUE)
  expect_equal(mean(is.na(sim$Y)), 0.2, tolerance = 0.02)
  # Each item's share of 1s is its mean probability, within 5 standard errors.
  share <- colMeans(sim$Y, na.rm = TRUE)
  expected <- colMeans(sim$mean * ifelse(is.na(sim$Y), NA, 1), na.rm = TRUE)
  expect_lt(max(abs(share - expected) / sqrt(0.25 / colSums(!is.na(sim$Y)))), 5)
  expect_true(all(sim$A[, -1][sim$Q[, -1] == 1] >= 0.8))
  expect_true(all(abs(sim$A[, 1]) <= 1.5))
  set.seed(1)
  before <- .Random.seed
  expect_identical(Tamsel::simulate_logistic(20, 4, seed = 2),
                   Tamsel::simulate_logistic(20, 4, seed = 2))
  expect_identical(.Random.seed, before)
})
