# Standard errors of persons' factor scores given the items, for the fit's own persons
# (coef(fit, "persons", se = TRUE)) and for new ones (predict(fit, newdata = , se = TRUE)).

# The standard errors (N x (K + 1), NA in the intercept column) of the scores `theta` with
# the items `A` (rows in the order of Y's columns, `items` their rows in the fit) held
# fixed: the square roots of the diagonal of the inverse of each person's information, the
# curvature of its negative log-likelihood over its used cells in its latent scores, the
# observed information that scoring new persons uses. `Y` is a dense matrix or a
# dgCMatrix; `used` marks the cells used (as .used_cells() gives them; NULL: every cell
# with a value), `absent` is a sparse Y's. NA for the rows in `on_bound` and for a person
# whose information is not positive definite. A penalised fit's persons have the penalty's
# curvature added (.penalty_information()): their information is that of the posterior
# whose normal prior the penalty is.
.person_se <- function(object, Y, theta, A, items, used = NULL, absent = NULL,
                       on_bound = logical(nrow(theta))) {
  prior <- .penalty_information(object)
  K <- ncol(A) - 1L
  L <- A[, -1, drop = FALSE]
  pairs <- which(upper.tri(diag(K), diag = TRUE), arr.ind = TRUE)
  products <- L[, pairs[, 1], drop = FALSE] * L[, pairs[, 2], drop = FALSE]
  record <- .model(object$model)
  sparse <- methods::is(Y, "sparseMatrix")
  if (sparse) {
    stored <- Y
    stored@x <- if (is.null(used)) as.double(!is.na(Y@x)) else as.double(used)
  }
  info <- matrix(0, nrow(theta), nrow(pairs))
  step <- max(1L, floor(2^20 / max(1L, ncol(Y))))
  for (start in seq.int(1L, nrow(theta), by = step)) {
    rows <- start:min(nrow(theta), start + step - 1L)
    y <- as.matrix(Y[rows, , drop = FALSE])
    use <- if (!sparse) {
      if (is.null(used)) !is.na(y) else used[rows, , drop = FALSE]
    } else if (identical(absent, "zero")) {
      !is.na(y)
    } else {
      as.matrix(stored[rows, , drop = FALSE]) != 0
    }
    y[!use] <- 0
    m <- tcrossprod(theta[rows, , drop = FALSE], A)
    item <- matrix(items, length(rows), length(items), byrow = TRUE)
    mu <- .inverse_link(object, m, item)
    w <- record$curvature(object, y, mu, item, m)
    w[!use] <- 0
    info[rows, ] <- w %*% products
  }
  se <- matrix(NA_real_, nrow(theta), K + 1L, dimnames = dimnames(theta))
  H <- matrix(0, K, K)
  for (i in which(!on_bound)) {
    H[pairs] <- info[i, ]
    H[pairs[, 2:1, drop = FALSE]] <- info[i, ]
    H <- H + prior
    root <- tryCatch(chol(H), error = function(e) NULL)
    if (!is.null(root)) se[i, -1] <- sqrt(diag(chol2inv(root)))
  }
  se
}

# The curvature of the persons' penalty in their reported latent scores, on the scale of the
# negative log-likelihood (K x K; 0 without a penalty). The penalty is lambda ||t||^2 on the
# compiled scores t, and the reported ones are m + t B (B the latent block of the fit's
# transform), so its curvature there is 2 lambda B^-1 B^-T, times the record's
# objective_curvature().
.penalty_information <- function(object) {
  K <- object$settings$n_factors
  lambda <- .penalty_of(object$settings)[["persons"]]
  if (!(lambda > 0)) return(matrix(0, K, K))
  B_inv <- solve(.transform_of(object)[-1, -1, drop = FALSE])
  2 * lambda * .model(object$model)$objective_curvature(object) * tcrossprod(B_inv)
}

# Whether each of the fit's own persons sits on the bound of its ball, in the compiled
# fit's basis, as the scoring of new persons tells it.
.persons_on_bound <- function(object) {
  theta <- .fitted_basis(object)$theta
  sqrt(rowSums(theta[, -1, drop = FALSE]^2)) >=
    sqrt(object$settings$C^2 - 1) * (1 - 1e-9)
}

# coef(fit, "persons", se = TRUE): the fit's own scores and their standard errors.
.own_person_se <- function(object) {
  data <- object$data
  if (isTRUE(data$sparse) && identical(data$absent, "zero")) {
    used <- NULL
  } else {
    used <- .used_cells(data)
  }
  se <- .person_se(object, data$Y, object$theta, object$A, seq_len(object$n_items), used,
                   data$absent, .persons_on_bound(object))
  list(scores = object$theta, se = se)
}
