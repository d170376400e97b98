# Argument checks shared by the user-facing functions. Every failure names the argument and
# says what was expected. The checks read the data without building N x J temporaries: whole
# matrix summaries (anyNA, min, max, rowSums) work in place, and element-wise tests walk
# blocks of columns.

# Signals an argument error; the user-facing function re-raises it with its own call.
.arg_error <- function(arg, ...) {
  msg <- paste0("`", arg, "` ", paste0(...))
  cond <- structure(class = c("tamsel_argument_error", "error", "condition"),
                    list(message = msg, call = NULL))
  stop(cond)
}

# Evaluates `expr`; an argument error inside it is reported against `call`, the user's call,
# rather than against the internal helper that noticed it.
.with_user_call <- function(call, expr) {
  tryCatch(expr, tamsel_argument_error = function(e) {
    e$call <- call
    stop(e)
  })
}

# Column blocks of about `cells` elements, so that element-wise tests stay small.
.column_blocks <- function(n_rows, n_cols, cells = 65536) {
  width <- max(1L, as.integer(cells %/% max(1L, n_rows)))
  starts <- seq.int(1L, n_cols, by = width)
  lapply(starts, function(s) s:min(n_cols, s + width - 1L))
}

# TRUE when `pred` holds for every element, tested block by block. The blocks' temporaries
# are collected every few blocks: left to R's usual schedule, the garbage of a pass over a
# large matrix would pile up to about the size of the matrix before a collection.
.all_by_blocks <- function(X, pred) {
  blocks <- .column_blocks(nrow(X), ncol(X))
  for (i in seq_along(blocks)) {
    if (!all(pred(X[, blocks[[i]], drop = FALSE]))) return(FALSE)
    if (i %% 8L == 0L) invisible(gc(verbose = FALSE, full = FALSE))
  }
  TRUE
}

.describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.list(x)) return("a list")
  if (is.atomic(x) && length(x) == 1L) return(format(x))
  sprintf("a %s vector of length %d", typeof(x), length(x))
}

# Like match.arg(), but the message names the argument. The full default vector means the
# first choice.
.check_choice <- function(x, arg, choices) {
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    .arg_error(arg, "must be one of ", paste0("\"", choices, "\"", collapse = ", "), "; got ",
               .describe(x))
  }
  x
}

.is_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x)
}

.check_number <- function(x, arg, lower, lower_ok, what) {
  if (!.is_number(x) || (if (lower_ok) x < lower else x <= lower)) {
    .arg_error(arg, "must be a single finite number ", if (lower_ok) ">= " else "greater than ",
               lower, " (", what, "); got ", .describe(x))
  }
  as.double(x)
}

.check_whole <- function(x, arg, lower, what) {
  if (!.is_number(x) || x != round(x) || x < lower) {
    .arg_error(arg, "must be a whole number >= ", lower, " (", what, "); got ", .describe(x))
  }
  as.integer(x)
}

.check_C <- function(C) .check_number(C, "C", 1, FALSE, "the radius of the constraint ball")
.check_tol <- function(tol) .check_number(tol, "tol", 0, TRUE, "the convergence tolerance")
.check_sigma_square <- function(sigma_square) {
  .check_number(sigma_square, "sigma_square", 0, FALSE, "the variance of the linear model")
}
.check_n_threads <- function(n_threads) {
  .check_whole(n_threads, "n_threads", 1, "the number of threads")
}

# Lists at most a few offending names or positions.
.name_some <- function(idx, names, what) {
  shown <- if (is.null(names)) as.character(idx) else names[idx]
  more <- length(shown) - 5L
  shown <- paste(utils::head(shown, 5L), collapse = ", ")
  if (more > 0L) shown <- paste0(shown, " and ", more, " more")
  paste0(what, " ", shown)
}

# Turns `Y` into a numeric matrix without copying a matrix. A data frame has to be
# converted; its columns must all be numeric.
.as_data_matrix <- function(Y) {
  if (is.data.frame(Y)) {
    if (nrow(Y) == 0L || ncol(Y) == 0L) {
      .arg_error("Y", "must have at least one row and one column; got ", nrow(Y), " x ", ncol(Y))
    }
    bad <- !vapply(Y, is.numeric, logical(1))
    if (any(bad)) {
      .arg_error("Y", "must hold numbers only; ",
                 .name_some(which(bad), names(Y), "these columns are not numeric:"))
    }
    Y <- as.matrix(Y)
  }
  if (!is.matrix(Y) || !is.numeric(Y)) {
    .arg_error("Y", "must be a numeric matrix or data frame (persons in rows, items in ",
               "columns); got ", .describe(Y))
  }
  if (nrow(Y) == 0L || ncol(Y) == 0L) {
    .arg_error("Y", "must have at least one row and one column; got ", nrow(Y), " x ", ncol(Y))
  }
  Y
}

# Checks the data and builds what the native routine reads. On the usual path (no NA in Y,
# a double Omega given) nothing of size N x J is allocated; when Y has missing cells one
# cleaned copy of Y and one indicator are made, in a single pass over column blocks.
.prepare_data <- function(Y, Omega, model) {
  Y <- .as_data_matrix(Y)
  N <- nrow(Y)
  J <- ncol(Y)

  if (!is.null(Omega)) {
    if (!is.matrix(Omega) || !(is.numeric(Omega) || is.logical(Omega))) {
      .arg_error("Omega", "must be a numeric or logical matrix of 0/1 indicators; got ",
                 .describe(Omega))
    }
    if (nrow(Omega) != N || ncol(Omega) != J) {
      .arg_error("Omega", "must have the dimensions of Y, ", N, " x ", J, "; got ",
                 nrow(Omega), " x ", ncol(Omega))
    }
    if (anyNA(Omega) || !.all_by_blocks(Omega, function(o) o == 0 | o == 1)) {
      .arg_error("Omega", "must hold only 0 (cell not used) and 1 (cell used), without NA")
    }
  }

  has_na <- anyNA(Y)
  finite_range <- suppressWarnings(c(min(Y, na.rm = TRUE), max(Y, na.rm = TRUE)))
  if (all(is.infinite(finite_range)) && finite_range[1] > finite_range[2]) {
    .arg_error("Y", "has no observed cell: every value is NA")
  }
  if (any(is.infinite(finite_range))) {
    .arg_error("Y", "must not contain infinite values; mark missing cells with NA")
  }
  if (model == "poisson") {
    if (finite_range[1] < 0) {
      .arg_error("Y", "must hold counts (whole numbers >= 0) for the Poisson model; ",
                 "the smallest value is ", finite_range[1])
    }
    if (!.all_by_blocks(Y, function(y) is.na(y) | y == round(y))) {
      .arg_error("Y", "must hold counts (whole numbers >= 0) for the Poisson model; ",
                 "it has values with a fractional part")
    }
  }

  Y_native <- Y
  Omega_native <- Omega
  if (has_na) {
    Y_native <- Y
    Omega_native <- if (is.null(Omega)) matrix(1, N, J) else Omega + 0
    for (cols in .column_blocks(N, J)) {
      miss <- is.na(Y[, cols, drop = FALSE])
      if (any(miss)) {
        block <- Y[, cols, drop = FALSE]
        block[miss] <- 0
        Y_native[, cols] <- block
        block <- Omega_native[, cols, drop = FALSE]
        block[miss] <- 0
        Omega_native[, cols] <- block
      }
    }
  } else if (is.null(Omega)) {
    Omega_native <- matrix(1, N, J)
  }

  # Every person and every item needs an observed cell, else its parameters are not
  # identified by the data at all.
  row_obs <- rowSums(Omega_native)
  col_obs <- colSums(Omega_native)
  if (any(row_obs == 0)) {
    .arg_error("Y", "has persons (rows) without any observed cell; ",
               .name_some(which(row_obs == 0), rownames(Y), "rows"),
               ". Remove them or supply data for them")
  }
  if (any(col_obs == 0)) {
    .arg_error("Y", "has items (columns) without any observed cell; ",
               .name_some(which(col_obs == 0), colnames(Y), "columns"),
               ". Remove them or supply data for them")
  }

  # A fit keeps the caller's Y and Omega (references, not copies) and works out the used
  # cells from them when it needs them, so that no cleaned N x J copy outlives the fit.
  list(Y = Y, Y_native = Y_native, Omega_native = Omega_native, omega = Omega,
       n_obs = sum(col_obs), N = N, J = J, has_na = has_na)
}

# Checks a loading pattern against the data and the number of factors; NULL means every
# loading may move.
.check_Q <- function(Q, J, K) {
  if (is.null(Q)) return(NULL)
  if (!is.matrix(Q) || !(is.numeric(Q) || is.logical(Q))) {
    .arg_error("Q", "must be a numeric or logical matrix (items x (n_factors + 1)); got ",
               .describe(Q))
  }
  if (nrow(Q) != J || ncol(Q) != K) {
    .arg_error("Q", "must be ", J, " x ", K, " (one row per item; the intercept column ",
               "first, then one column per factor); got ", nrow(Q), " x ", ncol(Q))
  }
  if (anyNA(Q) || !all(Q == 0 | Q == 1)) {
    .arg_error("Q", "must hold only 0 (loading fixed) and 1 (loading free), without NA")
  }
  Q
}

.check_start <- function(start, N, J, K) {
  if (is.null(start)) return(NULL)
  if (!is.list(start) || is.data.frame(start) || !all(c("theta", "A") %in% names(start))) {
    .arg_error("start", "must be NULL or a list with elements `theta` (", N, " x ", K,
               ") and `A` (", J, " x ", K, "); got ", .describe(start))
  }
  for (part in list(list("theta", N), list("A", J))) {
    m <- start[[part[[1]]]]
    what <- paste0("start$", part[[1]])
    if (!is.matrix(m) || !is.numeric(m)) {
      .arg_error(what, "must be a numeric matrix; got ", .describe(m))
    }
    if (nrow(m) != part[[2]] || ncol(m) != K) {
      .arg_error(what, "must be ", part[[2]], " x ", K, " (n_factors + 1 columns); got ",
                 nrow(m), " x ", ncol(m))
    }
    if (!all(is.finite(m))) .arg_error(what, "must hold finite numbers only")
  }
  if (!all(start$theta[, 1] == 1)) {
    .arg_error("start$theta", "must have a first column of 1s (the person intercept)")
  }
  start
}
