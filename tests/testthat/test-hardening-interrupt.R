# A user interrupt during a fit started through fit_linear(), fit_poisson() or fit_logistic()
# must end it as an R interrupt: no fit object, the thread option put back, and a session
# that fits again with the usual result. The fit runs in a child process that the test interrupts; the
# child writes a marker as the native fit begins (a trace on the internal caller), so the
# interrupt lands inside the compiled fit and not in the R code before it.

interface_interrupt_child <- function(model, marker) {
  library(Tamsel)
  set.seed(5)
  N <- 20000
  J <- 200
  sim <- switch(model, linear = simulate_linear(N, J, 2, seed = 1),
                poisson = simulate_poisson(N, J, 2, seed = 2),
                logistic = simulate_logistic(N, J, 2, seed = 3))
  # A start far from the answer and tol = 0 keep the fit busy for many seconds.
  start <- list(theta = cbind(1, matrix(rnorm(N * 2, sd = 0.1), N)),
                A = matrix(runif(J * 3, -0.1, 0.1), J))
  fit <- switch(model, linear = fit_linear, poisson = fit_poisson, logistic = fit_logistic)
  small <- sim$Y[1:40, 1:8]
  refit <- function() unclass(fit(small, 1, tol = 1e-4, n_threads = 1))[c("theta", "A", "obj")]
  expected <- refit()
  # Every fit of the interface reaches the compiled code through this caller.
  caller <- ".native_fit"
  trace(caller, tracer = bquote(writeLines("started", .(marker))), where = asNamespace("Tamsel"),
        print = FALSE)
  options(Tamsel.n_threads = NULL)
  outcome <- tryCatch({
    result <- fit(sim$Y, 2, start = start, tol = 0, n_threads = 2)
    list(kind = "returned")
  }, interrupt = function(cnd) list(kind = "interrupt"),
  error = function(cnd) list(kind = "error", message = conditionMessage(cnd)))
  untrace(caller, where = asNamespace("Tamsel"))
  outcome$has_result <- exists("result", inherits = FALSE)
  outcome$thread_option <- getOption("Tamsel.n_threads")
  outcome$fresh <- refit()
  outcome$expected <- expected
  outcome
}

test_that("an interrupt ends a fit of the interface, which leaves no object and can fit again", {
  skip_on_cran()
  skip_if_not_installed("callr")
  for (model in c("linear", "poisson", "logistic")) {
    marker <- tempfile("fit-started-")
    p <- callr::r_bg(interface_interrupt_child, args = list(model = model, marker = marker),
                     libpath = .libPaths())
    deadline <- Sys.time() + 60
    while (!file.exists(marker) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
    if (!file.exists(marker)) {
      p$kill()
      fail(paste(model, "fit never started:", paste(p$read_all_error_lines(), collapse = "\n")))
      next
    }
    Sys.sleep(0.5)
    expect_true(p$is_alive(), label = paste(model, "fit still running when interrupted"))
    p$interrupt()
    p$wait(timeout = 30000)
    if (p$is_alive()) {
      p$kill()
      fail(paste(model, "fit did not end after the interrupt"))
      next
    }
    out <- p$get_result()
    unlink(marker)
    expect_identical(out$kind, "interrupt", label = model)
    expect_false(out$has_result, label = model)
    expect_null(out$thread_option, label = model)
    expect_identical(out$fresh, out$expected, label = model)
  }
})
