# How the two routines take their R arguments: the shapes and types they refuse and with
# which condition, which error wins when several arguments are bad, what they accept as
# doubles, and that nothing the caller passed is changed.

routines <- list(
  linear = list(args = function() rt_linear_args(rt_linear_problem()), call = rt_call_linear,
                order = c("Y", "Omega", "Q", "flag", "tol", "C", "sigma_square", "A",
                          "theta")),
  poisson = list(args = function() rt_poisson_args(rt_poisson_problem()), call = rt_call_poisson,
                 order = c("Y", "Omega", "Q", "tol", "C", "A", "theta"))
)

not_a_matrix <- "Not a matrix."
type_msg <- function(type, target = "double") {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
}
extent_msg <- function(n) sprintf("Expecting a single value: [extent=%d].", n)

# Bad values by kind of argument, with the message and the exception type each must give.
# Matrices that are only read are tested for type before shape; starting matrices, which
# are copied, for shape before type.
bad_values <- function(arg) {
  read_in_place <- list(
    list("vector without dim", 1:6, not_a_matrix, "Rcpp::not_a_matrix"),
    list("3-d array", array(0, c(2, 2, 2)), not_a_matrix, "Rcpp::not_a_matrix"),
    list("character matrix", matrix("1", 2, 2), type_msg("character"),
         "Rcpp::not_compatible"),
    list("data frame", data.frame(a = 1:2, b = 3:4), type_msg("list"),
         "Rcpp::not_compatible"),
    list("list", list(1, 2), type_msg("list"), "Rcpp::not_compatible")
  )
  copied <- list(
    list("vector without dim", 1:6, not_a_matrix, "Rcpp::not_a_matrix"),
    list("3-d array", array(0, c(2, 2, 2)), not_a_matrix, "Rcpp::not_a_matrix"),
    list("data frame", data.frame(a = 1:2, b = 3:4), not_a_matrix, "Rcpp::not_a_matrix"),
    list("character matrix", matrix("1", 2, 2), type_msg("character"),
         "Rcpp::not_compatible")
  )
  number <- list(
    list("length 0", numeric(0), extent_msg(0), "Rcpp::not_compatible"),
    list("length 2", c(1, 2), extent_msg(2), "Rcpp::not_compatible"),
    list("character", "1", type_msg("character"), "Rcpp::not_compatible"),
    list("list", list(1), type_msg("list"), "Rcpp::not_compatible")
  )
  logical_flag <- list(
    list("length 0", logical(0), extent_msg(0), "Rcpp::not_compatible"),
    list("length 2", c(TRUE, FALSE), extent_msg(2), "Rcpp::not_compatible"),
    list("character", "TRUE", type_msg("character", "logical"), "Rcpp::not_compatible")
  )
  switch(arg, Y = , Omega = , Q = read_in_place, theta = , A = copied, flag = logical_flag,
         number)
}

test_that("bad arguments are refused with Rcpp's messages and condition classes", {
  for (routine in names(routines)) {
    r <- routines[[routine]]
    good <- r$args()
    for (arg in r$order) {
      for (case in bad_values(arg)) {
        label <- sprintf("%s: %s as %s", routine, arg, case[[1]])
        err <- rt_caught_error(r$call(rt_replace_args(good, setNames(list(case[[2]]), arg))))
        expect_false(is.null(err), label = label)
        expect_identical(conditionMessage(err), case[[3]], label = label)
        expect_identical(class(err), rt_cpp_error_class(case[[4]]), label = label)
      }
    }
  }
})

test_that("when several arguments are bad, the first in conversion order is reported", {
  # Each argument gets one of two bad values with different messages; every adjacent pair
  # in the conversion order is tried both ways round, so the message shows which of the
  # two was converted first whatever the values.
  two_bad <- function(arg) {
    switch(arg,
           Y = , Omega = , Q = , theta = , A =
             list(list(1:6, not_a_matrix), list(matrix("1", 2, 2), type_msg("character"))),
           flag = list(list(logical(0), extent_msg(0)), list(c(TRUE, NA), extent_msg(2))),
           list(list(numeric(0), extent_msg(0)), list(c(1, 2), extent_msg(2))))
  }
  for (routine in names(routines)) {
    r <- routines[[routine]]
    good <- r$args()
    for (k in seq_len(length(r$order) - 1)) {
      first <- r$order[k]
      second <- r$order[k + 1]
      for (swap in c(FALSE, TRUE)) {
        b1 <- two_bad(first)[[if (swap) 2 else 1]]
        b2 <- two_bad(second)[[if (swap) 1 else 2]]
        args <- rt_replace_args(good, setNames(list(b1[[1]], b2[[1]]), c(first, second)))
        err <- rt_caught_error(r$call(args))
        expect_identical(conditionMessage(err), b1[[2]],
                         label = sprintf("%s: bad %s with bad %s", routine, first, second))
      }
    }
  }
  # The pairs named for each routine, further apart in the order.
  lin <- routines$linear$args()
  expect_identical(
    conditionMessage(rt_caught_error(rt_call_linear(rt_replace_args(lin, list(Q = 1:3, tol = 1:2))))),
    not_a_matrix)
  expect_identical(
    conditionMessage(rt_caught_error(rt_call_linear(rt_replace_args(lin, list(tol = 1:2, theta = 1:3))))),
    extent_msg(2))
  pois <- routines$poisson$args()
  expect_identical(
    conditionMessage(rt_caught_error(rt_call_poisson(rt_replace_args(pois, list(Q = 1:3, tol = 1:2))))),
    not_a_matrix)
})

test_that("integer and logical matrices and integer numbers are used as doubles", {
  # Integer-valued data and starting values, so that the integer versions hold exactly
  # the same numbers.
  lp <- rt_linear_problem()
  lp$Y <- round(3 * lp$Y)
  lp$theta <- cbind(1, matrix(c(-1, 0, 1), nrow(lp$theta), 2))
  lp$A <- round(2 * lp$A)
  pp <- rt_poisson_problem()
  pp$theta <- cbind(1, matrix(c(-1, 0, 1, 0), nrow(pp$theta), 2))
  pp$A <- pp$Q
  as_int <- function(x) { storage.mode(x) <- "integer"; x }
  as_lgl <- function(x) { storage.mode(x) <- "logical"; x }
  cases <- list(
    list("Y", as_int), list("Omega", as_int), list("Omega", as_lgl), list("Q", as_int),
    list("Q", as_lgl), list("theta", as_int), list("A", as_int), list("C", as.integer),
    list("tol", function(x) 1L)
  )
  for (routine in names(routines)) {
    args <- if (routine == "linear") rt_linear_args(lp) else rt_poisson_args(pp)
    args$tol <- 1e-3
    call <- routines[[routine]]$call
    expected <- call(args)
    for (case in cases) {
      nm <- case[[1]]
      changed <- args
      changed[[nm]] <- case[[2]](args[[nm]])
      as_double <- args
      as_double[[nm]] <- changed[[nm]]
      storage.mode(as_double[[nm]]) <- "double"
      expect_identical(call(changed), call(as_double),
                       label = sprintf("%s with %s as %s", routine, nm, typeof(changed[[nm]])))
    }
    all_int <- args
    for (nm in c("Y", "Omega", "Q", "theta", "A")) all_int[[nm]] <- as_int(args[[nm]])
    expect_identical(call(all_int), expected, label = paste(routine, "all integer"))
  }
  # An integer variance comes back as the double it was converted to.
  res <- rt_call_linear(rt_replace_args(rt_linear_args(lp), list(sigma_square = 2L)))
  expect_identical(res$sigma_square, 2)
})

test_that("flag is accepted as any logical scalar and changes nothing", {
  args <- rt_linear_args(rt_linear_problem())
  expected <- rt_call_linear(rt_replace_args(args, list(flag = FALSE)))
  for (flag in list(TRUE, NA, 1L, 0, NA_integer_)) {
    expect_identical(rt_call_linear(rt_replace_args(args, list(flag = flag))), expected,
                     label = paste("flag =", deparse(flag)))
  }
  expect_identical(Tamsel:::.cjmle_linear(args$Y, args$Omega, args$theta, args$A, args$Q,
                                          args$sigma_square, args$C, args$tol, TRUE),
                   expected)
})

test_that("the objects passed in are unchanged after a fit", {
  for (routine in names(routines)) {
    r <- routines[[routine]]
    args <- r$args()
    # Integer versions too: a conversion must not write back into the caller's object.
    int_args <- args
    int_args$Omega <- matrix(as.integer(args$Omega), nrow(args$Omega))
    int_args$Q <- matrix(as.integer(args$Q), nrow(args$Q))
    for (a in list(args, int_args)) {
      before <- lapply(a, rt_deep_copy)
      res <- r$call(a)
      expect_named(res)
      for (nm in names(a)) {
        expect_identical(a[[nm]], before[[nm]], label = paste(routine, nm))
      }
    }
  }
})

test_that("double data, indicator and pattern are read in place, not duplicated", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  for (routine in names(routines)) {
    r <- routines[[routine]]
    args <- r$args()
    Y <- args$Y
    Omega <- args$Omega
    Q <- args$Q
    Y_before <- rt_deep_copy(Y)
    tracemem(Y)
    tracemem(Omega)
    tracemem(Q)
    out <- capture.output(res <- r$call(rt_replace_args(args, list(Y = Y, Omega = Omega, Q = Q))))
    untracemem(Y)
    untracemem(Omega)
    untracemem(Q)
    expect_identical(out, character(0), label = paste(routine, "duplications"))
    expect_identical(Y, Y_before)
    expect_type(res$obj, "double")
  }
})

test_that("the routines are registered with their argument counts and R enforces them", {
  routines_table <- getDLLRegisteredRoutines("Tamsel")$.Call
  counts <- vapply(routines_table, function(r) r$numParameters, numeric(1))
  # The two model routines come first; after them, the entries of the package's interface.
  expect_identical(names(routines_table)[1:2],
                   c("_Tamsel_CJMLE_linear", "_Tamsel_confirm_CJMLE_poisson_cpp"))
  expect_identical(unname(counts[c("_Tamsel_CJMLE_linear",
                                   "_Tamsel_confirm_CJMLE_poisson_cpp")]), c(9, 7))
  interface <- c(`_Tamsel_scan_data` = 5, `_Tamsel_default_start` = 8,
                 `_Tamsel_fit_model` = 16, `_Tamsel_fold_deal` = 3, `_Tamsel_fold_mask` = 4,
                 `_Tamsel_held_out_loss` = 8, `_Tamsel_score_rows` = 8,
                 `_Tamsel_mpi_built` = 0, `_Tamsel_mpi_setup` = 1, `_Tamsel_mpi_agree` = 2,
                 `_Tamsel_mpi_sum` = 2, `_Tamsel_mpi_broadcast` = 2,
                 `_Tamsel_mpi_bytes_sent` = 0, `_Tamsel_fit_across` = 15,
                 `_Tamsel_start_across` = 11)
  expect_setequal(names(routines_table)[-(1:2)], names(interface))
  expect_identical(counts[names(interface)], interface)

  a <- rt_poisson_args(rt_poisson_problem())
  expect_error(
    .Call(Tamsel:::`_Tamsel_confirm_CJMLE_poisson_cpp`, a$Y, a$Omega, a$theta, a$A, a$Q, a$C,
          a$tol, a$tol),
    "Incorrect number of arguments (8), expecting 7", fixed = TRUE)
  l <- rt_linear_args(rt_linear_problem())
  expect_error(
    .Call(Tamsel:::`_Tamsel_CJMLE_linear`, l$Y, l$Omega, l$theta, l$A, l$Q,
          l$sigma_square, l$C, l$tol),
    "Incorrect number of arguments (8), expecting 9", fixed = TRUE)
  # Lookup by name is switched off: only the registered symbols are found.
  expect_error(.Call("_Tamsel_CJMLE_linear", PACKAGE = "Tamsel", l$Y, l$Omega, l$theta,
                     l$A, l$Q, l$sigma_square, l$C, l$tol, l$flag), NA)
  expect_error(.Call("CJMLE_linear", PACKAGE = "Tamsel"), "not available")
})

test_that("results are intact when memory is reclaimed during the call", {
  # Every allocation collects garbage, so any R object that the routine leaves
  # unprotected while it builds the result is lost. Run apart: such a loss may crash R.
  small <- list(Y = matrix(c(1, 2, 0, 3, 1, 2, 2, 0), 4), Omega = matrix(1L, 4, 2),
                theta = cbind(1, c(0.1, -0.2, 0.3, 0)), A = matrix(c(0.2, 0.1, 0.3, -0.1), 2),
                Q = matrix(1, 2, 2))
  fits <- function(a) {
    list(
      linear = .Call(Tamsel:::`_Tamsel_CJMLE_linear`, a$Y, a$Omega, a$theta, a$A, a$Q, 1, 5,
                     Inf, FALSE),
      poisson = .Call(Tamsel:::`_Tamsel_confirm_CJMLE_poisson_cpp`, a$Y, a$Omega, a$theta,
                      a$A, a$Q, 5, Inf))
  }
  expected <- fits(small)
  tortured <- rt_in_child(function(fits, a) {
    loadNamespace("Tamsel")
    gctorture(TRUE)
    on.exit(gctorture(FALSE))
    fits(a)
  }, args = list(fits = fits, a = small), timeout = 60)
  expect_identical(tortured, expected)
})

# ---- The data set behind a handle --------------------------------------------------------

# A small data set of each kind, scanned for `model`, and a start that fits it.
rt_handle_case <- function(kind, model = "linear") {
  Y <- matrix(c(1, 0, 2, 1, 3, 1, 0, 2, 1, 2, 0, 1, 2, 1, 1, 0, 1, 3, 2, 0), 5)
  Y[2, 3] <- NA
  if (kind == "sparse") Y <- methods::as(Matrix::Matrix(Y, sparse = TRUE), "generalMatrix")
  absent <- if (kind == "sparse") "missing"
  data <- Tamsel:::.prepare_data(Y, NULL, model, 1L, absent)
  list(Y = Y, data = data, absent = absent,
       theta = cbind(1, c(0.3, -0.2, 0.1, 0, -0.4)), A = cbind(0.5, c(0.2, 0.1, -0.3, 0.4)))
}

rt_handle_fit <- function(case, handle = case$data$handle, model = "linear") {
  data <- case$data
  data$handle <- handle
  Tamsel:::.native_fit(data, model, case$theta, case$A, NULL, 1, 5, 1e-8, 50, FALSE, 1L)
}

test_that("every entry that reads a data set refuses what is not a live handle of it", {
  for (kind in c("dense", "sparse")) {
    case <- rt_handle_case(kind)
    saved <- unserialize(serialize(case$data$handle, NULL))
    not_ours <- methods::new("externalptr")
    bad <- list(
      list("a saved and loaded handle", saved, "no longer holds its data"),
      list("a foreign external pointer", not_ours, "must be the handle of a data set"),
      list("the data themselves", case$Y, "must be the handle of a data set"),
      list("NULL", NULL, "must be the handle of a data set"),
      list("a list", list(case$data$handle), "must be the handle of a data set"))
    deal <- Tamsel:::.native_fold_deal(case$data, 2, 1)
    for (b in bad) {
      data <- case$data
      data$handle <- b[[2]]
      calls <- list(
        start = function() Tamsel:::.native_start(data, "linear", 1L, NULL, 5, 1L),
        fit = function() rt_handle_fit(case, b[[2]]),
        deal = function() Tamsel:::.native_fold_deal(data, 2, 1),
        mask = function() Tamsel:::.native_fold_mask(data, deal, 1, 1L),
        held_out = function() {
          Tamsel:::.native_held_out_loss(data, deal, 1, case$theta, case$A, "linear",
                                         numeric(0), 1L)
        })
      for (entry in names(calls)) {
        expect_error(calls[[entry]](), b[[3]], fixed = TRUE,
                     label = sprintf("%s Y: %s given %s", kind, entry, b[[1]]))
      }
    }
    # The live handle still works after its copies were refused.
    expect_true(is.finite(rt_handle_fit(case)$obj), label = kind)
  }
})

test_that("a data set answers only for the model it was scanned for", {
  case <- rt_handle_case("dense", "poisson")
  deal <- Tamsel:::.native_fold_deal(case$data, 2, 1)
  for (model in c("linear", "logistic")) {
    expect_error(Tamsel:::.native_start(case$data, model, 1L, NULL, 5, 1L),
                 "scanned for another model", fixed = TRUE, label = model)
    expect_error(rt_handle_fit(case, model = model), "scanned for another model", fixed = TRUE,
                 label = model)
    expect_error(Tamsel:::.native_held_out_loss(case$data, deal, 1, case$theta, case$A, model,
                                                numeric(0), 1L),
                 "scanned for another model", fixed = TRUE, label = model)
  }
  expect_true(is.finite(rt_handle_fit(case, model = "poisson")$obj))
  # Folds are dealt over a sparse Y's stored cells, which means nothing when the others are
  # observed zeros.
  Y <- methods::as(Matrix::Matrix(case$Y, sparse = TRUE), "generalMatrix")
  zero <- Tamsel:::.prepare_data(Y, NULL, "poisson", 1L, "zero")
  expect_error(Tamsel:::.native_fold_deal(zero, 2, 1), "unstored cells must be missing",
               fixed = TRUE)
})

test_that("a handle keeps the data it reads alive, and its start and fit are those of the data", {
  for (kind in c("dense", "sparse")) {
    case <- rt_handle_case(kind)
    expected_start <- Tamsel:::.native_start(case$data, "linear", 1L, NULL, 5, 1L)
    expected_fit <- rt_handle_fit(case)
    # The handle alone: the R objects it reads are referenced by nothing else, and memory is
    # reclaimed before every use.
    handle <- Tamsel:::.native_scan(rt_deep_copy(case$Y), NULL, "linear",
                                    case$absent, 1L)$handle
    alone <- list(handle = handle)
    # Memory that a lost object left behind is soon taken by new objects of its size.
    refill <- function() {
      invisible(gc())
      n <- if (kind == "sparse") length(case$Y@x) else length(case$Y)
      lapply(seq_len(2000), function(i) stats::runif(n, 1e6, 2e6))
    }
    junk <- refill()
    expect_identical(Tamsel:::.native_start(alone, "linear", 1L, NULL, 5, 1L), expected_start,
                     label = kind)
    junk <- refill()
    expect_identical(rt_handle_fit(case, handle), expected_fit, label = kind)
    # A sparse Y whose slots are replaced after the scan: the handle still reads the old ones.
    if (kind == "sparse") {
      Y <- rt_deep_copy(case$Y)
      handle <- Tamsel:::.native_scan(Y, NULL, "linear", "missing", 1L)$handle
      Y@x <- Y@x + 100
      Y@i <- rev(Y@i)
      junk <- refill()
      expect_identical(rt_handle_fit(case, handle), expected_fit)
    }
  }
})
