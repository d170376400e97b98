# Cross-validation on held-out cells, for select_n_factors(). The used cells are dealt at
# random into folds in compiled code, once, from one seed drawn from R's stream, into a byte
# per cell; each fold's mask is made from the deal when the fold's turn comes, so that at
# most one logical N x J mask exists at a time. The held-out cells are scored in compiled
# code, a column at a time, without an N x J matrix of predictions.

# `cv_folds`: 0 (no cross-validation) or a whole number from 2 to the number of used cells,
# so that every fold holds at least one cell and leaves at least one to the fit, and at most
# 255 (a cell's fold is kept in a byte).
.check_cv_folds <- function(cv_folds, n_used) {
  cv_folds <- .check_whole(cv_folds, "cv_folds", 0, "the number of folds, 0 for none")
  if (cv_folds == 0L) return(cv_folds)
  if (cv_folds == 1L) {
    .arg_error("cv_folds", "must be 0 (no cross-validation) or at least 2; one fold would ",
               "hold out every cell")
  }
  if (cv_folds > 255) {
    .arg_error("cv_folds", "must be at most 255; got ", cv_folds)
  }
  if (cv_folds > n_used) {
    .arg_error("cv_folds", "must be at most the number of used cells (", n_used, ") so that ",
               "every fold holds one; got ", cv_folds)
  }
  cv_folds
}

# `C` for a selection: NULL (each fit's default), one radius, or several, returned sorted.
.check_C_grid <- function(C) {
  if (is.null(C) || length(C) == 1L) return(if (!is.null(C)) .check_C(C))
  if (!is.numeric(C) || anyNA(C) || !all(is.finite(C)) || any(C <= 1)) {
    .arg_error("C", "must be NULL or finite numbers greater than 1 (radii of the constraint ",
               "ball); got ", .describe(C))
  }
  sort(unique(as.double(C)))
}

# The seed of the deal: one whole number drawn from R's stream, which `seed` (if given) sets
# for the draw and then gives back to the caller as it was.
.cv_seed <- function(seed) {
  rng <- .use_seed(seed)
  on.exit(rng$restore(), add = TRUE)
  as.double(sample.int(.Machine$integer.max, 1L))
}

# Persons and items that a fold leaves without a used cell: the fit would only keep their
# starting vectors in the ball, so they are put at the average person, and at the average
# item intercept with no loadings, which is all that the cells left to the fit say of them.
.fold_start <- function(start, mask) {
  theta <- unname(start$theta)
  A <- unname(start$A)
  lost <- mask$row_used == 0
  if (any(lost)) {
    theta[lost, ] <- rep(colMeans(theta[!lost, , drop = FALSE]), each = sum(lost))
  }
  lost <- mask$col_used == 0
  if (any(lost)) {
    A[lost, ] <- 0
    A[lost, 1] <- mean(A[!lost, 1])
  }
  list(theta = theta, A = A)
}

# The data set of fold `fold` of a deal held out (`data`), checked and counted, and what the
# fold leaves per row and column (`mask`: `row_used`, `col_used`, `n_held_out`).
.fold_data <- function(data, model, deal, fold, n_threads) {
  mask <- .native_fold_mask(data, deal, fold, n_threads)
  fold_data <- data
  if (data$sparse) {
    # The fold's held-out cells become stored NAs, which a fit leaves out; the copy of Y shares
    # its indices with the caller's.
    fold_data$Y@x <- mask$values
  } else {
    fold_data$omega <- mask$omega
  }
  mask$values <- mask$omega <- NULL
  # The fold's own data set, parsed and counted once for every fit of the fold.
  scanned <- .native_scan(fold_data$Y, fold_data$omega, model, data$absent, n_threads)
  fold_data$scan <- scanned$scan
  fold_data$handle <- scanned$handle
  fold_data$n_obs <- fold_data$scan$n_used
  list(data = fold_data, mask = mask)
}

# One fold held out: every row's model fitted to the cells the fold leaves, with the radius
# and settings of its fit on all cells, and scored on the held-out cells. Each fit starts
# from the fold's own data-driven start, as a fit of those cells alone would: a start from
# the fit on all cells, which has seen the held-out cells, keeps some of them wherever the
# cells left to the fit do not pin the estimates down (a person with fewer cells than
# factors, the extra factors of an over-factored model), and so flatters exactly the models
# that cross-validation is there to catch. The starts of a fold share one subspace of its
# data, found for the largest number of factors. Along a path of penalties each fit starts
# from the fold's own fit that `plan` (.path_plan()) names, the rows fitted in its order.
# Returns, per row, the mean held-out score and whether the fold's fit converged.
.cv_fold <- function(data, model, fits, plan, settings, deal, n_folds, fold, describe) {
  held_out <- .fold_data(data, model, deal, fold, settings$n_threads)
  fold_data <- held_out$data
  mask <- held_out$mask
  rm(held_out)
  subspace <- max(vapply(fits, function(f) f$settings$n_factors, integer(1))) + 4
  natives <- vector("list", length(fits))
  out <- vector("list", length(fits))
  for (r in plan$order) {
    fit <- fits[[r]]
    clock <- proc.time()[["elapsed"]]
    on_path <- !is.na(plan$from[[r]])
    if (on_path) {
      start <- natives[[plan$from[[r]]]][c("theta", "A", "item_parameters")]
      # A path uses each fit once: only the last one is kept.
      natives[plan$from[[r]]] <- list(NULL)
    } else {
      start <- .model_start(fold_data, model, fit$settings$n_factors, NULL, fit$settings$C,
                            settings$n_threads, subspace = subspace)
      subspace <- start$subspace
      start <- .fold_start(start, mask)
    }
    row_settings <- settings
    row_settings$penalty <- fit$settings$penalty
    # Only the estimates are scored, so the objective need not be evaluated once more.
    native <- .run_fit(fold_data, model, start, Q = NULL, C = fit$settings$C,
                       settings = row_settings, verbose = FALSE, exact = FALSE,
                       warm = !on_path)
    natives[[r]] <- native
    held <- .native_held_out_loss(data, deal, fold, native$theta, native$A, model,
                                  native$item_parameters, settings$n_threads)
    score <- held[["loss"]] / held[["cells"]]
    if (settings$verbose) {
      native$settings <- list(max_iter = settings$max_iter)
      native$iterations <- as.integer(native$iterations)
      message(sprintf("fold %d of %d, %s: %s %.6g, %s, %.1f s", fold, n_folds, describe(r),
                      .model(model)$cv_score, score, tolower(.convergence_text(native)),
                      proc.time()[["elapsed"]] - clock))
    }
    out[[r]] <- list(score = score,
                     converged = isTRUE(native$converged) && is.finite(native$obj),
                     stalled = isTRUE(native$stalled))
  }
  list(score = vapply(out, function(o) o$score, numeric(1)),
       converged = vapply(out, function(o) o$converged, logical(1)),
       stalled = vapply(out, function(o) o$stalled, logical(1)))
}

# The rows picked by cross-validation: the smallest mean score, and by the one-standard-error
# rule the first row (rows run by number of factors, then by radius, then by penalty from the
# largest) whose mean score is within one standard error of the smallest. Rows without a
# finite score take no part.
.cv_picks <- function(cv, cv_se) {
  ok <- is.finite(cv)
  if (!any(ok)) return(c(cv = NA_integer_, cv_1se = NA_integer_))
  best <- which(ok)[which.min(cv[ok])]
  margin <- if (is.finite(cv_se[best])) cv_se[best] else 0
  c(cv = best, cv_1se = which(ok & cv <= cv[best] + margin)[[1]])
}
