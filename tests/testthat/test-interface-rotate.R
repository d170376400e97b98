# The reported solution: rotations (their criteria against GPArotation's own, their sign and
# order rules, Phi), the standardised scores and solution, and the invariance of theta A' and
# of the objective.

rot_data <- simulate_linear(300, 12, n_factors = 3, missing = 0.1, seed = 11)
rot_base <- Tamsel::fit_linear(rot_data$Y, n_factors = 3, n_threads = 1)

# Scores with mean 0, unit variances and no correlation, exactly, and loadings already on
# their principal axes: the reported solution of these is the rotation alone.
rot_fixed <- local({
  set.seed(3)
  Z <- qr.Q(qr(scale(matrix(rnorm(200 * 3), 200, 3), scale = FALSE))) * sqrt(199)
  L <- matrix(c(0.8, 0.7, 0.6, 0.1, 0.0, 0.2, 0.1, 0.3, 0.0,
                0.1, 0.2, 0.0, 0.7, 0.8, 0.6, 0.0, 0.1, 0.2,
                0.2, 0.0, 0.1, 0.1, 0.2, 0.0, 0.6, 0.7, 0.8), 9, 3)
  sv <- svd(L)
  list(theta = cbind(1, Z), A = cbind(0.1, L %*% sv$v), L0 = L %*% sv$v)
})

test_that("each rotation reaches GPArotation's own criterion on a fixed loading matrix", {
  skip_if_not_installed("GPArotation")
  criterion <- list(quartimax = "vgQ.quartimax", geominT = "vgQ.geomin",
                    bentlerT = "vgQ.bentler", oblimin = "vgQ.oblimin",
                    quartimin = "vgQ.quartimin", geominQ = "vgQ.geomin")
  for (method in names(criterion)) {
    shown <- Tamsel:::.reported_solution(rot_fixed$theta, rot_fixed$A, NULL, method)
    own <- getExportedValue("GPArotation", method)(shown$A[, -1] %*% solve(shown$rotation))
    value <- get(criterion[[method]], asNamespace("GPArotation"))
    at_optimum <- utils::tail(own$Table[, 2], 1)
    expect_equal(value(shown$A[, -1])$f, at_optimum, tolerance = 1e-6, info = method)
    expect_lt(value(shown$A[, -1])$f, value(rot_fixed$L0)$f + 1e-12)
  }
  # Varimax: the criterion, from its definition on the Kaiser-normalised loadings, is
  # stats::varimax()'s maximum.
  varimax_value <- function(L) {
    L <- L / sqrt(rowSums(L^2))
    sum(apply(L^2, 2, stats::var) * (nrow(L) - 1) / nrow(L))
  }
  shown <- Tamsel:::.reported_solution(rot_fixed$theta, rot_fixed$A, NULL, "varimax")
  reference <- stats::varimax(rot_fixed$L0)$loadings
  expect_equal(varimax_value(shown$A[, -1]), varimax_value(unclass(reference)),
               tolerance = 1e-8)
  # The target rotation keeps the target's order and signs, and meets its given entries
  # as GPArotation's partially specified target does.
  target <- matrix(NA, 9, 3)
  target[cbind(1:9, rep(3:1, each = 3))] <- 0.7
  target[cbind(c(1, 4, 7), c(1, 3, 3))] <- 0
  shown <- Tamsel:::.reported_solution(rot_fixed$theta, rot_fixed$A, NULL, "target", target)
  own <- GPArotation::pstQ(rot_fixed$L0, W = 1 * !is.na(target),
                           Target = ifelse(is.na(target), 0, target))
  expect_equal(unname(shown$A[, -1]), unname(own$loadings), tolerance = 1e-5)
  expect_equal(unname(shown$Phi), unname(own$Phi), tolerance = 1e-5)
})

test_that("rotations keep theta A' and the objective, with the sign, order and Phi rules", {
  skip_if_not_installed("GPArotation")
  m0 <- rot_base$theta %*% t(rot_base$A)
  for (method in c("none", "varimax", "quartimax", "geominT", "bentlerT", "promax", "oblimin",
                   "quartimin", "geominQ")) {
    fit <- Tamsel::fit_linear(rot_data$Y, n_factors = 3, rotate = method, n_threads = 1)
    expect_lt(max(abs(fit$theta %*% t(fit$A) - m0)) / max(abs(m0)), 1e-12)
    expect_identical(fit$obj, rot_base$obj)
    scores <- fit$theta[, -1]
    expect_equal(unname(colMeans(scores)), rep(0, 3), tolerance = 1e-12, info = method)
    expect_equal(unname(fit$Phi), unname(stats::cov(scores)), tolerance = 1e-10,
                 info = method)
    expect_equal(unname(diag(fit$Phi)), rep(1, 3), tolerance = 1e-10, info = method)
    if (method %in% c("none", "varimax", "quartimax", "geominT", "bentlerT")) {
      expect_equal(unname(fit$Phi), diag(3), tolerance = 1e-10, info = method)
    }
    L <- fit$A[, -1]
    expect_true(all(colSums(L) > 0), info = method)
    explained <- colSums(L * (L %*% fit$Phi))
    expect_identical(order(explained, decreasing = TRUE), 1:3, info = method)
    expect_equal(unclass(loadings(fit)), L)
    if (method != "none") {
      expect_equal(unname(L), unname(rot_base$A[, -1] %*% fit$rotation), tolerance = 1e-10,
                   info = method)
    }
  }
})

test_that("a confirmatory fit is standardised without moving its pattern's zeros", {
  sim <- simulate_poisson(200, 9, n_factors = 2, seed = 5)
  fit <- Tamsel::fit_poisson(sim$Y, Q = sim$Q, n_threads = 1)
  expect_identical(fit$A[sim$Q == 0], rep(0, sum(sim$Q == 0)))
  expect_equal(unname(apply(fit$theta[, -1], 2, stats::sd)), c(1, 1), tolerance = 1e-12)
  expect_equal(unname(fit$Phi), unname(stats::cor(fit$theta[, -1])), tolerance = 1e-12)
  expect_true(all(colSums(fit$A[, -1]) > 0))
  # Started from a fit, the compiled fit starts where that fit ended.
  again <- Tamsel::fit_poisson(sim$Y, Q = sim$Q, start = fit, n_threads = 1)
  expect_lte(again$obj, fit$obj)
  expect_equal(again$obj, fit$obj, tolerance = 1e-4)
})

test_that("one factor, all-zero loadings and constant scores warn in the package's words", {
  expect_warning(one <- Tamsel::fit_linear(rot_data$Y, n_factors = 1, rotate = "varimax",
                                           n_threads = 1),
                 "does nothing with one factor")
  expect_identical(one$settings$rotate, "none")
  expect_null(one$rotation)
  flat <- rot_fixed
  flat$A[, -1] <- 0
  for (method in c("varimax", "promax")) {
    expect_warning(shown <- Tamsel:::.reported_solution(flat$theta, flat$A, NULL, method),
                   "the loadings are all zero")
    expect_identical(shown$rotate, "none")
    expect_true(all(is.finite(shown$A)))
  }
  # An item without loadings no longer turns varimax into NaN.
  part <- rot_fixed
  part$A[2, -1] <- 0
  shown <- Tamsel:::.reported_solution(part$theta, part$A, NULL, "varimax")
  expect_true(all(is.finite(shown$A)))
  still <- rot_fixed
  still$theta[, 2] <- 0
  expect_warning(shown <- Tamsel:::.reported_solution(still$theta, still$A, NULL, "varimax"),
                 "constant or collinear")
  expect_identical(shown$theta, still$theta)
})

test_that("bad rotate and target are refused, naming them", {
  Y <- rot_data$Y
  cases <- list(
    list(quote(Tamsel::fit_linear(Y, 2, rotate = "oblique")), "`rotate` must be one of"),
    list(quote(Tamsel::fit_linear(Y, 2, rotate = c("varimax", "promax"))),
         "`rotate` must be one of"),
    list(quote(Tamsel::fit_linear(Y, 2, rotate = "target")), "`target` is needed"),
    list(quote(Tamsel::fit_linear(Y, 2, rotate = "varimax", target = matrix(0, 12, 2))),
         "`target` applies only to rotate = \"target\""),
    list(quote(Tamsel::fit_linear(Y, 2, rotate = "target", target = matrix(0, 12, 3))),
         "`target` must be 12 x 2"),
    list(quote(Tamsel::fit_linear(Y, 2, rotate = "target", target = matrix(NA, 12, 2))),
         "`target` must give at least one loading"),
    list(quote(Tamsel::fit_linear(Y, 2, rotate = "target", target = "a")),
         "`target` must be a numeric matrix"),
    list(quote(Tamsel::fit_linear(Y, 2, rotate = "target",
                                  target = matrix(c(Inf, rep(0, 23)), 12, 2))),
         "`target` must hold finite numbers or NA")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tamsel_argument_error",
                 info = deparse(case[[1]]))
  }
})

test_that("the standardised solution follows its definitions", {
  fit <- Tamsel::fit_linear(rot_data$Y, n_factors = 3, rotate = "oblimin", n_threads = 1)
  L <- fit$A[, -1]
  r <- rot_data$Y - fit$theta %*% t(fit$A)
  psi <- colMeans(r^2, na.rm = TRUE)
  total <- diag(L %*% fit$Phi %*% t(L)) + psi
  s <- coef(fit, "items", standardized = TRUE)
  expect_equal(unname(s[, 1:3]), unname(L / sqrt(total)), tolerance = 1e-12)
  expect_equal(unname(s[, "u2"]), unname(psi / total), tolerance = 1e-12)
  expect_equal(unname(s[, "h2"] + s[, "u2"]), rep(1, 12), tolerance = 1e-12)
  explained <- attr(s, "explained")
  expect_equal(sum(explained["SS loadings", ]), sum(s[, "h2"]), tolerance = 1e-12)
  expect_identical(summary(fit, standardized = TRUE)$standardized, s)
  expect_output(print(summary(fit, standardized = TRUE)), "Factor correlations")

  bin <- simulate_logistic(300, 10, n_factors = 2, seed = 4)
  fitl <- Tamsel::fit_logistic(bin$Y, n_factors = 2, rotate = "varimax", n_threads = 1)
  a <- fitl$A[, -1]
  expect_equal(unname(coef(fitl, standardized = TRUE)[, 1:2]),
               unname(a / sqrt(rowSums(a^2) + pi^2 / 3)), tolerance = 1e-12)
  counts <- simulate_poisson(100, 8, seed = 1)
  fitp <- Tamsel::fit_poisson(counts$Y, n_threads = 1)
  expect_error(coef(fitp, standardized = TRUE), "`standardized` is available for the linear",
               class = "tamsel_argument_error")
  expect_error(coef(fit, "persons", standardized = TRUE), "`standardized` applies to",
               class = "tamsel_argument_error")
})
