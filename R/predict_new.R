# Scoring new persons for predict(newdata = ): each new person is one exact row solve with the
# fit's items held fixed (see predict.tamsel_fit() in methods.R).

# The new persons of `newdata` scored against the fit's items, one exact solve each with A
# fixed, in the fit's ball. The scores are in the fit's basis (rotated, if it was): theta A'
# is invariant, so solving with the rotated A gives the rotated scores.
.predict_new <- function(object, newdata, type, se) {
  input <- .new_data_arguments(.model(object$model)$as_matrix(newdata))
  items <- .new_columns(object, input$Y)
  model <- object$model
  n_threads <- object$settings$n_threads
  native_Y <- .model(model)$new_data(object, input$Y, items)
  scanned <- .native_scan(native_Y, NULL, model, input$absent, n_threads)
  .check_new_cells(scanned$scan, input$Y, model)
  idle <- scanned$scan$row_used == 0
  if (any(idle)) {
    warning(sum(idle), " of ", length(idle), " new persons have no observed cell; their ",
            "scores are the intercept-only vector (1, 0, ..., 0)", call. = FALSE)
  }
  # The persons are solved in the compiled fit's basis, where the ball holds, and then
  # taken to the reported one.
  A <- .fitted_basis(object)$A[items, , drop = FALSE]
  scored <- .native_score(scanned, model, A, .model(model)$score_parameters(object, items),
                          object$settings$C, se, n_threads, .penalty_of(object$settings))
  theta <- scored$theta %*% .transform_of(object)
  theta[, 1] <- 1
  # A person without cells is the average person, at 0 in the reported basis.
  theta[idle, -1] <- 0
  dimnames(theta) <- list(rownames(input$Y), colnames(object$theta))
  if (type == "scores") {
    if (!se) return(theta)
    out_se <- .person_se(object, input$Y, theta, object$A[items, , drop = FALSE], items,
                         absent = input$absent, on_bound = scored$on_bound)
    # Persons whose information the compiled scoring found singular stay without one.
    out_se[rowSums(!is.finite(scored$se[, -1, drop = FALSE])) > 0, ] <- NA
    return(list(scores = theta, se = out_se))
  }
  .new_predictions(object, theta, type)
}

# The fit's items in the order of newdata's columns: by name when both have names, else
# by position.
.new_columns <- function(object, newdata) {
  J <- nrow(object$A)
  fit_names <- rownames(object$A)
  new_names <- colnames(newdata)
  if (!is.null(fit_names) && !is.null(new_names)) {
    at <- match(new_names, fit_names)
    if (anyNA(at)) {
      .arg_error("newdata", "has items the fit does not have: ",
                 paste(utils::head(unique(new_names[is.na(at)]), 5), collapse = ", "))
    }
    missing <- setdiff(fit_names, new_names)
    if (length(missing) > 0L) {
      .arg_error("newdata", "lacks items of the fit: ",
                 paste(utils::head(missing, 5), collapse = ", "),
                 if (length(missing) > 5L) paste0(" (", length(missing), " in all)"))
    }
    if (anyDuplicated(new_names)) {
      .arg_error("newdata", "names an item twice: ", new_names[anyDuplicated(new_names)])
    }
    return(at)
  }
  if (ncol(newdata) != J) {
    .arg_error("newdata", "must have the fit's ", J, " items as columns (in the fit's order ",
               "when unnamed); got ", ncol(newdata), " columns")
  }
  seq_len(J)
}

# newdata as the compiled code reads it (see .as_data_matrix()): its messages name `newdata`.
.new_data_arguments <- function(newdata) {
  tryCatch({
    Y <- .as_data_matrix(newdata)
    sparse <- methods::is(Y, "dgCMatrix")
    list(Y = Y, sparse = sparse, absent = if (sparse) "missing")
  }, tamsel_argument_error = function(e) {
    .arg_error("newdata", sub("^`Y` ", "", conditionMessage(e)))
  })
}

.check_new_cells <- function(scan, Y, model) {
  if (!is.null(scan$infinite)) {
    .arg_error("newdata", "must not contain infinite values; mark missing cells with NA (",
               .cell_text(Y, scan$infinite), ")")
  }
  if (!is.null(scan$unfit)) {
    .arg_error("newdata", "must hold ", .model(model)$cells, "; ", .cell_text(Y, scan$unfit))
  }
  invisible(NULL)
}

# The link or the response of the new persons at every item, in the fit's item order, a
# block of persons at a time so that nothing beyond the result is of its size.
.new_predictions <- function(object, theta, type) {
  if (type == "prob") {
    m <- tcrossprod(theta, object$A)
    dimnames(m) <- list(rownames(theta), rownames(object$A))
    return(.ordinal_prob(object, m, col(m)))
  }
  out <- matrix(0, nrow(theta), nrow(object$A),
                dimnames = list(rownames(theta), rownames(object$A)))
  step <- max(1L, floor(2^20 / max(1L, ncol(out))))
  for (start in seq.int(1L, nrow(theta), by = step)) {
    rows <- start:min(nrow(theta), start + step - 1L)
    m <- tcrossprod(theta[rows, , drop = FALSE], object$A)
    out[rows, ] <- if (type == "response") .inverse_link(object, m) else m
  }
  out
}
