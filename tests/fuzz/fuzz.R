# Fuzzing of the compiled routines and the exported functions. Every call gets arguments
# generated from a seed of its own, so any single call can be made again on its own (see
# run.R, --replay). A call may end in an R error, a result or a timeout; a crash of R, an
# argument changed by the call, a malformed routine result or a changed thread option are
# faults. Sourced by the driver and by the child processes it starts, which run as R CMD
# check does (_R_CHECK_LIMIT_CORES_ set): a fit that leaves n_threads to its default takes
# at most 2 threads, unless the generated option Tamsel.threads asks for more.

# ---- values ---------------------------------------------------------------------------

fz_pick <- function(x) x[[sample.int(length(x), 1L)]]
fz_chance <- function(p) stats::runif(1) < p

# A closure made here, in the global environment, so that a copy of it is identical to it.
fz_identity <- function(x) x

fz_specials <- c(NA, NaN, Inf, -Inf, 0, -0, 1e308, -1e308, 5e-324)

fz_double_matrix <- function(r, c) {
  m <- matrix(stats::rnorm(r * c), r, c)
  if (r * c > 0 && fz_chance(0.3)) {
    m[sample.int(r * c, min(r * c, sample.int(3L, 1L)))] <- fz_pick(as.list(fz_specials))
  }
  m
}

# Anything but a usable numeric matrix of r x c, or such a matrix in another storage type.
fz_matrix_variant <- function(r, c) {
  r2 <- fz_pick(list(r, r + 1L, max(r - 1L, 0L), 0L, c))
  c2 <- fz_pick(list(c, c + 1L, max(c - 1L, 0L), 0L, r))
  kind <- fz_pick(list(
    "shape", "shape", "integer", "logical", "complex", "raw", "character", "specials",
    "no dim", "3-d", "3-d flat", "data frame", "list", "list matrix", "factor", "NULL",
    "function", "environment", "scalar", "empty", "row names", "long dim"))
  switch(kind,
    shape = fz_double_matrix(r2, c2),
    integer = matrix(sample(c(-3L, 0L, 1L, 7L, NA_integer_), r * c, TRUE), r, c),
    logical = matrix(sample(c(TRUE, FALSE, NA), r * c, TRUE), r, c),
    complex = matrix(complex(real = stats::rnorm(r * c), imaginary = 1), r, c),
    raw = matrix(as.raw(sample.int(256L, r * c, TRUE) - 1L), r, c),
    character = matrix(as.character(stats::rnorm(r * c)), r, c),
    specials = matrix(sample(fz_specials, r * c, TRUE), r, c),
    "no dim" = stats::rnorm(r2 * c2),
    "3-d" = array(stats::rnorm(r * c * 2), c(r, c, 2L)),
    "3-d flat" = array(stats::rnorm(r * c), c(r, c, 1L)),
    "data frame" = as.data.frame(fz_double_matrix(max(r, 1L), max(c, 1L))),
    list = as.list(stats::rnorm(r * c)),
    "list matrix" = matrix(as.list(stats::rnorm(r * c)), r, c),
    factor = structure(factor(sample(c("a", "b"), r * c, TRUE)), dim = c(r, c)),
    "NULL" = NULL,
    "function" = fz_pick(list(sum, fz_identity)),
    environment = list2env(list(x = 1)),
    scalar = fz_pick(list(1, NA_real_, "1", 1L, TRUE)),
    empty = matrix(numeric(0), 0L, 0L),
    "row names" = {
      m <- fz_double_matrix(r, c)
      dimnames(m) <- list(if (r > 0) paste0("p", seq_len(r)), if (c > 0) paste0("i", seq_len(c)))
      m
    },
    "long dim" = structure(stats::rnorm(r2 * c2), dim = c(r2 * c2, 1L)))
}

# Y in any storage the interface reads in place: double, integer or logical, with NA, NaN or
# NA_integer_ cells, sometimes whole rows or columns missing.
fz_data_kind <- function(Y) {
  if (!is.matrix(Y) || !is.double(Y) || length(Y) == 0) return(Y)
  Y <- switch(fz_pick(list("double", "double", "integer", "logical")),
    double = Y,
    integer = {
      Z <- suppressWarnings(matrix(as.integer(round(Y)), nrow(Y), ncol(Y)))
      Z
    },
    logical = matrix(Y > stats::median(Y), nrow(Y), ncol(Y)))
  if (fz_chance(0.5)) Y[sample.int(length(Y), 1L + length(Y) %/% 6L)] <- NA
  if (is.double(Y) && fz_chance(0.2)) Y[sample.int(length(Y), 1L)] <- NaN
  if (fz_chance(0.15)) Y[sample.int(nrow(Y), 1L), ] <- NA
  if (fz_chance(0.15)) Y[, sample.int(ncol(Y), 1L)] <- NA
  Y
}

# A sparse matrix of Y's stored cells (some NA, NaN or Inf), or one whose slots are broken
# in one of the ways a hand-made or damaged object can be: lengths, order, ranges, types,
# dimensions (zero, or with a product beyond 2^32).
fz_sparse <- function(Y, broken = 0.3) {
  if (!is.matrix(Y) || !is.numeric(Y)) return(Y)
  Y[is.na(Y)] <- 0
  keep <- matrix(stats::runif(length(Y)) < 0.5, nrow(Y), ncol(Y))
  w <- which(keep, arr.ind = TRUE)
  S <- Matrix::sparseMatrix(i = w[, 1], j = w[, 2], x = as.double(Y[w]), dims = dim(Y))
  if (length(S@x) && fz_chance(0.3)) S@x[sample.int(length(S@x), 1L)] <- fz_pick(list(NA, NaN, Inf, -1))
  if (!fz_chance(broken)) return(S)
  set_slot <- function(name, value) {
    methods::slot(S, name, check = FALSE) <- value
    S
  }
  n <- length(S@i)
  switch(fz_pick(list("p length", "p order", "p start", "p end", "i range", "i negative",
                      "i order", "x length", "x type", "i type", "dim length", "dim zero",
                      "dim huge", "dim negative")),
    "p length" = set_slot("p", S@p[-1]),
    "p order" = set_slot("p", rev(S@p)),
    "p start" = set_slot("p", S@p + 1L),
    "p end" = set_slot("p", c(S@p[-length(S@p)], n + 5L)),
    "i range" = if (n) set_slot("i", replace(S@i, 1L, nrow(S) + 3L)) else S,
    "i negative" = if (n) set_slot("i", replace(S@i, 1L, -1L)) else S,
    "i order" = if (n > 1) set_slot("i", rev(S@i)) else S,
    "x length" = set_slot("x", S@x[-1]),
    "x type" = set_slot("x", as.integer(S@x)),
    "i type" = set_slot("i", as.double(S@i)),
    "dim length" = set_slot("Dim", c(S@Dim, 1L)),
    "dim zero" = set_slot("Dim", c(0L, S@Dim[2])),
    "dim huge" = {
      # The stored cells stay in range; the dimensions' product passes 2^32.
      set_slot("Dim", c(max(S@Dim[1], 70000L), 70000L))
    },
    "dim negative" = set_slot("Dim", c(-1L, S@Dim[2])))
}

# Omega as the interface takes it: absent, or double, integer or logical, rarely with NA.
fz_omega_kind <- function(Omega) {
  if (!is.matrix(Omega) || !is.double(Omega)) return(Omega)
  switch(fz_pick(list("double", "integer", "logical", "NA")),
    double = Omega,
    integer = matrix(as.integer(Omega), nrow(Omega), ncol(Omega)),
    logical = matrix(Omega == 1, nrow(Omega), ncol(Omega)),
    "NA" = {
      if (length(Omega)) Omega[sample.int(length(Omega), 1L)] <- NA
      Omega
    })
}

# A number in the role of C, tol or sigma_square: mostly ordinary, sometimes anything.
# Negative tolerances are drawn too; a fit that never converges is ended by the time limit.
fz_number <- function(usual) {
  if (fz_chance(0.75)) return(usual)
  fz_pick(list(
    0, -1, 1e308, -1e308, 1e-300, Inf, -Inf, NaN, NA_real_, NA_integer_, NA, TRUE, 2L,
    1 + 2i, "1", as.raw(1), numeric(0), c(1, 2), NULL, list(1), sum, list2env(list(a = 1)),
    matrix(3, 1, 1), data.frame(x = 1), .Machine$double.xmax, -0.5, 1e10, -1e-12))
}

fz_flag <- function() {
  if (fz_chance(0.7)) return(fz_chance(0.5))
  fz_pick(list(FALSE, TRUE, NA, 0L, 2.5, "TRUE", logical(0), c(TRUE, FALSE), NULL, list(TRUE),
               as.raw(1), 1i))
}

fz_thread_option <- function() {
  if (fz_chance(0.6)) return(fz_pick(list(NULL, 1L, 2L)))
  fz_pick(list(NULL, 1L, 2L, 3, 0, -1, NA, NaN, Inf, 1e9, "2", TRUE, c(2, 2), list(2)))
}

# A consistent problem of N persons, J items and K columns (intercept included).
# With probability `odd`, any of the sizes, tiny and empty ones included.
fz_problem <- function(model, odd = 1) {
  any_size <- fz_chance(odd)
  N <- if (any_size) fz_pick(list(0L, 1L, 2L, 3L, 5L, 8L, 8L, 12L, 12L)) else fz_pick(list(5L, 8L, 12L))
  J <- if (any_size) fz_pick(list(0L, 1L, 2L, 3L, 4L, 6L, 6L, 7L, 7L)) else fz_pick(list(4L, 6L, 7L))
  K <- if (any_size) fz_pick(list(0L, 1L, 2L, 2L, 3L, 3L)) else fz_pick(list(2L, 3L))
  theta <- matrix(stats::rnorm(N * K, sd = 0.5), N, K)
  if (K > 0) theta[, 1] <- 1
  A <- matrix(stats::runif(J * K, -0.5, 0.5), J, K)
  m <- theta %*% t(A)
  Y <- switch(model,
    linear = m + stats::rnorm(N * J, sd = 0.3),
    poisson = matrix(as.double(stats::rpois(N * J, exp(pmin(m, 3)))), N, J),
    logistic = matrix(as.double(stats::rbinom(N * J, 1L, stats::plogis(m))), N, J),
    negbin = matrix(as.double(stats::rnbinom(N * J, size = 1.5, mu = exp(pmin(m, 3)))), N, J),
    # Four categories from cut points -1, 0, 1 about m.
    ordinal = matrix(as.double(1 + findInterval(m + stats::rlogis(N * J), c(-1, 0, 1))), N, J))
  Omega <- matrix(as.double(stats::runif(N * J) > 0.1), N, J)
  Q <- matrix(as.double(stats::runif(J * K) > 0.2), J, K)
  list(N = N, J = J, K = K, Y = Y, Omega = Omega, theta = theta, A = A, Q = Q)
}

# Replaces each matrix argument, with probability p, by a variant; so some calls have one
# bad argument, some several, and some mismatch the shapes of two good ones.
fz_matrix_args <- function(p, roles, prob) {
  dims <- list(Y = c(p$N, p$J), Omega = c(p$N, p$J), theta = c(p$N, p$K), A = c(p$J, p$K),
               Q = c(p$J, p$K))
  out <- p[roles]
  for (role in roles) {
    if (fz_chance(prob)) out[role] <- list(fz_matrix_variant(dims[[role]][1], dims[[role]][2]))
  }
  out
}

# ---- targets --------------------------------------------------------------------------

# Each returns list(fun = the function to call, args = its arguments).
fz_targets <- list(
  routine_linear = function() {
    p <- fz_problem("linear")
    m <- fz_matrix_args(p, c("Y", "Omega", "theta", "A", "Q"), 0.12)
    list(fun = Tamsel:::.cjmle_linear,
         args = c(m[c("Y", "Omega", "theta", "A", "Q")],
                  list(sigma_square = fz_number(fz_pick(list(1, 0.5))),
                       C = fz_number(fz_pick(list(3, 5))), tol = fz_number(1e-4),
                       flag = fz_flag())))
  },
  routine_poisson = function() {
    p <- fz_problem("poisson")
    m <- fz_matrix_args(p, c("Y", "Omega", "theta", "A", "Q"), 0.12)
    list(fun = Tamsel:::.cjmle_poisson,
         args = c(m[c("Y", "Omega", "theta", "A", "Q")],
                  list(C = fz_number(fz_pick(list(3, 5))), tol = fz_number(1e-4))))
  },
  entry_scan = function() {
    model <- fz_pick(list("linear", "poisson", "logistic", "negbin", "ordinal"))
    p <- fz_problem(model)
    m <- fz_matrix_args(p, c("Y", "Omega"), 0.15)
    list(fun = function(Y, Omega, model, n_threads) {
      .Call(Tamsel:::`_Tamsel_scan_data`, Y, Omega, model, 0L, n_threads)
    }, args = list(Y = fz_data_kind(m$Y),
                   Omega = if (fz_chance(0.4)) NULL else fz_omega_kind(m$Omega),
                   model = fz_pick(list(0L, 1L, 0, 1, 2L, 3L, 4L, -1L, NA_integer_, "0", NULL)),
                   n_threads = fz_pick(list(1, 2, 0, NA, 1e9, "2", NULL))))
  },
  entry_start = function() {
    model <- fz_pick(list("linear", "poisson", "logistic", "negbin", "ordinal"))
    p <- fz_problem(model)
    list(fun = fz_entry_start, args = list(Y = fz_data_kind(p$Y),
         Omega = if (fz_chance(0.5)) NULL else fz_omega_kind(p$Omega),
         model = model,
         n_factors = fz_pick(list(1, 2, max(p$K - 1L, 1L), 0, -1, 1e9, NA, "1")),
         Q = if (fz_chance(0.3)) fz_pick(list(p$Q, p$Q[, -1, drop = FALSE], "Q", NULL)) else NULL,
         C = fz_number(fz_pick(list(3, 6))),
         rounds = if (fz_chance(0.8)) c(1, 0) else
           fz_pick(list(c(0, 1), c(-1, 2), c(NA, 1), 1, c(2, 3, 4), c(1e7, 1))),
         handle = fz_handle_kind()))
  },
  entry_fit = function() {
    model <- fz_pick(list("linear", "poisson", "logistic", "negbin", "ordinal"))
    p <- fz_problem(model)
    m <- fz_matrix_args(p, c("theta", "A", "Q"), 0.12)
    list(fun = fz_entry_fit, args = list(Y = fz_data_kind(p$Y),
         Omega = if (fz_chance(0.5)) NULL else fz_omega_kind(p$Omega),
         theta = m$theta, A = m$A, Q = if (fz_chance(0.5)) NULL else m$Q, model = model,
         C = fz_number(fz_pick(list(3, 6))), tol = fz_number(1e-4),
         max_iter = fz_pick(list(1, 5, 1000, 0, -1, NA, Inf, "3")),
         verbose = fz_flag(), handle = fz_handle_kind(), exact = fz_flag(),
         solver = if (fz_chance(0.9)) fz_pick(list(0L, 1L)) else fz_pick(list(2L, NA_integer_, "1")),
         moves = if (fz_chance(0.9)) {
           fz_pick(list(c(TRUE, TRUE, TRUE), c(FALSE, TRUE, TRUE), c(TRUE, FALSE, TRUE),
                        c(TRUE, TRUE, FALSE), c(FALSE, FALSE, TRUE)))
         } else {
           fz_pick(list(TRUE, NA, NULL, c(TRUE, TRUE)))
         }))
  },
  entry_sparse = function() {
    model <- fz_pick(list("linear", "poisson", "logistic", "negbin", "ordinal"))
    p <- fz_problem(model)
    Y <- fz_sparse(p$Y, broken = 0.6)
    list(fun = fz_entry_sparse, args = list(Y = Y, model = model, A = p$A, theta = p$theta,
                                           absent = fz_pick(list(0L, 1L, 2L, NA_integer_, "1")),
                                           which = fz_pick(list("scan", "start", "fit")),
                                           handle = fz_handle_kind()))
  },
  sparse_fit = function() {
    model <- fz_pick(list("linear", "poisson", "logistic", "negbin", "ordinal"))
    p <- fz_problem(model, odd = 0.25)
    args <- list(Y = fz_sparse(p$Y, broken = 0.15), n_factors = max(p$K - 1L, 1L))
    # Every stored cell NA: with absent = "zero" only the unstored zeros are used, and the
    # methods that cover the used stored cells cover none.
    if (fz_chance(0.1) && methods::is(args$Y, "dgCMatrix")) {
      args$Y@x[] <- NA
      args$absent <- "zero"
    }
    if (is.null(args$absent) && fz_chance(0.6)) {
      args$absent <- fz_pick(list("missing", "zero", "zero", "none", NA, c("zero", "missing")))
    }
    if (fz_chance(0.1)) args$Omega <- p$Omega
    if (fz_chance(0.3)) args$max_iter <- fz_pick(list(1, 5))
    if (fz_chance(0.4)) args$solver <- fz_pick(list("newton", "gradient", "x"))
    if (fz_chance(0.3)) args$criterion <- fz_pick(list("optimality", "decrease", "x", NA))
    if (model == "ordinal") args$absent <- NULL
    fun <- switch(model, linear = Tamsel::fit_linear, poisson = Tamsel::fit_poisson,
                  logistic = Tamsel::fit_logistic, negbin = Tamsel::fit_negbin,
                  ordinal = Tamsel::fit_ordinal)
    list(fun = fun, args = args, methods = TRUE)
  },
  entry_cv = function() {
    model <- fz_pick(list("linear", "poisson", "logistic", "negbin", "ordinal"))
    p <- fz_problem(model)
    m <- fz_matrix_args(p, c("theta", "A"), 0.15)
    list(fun = fz_entry_cv, args = list(
         Y = if (fz_chance(0.3)) fz_sparse(p$Y, broken = 0.1) else fz_data_kind(p$Y),
         Omega = if (fz_chance(0.5)) NULL else fz_omega_kind(p$Omega), model = model,
         n_folds = if (fz_chance(0.85)) fz_pick(list(2, 3, 5)) else
           fz_pick(list(1, 0, -1, 2.5, NA, 1e10, "2", NULL)),
         fold = if (fz_chance(0.85)) fz_pick(list(1, 2)) else fz_pick(list(0, 6, NA, 1.5)),
         seed = if (fz_chance(0.85)) fz_pick(list(0, 1, 2^53)) else
           fz_pick(list(2^53 + 2, -1, NA, 1.5, Inf, "1")),
         handle = fz_handle_kind(),
         theta = m$theta, A = m$A,
         mask = if (fz_chance(0.85)) "fold" else fz_pick(list("integer", "short", "NULL"))))
  },
  fit_linear = function() fz_fit_call("linear"),
  fit_poisson = function() fz_fit_call("poisson"),
  fit_logistic = function() fz_fit_call("logistic"),
  fit_negbin = function() fz_fit_call("negbin"),
  fit_ordinal = function() fz_fit_call("ordinal"),
  select_n_factors = function() {
    model <- fz_pick(list("linear", "poisson", "logistic", "negbin", "ordinal"))
    p <- fz_problem(model, odd = 0.25)
    m <- fz_matrix_args(p, c("Y", "Omega"), 0.2)
    args <- list(Y = fz_missing_cells(m$Y),
                 model = if (fz_chance(0.7)) model else
                   fz_pick(list("linear", "poisson", "logistic", "negbin", "x", NA, 1,
                                c("linear", "poisson"))))
    if (fz_chance(0.5)) args$max_factors <- fz_pick(list(1, 2, 3, 0, -1, 1.5, NA, "2", 100, NULL))
    if (fz_chance(0.3)) args$Omega <- m$Omega
    # One radius, a grid of them (repeated, unsorted or with a bad one), or a bad value.
    if (fz_chance(0.3)) {
      args$C <- if (fz_chance(0.5)) fz_number(4) else
        fz_pick(list(c(2, 5), c(5, 1.5, 3, 3), c(2, NA), c(2, Inf), c(0.5, 2), c("2", "3"),
                     list(2, 3)))
    }
    if (fz_chance(0.3)) args$tol <- fz_number(1e-4)
    # As many folds as the used cells, or more, among the usual and the bad counts.
    if (fz_chance(0.6)) {
      args$cv_folds <- fz_pick(list(0, 2, 3, 5, 5, 1, -1, 2.5, NA, "3", 1e9, c(2, 3), NULL,
                                    if (is.matrix(m$Y)) sum(!is.na(m$Y))))
    }
    if (fz_chance(0.4)) args$seed <- fz_pick(list(1, 42, NA, "a", c(1, 2), Inf, 1e10, NULL))
    if (fz_chance(0.3)) args$keep_fits <- fz_pick(list(TRUE, FALSE, NA, 1, "yes"))
    if (fz_chance(0.2)) args$verbose <- fz_pick(list(TRUE, FALSE, NA))
    if (fz_chance(0.2)) args$max_iter <- fz_pick(list(1, 10, 0, NA))
    if (fz_chance(0.3)) args$solver <- fz_pick(list("newton", "gradient", NA))
    if (fz_chance(0.2)) args$criterion <- fz_pick(list("optimality", "decrease", 1))
    list(fun = Tamsel::select_n_factors, args = args)
  },
  simulate = function() {
    size <- function() if (fz_chance(0.7)) fz_pick(list(2, 3, 6)) else fz_pick(list(0, 1, -2, 2.5, NA, Inf, "3", NULL, c(3, 4), TRUE))
    args <- list(n_persons = size(), n_items = size())
    if (fz_chance(0.5)) args$n_factors <- fz_pick(list(1, 2, 3, 0, 10, NA, 1.5))
    if (fz_chance(0.5)) args$missing <- fz_pick(list(0, 0.3, 0.99, 1, -0.1, NA, "0.1"))
    if (fz_chance(0.3)) args$loadings <- fz_pick(list(c(0, 1), c(1, 0), 1, c(NA, 1), c(-Inf, 1)))
    if (fz_chance(0.3)) args$seed <- fz_pick(list(1, NA, "a", c(1, 2), 1e10))
    fun <- fz_pick(list(Tamsel::simulate_linear, Tamsel::simulate_poisson,
                        Tamsel::simulate_logistic, Tamsel::simulate_negbin))
    if (fz_chance(0.3) && identical(fun, Tamsel::simulate_negbin)) {
      args$dispersion <- fz_pick(list(0.5, 3, c(1, 2), 0, -1, NA, Inf, "2"))
    }
    if (fz_chance(0.2) && identical(fun, Tamsel::simulate_linear)) {
      args$noise_sd <- fz_number(0.5)
    }
    list(fun = fun, args = args)
  }
)

# What the entries that read a data set get in place of its handle: mostly the handle the
# scan returns; else one saved and loaded (its address lost), an external pointer of another
# kind, the handle of the data scanned for another model, the data themselves or NULL.
fz_handle_kind <- function() {
  if (fz_chance(0.8)) return("live")
  fz_pick(list("saved", "foreign", "other model", "data", "NULL"))
}

fz_handle <- function(kind, Y, Omega, code, absent = 0L) {
  scan <- function(code) .Call(Tamsel:::`_Tamsel_scan_data`, Y, Omega, code, absent, 2L)$handle
  switch(kind,
    live = scan(code),
    saved = unserialize(serialize(scan(code), NULL)),
    foreign = methods::new("externalptr"),
    "other model" = scan((code + 1L) %% 3L),
    data = Y,
    "NULL" = NULL)
}

# The start through the package's own entry, from the handle of a scan of the same data (or
# something else in its place).
fz_entry_start <- function(Y, Omega, model, n_factors, Q, C, rounds, handle) {
  code <- Tamsel:::.model_code(model)
  data <- fz_handle(handle, Y, Omega, code)
  subspace <- fz_pick(list(NULL, NULL, 8, -1, NA, "2", matrix(0.5, 3, ncol(Y)),
                           matrix(0.5, 3, ncol(Y) + 1L)))
  .Call(Tamsel:::`_Tamsel_default_start`, data, code, n_factors, Q, C, rounds, subspace, 2L)
}

# A sparse Y, whole or broken, straight into one of the package's own entries.
fz_entry_sparse <- function(Y, model, A, theta, absent, which, handle) {
  code <- Tamsel:::.model_code(model)
  data <- function() fz_handle(handle, Y, NULL, code, absent)
  switch(which,
    scan = .Call(Tamsel:::`_Tamsel_scan_data`, Y, NULL, code, absent, 2L),
    start = .Call(Tamsel:::`_Tamsel_default_start`, data(), code, 1, NULL, 5, c(1, 0), NULL, 2L),
    fit = .Call(Tamsel:::`_Tamsel_fit_model`, data(), theta, A, NULL, code,
                if (code == 3L) NULL else 1, 5, 1e-4, 20,
                FALSE, 2L, TRUE, if (fz_chance(0.5)) 1L else 0L, c(TRUE, TRUE, TRUE),
                if (fz_chance(0.5)) 1L else 0L, fz_penalty()))
}

# The fit through the package's own entry, from the handle of a scan of the same data.
fz_entry_fit <- function(Y, Omega, theta, A, Q, model, C, tol, max_iter, verbose, handle,
                         exact, solver, moves) {
  code <- Tamsel:::.model_code(model)
  data <- fz_handle(handle, Y, Omega, code)
  # The negative binomial sizes: estimated, one per item, or malformed.
  parameters <- if (code == 3L) {
    fz_pick(list(NULL, numeric(0), rep(2, max(nrow(A), 1L)), 1, c(-1, 2), NA_real_, "2"))
  } else if (code == 4L) {
    # The ordinal cut points: a row per item, or malformed.
    J <- if (is.matrix(A)) nrow(A) else 1L
    fz_pick(list(matrix(c(-1, 0, 1), J, 3, byrow = TRUE), matrix(c(1, 0, NA), J, 3, byrow = TRUE),
                 matrix(NA_real_, J, 2), matrix(0, J + 1L, 1), NULL, 1, "tau"))
  } else {
    1
  }
  .Call(Tamsel:::`_Tamsel_fit_model`, data, theta, A, Q, code, parameters, C, tol, max_iter,
        verbose, 2L, exact, solver, moves, fz_pick(list(0L, 1L, 1L, 2L, NA_integer_, "1")),
        fz_penalty())
}

# A penalty c(persons, items) for the entries: none most often, then sound ones, then broken.
fz_penalty <- function() {
  fz_pick(list(c(0, 0), c(0, 0), c(0.5, 0.5), c(0, 2), c(1e3, 1e-3), c(1e300, 1e300),
               c(-1, 0), c(NA, 0), c(Inf, 1), 1, c(1, 2, 3), "1"))
}

# A deal through the package's own entry, a fold's mask made from that deal (or a malformed
# one), then the held-out score of theta A' on the fold, all from the handle of a scan of the
# same data (or something else in its place).
fz_entry_cv <- function(Y, Omega, model, n_folds, fold, seed, handle, theta, A, mask) {
  code <- Tamsel:::.model_code(model)
  data <- fz_handle(handle, Y, Omega, code)
  deal <- .Call(Tamsel:::`_Tamsel_fold_deal`, data, n_folds, seed)
  deal <- switch(mask, fold = deal, integer = as.integer(deal), short = deal[-1], "NULL" = NULL)
  .Call(Tamsel:::`_Tamsel_fold_mask`, data, deal, fold, 2L)
  # A negative binomial fold is scored with its items' sizes, the other models' without.
  sizes <- if (identical(code, 3L)) rep(2, NCOL(Y)) else numeric(0)
  .Call(Tamsel:::`_Tamsel_held_out_loss`, data, deal, fold, theta, A, code, sizes, 2L)
}

# Turns some cells into NA, which the interface treats as missing.
fz_missing_cells <- function(Y) {
  if (is.matrix(Y) && is.numeric(Y) && length(Y) > 0 && fz_chance(0.3)) {
    Y[sample.int(length(Y), 1L + length(Y) %/% 5L)] <- NA
  }
  Y
}

fz_fit_call <- function(model) {
  p <- fz_problem(model, odd = 0.25)
  # The interface counts factors without the intercept column.
  m <- fz_matrix_args(p, c("Y", "Omega", "theta", "A", "Q"), 0.1)
  args <- list(Y = fz_data_kind(fz_missing_cells(m$Y)))
  # A count far beyond the others, up to where exp() of its log overflows.
  if (model %in% c("poisson", "negbin") && is.double(args$Y) && length(args$Y) && fz_chance(0.1)) {
    args$Y[sample.int(length(args$Y), 1L)] <- fz_pick(list(2^53, 1e300, 1e15, 2^31))
  }
  # A start whose scores lie far outside the ball.
  if (is.matrix(m$theta) && is.numeric(m$theta) && ncol(m$theta) > 1L && fz_chance(0.1)) {
    m$theta[, -1] <- m$theta[, -1] * fz_pick(list(1000, 1e6))
  }
  # The number of factors given, wrong, or left to be read off Q or the start.
  if (fz_chance(0.8)) {
    args$n_factors <- if (fz_chance(0.85)) max(p$K - 1L, 1L) else
      fz_pick(list(0, -1, 1.5, NA, "1", 1e9, Inf, c(1, 2), TRUE, NULL))
  }
  if (fz_chance(0.3)) args$Q <- m$Q
  if (fz_chance(0.3)) args$Omega <- fz_omega_kind(m$Omega)
  # Each optional argument is left out, given a usable value, or given a bad one.
  sometimes <- function(good, bad) if (fz_chance(0.6)) NULL else if (fz_chance(0.6)) good else bad
  opt <- list(
    start = sometimes(list(theta = m$theta, A = m$A),
                      fz_pick(list(list(theta = m$theta), data.frame(theta = 1), m$theta, "svd"))),
    C = sometimes(fz_pick(list(3, 6, 1e300)), fz_number(3)),
    tol = sometimes(fz_pick(list(0, 1e-4, 1)), fz_number(1e-4)),
    sigma_square = if (model == "linear") sometimes(fz_pick(list(0.5, 2)), fz_number(1)),
    rotate = sometimes(fz_pick(list("none", "varimax", "promax")),
                       fz_pick(list("quartimax", NA, 1, character(0)))),
    n_threads = sometimes(fz_pick(list(1, 2, 3)), fz_pick(list(0, -1, 1.5, NA, "2", 1e6))),
    max_iter = sometimes(fz_pick(list(1, 3, 1e6)), fz_pick(list(0, -2, 2.5, NA, Inf, "5", c(1, 2)))),
    verbose = sometimes(TRUE, fz_pick(list(NA, 1, "yes", c(TRUE, FALSE)))),
    solver = sometimes(fz_pick(list("newton", "gradient")),
                       fz_pick(list("bfgs", NA, 1, c("newton", "gradient", "x")))),
    penalty = sometimes(fz_pick(list(0.5, c(persons = 2, items = 0.1), c(0, 1), 1e6)),
                        fz_pick(list(-1, NA, Inf, c(1, 2, 3), "1", c(a = 1, b = 2), list(1)))),
    # Only refused communicators: a valid one would start MPI in every child.
    comm = if (!model %in% c("negbin", "ordinal") && fz_chance(0.05)) {
      fz_pick(list(-1, 1, 0.5, NA, "0", c(0, 0), list(0)))
    },
    dispersion = if (model == "negbin") {
      sometimes(fz_pick(list(2, rep(0.5, max(p$J, 1)))),
                fz_pick(list(0, -1, NA, Inf, c(1, 2, 3, 4, 5, 6, 7, 8), "2", numeric(0),
                             5e-324, 1e-310)))
    })
  args <- c(args, opt[!vapply(opt, is.null, logical(1))])
  fun <- switch(model, linear = Tamsel::fit_linear, poisson = Tamsel::fit_poisson,
                logistic = Tamsel::fit_logistic, negbin = Tamsel::fit_negbin,
                ordinal = Tamsel::fit_ordinal)
  list(fun = fun, args = args, methods = TRUE)
}

# Methods of a fit that came back, each with generated arguments.
fz_method_calls <- function(fit) {
  list(
    list(fun = stats::predict,
         args = list(fit, type = fz_pick(list("link", "response", "prob", "x", NA)))),
    list(fun = stats::residuals, args = list(fit, type = fz_pick(list("response", "pearson", 2)))),
    list(fun = stats::coef, args = list(fit, which = fz_pick(list("items", "persons", NULL)))),
    list(fun = function(x) utils::capture.output(print(summary(x)), print(x)), args = list(fit)),
    list(fun = stats::logLik, args = list(fit)),
    list(fun = stats::AIC, args = list(fit)),
    list(fun = stats::simulate, args = list(fit, nsim = fz_pick(list(1, 2, 0, -1, NA)),
                                            seed = fz_pick(list(NULL, 1, "a")))),
    list(fun = graphics::plot, args = list(fit, which = fz_pick(list("loadings", "convergence", "x")))),
    list(fun = stats::fitted, args = list(fit, type = "link")),
    list(fun = stats::predict, args = list(fit, cells = fz_pick(list(
      cbind(1, 1), data.frame(a = 1, b = 2), cbind(0, 1), cbind(1.5, 1), "x", cbind(NA, 1))))),
    list(fun = stats::predict, args = list(fit, newdata = fz_newdata(fit),
                                           type = fz_pick(list("scores", "link", "response", "x")),
                                           se = fz_pick(list(FALSE, FALSE, TRUE, NA, "yes")))))
}

# New persons for predict(newdata = ): the fit's own data (dense, in another storage, with
# missing rows, or sparse), some of its rows or columns, or anything else of about its shape.
fz_newdata <- function(fit) {
  Y <- fit$data$Y
  if (!is.matrix(Y)) return(if (fz_chance(0.5)) Y else fz_matrix_variant(3L, ncol(Y)))
  n <- nrow(Y)
  switch(fz_pick(list("same", "kind", "rows", "columns", "sparse", "variant")),
    same = Y,
    kind = fz_data_kind(Y),
    rows = Y[sample.int(n, min(n, 2L)), , drop = FALSE],
    columns = Y[, -1L, drop = FALSE],
    sparse = fz_sparse(Y, broken = 0.2),
    variant = fz_matrix_variant(n, ncol(Y)))
}

# ---- running calls ------------------------------------------------------------------------

# A copy that shares no memory with x; an environment is compared through its contents,
# which is what a call could change.
fz_snapshot <- function(x) {
  if (is.environment(x)) x <- as.list(x, all.names = TRUE, sorted = TRUE)
  if (is.list(x) && !is.data.frame(x)) return(lapply(x, fz_snapshot))
  unserialize(serialize(x, NULL))
}

# Checks the shape of a list returned by a routine against the starting matrices.
fz_result_problem <- function(res, args, names) {
  if (!is.list(res) || !identical(names(res), names)) return("result is not the named list")
  dims_ok <- function(x, like) is.double(x) && identical(dim(x), dim(like))
  if (!dims_ok(res$A, args$A) || !dims_ok(res$theta, args$theta)) {
    return("result matrices do not have the starting matrices' shapes")
  }
  if (!is.double(res$obj) || length(res$obj) != 1L) return("obj is not a single number")
  NULL
}

# Runs fun(args) under an elapsed-time limit. Returns the outcome ("error", "result",
# "timeout") and any fault found.
fz_call <- function(fun, args, limit, routine_names = NULL) {
  before <- lapply(args, fz_snapshot)
  option_before <- getOption("Tamsel.threads")
  started <- Sys.time()
  timed_out <- function() as.numeric(Sys.time() - started, units = "secs") >= 0.9 * limit
  setTimeLimit(elapsed = limit)
  outcome <- tryCatch(
    withCallingHandlers(list(kind = "result", value = do.call(fun, args)),
                        warning = function(w) invokeRestart("muffleWarning"),
                        message = function(m) invokeRestart("muffleMessage")),
    interrupt = function(e) list(kind = if (timed_out()) "timeout" else "interrupt"),
    error = function(e) {
      list(kind = if (timed_out() && grepl("time limit", conditionMessage(e))) "timeout" else
        "error", message = conditionMessage(e))
    },
    finally = setTimeLimit(elapsed = Inf))
  faults <- character(0)
  if (outcome$kind == "interrupt") faults <- c(faults, "an interrupt that nobody sent")
  changed <- names(args)[!mapply(identical, lapply(args, fz_snapshot), before)]
  if (length(changed)) faults <- c(faults, paste("changed its arguments:", paste(changed, collapse = ", ")))
  if (!identical(getOption("Tamsel.threads"), option_before)) {
    faults <- c(faults, "changed the option Tamsel.threads")
  }
  if (outcome$kind == "result" && !is.null(routine_names)) {
    faults <- c(faults, fz_result_problem(outcome$value, args, routine_names))
  }
  outcome$faults <- faults
  outcome
}

# The arguments of call i of a batch, from its own seed.
fz_generate <- function(seed, batch, i) {
  set.seed(seed * 1000003 + batch * 10007 + i, kind = "Mersenne-Twister")
  target <- fz_pick(as.list(names(fz_targets)))
  call <- fz_targets[[target]]()
  call$target <- target
  call$thread_option <- fz_thread_option()
  call
}

fz_describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.environment(x)) return("<environment>")
  if (is.function(x)) return("<function>")
  d <- dim(x)
  sprintf("%s%s", class(x)[1], if (is.null(d)) sprintf("[%d]", length(x)) else
    sprintf("[%s]", paste(d, collapse = "x")))
}

# Runs calls 1..n of a batch (or only `only`) and returns the counts and the faults. Before
# each call its number is written to `progress`, so that the parent can name the call that
# brought down a crashed child.
fz_run_batch <- function(seed, batch, n, limit, progress = NULL, only = NULL, verbose = FALSE) {
  grDevices::pdf(NULL)
  counts <- c(calls = 0, errors = 0, results = 0, timeouts = 0)
  faults <- character(0)
  routine_names <- list(routine_linear = c("A", "theta", "sigma_square", "obj"),
                        routine_poisson = c("A", "theta", "obj"),
                        entry_fit = c("A", "theta", "obj", "iterations", "converged", "trace",
                                      "start_obj", "optimality", "item_parameters", "stalled"))
  record <- function(out, label) {
    counts[["calls"]] <<- counts[["calls"]] + 1
    key <- c(error = "errors", result = "results", timeout = "timeouts", interrupt = "errors")
    counts[[key[[out$kind]]]] <<- counts[[key[[out$kind]]]] + 1
    if (length(out$faults)) faults <<- c(faults, paste0(label, ": ", out$faults))
  }
  for (i in if (is.null(only)) seq_len(n) else only) {
    call <- fz_generate(seed, batch, i)
    label <- sprintf("batch %d call %d (%s)", batch, i, call$target)
    if (!is.null(progress)) writeLines(label, progress)
    if (verbose) {
      cat(label, "\n")
      utils::str(call$args, give.attr = FALSE)
    }
    options(Tamsel.threads = call$thread_option)
    out <- fz_call(call$fun, call$args, limit, routine_names[[call$target]])
    if (verbose) cat("  ->", out$kind, out$message, out$faults, "\n")
    record(out, label)
    if (isTRUE(call$methods) && out$kind == "result") {
      for (m in fz_method_calls(out$value)) {
        if (!is.null(progress)) writeLines(paste(label, "method"), progress)
        record(fz_call(m$fun, m$args, limit), paste(label, "method"))
      }
    }
    options(Tamsel.threads = NULL)
  }
  grDevices::dev.off()
  list(counts = counts, faults = faults)
}
