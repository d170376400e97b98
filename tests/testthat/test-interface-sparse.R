# Sparse data: a sparse Y gives the fits of the dense Y of the same data, whatever its class;
# its unstored cells are missing or observed zeros; predictions for chosen cells; methods
# that stay sparse; dimensions far beyond a dense matrix.

ui_sparse_data <- function(model, N = 40, J = 9, seed = 41) {
  set.seed(seed)
  theta <- cbind(1, matrix(rnorm(N * 2), N))
  A <- cbind(runif(J, 0.2, 0.8), matrix(runif(J * 2, 0.3, 0.8), J))
  full <- switch(model,
    linear = theta %*% t(A) + matrix(rnorm(N * J, sd = 0.5), N),
    poisson = matrix(as.double(rpois(N * J, exp(theta %*% t(A) - 0.5))), N),
    logistic = matrix(as.double(rbinom(N * J, 1, plogis(theta %*% t(A) - 0.5))), N))
  dimnames(full) <- list(paste0("p", seq_len(N)), paste0("i", seq_len(J)))
  stored <- matrix(runif(N * J) < 0.6, N)
  stored[1, 2] <- TRUE
  start <- list(theta = cbind(1, matrix(rnorm(N * 2, sd = 0.3), N)),
                A = matrix(runif(J * 3, 0.1, 0.3), J))
  list(full = full, stored = stored, start = start)
}

# The sparse matrix of the stored cells, one of them NA, and the dense matrix of the same
# data: NA where a cell is missing, 0 where it is an observed zero.
ui_sparse_pair <- function(d, absent) {
  values <- d$full
  values[1, 2] <- NA
  w <- which(d$stored, arr.ind = TRUE)
  S <- Matrix::sparseMatrix(i = w[, 1], j = w[, 2], x = values[w], dims = dim(values),
                            dimnames = dimnames(values))
  dense <- values
  dense[!d$stored] <- if (absent == "zero") 0 else NA
  list(sparse = S, dense = dense)
}

# The default starts (2 factors, radius C) of a dense and a sparse Y of the same data agree to
# rounding.
ui_expect_same_starts <- function(dense, sparse, model, absent, C, info = NULL) {
  starts <- lapply(list(dense, sparse), function(Y) {
    data <- Tamsel:::.prepare_data(Y, NULL, model, 1L,
                                   if (methods::is(Y, "sparseMatrix")) absent)
    Tamsel:::.default_start(data, model, 2, NULL, C, 1L)
  })
  expect_equal(starts[[2]]$theta, starts[[1]]$theta, tolerance = 1e-10, info = info)
  expect_equal(starts[[2]]$A, starts[[1]]$A, tolerance = 1e-10, info = info)
}

ui_sparse_fit <- function(model, ...) {
  switch(model, linear = Tamsel::fit_linear(...), poisson = Tamsel::fit_poisson(...),
         logistic = Tamsel::fit_logistic(...))
}

test_that("a sparse Y gives the estimates of the dense Y of the same data", {
  cases <- expand.grid(model = c("linear", "poisson", "logistic"), absent = c("missing", "zero"),
                       class = c("dgCMatrix", "TsparseMatrix", "RsparseMatrix"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- ui_sparse_data(cs$model)
    pair <- ui_sparse_pair(d, cs$absent)
    S <- methods::as(pair$sparse, cs$class)
    info <- paste(cs$model, cs$absent, cs$class)
    args <- list(n_factors = 2, start = d$start, C = 4, tol = 0, max_iter = 6, n_threads = 2)
    dense <- suppressWarnings(do.call(ui_sparse_fit, c(list(cs$model, pair$dense), args)))
    sparse <- suppressWarnings(do.call(ui_sparse_fit, c(list(cs$model, S, absent = cs$absent),
                                                        args)))
    expect_identical(sparse$iterations, dense$iterations, info = info)
    # The Poisson and logistic models sum their cells as the dense fit sums them; the linear
    # model's items and zeros are summed through moments and a Gram matrix, which differ in
    # rounding. With missing unstored cells, the objective is summed person by person.
    tolerance <- if (cs$model == "linear") 1e-10 else 0
    expect_equal(sparse$A, dense$A, tolerance = tolerance, info = info)
    expect_equal(sparse$theta, dense$theta, tolerance = tolerance, info = info)
    expect_equal(sparse$obj, dense$obj,
                 tolerance = if (cs$absent == "missing") max(tolerance, 1e-14) else tolerance,
                 info = info)
    expect_equal(sparse$n_obs, dense$n_obs, info = info)
    expect_equal(as.numeric(logLik(sparse)), as.numeric(logLik(dense)), tolerance = 1e-10,
                 info = info)
  }
  # Their default starts agree to rounding, on each model's scale of the data.
  for (model in c("poisson", "logistic")) {
    for (absent in c("missing", "zero")) {
      d <- ui_sparse_data(model)
      pair <- ui_sparse_pair(d, absent)
      ui_expect_same_starts(pair$dense, pair$sparse, model, absent, C = 4,
                            info = paste(model, absent))
    }
  }
  # Beyond 200,000 cells the start's rounds are budgeted by the size of the data: a sparse Y
  # must get those of its dense Y, however few of its cells are stored.
  set.seed(3)
  N <- 2000
  J <- 200
  w <- which(matrix(runif(N * J) < 0.2, N), arr.ind = TRUE)
  x <- tcrossprod(cbind(1, matrix(rnorm(N * 2), N)), matrix(runif(J * 3), J))[w] + rnorm(nrow(w))
  S <- Matrix::sparseMatrix(i = w[, 1], j = w[, 2], x = x, dims = c(N, J))
  dense <- matrix(NA_real_, N, J)
  dense[w] <- x
  ui_expect_same_starts(dense, S, "linear", "missing", C = 5)
})

test_that("empty rows and columns: refused when unstored cells are missing, fine as zeros", {
  d <- ui_sparse_data("poisson")
  d$stored[5, ] <- FALSE
  d$stored[, 4] <- FALSE
  pair <- ui_sparse_pair(d, "missing")
  for (Y in list(pair$sparse, pair$dense)) {
    expect_error(Tamsel::fit_poisson(Y, 1), "has persons (rows) without any observed cell; rows p5",
                 fixed = TRUE, class = "tamsel_argument_error")
  }
  zeros <- ui_sparse_pair(d, "zero")
  fit <- Tamsel::fit_poisson(zeros$sparse, 1, absent = "zero", n_threads = 1)
  expect_true(fit$converged)
  expect_equal(fit$n_obs, prod(dim(d$full)) - 1)  # all cells but the stored NA
})

test_that("bad sparse input is refused, naming the argument", {
  d <- ui_sparse_data("poisson")
  S <- ui_sparse_pair(d, "missing")$sparse
  inf <- S
  inf@x[3] <- Inf
  neg <- S
  neg@x[2] <- -1
  # 0/1 data with an infinite cell: for the logistic model it is a value other than 0 and 1.
  binary <- S
  binary@x <- as.double(binary@x > 0)
  binary@x[3] <- Inf
  first <- paste0("row ", rownames(S)[S@i[3] + 1], ", column i1 holds Inf")
  cases <- list(
    list(quote(Tamsel::fit_linear(d$full, absent = "zero")), "`absent` applies only to a sparse Y"),
    list(quote(Tamsel::fit_linear(S, absent = "none")), "`absent` must be one of \"missing\", \"zero\""),
    list(quote(Tamsel::fit_linear(S, Omega = d$stored)), "`Omega` cannot go with a sparse Y"),
    list(quote(Tamsel::fit_linear(inf)), "`Y` must not contain infinite values"),
    list(quote(Tamsel::fit_poisson(neg)), "`Y` must hold counts (whole numbers >= 0)"),
    list(quote(Tamsel::fit_logistic(binary, absent = "zero")),
         paste0("`Y` must hold only 0, 1 and NA (or TRUE, FALSE and NA) for the logistic ",
                "model; ", first)),
    list(quote(Tamsel::select_n_factors(d$full, absent = "zero")), "`absent` applies only"),
    list(quote(Tamsel::fit_linear(Matrix::Matrix(0, 0, 3, sparse = TRUE))),
         "`Y` must have at least one row and one column"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tamsel_argument_error",
                 info = deparse(case[[1]]))
  }
})

test_that("predict() gives chosen cells, by index or by name, for sparse and dense fits", {
  d <- ui_sparse_data("poisson")
  pair <- ui_sparse_pair(d, "missing")
  for (Y in list(pair$sparse, pair$dense)) {
    fit <- Tamsel::fit_poisson(Y, 2, n_threads = 1)
    link <- fit$theta %*% t(fit$A)
    at <- cbind(c(3, 40, 1), c(9, 1, 2))
    expect_equal(predict(fit, cells = at), link[at], tolerance = 1e-14)
    expect_equal(predict(fit, type = "response", cells = at), exp(link[at]), tolerance = 1e-14)
    by_name <- data.frame(person = c("p3", "p40", "p1"), item = factor(c("i9", "i1", "i2")))
    expect_equal(predict(fit, cells = by_name), link[at], tolerance = 1e-14)
    expect_equal(predict(fit, cells = cbind(c("p3", "p40"), c("i9", "i1"))), link[at[1:2, ]],
                 tolerance = 1e-14)
    errors <- list(list(cbind(41, 1), "whole numbers from 1 to 40"),
                   list(cbind(1.5, 1), "whole numbers"),
                   list(data.frame(a = "p1", b = "item 1"), "names items that the fit does not have: item 1"),
                   list(1:3, "must be a two-column matrix or data frame"))
    for (e in errors) {
      expect_error(predict(fit, cells = e[[1]]), e[[2]], fixed = TRUE,
                   class = "tamsel_argument_error")
    }
  }
})

test_that("the methods of a sparse fit stay sparse, over the stored cells it used", {
  # Each model with the mean of a cell given its linear predictor, and its standard
  # deviation: the residual one over the used cells, or the Bernoulli one.
  models <- list(
    linear = list(mean = identity, sd = function(e, used, mu) sqrt(sum(e[used]^2) / sum(used))),
    logistic = list(mean = plogis, sd = function(e, used, mu) sqrt(mu * (1 - mu))))
  for (model in names(models)) {
    d <- ui_sparse_data(model)
    pair <- ui_sparse_pair(d, "missing")
    fit <- ui_sparse_fit(model, pair$sparse, 2, n_threads = 1)
    used <- d$stored
    used[1, 2] <- FALSE  # the stored NA
    mu <- models[[model]]$mean(fit$theta %*% t(fit$A))
    f <- fitted(fit)
    expect_s4_class(f, "dgCMatrix")
    expect_identical(dimnames(f), dimnames(d$full), info = model)
    expect_identical(unname(as.matrix(f != 0) | used), used, info = model)
    expect_equal(f[used], mu[used], tolerance = 1e-14, info = model)
    r <- residuals(fit)
    expect_equal(r[used], (d$full - mu)[used], tolerance = 1e-12, info = model)
    pearson <- residuals(fit, type = "pearson")
    expect_s4_class(pearson, "dgCMatrix")
    e <- d$full - mu
    expect_equal(pearson[used], (e / models[[model]]$sd(e, used, mu))[used],
                 tolerance = 1e-12, info = model)
    sims <- simulate(fit, nsim = 2, seed = 3)
    expect_length(sims, 2)
    expect_s4_class(sims[[1]], "dgCMatrix")
    # One draw for every used stored cell, a 0 drawn included.
    expect_length(sims[[1]]@x, sum(used))
    if (model == "logistic") expect_true(all(sims[[1]]@x %in% c(0, 1)))
  }
})

test_that("far more cells than a dense matrix can hold: fitted from the stored cells alone", {
  skip_on_cran()
  # 70,000 x 70,000 cells, beyond 2^32; a diagonal band of three stored cells per row.
  n <- 70000
  i <- rep(seq_len(n), each = 3)
  j <- ((i - 1 + rep(0:2, n) * 7) %% n) + 1
  set.seed(6)
  x <- 0.5 * sin(i / 900) + 0.3 * cos(j / 700) + rnorm(length(i), sd = 0.1)
  Y <- Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(n, n))
  # Items with three cells each get loadings at the start too large for the ball; the fit
  # says so in a warning.
  fit <- suppressWarnings(Tamsel::fit_linear(Y, 1, max_iter = 3, n_threads = 2))
  expect_true(all(is.finite(fit$A)))
  expect_equal(fit$n_obs, length(x))
  expect_error(predict(fit), "`cells` is needed: this fit has 4,900,000,000 cells",
               fixed = TRUE, class = "tamsel_argument_error")
  expect_length(predict(fit, cells = cbind(c(1, n), c(n, 1))), 2)
  expect_s4_class(fitted(fit), "dgCMatrix")
})
