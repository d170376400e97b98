# A user interrupt (SIGINT) must end any long computation of the package as an R interrupt:
# no result, no changed option, and a session that fits again with the usual answer. Each
# case runs in a child R process that the test interrupts once the case's compiled code is
# under way: the child writes a marker just before the call, or, for calls made through the
# interface, as the internal caller of the compiled code starts (a trace on it).

# Runs in the child. `case` names one of the computations set up here; each keeps going for
# far longer than the test waits: a negative tolerance, tol = 0 from a start far from the
# answer, or rounds of the start without end.
interrupt_child <- function(case, marker) {
  library(Tamsel)
  set.seed(5)
  small <- Tamsel::simulate_linear(40, 8, 1, seed = 3)$Y
  refit <- function() unclass(Tamsel::fit_linear(small, 1, tol = 1e-4, n_threads = 1))[c("theta", "A", "obj")]
  expected <- refit()
  mark <- function() writeLines("started", marker)
  mark_on <- function(caller) {
    trace(caller, tracer = bquote(writeLines("started", .(marker))),
          where = asNamespace("Tamsel"), print = FALSE)
  }
  routine_problem <- function(model) {
    N <- 60
    J <- 15
    theta <- cbind(1, matrix(rnorm(N * 2, sd = 0.5), N))
    A <- matrix(runif(J * 3, 0, 0.5), J)
    Y <- theta %*% t(A) + matrix(rnorm(N * J, sd = 0.3), N)
    if (model == "poisson") Y <- matrix(as.double(rpois(N * J, exp(theta %*% t(A)))), N)
    list(Y = Y, Omega = matrix(1, N, J), theta = theta, A = A, Q = matrix(1, J, 3))
  }
  big <- function(model) {
    N <- 20000
    J <- 200
    sim <- switch(model, linear = simulate_linear(N, J, 2, seed = 1),
                  poisson = simulate_poisson(N, J, 2, seed = 2),
                  logistic = simulate_logistic(N, J, 2, seed = 3))
    list(Y = sim$Y, start = list(theta = cbind(1, matrix(rnorm(N * 2, sd = 0.1), N)),
                                 A = matrix(runif(J * 3, -0.1, 0.1), J)))
  }
  run <- switch(case,
    routine_linear = {
      p <- routine_problem("linear")
      function() {
        mark()
        .Call(Tamsel:::`_Tamsel_CJMLE_linear`, p$Y, p$Omega, p$theta, p$A, p$Q, 0.5, 4, -1, FALSE)
      }
    },
    routine_poisson = {
      p <- routine_problem("poisson")
      function() {
        mark()
        .Call(Tamsel:::`_Tamsel_confirm_CJMLE_poisson_cpp`, p$Y, p$Omega, p$theta, p$A, p$Q, 3, -1)
      }
    },
    fit_linear = , fit_poisson = , fit_logistic = {
      model <- sub("fit_", "", case, fixed = TRUE)
      b <- big(model)
      mark_on(".native_fit")
      fit <- switch(model, linear = fit_linear, poisson = fit_poisson, logistic = fit_logistic)
      function() fit(b$Y, 2, start = b$start, tol = 0, max_iter = 1e9, n_threads = 2)
    },
    # The interface's own entry with verbose progress, and a tolerance that never stops it.
    fit_verbose = {
      b <- big("linear")
      data <- Tamsel:::.prepare_data(b$Y, NULL, "linear", 2L)
      function() {
        mark()
        Tamsel:::.native_fit(data, "linear", b$start$theta, b$start$A, NULL, 1, 5, -Inf, 1e9,
                             TRUE, 2L)
      }
    },
    start = {
      b <- big("linear")
      data <- Tamsel:::.prepare_data(b$Y, NULL, "linear", 2L)
      function() {
        mark()
        Tamsel:::.native_start(data, "linear", 2L, NULL, 5, 2L, rounds = c(1e6, 1))
      }
    })
  options(Tamsel.threads = NULL)
  messages <- character(0)
  outcome <- tryCatch(
    withCallingHandlers({
      result <- run()
      list(kind = "returned")
    }, message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    }),
    interrupt = function(cnd) list(kind = "interrupt", class = class(cnd)),
    error = function(cnd) list(kind = "error", message = conditionMessage(cnd)))
  if (case %in% c("fit_linear", "fit_poisson", "fit_logistic")) {
    untrace(".native_fit", where = asNamespace("Tamsel"))
  }
  outcome$has_result <- exists("result", inherits = FALSE)
  outcome$messages <- messages
  outcome$thread_option <- getOption("Tamsel.threads")
  outcome$fresh <- refit()
  outcome$expected <- expected
  outcome
}

run_interrupted <- function(case, wait = 1) {
  marker <- tempfile("started-")
  on.exit(unlink(marker), add = TRUE)
  p <- callr::r_bg(interrupt_child, args = list(case = case, marker = marker),
                   libpath = .libPaths())
  on.exit(if (p$is_alive()) p$kill(), add = TRUE)
  deadline <- Sys.time() + 60
  while (!file.exists(marker) && p$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  if (!file.exists(marker)) {
    p$kill()
    fail(paste(case, "never started:", paste(p$read_all_error_lines(), collapse = "\n")))
    return(NULL)
  }
  # Well into the compiled code, and, for a verbose fit, past its first progress line.
  Sys.sleep(wait)
  expect_true(p$is_alive(), label = paste(case, "still running when interrupted"))
  p$interrupt()
  p$wait(timeout = 30000)
  if (p$is_alive()) {
    p$kill()
    fail(paste(case, "did not end after the interrupt"))
    return(NULL)
  }
  p$get_result()
}

test_that("an interrupt ends every long computation with no result, and R fits again", {
  skip_on_cran()
  skip_if_not_installed("callr")
  cases <- c(routine_linear = 0.5, routine_poisson = 0.5, fit_linear = 0.5, fit_poisson = 0.5,
             fit_logistic = 0.5, fit_verbose = 2.5, start = 0.5)
  for (case in names(cases)) {
    out <- run_interrupted(case, cases[[case]])
    if (is.null(out)) next
    expect_identical(out$kind, "interrupt", label = case)
    expect_false(out$has_result, label = case)
    expect_null(out$thread_option, label = case)
    expect_identical(out$fresh, out$expected, label = case)
    if (case == "fit_verbose") {
      # Progress came while the fit ran, at most about once a second.
      progress <- grep("^iteration [0-9]+: objective", out$messages, value = TRUE)
      expect_gte(length(progress), 1)
      expect_lte(length(progress), 4)
    }
  }
})
