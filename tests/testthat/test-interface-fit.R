# The fit functions reach the same estimates as the native routines on cleaned data, read
# every kind of storage in place, start near the least-squares fit, rotate without changing
# the fit, and leave the caller's objects alone.

ui_fit_problem <- function(model, N = 40, J = 8, n_factors = 2, seed = 11) {
  set.seed(seed)
  K <- n_factors + 1
  theta <- cbind(1, matrix(rnorm(N * n_factors), N))
  A <- cbind(runif(J, 0.2, 0.8), matrix(runif(J * n_factors, 0.3, 0.8), J))
  Y <- switch(model,
    linear = theta %*% t(A) + matrix(rnorm(N * J, sd = 0.5), N),
    poisson = matrix(rpois(N * J, exp(theta %*% t(A))), N),
    logistic = matrix(rbinom(N * J, 1, plogis(theta %*% t(A))), N))
  dimnames(Y) <- list(paste0("p", seq_len(N)), paste0("item", seq_len(J)))
  start <- list(theta = cbind(1, matrix(rnorm(N * n_factors, sd = 0.3), N)),
                A = matrix(runif(J * K, 0.1, 0.3), J))
  list(Y = Y, start = start, n_factors = n_factors, N = N, J = J, K = K)
}

ui_native <- function(model, Y, Omega, start, Q, C, tol, sigma_square = 1) {
  if (model == "linear") {
    Tamsel:::.cjmle_linear(Y, Omega, start$theta, start$A, Q, sigma_square, C, tol, FALSE)
  } else {
    Tamsel:::.cjmle_poisson(Y, Omega, start$theta, start$A, Q, C, tol)
  }
}

ui_fit <- function(model, ...) {
  switch(model, linear = Tamsel::fit_linear(...), poisson = Tamsel::fit_poisson(...),
         logistic = Tamsel::fit_logistic(...))
}

test_that("a fit with a given start and settings equals the internal routine call", {
  cases <- list(
    list(model = "linear", C = 4, tol = 1e-6, sigma_square = 0.7, Q = FALSE),
    list(model = "linear", C = 3, tol = 1e-5, sigma_square = 1, Q = TRUE),
    list(model = "poisson", C = 4, tol = 1e-6, sigma_square = 1, Q = FALSE),
    list(model = "poisson", C = 3, tol = 1e-5, sigma_square = 1, Q = TRUE)
  )
  for (cs in cases) {
    p <- ui_fit_problem(cs$model)
    Q <- if (cs$Q) cbind(1, outer(seq_len(p$J) <= p$J / 2, c(TRUE, FALSE), "==") * 1) else NULL
    start <- p$start
    if (cs$Q) start$A <- start$A * Q
    args <- list(p$Y, n_factors = p$n_factors, Q = Q, start = start, C = cs$C, tol = cs$tol,
                 n_threads = 1, solver = "gradient", criterion = "decrease")
    if (cs$model == "linear") args$sigma_square <- cs$sigma_square
    fit <- do.call(if (cs$model == "linear") fit_linear else fit_poisson, args)
    ref <- ui_native(cs$model, p$Y, matrix(1, p$N, p$J), start,
                     if (cs$Q) Q else matrix(1, p$J, p$K), cs$C, cs$tol, cs$sigma_square)
    info <- paste(cs$model, "Q" = cs$Q)
    expect_identical(fit$compiled$theta, ref$theta, info = info)
    expect_identical(fit$compiled$A, ref$A, info = info)
    expect_identical(fit$obj, ref$obj, info = info)
    expect_identical(fit$settings$C, cs$C, info = info)
    expect_identical(fit$settings$tol, cs$tol, info = info)
    expect_identical(fit$settings$start, "user", info = info)
    expect_identical(fit$n_obs, as.double(p$N * p$J), info = info)
    expect_true(fit$time >= 0, info = info)
    expect_identical(dimnames(fit$theta), list(rownames(p$Y), c("(Intercept)", "F1", "F2")))
    expect_identical(dimnames(fit$A), list(colnames(p$Y), c("(Intercept)", "F1", "F2")))
    expect_s3_class(fit, c(paste0("tamsel_", cs$model), "tamsel_fit"), exact = TRUE)
  }
})

test_that("missing cells and a user Omega reach the routine as zeros in Y and Omega", {
  for (model in c("linear", "poisson")) {
    p <- ui_fit_problem(model)
    Y <- p$Y
    miss <- cbind(c(1, 5, 9, 20, 33), c(2, 2, 7, 1, 8))
    Y[miss] <- NA
    Y[3, 4] <- NaN
    Omega <- matrix(1, p$N, p$J)
    held <- cbind(c(2, 7, 12), c(3, 3, 6))
    Omega[held] <- 0
    Omega[miss[1, , drop = FALSE]] <- 0   # missing and held out at once
    fit <- ui_fit(model, Y, n_factors = p$n_factors, Omega = Omega, start = p$start, C = 4,
                  tol = 1e-6, n_threads = 1, solver = "gradient", criterion = "decrease")
    Y_clean <- p$Y
    Y_clean[miss] <- 0
    Y_clean[3, 4] <- 0
    Omega_clean <- Omega
    Omega_clean[miss] <- 0
    Omega_clean[3, 4] <- 0
    ref <- ui_native(model, Y_clean, Omega_clean, p$start, matrix(1, p$J, p$K), 4, 1e-6)
    expect_identical(fit$compiled$theta, ref$theta, info = model)
    expect_identical(fit$compiled$A, ref$A, info = model)
    expect_identical(fit$n_obs, p$N * p$J - 5 - 1 - 3, info = model)
    expect_true(is.finite(fit$obj), info = model)
    # The fit keeps the caller's data, not a cleaned N x J copy.
    expect_identical(fit$data$Y, Y, info = model)
    expect_identical(fit$data$omega, Omega, info = model)
    no_omega <- ui_fit(model, Y, n_factors = p$n_factors, start = p$start, C = 4,
                       tol = 1e-2, n_threads = 1)
    expect_null(no_omega$data$omega, info = model)
  }
})

test_that("integer and logical data and Omega are read in place, to the same bits", {
  # Counts as an integer matrix with NA, Omega logical or integer: the fit must equal the
  # routine's on the cleaned double matrices, bit for bit, for 1 and 2 threads.
  p <- ui_fit_problem("poisson", N = 70, J = 9)
  Y <- p$Y
  storage.mode(Y) <- "integer"
  Y[c(5, 77, 140, 301)] <- NA
  Omega <- matrix(TRUE, p$N, p$J)
  Omega[c(9, 200, 301)] <- FALSE
  clean_Y <- Y + 0
  clean_Y[is.na(Y)] <- 0
  clean_Omega <- Omega * 1
  clean_Omega[is.na(Y)] <- 0
  ref <- ui_native("poisson", clean_Y, clean_Omega, p$start, matrix(1, p$J, p$K), 4, 1e-6)
  for (om in list(Omega, Omega * 1L)) {
    for (threads in 1:2) {
      fit <- Tamsel::fit_poisson(Y, 2, Omega = om, start = p$start, C = 4, n_threads = threads,
                                 solver = "gradient", criterion = "decrease")
      info <- paste(typeof(om), threads)
      expect_identical(fit$compiled$theta, ref$theta, info = info)
      expect_identical(fit$compiled$A, ref$A, info = info)
      expect_identical(fit$obj, ref$obj, info = info)
    }
  }
  # A logical Y is read as 0/1.
  B <- matrix(p$Y > 1, p$N, p$J)
  B[c(3, 44)] <- NA
  clean_B <- B + 0
  clean_B[is.na(B)] <- 0
  fit <- Tamsel::fit_linear(B, 2, start = p$start, C = 4, n_threads = 2, solver = "gradient",
                            criterion = "decrease")
  ref <- ui_native("linear", clean_B, 1 - is.na(B), p$start, matrix(1, p$J, p$K), 4, 1e-6)
  expect_identical(fit$compiled$A, ref$A)
})

test_that("the default start has intercept 1, respects Q's zeros and lies inside the ball", {
  p <- ui_fit_problem("poisson", N = 60, J = 10)
  Y <- p$Y
  Y[c(4, 90, 130)] <- NA
  Q <- cbind(1, rep(c(1, 0), each = 5), rep(c(0, 1), each = 5))
  data <- Tamsel:::.prepare_data(Y, NULL, "poisson", 1L)
  for (C in c(1.5, 3, 10)) {
    s <- suppressWarnings(Tamsel:::.default_start(data, "poisson", 2, Q, C, 1L))
    expect_equal(dim(s$theta), c(60, 3))
    expect_true(all(s$theta[, 1] == 1))
    expect_true(all(s$A[Q == 0] == 0))
    expect_true(all(rowSums(s$theta^2) <= C^2 * (1 + 1e-12)), info = paste("C", C))
    expect_true(all(rowSums(s$A^2) <= C^2 * (1 + 1e-12)), info = paste("C", C))
  }
  # Items too large for the ball at the start are reported, naming the radius.
  big <- Tamsel:::.prepare_data(10 * ui_fit_problem("linear")$Y, NULL, "linear", 1L)
  expect_warning(Tamsel:::.default_start(big, "linear", 2, NULL, 3, 1L),
                 "8 of 8 items .* radius C = 3 \\(items item1, item2, item3, item4, item5 and 3 more\\)")
  # Named after the columns of Y, and only the items that do not fit.
  Y <- ui_fit_problem("linear")$Y
  Y[, c(2, 5)] <- Y[, c(2, 5)] + 10
  colnames(Y) <- letters[1:8]
  some <- Tamsel:::.prepare_data(Y, NULL, "linear", 1L)
  expect_warning(Tamsel:::.default_start(some, "linear", 2, NULL, 6, 1L),
                 "^2 of 8 items .* radius C = 6 \\(items b, e\\); their estimates")
})

test_that("the default start is the least-squares fit of the used cells", {
  # Every cell used and a radius that binds nothing: the rank-2 SVD fit of the centred
  # data, which is the least-squares fit.
  sim <- Tamsel::simulate_linear(150, 12, n_factors = 2, seed = 3)
  data <- Tamsel:::.prepare_data(sim$Y, NULL, "linear", 1L)
  s <- Tamsel:::.default_start(data, "linear", 2, NULL, 1e6, 1L)
  mu <- colMeans(sim$Y)
  sv <- svd(sweep(sim$Y, 2, mu))
  expect_equal(s$theta %*% t(s$A),
               rep(1, 150) %o% mu + sv$u[, 1:2] %*% diag(sv$d[1:2]) %*% t(sv$v[, 1:2]),
               tolerance = 1e-7, ignore_attr = TRUE)
  # Standardised scores: centred, unit variance, uncorrelated; loadings positive on balance.
  expect_equal(colMeans(s$theta[, -1]), c(0, 0), tolerance = 1e-10)
  expect_equal(crossprod(s$theta[, -1]) / 150, diag(2), tolerance = 1e-10)
  expect_true(all(colSums(s$A[, -1]) > 0))

  # With missing cells its residual sum of squares on the used cells is that of the
  # converged fit, and well below that of an SVD with the unused cells at their means.
  sim <- Tamsel::simulate_linear(200, 15, n_factors = 2, missing = 0.3, seed = 4)
  used <- !is.na(sim$Y)
  rss <- function(theta, A) sum(((sim$Y - theta %*% t(A))[used])^2)
  data <- Tamsel:::.prepare_data(sim$Y, NULL, "linear", 1L)
  s <- Tamsel:::.default_start(data, "linear", 2, NULL, 1e6, 1L)
  best <- Tamsel::fit_linear(sim$Y, 2, C = 1e6, tol = 1e-12, criterion = "decrease",
                             n_threads = 1)
  mu <- colMeans(sim$Y, na.rm = TRUE)
  X <- sweep(sim$Y, 2, mu)
  X[!used] <- 0
  sv <- svd(X)
  plain <- rep(1, 200) %o% mu + sv$u[, 1:2] %*% diag(sv$d[1:2]) %*% t(sv$v[, 1:2])
  expect_lt(rss(s$theta, s$A), 1.001 * rss(best$theta, best$A))
  expect_lt(rss(s$theta, s$A), 0.9 * sum(((sim$Y - plain)[used])^2))
})

test_that("fits from the default start recover the simulated truth", {
  sim <- Tamsel::simulate_linear(200, 20, n_factors = 2, missing = 0.15, seed = 5)
  fit <- Tamsel::fit_linear(sim$Y, n_factors = 2, n_threads = 1)
  expect_identical(fit$settings$start, "svd")
  expect_gt(cor(c(predict(fit)), c(sim$mean)), 0.95)
  counts <- Tamsel::simulate_poisson(200, 20, n_factors = 2, missing = 0.15, seed = 6)
  fitp <- Tamsel::fit_poisson(counts$Y, n_factors = 2, Q = counts$Q, n_threads = 1)
  expect_gt(cor(c(predict(fitp)), c(log(counts$mean))), 0.85)
  expect_true(all(fitp$A[counts$Q == 0] == 0))
})

test_that("rotation changes loadings and scores together, never theta A'", {
  sim <- Tamsel::simulate_linear(120, 10, n_factors = 3, seed = 9)
  base <- Tamsel::fit_linear(sim$Y, n_factors = 3, rotate = "none", n_threads = 1)
  for (method in c("varimax", "promax")) {
    rot <- Tamsel::fit_linear(sim$Y, n_factors = 3, rotate = method, n_threads = 1)
    expect_equal(predict(rot), predict(base), tolerance = 1e-10, info = method)
    expect_equal(rot$A[, 1], base$A[, 1], tolerance = 1e-12, info = method)
    expect_true(all(rot$theta[, 1] == 1), info = method)
    expect_false(isTRUE(all.equal(rot$A, base$A)), info = method)
    expect_equal(rot$A[, -1], base$A[, -1] %*% rot$rotation, tolerance = 1e-12,
                 ignore_attr = TRUE, info = method)
    expect_identical(rot$settings$rotate, method)
  }
  expect_warning(
    one <- Tamsel::fit_linear(sim$Y, n_factors = 1, rotate = "varimax", n_threads = 1),
    "does nothing with one factor")
  expect_null(one$rotation)
})

test_that("the caller's objects are not modified", {
  p <- ui_fit_problem("linear")
  Y <- p$Y
  Y[c(3, 40)] <- NA
  Omega <- matrix(1, p$N, p$J)
  Omega[7] <- 0
  start <- p$start
  Q <- matrix(1, p$J, p$K)
  copies <- lapply(list(Y = Y, Omega = Omega, start = start, Q = Q), function(x) unserialize(serialize(x, NULL)))
  Tamsel::fit_linear(Y, 2, Q = Q, Omega = Omega, start = start, C = 4, n_threads = 1)
  Tamsel::fit_poisson(abs(round(p$Y)), 2, Q = Q, Omega = Omega, start = start, C = 4, n_threads = 1)
  Tamsel::fit_logistic(1 * (Y > 0), 2, Q = Q, Omega = Omega, start = start, C = 4, n_threads = 1)
  expect_identical(Y, copies$Y)
  expect_identical(Omega, copies$Omega)
  expect_identical(start, copies$start)
  expect_identical(Q, copies$Q)
})

test_that("the number of threads changes no bit and leaves the thread option alone", {
  old <- options(Tamsel.threads = 2L)
  on.exit(options(old))
  for (model in c("linear", "poisson", "logistic")) {
    p <- ui_fit_problem(model, N = 150, J = 12)
    Y <- p$Y
    Y[c(7, 300, 1111)] <- NA
    one <- ui_fit(model, Y, 2, n_threads = 1)
    two <- ui_fit(model, Y, 2, n_threads = 2)
    expect_identical(one$theta, two$theta, info = model)
    expect_identical(one$A, two$A, info = model)
    expect_identical(two$settings$n_threads, 2L)
  }
  expect_identical(getOption("Tamsel.threads"), 2L)
  expect_true(Tamsel:::.default_threads() %in% 1:2)
})

test_that("a start outside the ball is moved onto it as the rows' rule has it, with a warning", {
  # C = 5. Persons keep their intercept and share the room sqrt(25 - 1) among the rest;
  # items keep what Q fixes: (3, 8, 6) with a fixed intercept has room 4 for (8, 6), (6, 1, 0)
  # none, (0, 6, 8) with all free goes to (0, 3, 4); rows inside or on the bound stay.
  theta <- rbind(c(1, 30, 40), c(1, 0.3, 0.4))
  A <- rbind(c(3, 8, 6), c(6, 1, 0), c(0, 6, 8), c(0, 3, 4), c(0.5, 0.1, 0.2))
  Q <- rbind(c(0, 1, 1), c(0, 1, 1), c(1, 1, 1), c(1, 1, 1), c(1, 0, 1))
  expect_warning(
    moved <- Tamsel:::.start_in_ball(list(theta = theta, A = A), Q, 5),
    "`start` has 1 person and 3 item vectors outside the ball of radius C = 5", fixed = TRUE)
  expect_equal(moved$theta, rbind(c(1, 0.6, 0.8) * c(1, sqrt(24), sqrt(24)), theta[2, ]),
               tolerance = 1e-14)
  expect_identical(moved$theta[2, ], theta[2, ])
  expect_equal(moved$A, rbind(c(3, 3.2, 2.4), c(6, 0, 0), c(0, 3, 4), A[4, ], A[5, ]),
               tolerance = 1e-14)
  expect_identical(moved$A[4:5, ], A[4:5, ])
  # Without Q every element of an item is free; a start inside stays as it is, silently.
  expect_equal(suppressWarnings(Tamsel:::.start_in_ball(list(theta = theta, A = A), NULL, 5))$A[1, ],
               c(3, 8, 6) * 5 / sqrt(109), tolerance = 1e-14)
  inside <- list(theta = theta[c(2, 2), ], A = A[4:5, ])
  expect_silent(same <- Tamsel:::.start_in_ball(inside, NULL, 5))
  expect_identical(same, inside)
})

# Runs `code` with the environment variables of `env` ("" unsets one) and the option
# Tamsel.threads set to `option`, restoring all three afterwards.
ui_with_threads <- function(env, option, code) {
  names <- c("_R_CHECK_LIMIT_CORES_", "OMP_THREAD_LIMIT")
  old_env <- Sys.getenv(names, unset = NA)
  old_option <- options(Tamsel.threads = option)
  on.exit({
    options(old_option)
    for (n in names) {
      if (is.na(old_env[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old_env[n]))
    }
  })
  for (n in names) {
    value <- if (n %in% names(env)) env[[n]] else ""
    if (nzchar(value)) do.call(Sys.setenv, stats::setNames(list(value), n)) else Sys.unsetenv(n)
  }
  code
}

test_that("the default number of threads is the machine's, within the check limits", {
  cores <- parallel::detectCores()
  cores <- if (is.na(cores)) 1L else as.integer(cores)
  Y <- ui_fit_problem("linear", N = 20, J = 5)$Y
  cases <- list(
    list(env = c(), option = NULL, threads = cores),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "TRUE"), option = NULL, threads = min(cores, 2L)),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "warn"), option = NULL, threads = min(cores, 2L)),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "false"), option = NULL, threads = cores),
    list(env = c(`_R_CHECK_LIMIT_CORES_` = "FALSE"), option = NULL, threads = cores),
    list(env = c(OMP_THREAD_LIMIT = "1"), option = NULL, threads = 1L),
    list(env = c(OMP_THREAD_LIMIT = "3"), option = NULL, threads = min(cores, 3L)),
    list(env = c(OMP_THREAD_LIMIT = "0"), option = NULL, threads = cores),
    list(env = c(OMP_THREAD_LIMIT = "two"), option = NULL, threads = cores),
    list(env = c(OMP_THREAD_LIMIT = "1", `_R_CHECK_LIMIT_CORES_` = "TRUE"), option = NULL,
         threads = 1L),
    # The option is the user's own choice, as n_threads would be: no limit applies to it.
    list(env = c(), option = 3, threads = 3L),
    list(env = c(OMP_THREAD_LIMIT = "1", `_R_CHECK_LIMIT_CORES_` = "TRUE"), option = 5L,
         threads = 5L)
  )
  for (case in cases) {
    label <- paste(names(case$env), case$env, "option", format(case$option), collapse = " ")
    ui_with_threads(case$env, case$option, {
      expect_identical(Tamsel:::.default_threads(), case$threads, label = label)
      fit <- Tamsel::fit_linear(Y, 1, tol = 1e-4)
      expect_identical(fit$settings$n_threads, case$threads, label = label)
    })
  }
  for (bad in list("2", 0, 1.5, NA, c(2, 3))) {
    ui_with_threads(c(), bad, expect_error(
      Tamsel::fit_linear(Y, 1),
      "`n_threads` defaults to the option Tamsel.threads, which must be a whole number >= 1",
      fixed = TRUE, class = "tamsel_argument_error", info = format(bad)))
  }
})

test_that("a whole call allocates nothing of the data's size", {
  skip_if_not(capabilities("profmem"))
  p <- ui_fit_problem("linear", N = 500, J = 300, n_factors = 1)
  size <- 8 * p$N * p$J
  big_allocations <- function(expr) {
    f <- tempfile()
    on.exit(unlink(f))
    Rprofmem(f, threshold = size / 4)
    force(expr)
    Rprofmem(NULL)
    lines <- if (file.exists(f)) readLines(f) else character(0)
    as.numeric(sub(" *:.*", "", grep("^[0-9]+ *:", lines, value = TRUE)))
  }
  # The probe sees an N x J temporary when there is one.
  expect_true(any(big_allocations(p$Y * 1) >= size))
  Y_na <- p$Y
  Y_na[sample(length(Y_na), 3000)] <- NA
  counts <- abs(round(p$Y))
  storage.mode(counts) <- "integer"
  counts[sample(length(counts), 3000)] <- NA
  Omega <- matrix(TRUE, p$N, p$J)
  Omega[5] <- FALSE
  binary <- Y_na > 0
  cases <- list(
    linear_na_default_start = quote(Tamsel::fit_linear(Y_na, 1, n_threads = 1)),
    linear_logical_omega = quote(Tamsel::fit_linear(Y_na, 1, Omega = Omega, n_threads = 2)),
    poisson_integer_na = quote(Tamsel::fit_poisson(counts, 1, n_threads = 2)),
    poisson_given_start = quote(Tamsel::fit_poisson(counts, 1, start = p$start, C = 4,
                                                    tol = 1e-2, n_threads = 1)),
    logistic_logical_na = quote(Tamsel::fit_logistic(binary, 1, n_threads = 2)))
  for (name in names(cases)) {
    expect_length(big_allocations(eval(cases[[name]])), 0)
  }
})

test_that("a previous fit serves as the start of the next one", {
  p <- ui_fit_problem("linear")
  first <- Tamsel::fit_linear(p$Y, 2, C = 4, tol = 1e-8, n_threads = 1)
  again <- Tamsel::fit_linear(p$Y, 2, start = first, C = 4, tol = 1e-8, n_threads = 1)
  expect_identical(again$settings$start, "user")
  # Restarting at a converged fit moves the objective by no more than the tolerance allows.
  expect_lte(abs(again$obj - first$obj), 1e-6)
})
