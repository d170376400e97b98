# Methods of fitted models, checked against values computed here from the estimates.

ui_methods_fits <- local({
  lin <- Tamsel::simulate_linear(60, 9, n_factors = 2, missing = 0.1, seed = 21)
  Omega <- matrix(1, 60, 9)
  Omega[cbind(c(1, 2, 3), c(4, 5, 6))] <- 0
  pois <- Tamsel::simulate_poisson(60, 9, n_factors = 2, missing = 0.1, seed = 22)
  list(
    linear = list(fit = Tamsel::fit_linear(lin$Y, 2, Omega = Omega, n_threads = 1), Y = lin$Y,
                  used = !is.na(lin$Y) & Omega == 1),
    poisson = list(fit = Tamsel::fit_poisson(pois$Y, 2, Q = pois$Q, n_threads = 1), Y = pois$Y,
                   used = !is.na(pois$Y))
  )
})

test_that("predict, fitted and residuals cover the cells they should", {
  for (model in names(ui_methods_fits)) {
    case <- ui_methods_fits[[model]]
    fit <- case$fit
    link <- fit$theta %*% t(fit$A)
    mean <- if (model == "poisson") exp(link) else link
    expect_equal(predict(fit), link, tolerance = 1e-14, ignore_attr = TRUE, info = model)
    expect_equal(predict(fit, type = "response"), mean, tolerance = 1e-14,
                 ignore_attr = TRUE, info = model)
    expect_identical(fitted(fit), predict(fit, type = "response"), info = model)
    expect_false(anyNA(fitted(fit)), info = model)
    expect_identical(dimnames(fitted(fit)), dimnames(case$Y), info = model)

    r <- residuals(fit)
    expect_identical(is.na(r), !case$used, info = model)
    expect_equal(r[case$used], (case$Y - mean)[case$used], tolerance = 1e-12, info = model)
    rp <- residuals(fit, type = "pearson")
    sd <- if (model == "poisson") sqrt(mean) else sqrt(mean((case$Y - mean)[case$used]^2))
    expect_equal(rp[case$used], ((case$Y - mean) / sd)[case$used], tolerance = 1e-12,
                 info = model)
    expect_identical(coef(fit), fit$A, info = model)
    expect_identical(coef(fit, "persons"), fit$theta, info = model)
  }
})

test_that("logLik is the full log-likelihood over the used cells, so AIC and BIC work", {
  for (model in names(ui_methods_fits)) {
    case <- ui_methods_fits[[model]]
    fit <- case$fit
    y <- case$Y[case$used]
    m <- (fit$theta %*% t(fit$A))[case$used]
    expected <- if (model == "poisson") {
      sum(dpois(y, exp(m), log = TRUE))
    } else {
      sum(dnorm(y, m, sqrt(mean((y - m)^2)), log = TRUE))
    }
    ll <- logLik(fit)
    expect_equal(as.numeric(ll), expected, tolerance = 1e-10, info = model)
    n_free_items <- if (model == "poisson") sum(fit$settings$Q) else length(fit$A)
    df <- 60 * 2 + n_free_items + (model == "linear")
    expect_equal(attr(ll, "df"), df, info = model)
    expect_equal(attr(ll, "nobs"), sum(case$used), info = model)
    expect_equal(nobs(fit), sum(case$used), info = model)
    expect_equal(AIC(fit), -2 * expected + 2 * df, tolerance = 1e-10, info = model)
    expect_equal(BIC(fit), -2 * expected + log(sum(case$used)) * df, tolerance = 1e-10,
                 info = model)
  }
})

test_that("simulate draws from the fitted model with the data's missing cells", {
  for (model in names(ui_methods_fits)) {
    case <- ui_methods_fits[[model]]
    set.seed(1)
    before <- .Random.seed
    sims <- simulate(case$fit, nsim = 2, seed = 99)
    expect_identical(.Random.seed, before, info = model)
    expect_identical(simulate(case$fit, nsim = 2, seed = 99), sims, info = model)
    expect_length(sims, 2)
    expect_identical(attr(sims, "seed"), 99)
    expect_identical(is.na(sims[[1]]), !case$used, info = model)
    if (model == "poisson") {
      expect_true(all(sims[[1]][case$used] == round(sims[[1]][case$used])))
    }
    # The simulated mean per cell tracks the fitted mean: every cell's average over 200
    # draws lies within 5 standard errors of it.
    mean <- fitted(case$fit)
    many <- simulate(case$fit, nsim = 200, seed = 1)
    avg <- Reduce(`+`, lapply(many, function(s) replace(s, is.na(s), 0))) / 200
    sd <- if (model == "poisson") sqrt(mean) else sqrt(summary(case$fit)$residual_variance)
    z <- (abs(avg - mean) / (sd / sqrt(200)))[case$used]
    expect_lt(max(z), 5, label = model)
  }
})

test_that("print and summary show the model, the loadings with item names and the fit", {
  fit <- ui_methods_fits$poisson$fit
  out <- capture.output(print(fit))
  expect_match(out[1], "Poisson confirmatory factor model")
  s <- summary(fit)
  expect_s3_class(s, "summary.tamsel_fit")
  expect_identical(names(s$intercepts), rownames(fit$A))
  expect_identical(s$loadings, fit$A[, -1])
  text <- capture.output(print(s))
  expect_true(any(grepl("^I1 ", text)))
  expect_true(any(grepl("log-likelihood", text)))
  lin <- summary(ui_methods_fits$linear$fit)
  case <- ui_methods_fits$linear
  r <- residuals(case$fit)
  expect_equal(lin$residual_variance, mean(r^2, na.rm = TRUE), tolerance = 1e-10)
  expect_match(capture.output(print(lin))[1], "Linear exploratory factor model")
})

test_that("summary says which estimates sit on the bound, and points to a choice of C", {
  sim <- Tamsel::simulate_linear(60, 9, n_factors = 2, missing = 0.1, seed = 21)
  tight <- Tamsel::fit_linear(sim$Y, 2, C = 1.5, n_threads = 1)
  s <- summary(tight)
  persons <- sum(sqrt(rowSums(tight$compiled$theta^2)) >= 1.5 * (1 - 1e-6))
  items <- sum(sqrt(rowSums(tight$compiled$A^2)) >= 1.5 * (1 - 1e-6))
  expect_gt(persons, 0)
  expect_gt(items, 0)
  expect_identical(unname(s$on_bound), c(persons, items))
  text <- paste(capture.output(print(s)), collapse = " ")
  expect_match(text, sprintf("the estimates of %d of 60 persons and %d of 9 items sit on the bound C = 1.5",
                             persons, items), fixed = TRUE)
  expect_match(text, "C limits them on purpose: it is a regulariser", fixed = TRUE)
  expect_match(text, "select_n_factors(..., C = c(...))", fixed = TRUE)
  expect_no_match(text, "may fit better", fixed = TRUE)
  # Nothing on the bound, no note.
  roomy <- capture.output(print(summary(Tamsel::fit_linear(sim$Y, 2, C = 50, n_threads = 1))))
  expect_no_match(paste(roomy, collapse = " "), "Note:")
})

test_that("plot draws the loadings", {
  f <- tempfile(fileext = ".png")
  on.exit(unlink(f))
  grDevices::png(f)
  expect_invisible(plot(ui_methods_fits$linear$fit))
  grDevices::dev.off()
  expect_gt(file.size(f), 1000)
})

# Inputs that once ended in NaN estimates, infinite residuals or failing methods, each a
# fit that must come back finite (a warning may say what was moved) with every method
# working on it. Both solvers, since either may be the default.
ui_degenerate_fits <- local({
  small <- matrix(c(2, 0, 1, 3, 1, 0, 2, 1, 4, 1, 0, 2, 1, 1, 3, 0, 2, 5, 1, 0, 2, 1, 3, 1,
                    0, 1, 2, 2, 1, 0, 3, 1, 2, 0, 1, 4, 1, 2, 0, 3, 1, 1), 7, 6)
  Q <- cbind(1, c(1, 1, 0, 1, 1, 1))
  huge <- small
  huge[5, 5] <- 2^53
  overflowing <- small
  overflowing[2, 3] <- 1e300
  set.seed(5)
  far <- list(theta = cbind(1, stats::rnorm(7) * 1000), A = matrix(stats::runif(12, -0.5, 0.5), 6))
  all_na <- Matrix::sparseMatrix(i = c(1, 2, 3), j = c(1, 2, 3), x = NA_real_, dims = c(10, 4))
  list(
    list(name = "a count of 2^53 with Q", fun = Tamsel::fit_poisson,
         args = list(huge, 1, Q = Q), warns = NA),
    list(name = "a count of 1e300", fun = Tamsel::fit_poisson, args = list(overflowing, 1),
         warns = NA),
    list(name = "scores of 1000 in the start", fun = Tamsel::fit_poisson,
         args = list(small, 1, start = far), warns = "`start` has 7 person and 0 item vectors"),
    list(name = "a sparse Y of stored NA only, absent = \"zero\"", fun = Tamsel::fit_poisson,
         args = list(all_na, 1, absent = "zero"), warns = NA)
  )
})

test_that("degenerate inputs give finite fits on which every method works", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in ui_degenerate_fits) {
    for (solver in c("gradient", "newton")) {
      label <- paste(case$name, solver)
      warnings <- character(0)
      fit <- withCallingHandlers(
        do.call(case$fun, c(case$args, list(solver = solver, n_threads = 1))),
        warning = function(w) {
          warnings <<- c(warnings, conditionMessage(w))
          invokeRestart("muffleWarning")
        })
      if (is.na(case$warns)) {
        # Only the default start's word about items held on the bound, or max_iter.
        expect_false(any(grepl("not finite|start`", warnings)), label = label)
      } else {
        expect_length(grep(case$warns, warnings, fixed = TRUE), 1)
      }
      expect_true(is.finite(fit$obj), label = label)
      expect_true(all(is.finite(fit$theta)) && all(is.finite(fit$A)), label = label)
      expect_true(is.finite(fit$optimality), label = label)
      ll <- logLik(fit)
      expect_false(is.nan(as.numeric(ll)), label = label)
      results <- list(
        print = utils::capture.output(print(fit)),
        summary = utils::capture.output(print(summary(fit))),
        items = coef(fit), persons = coef(fit, "persons"), fitted = fitted(fit),
        residuals = residuals(fit), pearson = residuals(fit, type = "pearson"),
        link = predict(fit), response = predict(fit, type = "response"),
        simulate = simulate(fit, seed = 1), AIC = stats::AIC(fit), BIC = stats::BIC(fit),
        loadings = plot(fit), convergence = plot(fit, which = "convergence"))
      expect_length(results, 14)
      # The methods of a sparse fit cover its used stored cells: here none.
      if (inherits(case$args[[1]], "sparseMatrix")) {
        expect_length(fitted(fit)@x, 0)
        expect_identical(dim(simulate(fit, seed = 1)[[1]]), c(10L, 4L))
      }
    }
  }
})

test_that("the print methods refuse digits that format() cannot take, naming them", {
  fit <- ui_methods_fits$poisson$fit
  for (call in list(quote(print(fit, digits = -1)), quote(print(summary(fit), digits = 0)),
                    quote(print(fit, digits = 23)), quote(print(fit, digits = "3")),
                    quote(print(summary(fit), digits = NA)))) {
    expect_error(utils::capture.output(eval(call)), "`digits` must be a whole number from 1 to 22",
                 fixed = TRUE, class = "tamsel_argument_error", info = deparse(call))
  }
})
