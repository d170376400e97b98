# A user interrupt (SIGINT) during a fit that would never stop on its own must end it
# as an R interrupt, with no result, and leave the session able to fit again. The fit
# runs in a child R process that the test interrupts.

# Runs in the child: a fit with a negative tolerance keeps iterating; the marker file
# says the fit is about to start. After the interrupt, the same problem is fitted
# again with an ordinary tolerance.
interrupt_child <- function(model, marker) {
  set.seed(5)
  N <- 60
  J <- 15
  theta <- cbind(1, matrix(rnorm(N * 2, sd = 0.5), N))
  A <- matrix(runif(J * 3, 0, 0.5), J)
  Q <- matrix(1, J, 3)
  Omega <- matrix(1, N, J)
  if (model == "linear") {
    Y <- theta %*% t(A) + matrix(rnorm(N * J, sd = 0.3), N)
    fit <- function(tol) {
      .Call(Tamsel:::`_Tamsel_CJMLE_linear`, Y, Omega, theta, A, Q, 0.5, 4, tol, FALSE)
    }
  } else {
    Y <- matrix(as.double(rpois(N * J, exp(theta %*% t(A)))), N)
    fit <- function(tol) {
      .Call(Tamsel:::`_Tamsel_confirm_CJMLE_poisson_cpp`, Y, Omega, theta, A, Q, 3, tol)
    }
  }
  fit(1e-3)  # load everything before the clock starts
  outcome <- tryCatch({
    writeLines("started", marker)
    result <- fit(-1)
    list(kind = "returned", class = NULL)
  }, interrupt = function(cnd) list(kind = "interrupt", class = class(cnd)),
  error = function(cnd) list(kind = "error", class = class(cnd)))
  outcome$has_result <- exists("result", inherits = FALSE)
  outcome$fresh <- fit(1e-3)
  outcome$expected <- fit(1e-3)
  outcome
}

run_interrupted <- function(model) {
  marker <- tempfile("fit-started-")
  on.exit(unlink(marker), add = TRUE)
  p <- callr::r_bg(interrupt_child, args = list(model = model, marker = marker),
                   libpath = .libPaths())
  on.exit(if (p$is_alive()) p$kill(), add = TRUE)
  deadline <- Sys.time() + 30
  while (!file.exists(marker) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  if (!file.exists(marker)) {
    p$kill()
    fail(paste("the child never started its fit:", paste(p$read_all_error_lines(),
                                                         collapse = "\n")))
    return(NULL)
  }
  # Let the .Call get well into its iterations before interrupting.
  Sys.sleep(0.5)
  expect_true(p$is_alive())
  p$interrupt()
  p$wait(timeout = 20000)
  if (p$is_alive()) {
    p$kill()
    fail("the fit did not end after the interrupt")
    return(NULL)
  }
  p$get_result()
}

test_that("an interrupt ends a never-converging fit as an R interrupt, with no result", {
  skip_on_cran()
  skip_if_not_installed("callr")
  for (model in c("linear", "poisson")) {
    out <- run_interrupted(model)
    if (is.null(out)) next
    expect_identical(out$kind, "interrupt", label = model)
    expect_true("interrupt" %in% out$class, label = model)
    expect_false(out$has_result, label = model)
    # The session is sound afterwards: the next fit runs and gives the usual answer.
    expect_named(out$fresh, names(out$expected))
    expect_identical(out$fresh, out$expected, label = model)
  }
})
