# The ordinal (graded response) model's own pieces on the R side: its data (whole numbers or
# ordered factors, each item with its own categories), the start of its cut points, its
# category probabilities and expected scores, its draws. The compiled core sees every item's
# categories as 1..L_j; the fit reports them in the data's own values.

# Y as numbers: a data frame of ordered factors (or factors) gives their codes, with their
# levels kept as the categories' labels; numbers pass as they are.
.ordinal_matrix <- function(Y) {
  if (!is.data.frame(Y)) return(Y)
  if (nrow(Y) == 0L || ncol(Y) == 0L) {
    .arg_error("Y", "must have at least one row and one column; got ", nrow(Y), " x ", ncol(Y))
  }
  bad <- !vapply(Y, function(x) is.numeric(x) || is.logical(x) || is.factor(x), logical(1))
  if (any(bad)) {
    .arg_error("Y", "must hold numbers or ordered factors only; ",
               .name_some(which(bad), names(Y), "these columns are neither:"))
  }
  out <- vapply(Y, function(x) if (is.factor(x)) as.double(as.integer(x)) else as.double(x),
                numeric(nrow(Y)))
  out <- matrix(out, nrow(Y), ncol(Y), dimnames = list(rownames(Y), names(Y)))
  if (!is.null(attr(Y, "row.names")) && is.integer(attr(Y, "row.names"))) {
    rownames(out) <- NULL
  }
  factors <- vapply(Y, is.factor, logical(1))
  if (any(factors)) {
    attr(out, "levels") <- lapply(Y, function(x) if (is.factor(x)) levels(x))
  }
  out
}

# The values of a dense Y (column-major) or of a dgCMatrix's stored cells, with each one's
# item (column); and Y with its values replaced.
.cell_values <- function(Y) {
  if (methods::is(Y, "sparseMatrix")) {
    return(list(values = Y@x, item = rep.int(seq_len(ncol(Y)), diff(Y@p))))
  }
  list(values = as.double(Y), item = rep(seq_len(ncol(Y)), each = nrow(Y)))
}
.with_values <- function(Y, values) {
  if (!methods::is(Y, "sparseMatrix")) return(array(values, dim(Y), dimnames(Y)))
  Y@x <- values
  Y
}

# Each item's categories, from its smallest to its largest used value (with `options$thresholds`
# "shared", every item's from the smallest to the largest value of all), and Y recoded to
# 1..L_j in every item (a copy; a sparse Y's stored values). `input` is .data_arguments()'s.
.ordinal_input <- function(input, options = list()) {
  shared <- identical(options$thresholds, "shared")
  Y <- input$Y
  if (input$sparse && identical(input$absent, "zero")) {
    .arg_error("absent", "must be \"missing\" for the ordinal model: an unstored cell is not ",
               "a category")
  }
  cells <- .cell_values(Y)
  values <- cells$values
  item <- cells$item
  used <- as.vector(.used_cells(input))
  bad <- used & (!is.finite(values) | values != round(values))
  if (any(bad)) {
    at <- which(bad)[[1]]
    row <- if (input$sparse) Y@i[[at]] + 1L else (at - 1L) %% nrow(Y) + 1L
    col <- if (input$sparse) item[[at]] else (at - 1L) %/% nrow(Y) + 1L
    .arg_error("Y", "must hold whole numbers (or ordered factors) for the ordinal model; cell [",
               row, ", ", col, "] is ", format(values[[at]]))
  }
  if (!any(used)) return(input)
  lowest <- rep(NA_real_, ncol(Y))
  highest <- rep(NA_real_, ncol(Y))
  by_item <- split(values[used], factor(item[used], levels = seq_len(ncol(Y))))
  seen <- lengths(by_item) > 0L
  lowest[seen] <- vapply(by_item[seen], min, numeric(1))
  highest[seen] <- vapply(by_item[seen], max, numeric(1))
  if (shared) {
    if (min(values[used]) == max(values[used])) {
      .arg_error("Y", "has one category only, which the ordinal model cannot fit")
    }
    lowest[] <- min(values[used])
    highest[] <- max(values[used])
  }
  if (!is.null(options$lowest)) {
    # The categories of a fit, for data drawn from it (which need not show them all).
    lowest <- options$lowest
    highest <- lowest + options$categories - 1
  }
  single <- which(seen & lowest == highest)
  if (length(single) > 0L) {
    names <- colnames(Y)
    if (!is.null(names)) names[!nzchar(names)] <- which(!nzchar(names))
    .arg_error("Y", "has items with one category only, which the ordinal model cannot fit; ",
               .name_some(single, names, if (length(single) == 1L) "item" else "items"))
  }
  categories <- as.integer(highest - lowest + 1)
  recoded <- values - lowest[item] + 1
  recoded[!used & !is.na(values)] <- NA
  Y <- .with_values(Y, recoded)
  .warn_empty_categories(recoded[used], item[used], categories, lowest, colnames(Y),
                         attr(input$Y, "levels"), shared)
  # The fit keeps the data in their own values, for its residuals and its persons' curvatures.
  input$ordinal <- list(lowest = lowest, categories = categories,
                        labels = .category_labels(lowest, categories, attr(input$Y, "levels")),
                        original = input$Y, shared = shared)
  input$Y <- Y
  input
}

# The labels of each item's categories: its factor's levels, or its values.
.category_labels <- function(lowest, categories, levels) {
  lapply(seq_along(lowest), function(j) {
    values <- lowest[[j]] + seq_len(categories[[j]]) - 1
    if (!is.null(levels) && !is.null(levels[[j]])) levels[[j]][values] else format(values)
  })
}

# A category inside an item's range that no used cell shows has zero width: the fit warns,
# naming the items and categories. Cut points that every item shares give a category zero
# width only when no item shows it.
.warn_empty_categories <- function(y, item, categories, lowest, names, levels, shared = FALSE) {
  counts <- .category_table(y, item, length(categories), max(categories))
  if (shared) counts[] <- rep(colSums(counts), each = nrow(counts))
  empty <- which(counts == 0 & col(counts) <= categories, arr.ind = TRUE)
  if (shared) empty <- empty[empty[, 1] == 1L, , drop = FALSE]
  if (nrow(empty) == 0L) return(invisible())
  labels <- .category_labels(lowest, categories, levels)
  if (is.null(names)) names <- paste0("V", seq_along(categories))
  shown <- vapply(seq_len(nrow(empty)), function(k) {
    paste0(names[[empty[k, 1]]], ": ", labels[[empty[k, 1]]][[empty[k, 2]]])
  }, character(1))
  warning(sprintf(paste0("%d categor%s inside an item's range %s no observed cell and get%s ",
                         "zero width (%s)"),
                  length(shown), if (length(shown) == 1L) "y" else "ies",
                  if (length(shown) == 1L) "has" else "have", if (length(shown) == 1L) "s" else "",
                  paste(utils::head(shown, 5L), collapse = ", ")),
          call. = FALSE)
}

# Counts of category c (columns, 1..L) in item j (rows) among the cells y of items `item`.
.category_table <- function(y, item, J, L) {
  matrix(tabulate(item + J * (y - 1), J * L), J, L)
}

# The category counts of the used cells of a data set (recoded, see .ordinal_input()).
.data_category_counts <- function(data) {
  cells <- .cell_values(data$Y)
  used <- as.vector(.used_cells(data))
  .category_table(cells$values[used], cells$item[used], data$J, max(data$ordinal$categories))
}

# The map from an item's L - 2 gaps to its L - 1 cut points: cumulative sums, centred.
.gap_map <- function(L) {
  S <- matrix(0, L - 1, L - 2)
  for (k in seq_len(L - 2)) S[(k + 1):(L - 1), k] <- 1
  S - matrix(colMeans(S), L - 1, L - 2, byrow = TRUE)
}

# The start of the cut points and the item locations from the items' cumulative proportions:
# at theta = 0, logit P(Y >= k) = a_j0 - tau_jk, the proportions smoothed by 1/2 so that an
# empty extreme category keeps a finite cut point; the gaps held in [0, 2 C^2]. Returns the
# J x (L - 1) cut points (NA beyond an item's own) and the locations.
.start_cuts <- function(counts, categories, C, shared = FALSE) {
  J <- nrow(counts)
  bound <- 2 * C^2
  # logit P(Y >= k) of a row of counts, and the cut points of its gaps.
  logits <- function(n) {
    up <- rev(cumsum(rev(n)))[-1]
    -stats::qlogis((up + 0.5) / (sum(n) + 1))
  }
  cuts_of <- function(e) {
    if (length(e) == 1L) 0 else drop(.gap_map(length(e) + 1L) %*% pmin(pmax(diff(e), 0), bound))
  }
  if (shared) {
    L <- categories[[1]]
    t <- cuts_of(logits(colSums(counts)[seq_len(L)]))
    location <- vapply(seq_len(J), function(j) mean(t - logits(counts[j, seq_len(L)])),
                       numeric(1))
    return(list(tau = matrix(t, 1L), location = location))
  }
  tau <- matrix(NA_real_, J, max(categories) - 1L)
  location <- numeric(J)
  for (j in seq_len(J)) {
    e <- logits(counts[j, seq_len(categories[[j]])])
    t <- cuts_of(e)
    tau[j, seq_along(t)] <- t
    location[[j]] <- mean(t - e)
  }
  list(tau = tau, location = location)
}

# The default start's intercepts and loadings on the logit scale: the start fits the
# categories as numbers; each item's loadings over its standard deviation are its loadings
# on standardised data, taken to the logit scale by 1.7 / sqrt(1 - h^2) (h^2 their squares'
# sum, at most 0.9), and its intercept is its location from the cut points' start. Every item
# is then moved into its ball.
.ordinal_start <- function(start, data, C) {
  counts <- .data_category_counts(data)
  cuts <- .start_cuts(counts, data$ordinal$categories, C, data$ordinal$shared)
  values <- col(counts)
  n <- rowSums(counts)
  mean_y <- rowSums(counts * values) / n
  sd_y <- sqrt(pmax(rowSums(counts * values^2) / n - mean_y^2, 0))
  sd_y[!(sd_y > 0)] <- 1
  A <- start$A
  if (ncol(A) > 1L) {
    lambda <- A[, -1, drop = FALSE] / sd_y
    h2 <- pmin(rowSums(lambda^2), 0.9)
    A[, -1] <- 1.7 * lambda / sqrt(1 - h2)
  }
  A[, 1] <- cuts$location
  norm <- sqrt(rowSums(A^2))
  # Items whose start leaves the ball are no sign of data on the wrong scale here: the
  # scale is the model's, and a small ball is its regulariser (see fit_ordinal()).
  start$rescaled_items <- integer(0)
  start$A <- A * pmin(1, C / pmax(norm, 1e-300))
  theta <- start$theta
  if (ncol(theta) > 1L) {
    norm <- sqrt(rowSums(theta[, -1, drop = FALSE]^2))
    theta[, -1] <- theta[, -1] * pmin(1, sqrt(C^2 - 1) / pmax(norm, 1e-300))
  }
  start$theta <- theta
  start$item_parameters <- cuts$tau
  start
}

# Values in the shape of m: a matrix's dimensions and names, or a plain vector.
.like <- function(m, values) {
  if (is.matrix(m)) array(values, dim(m), dimnames(m)) else values
}

# Every category's probability for cells with linear predictors m in items `item`, the cut
# points `tau` (J x (L - 1), NA beyond an item's own): a cells x L matrix, 0 beyond a cell's
# item's categories.
.category_probabilities <- function(m, tau, item) {
  L <- ncol(tau) + 1L
  m <- as.vector(m)
  item <- as.vector(item)
  upper <- cbind(1, stats::plogis(m - tau[item, , drop = FALSE]), 0)
  upper[is.na(upper)] <- 0
  upper[, -(L + 1), drop = FALSE] - upper[, -1, drop = FALSE]
}

# The expected category (1..L) and its variance for cells with linear predictors m.
.ordinal_moments <- function(m, tau, item) {
  P <- .category_probabilities(m, tau, item)
  k <- seq_len(ncol(P))
  mean <- drop(P %*% k)
  list(mean = mean, variance = pmax(drop(P %*% k^2) - mean^2, 0))
}

# Categories 1..L drawn for cells with linear predictors m: the number of cut points below a
# logistic draw around m, plus 1.
.draw_categories <- function(m, tau, item) {
  z <- as.vector(m) + stats::rlogis(length(m))
  below <- z > tau[as.vector(item), , drop = FALSE]
  below[is.na(below)] <- FALSE
  rowSums(below) + 1
}

# The curvature of a cell's negative log-likelihood in m at category y (1..L).
.ordinal_curvature <- function(y, m, tau, item) {
  tau_z <- cbind(-Inf, tau, Inf)
  tau_z[is.na(tau_z)] <- Inf
  rows <- as.vector(item)
  y <- as.vector(y)
  lo <- tau_z[cbind(rows, y)]
  hi <- tau_z[cbind(rows, y + 1)]
  fu <- stats::dlogis(as.vector(m) - lo)
  fv <- stats::dlogis(as.vector(m) - hi)
  .like(m, fu + fv)
}

# The default radius: on a 2,800 x 25 questionnaire at 5 factors (10% of the cells held out),
# a radius of 2 predicted the held-out cells best, and the count models' rule (5.17 there)
# markedly worse: a wider ball lets the persons' scores, each fitted from its own 25 cells,
# spread beyond what the data support.
.ordinal_default_C <- 2

# New persons' data in the fit's items `items` as the compiled core takes them: each item's
# categories as 1..L_j of the fit. A value outside an item's categories in the fit cannot be
# scored.
.ordinal_new_data <- function(object, Y, items) {
  lowest <- object$lowest[items]
  top <- lowest + object$categories[items] - 1
  cells <- .cell_values(Y)
  values <- cells$values
  item <- cells$item
  bad <- !is.na(values) & (values != round(values) | values < lowest[item] | values > top[item])
  if (any(bad)) {
    at <- which(bad)[[1]]
    .arg_error("newdata", "must hold, in every item, one of the categories the fit has (",
               lowest[item[[at]]], " to ", top[item[[at]]], " in item ", items[item[[at]]],
               "); got ", format(values[[at]]))
  }
  .with_values(Y, values - lowest[item] + 1)
}

#' Fit an ordinal (graded response) latent factor model
#'
#' Fits the cumulative logit factor model to ordered categories (Likert items, ratings,
#' and tests that mix right/wrong items with rated ones) by constrained joint maximum
#' likelihood, on the same core as [fit_linear()] and its siblings.
#'
#' @section The model:
#' Item \eqn{j}'s categories are its values from its smallest to its largest used one,
#' \eqn{1, \dots, L_j}{1, ..., L_j} in order, and
#' \deqn{P(Y_{ij} \ge k) = \mathrm{logit}^{-1}(m_{ij} - \tau_{jk}), \quad k = 2, \dots, L_j,}{
#' P(Y_ij >= k) = plogis(m_ij - tau_jk), k = 2, ..., L_j,}
#' with \eqn{m_{ij} = \theta_i^\top a_j}{m_ij = theta_i' a_j} as in [fit_linear()] and
#' ordered cut points \eqn{\tau_{j2} \le \dots \le \tau_{jL_j}}{tau_j2 <= ... <= tau_jL_j}
#' that sum to 0, so that the intercept \eqn{a_{j0}}{a_j0} is the item's location, held in its
#' ball with the loadings. With two categories the model is [fit_logistic()]'s. Reversing an
#' item's categories mirrors its fit: \eqn{a_j} and \eqn{\tau_j}{tau_j} change sign (the cut
#' points in reverse order). The objective is the negative log-likelihood of the used cells
#' divided by all \eqn{NJ}{N J} cells.
#'
#' Items may have different numbers of categories. A category inside an item's range that
#' no used cell shows gets zero width (a warning names it): its probability is 0.
#' The cut points are estimated with the items: after every update of the items, each item's
#' cut points take a Newton step with its vector fixed, the gaps between successive cut
#' points held in \eqn{[0, 2C^2]}{[0, 2 C^2]}, the widest range of \eqn{m} that the balls
#' allow, so that an empty extreme category keeps a finite cut point. The fit's `optimality`
#' covers the cut points as well as the persons and items.
#'
#' @section Default radius:
#' `C = 2`. On a 2,800 x 25 personality questionnaire (six categories) with 10\% of the
#' cells held out, a 5-factor fit at `C = 2` predicted the held-out cells far better
#' (log-likelihood per cell -1.44) than at the count models' rule (`C` = 5.17 there: -1.84):
#' each person's scores are fitted from that person's own cells, and a wider ball lets them
#' spread beyond what those cells support. Choose `C` by [select_n_factors()] (`model =
#' "ordinal"`) where it matters.
#'
#' @section Start:
#' The cut points and item locations start from the logits of each item's cumulative
#' proportions; the scores and loadings from the default start of the categories taken as
#' numbers, the loadings over each item's standard deviation taken to the logit scale by
#' \eqn{1.7 / \sqrt{1 - h^2}}{1.7 / sqrt(1 - h^2)}.
#'
#' @inheritParams fit_linear
#' @param Y A persons x items matrix of whole numbers (`NA` where missing), a data frame of
#'   such numbers or of ordered factors (whose codes are used and whose levels label the
#'   categories), or a sparse matrix of the Matrix package whose unstored cells are missing.
#' @param C The radius of the balls; see "Default radius".
#' @param thresholds `"item"` (the default): every item has its own cut points, from its
#'   own smallest to its largest value. `"shared"`: every item has the same categories, from
#'   the smallest to the largest value of all items, and the same cut points (a rating
#'   scale); with few cells per item (ratings), items that lack a category in the data
#'   would otherwise give it a probability of 0.
#' @return An object of class `c("tamsel_ordinal", "tamsel_fit")`, with the elements that
#'   [fit_linear()] describes and
#'   \item{thresholds}{J x (L - 1) cut points, `NA` beyond an item's own categories; on the
#'     scale of `m`, the categories counted from each item's smallest.}
#'   \item{categories, lowest, levels}{each item's number of categories, its smallest value,
#'     and its categories' labels.}
#'   `predict(type = "response")` gives the expected score in the data's own values and
#'   `predict(type = "prob")` the probability of every category.
#' @seealso [simulate_ordinal()], [select_n_factors()], [predict.tamsel_fit()].
#' @examples
#' sim <- simulate_ordinal(300, 10, n_factors = 2, categories = 5, seed = 1)
#' fit <- fit_ordinal(sim$Y, n_factors = 2)
#' fit
#' head(fit$thresholds)
#' round(predict(fit, type = "prob")[1, 1, ], 3)
#' @export
fit_ordinal <- function(Y, n_factors = NULL, Q = NULL, Omega = NULL, start = NULL, C = NULL,
                        tol = NULL, rotate = "none", max_iter = 1000, verbose = FALSE,
                        n_threads = .default_threads(), solver = c("newton", "gradient"),
                        criterion = c("optimality", "decrease"),
                        thresholds = c("item", "shared"), target = NULL, penalty = 0) {
  thresholds <- .with_user_call(sys.call(),
                                .check_choice(thresholds, "thresholds", c("item", "shared")))
  .fit_user("ordinal", match.call(), sys.call(), Y, n_factors, Q, Omega, start, C, tol, NULL,
            rotate, max_iter, verbose, n_threads, NULL, if (!missing(solver)) solver,
            criterion = if (!missing(criterion)) criterion, target = target, penalty = penalty,
            options = list(thresholds = thresholds))
}

#' @rdname simulate_linear
#' @param categories For `simulate_ordinal()`: the number of categories of every item (at
#'   least 2), one for all items or one per item.
#' @param spread For `simulate_ordinal()`: the range of the cut points of an item with the
#'   most categories; items with fewer have theirs over the same share of it.
#' @export
simulate_ordinal <- function(n_persons, n_items, n_factors = 1, missing = 0,
                             loadings = c(0.8, 1.6), intercepts = c(-0.5, 0.5),
                             categories = 5, spread = 4, seed = NULL) {
  .with_user_call(sys.call(), {
    J <- .check_whole(n_items, "n_items", 2, "the number of items")
    if (!is.numeric(categories) || anyNA(categories) || any(categories != round(categories)) ||
          any(categories < 2) || !(length(categories) %in% c(1L, J))) {
      .arg_error("categories", "must be whole numbers of at least 2, one for all items or one ",
                 "per item; got ", .describe(categories))
    }
    spread <- .check_number(spread, "spread", 0, FALSE, "the range of the cut points")
    categories <- rep_len(as.integer(categories), J)
    L <- max(categories)
    tau <- matrix(NA_real_, J, L - 1L)
    for (j in seq_len(J)) {
      t <- seq(-spread / 2, spread / 2, length.out = categories[[j]] - 1L)
      tau[j, seq_along(t)] <- if (length(t) == 1L) 0 else t
    }
    .simulate("ordinal", n_persons, n_items, n_factors, missing, loadings, intercepts,
              list(thresholds = tau, lowest = rep(1, J)), seed)
  })
}

# predict(type = "prob"): every category's probability for cells with linear predictors m
# in items `item`; for a matrix m an array with the categories as its third dimension, named
# by their values when every item starts at the same one.
.ordinal_prob <- function(object, m, item) {
  P <- .category_probabilities(m, object$thresholds, item)
  lowest <- unique(object$lowest)
  colnames(P) <- if (length(lowest) == 1L) {
    format(lowest + seq_len(ncol(P)) - 1)
  } else {
    paste0("category", seq_len(ncol(P)))
  }
  if (!is.matrix(m)) return(P)
  array(P, c(dim(m), ncol(P)), c(if (is.null(dimnames(m))) list(NULL, NULL) else dimnames(m),
                                 list(colnames(P))))
}
