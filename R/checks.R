# Argument checks shared by the user-facing functions. Every failure names the argument and
# says what was expected. Scalars are checked here; the cells of the data in one compiled
# pass (see .prepare_data()).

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

.describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return("a data frame")
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.list(x)) return("a list")
  if (is.character(x) && length(x) == 1L) {
    return(if (is.na(x)) "NA (character)" else sprintf("the character string \"%s\"", x))
  }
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

# The ridge penalty: one finite number >= 0 for persons and items alike, or two, unnamed
# (persons first) or named `persons` and `items`. Returns c(persons = , items = ).
.check_penalty <- function(penalty, arg = "penalty") {
  sides <- c("persons", "items")
  if (!is.numeric(penalty) || !length(penalty) %in% 1:2 || anyNA(penalty) ||
        !all(is.finite(penalty)) || any(penalty < 0)) {
    .arg_error(arg, "must be one finite number >= 0, or two (c(persons = , items = )); got ",
               .describe(penalty))
  }
  given <- names(penalty)
  if (length(penalty) == 1L) {
    if (!is.null(given) && !identical(given, "")) {
      .arg_error(arg, "must be unnamed when it is one number for persons and items alike; ",
                 "got the name \"", given, "\"")
    }
    return(stats::setNames(rep(as.double(penalty), 2L), sides))
  }
  if (!is.null(given)) {
    if (!setequal(given, sides) || anyDuplicated(given)) {
      .arg_error(arg, "must be named `persons` and `items` (or not named at all); got the ",
                 "names ", paste0("\"", given, "\"", collapse = ", "))
    }
    penalty <- penalty[sides]
  }
  stats::setNames(as.double(penalty), sides)
}
.check_tol <- function(tol) .check_number(tol, "tol", 0, TRUE, "the convergence tolerance")
.check_sigma_square <- function(sigma_square) {
  .check_number(sigma_square, "sigma_square", 0, FALSE, "the variance of the linear model")
}
.check_n_threads <- function(n_threads) {
  .check_whole(n_threads, "n_threads", 1, "the number of threads")
}
.check_max_iter <- function(max_iter) {
  if (!.is_number(max_iter) || max_iter != round(max_iter) || max_iter < 1) {
    .arg_error("max_iter", "must be a whole number >= 1 (the largest number of iterations); ",
               "got ", .describe(max_iter))
  }
  as.double(max_iter)
}

# Digits for format() and round() in the print methods, which take 1 to 22.
.check_digits <- function(digits) {
  if (!.is_number(digits) || digits != round(digits) || digits < 1 || digits > 22) {
    .arg_error("digits", "must be a whole number from 1 to 22 (the significant digits to ",
               "print); got ", .describe(digits))
  }
  as.integer(digits)
}

.check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    .arg_error(arg, "must be TRUE or FALSE; got ", .describe(x))
  }
  x
}

# Lists at most a few offending names or positions.
.name_some <- function(idx, names, what) {
  shown <- if (is.null(names)) as.character(idx) else names[idx]
  more <- length(shown) - 5L
  shown <- paste(utils::head(shown, 5L), collapse = ", ")
  if (more > 0L) shown <- paste0(shown, " and ", more, " more")
  paste0(what, " ", shown)
}

# A sparse matrix of the Matrix package as a dgCMatrix, the form the compiled code reads. A
# dgCMatrix comes back as it is; other sparse classes convert without densifying.
.as_dgc <- function(Y) {
  valid <- methods::validObject(Y, test = TRUE)
  if (!isTRUE(valid)) {
    .arg_error("Y", "is not a valid sparse matrix: ", paste(valid, collapse = "; "))
  }
  Y <- methods::as(Y, "CsparseMatrix")
  Y <- methods::as(Y, "generalMatrix")
  methods::as(Y, "dMatrix")
}

# Turns `Y` into a matrix without copying a matrix: double, integer or logical matrices are
# read where they are, and so are sparse matrices of the Matrix package (see .as_dgc()). A
# data frame has to be converted; its columns must all be numeric or logical (TRUE and FALSE
# count as 1 and 0, as in a logical matrix).
.as_data_matrix <- function(Y) {
  if (methods::is(Y, "sparseMatrix")) {
    Y <- .as_dgc(Y)
    if (nrow(Y) == 0L || ncol(Y) == 0L) {
      .arg_error("Y", "must have at least one row and one column; got ", nrow(Y), " x ", ncol(Y))
    }
    return(Y)
  }
  if (methods::is(Y, "Matrix")) Y <- as.matrix(Y)
  if (is.data.frame(Y)) {
    if (nrow(Y) == 0L || ncol(Y) == 0L) {
      .arg_error("Y", "must have at least one row and one column; got ", nrow(Y), " x ", ncol(Y))
    }
    bad <- !vapply(Y, function(column) is.numeric(column) || is.logical(column), logical(1))
    if (any(bad)) {
      .arg_error("Y", "must hold numbers only; ",
                 .name_some(which(bad), names(Y), "these columns are not numeric:"))
    }
    Y <- as.matrix(Y)
  }
  if (!is.matrix(Y) || !(is.numeric(Y) || is.logical(Y))) {
    .arg_error("Y", "must be a numeric matrix, a data frame or a sparse matrix of the Matrix ",
               "package (persons in rows, items in columns); got ", .describe(Y))
  }
  if (nrow(Y) == 0L || ncol(Y) == 0L) {
    .arg_error("Y", "must have at least one row and one column; got ", nrow(Y), " x ", ncol(Y))
  }
  Y
}

.check_Omega_shape <- function(Omega, N, J) {
  if (is.null(Omega)) return(NULL)
  if (!is.matrix(Omega) || !(is.numeric(Omega) || is.logical(Omega))) {
    .arg_error("Omega", "must be a numeric or logical matrix of 0/1 indicators; got ",
               .describe(Omega))
  }
  if (nrow(Omega) != N || ncol(Omega) != J) {
    .arg_error("Omega", "must have the dimensions of Y, ", N, " x ", J, "; got ",
               nrow(Omega), " x ", ncol(Omega))
  }
  Omega
}

# "row 3, column b holds -1": the cell c(row, column) of X, named where X has names.
.cell_text <- function(X, cell) {
  label <- function(names, i) if (is.null(names)) as.character(i) else names[[i]]
  i <- cell[[1]]
  j <- cell[[2]]
  sprintf("row %s, column %s holds %s", label(rownames(X), i), label(colnames(X), j),
          format(X[i, j]))
}

# What the unstored cells of a sparse Y are: NULL (not given: unused) or a choice. Given with
# a dense Y, it is an error: there it would mean nothing.
.check_absent <- function(absent, sparse) {
  if (is.null(absent)) return(if (sparse) "missing")
  if (!sparse) {
    .arg_error("absent", "applies only to a sparse Y (a sparse matrix of the Matrix package); ",
               "in a dense Y mark missing cells with NA")
  }
  .check_choice(absent, "absent", c("missing", "zero"))
}

# Checks the data in one compiled pass over Y and Omega where they lie, and keeps what the
# start and the fit need to know of them. Nothing of size N x J is allocated. `absent` (NULL
# when not given) says what the unstored cells of a sparse Y are. `whole = FALSE`: Y is one
# process's block of persons, whose items may have their cells on other processes.
# `n_threads` defaults as the fits do (see .default_threads()).
.prepare_data <- function(Y, Omega, model, n_threads = .default_threads(), absent = NULL,
                          whole = TRUE, options = list()) {
  record <- .model(model)
  input <- record$recode(.data_arguments(record$as_matrix(Y), Omega, absent), options)
  scanned <- .native_scan(input$Y, input$omega, model, input$absent, n_threads)
  .check_cells(scanned$scan, input, model, whole)
  .data_set(input, scanned$scan, scanned$handle)
}

# Y as a matrix the compiled code reads (see .as_data_matrix()), its shape, and `absent` and
# Omega checked against it.
.data_arguments <- function(Y, Omega, absent) {
  Y <- .as_data_matrix(Y)
  N <- nrow(Y)
  J <- ncol(Y)
  sparse <- methods::is(Y, "dgCMatrix")
  absent <- .check_absent(absent, sparse)
  if (sparse && !is.null(Omega)) {
    .arg_error("Omega", "cannot go with a sparse Y: leave a cell out by not storing it ",
               "(absent = \"missing\") or by storing NA in it")
  }
  Omega <- .check_Omega_shape(Omega, N, J)
  list(Y = Y, omega = Omega, N = N, J = J, sparse = sparse, absent = absent)
}

# The problems that the scan of the cells found, reported in the order of their kinds.
.check_cells <- function(scan, input, model, whole = TRUE) {
  Y <- input$Y
  Omega <- input$omega
  if (!is.null(scan$bad_weight)) {
    .arg_error("Omega", "must hold only 0 (cell not used) and 1 (cell used), without NA; ",
               .cell_text(Omega, scan$bad_weight))
  }
  if (!is.null(scan$infinite)) {
    .arg_error("Y", "must not contain infinite values; mark missing cells with NA (",
               .cell_text(Y, scan$infinite), ")")
  }
  if (!is.null(scan$unfit)) {
    .arg_error("Y", "must hold ", .model(model)$cells, "; ", .cell_text(Y, scan$unfit))
  }
  if (scan$n_used == 0) {
    .arg_error("Y", "has no observed cell: every value is NA",
               if (!is.null(Omega)) " or left out by Omega",
               if (input$sparse) " or not stored")
  }
  # Every person and every item needs an observed cell, else its parameters are not
  # identified by the data at all.
  if (any(scan$row_used == 0)) {
    .arg_error("Y", "has persons (rows) without any observed cell; ",
               .name_some(which(scan$row_used == 0), rownames(Y), "rows"),
               ". Remove them or supply data for them")
  }
  if (whole && any(scan$col_used == 0)) {
    .arg_error("Y", "has items (columns) without any observed cell; ",
               .name_some(which(scan$col_used == 0), colnames(Y), "columns"),
               ". Remove them or supply data for them")
  }
  invisible(NULL)
}

# A fit keeps the caller's Y and Omega (references, not copies) and works out the used cells
# from them when it needs them (see .used_cells()). The compiled code reads the data through
# `handle` (see .native_scan()), which only the data set holds, never a fit.
.data_set <- function(input, scan, handle) {
  list(Y = input$Y, omega = input$omega, scan = scan, n_obs = scan$n_used, N = input$N,
       J = input$J, sparse = input$sparse, absent = input$absent,
       handle = handle, ordinal = input$ordinal)
}

# The cells a fit used: for a dense Y a logical matrix of its shape, TRUE where Y holds a
# value and Omega (if given) is 1; for a sparse Y, over its stored values, TRUE where the
# value is not NA.
.used_cells <- function(data) {
  if (isTRUE(data$sparse)) return(!is.na(data$Y@x))
  used <- !is.na(data$Y)
  if (!is.null(data$omega)) used <- used & data$omega == 1
  used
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
  storage.mode(Q) <- "double"
  Q
}

.check_start <- function(start, N, J, K) {
  if (is.null(start)) return(NULL)
  # A fit starts another from its compiled fit's estimates, which its balls hold.
  if (inherits(start, "tamsel_fit")) start <- .fitted_basis(start)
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

# A user's start as the fit's rule has it: each person vector (intercept 1) and each item
# vector in the ball of radius C, the elements that Q fixes where they are and the free ones
# scaled onto the room those leave, as the exact row solves move their starts. A start far
# outside makes the first predictions overflow (scores of 1000 put exp() of thousands in
# every cell). Rows within rounding of the ball are left as they are: the first step
# projects them anyway, and an ordinary start stays the same bits. Warns once.
.start_in_ball <- function(start, Q, C) {
  if (is.null(start)) return(NULL)
  K <- ncol(start$A)
  onto_ball <- function(m, fixed) {
    held <- rowSums(m^2 * fixed)
    room <- sqrt(pmax(C^2 - held, 0))
    norm <- sqrt(rowSums(m^2 * !fixed))
    out <- which(norm > room * (1 + 1e-8))
    if (length(out)) {
      scale <- room[out] / norm[out]
      m[out, ] <- m[out, , drop = FALSE] * ifelse(fixed[out, , drop = FALSE], 1, scale)
    }
    list(m = m, n = length(out))
  }
  persons <- onto_ball(start$theta, matrix(seq_len(K) == 1L, nrow(start$theta), K,
                                           byrow = TRUE))
  items <- onto_ball(start$A, if (is.null(Q)) matrix(FALSE, nrow(start$A), K) else Q == 0)
  if (persons$n + items$n > 0L) {
    warning(sprintf(paste0(
      "`start` has %d person and %d item vectors outside the ball of radius C = %s; they ",
      "were moved onto its bound (the intercept of persons and the elements that Q fixes ",
      "kept)"), persons$n, items$n, format(C, digits = 4)), call. = FALSE)
    start$theta <- persons$m
    start$A <- items$m
  }
  start
}
