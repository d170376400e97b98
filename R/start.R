# Data-driven starting values. The fit is non-convex and converges slowly along flat
# directions, so a start near the answer matters more than any setting: a truncated SVD of
# the centred data (for counts, of log(y + 0.5)), with unused cells filled in by the
# low-rank fit itself until the fill settles, is close to the least-squares solution.

# Cells of the given columns that the fit does not use.
.unused_cells <- function(data, cols) {
  unused <- is.na(data$Y[, cols, drop = FALSE])
  if (!is.null(data$omega)) unused <- unused | data$omega[, cols, drop = FALSE] != 1
  unused
}

# One block of the matrix that the SVD sees: used cells centred by their column's mean,
# unused cells 0 (the column mean, after centring).
.centred_block <- function(data, cols, model) {
  block <- data$Y[, cols, drop = FALSE]
  storage.mode(block) <- "double"
  if (model == "poisson") block <- log(block + 0.5)
  unused <- .unused_cells(data, cols)
  block[unused] <- 0
  m <- colSums(block) / colSums(!unused)
  block <- block - rep(m, each = nrow(block))
  block[unused] <- 0
  list(block = block, mean = m)
}

# The leading k singular triples. A full SVD for small matrices; for larger ones a few
# rounds of block subspace iteration from a fixed, deterministic basis, which is ample for
# a start and leaves the caller's random-number stream alone.
.truncated_svd <- function(X, k) {
  if (k == 0L) return(list(u = matrix(0, nrow(X), 0), d = numeric(0), v = matrix(0, ncol(X), 0)))
  if (min(dim(X)) <= 300L) {
    s <- svd(X, nu = k, nv = k)
    return(list(u = s$u, d = s$d[seq_len(k)], v = s$v))
  }
  p <- min(k + 10L, min(dim(X)))
  V <- qr.Q(qr(matrix(sin(seq_len(ncol(X) * p) * 0.7071), ncol(X), p)))
  for (it in 1:8) {
    U <- qr.Q(qr(X %*% V))
    V <- qr.Q(qr(crossprod(X, U)))
  }
  U <- qr.Q(qr(X %*% V))
  s <- svd(crossprod(U, X), nu = k, nv = k)
  list(u = U %*% s$u, d = s$d[seq_len(k)], v = s$v)
}

# The components that starting values for k factors are made from. When cells are
# unused, the fill and the SVD alternate (at most `rounds` times) until the filled values
# change by less than `rel_tol` of the data's squared size.
.svd_components <- function(data, model, k, rounds = 20L, rel_tol = 1e-6) {
  # X is the one N x J matrix of the start; it is filled and recentred in place, block by
  # block, and dropped on return.
  N <- data$N
  blocks <- .column_blocks(N, data$J)
  X <- matrix(0, N, data$J)
  mu <- numeric(data$J)
  for (cols in blocks) {
    b <- .centred_block(data, cols, model)
    X[, cols] <- b$block
    mu[cols] <- b$mean
  }
  s <- .truncated_svd(X, k)
  if (data$n_obs < as.double(N) * data$J) {
    size <- norm(X, "F")^2
    for (round in seq_len(rounds)) {
      change <- 0
      for (cols in blocks) {
        unused <- .unused_cells(data, cols)
        block <- X[, cols, drop = FALSE]
        if (any(unused)) {
          fit <- s$u %*% (s$d * t(s$v[cols, , drop = FALSE]))
          change <- change + sum((fit[unused] - block[unused])^2)
          block[unused] <- fit[unused]
        }
        m <- colMeans(block)
        X[, cols] <- block - rep(m, each = N)
        mu[cols] <- mu[cols] + m
      }
      s <- .truncated_svd(X, k)
      if (change <= rel_tol * size) break
    }
  }
  rm(X)
  # A fixed sign per factor (largest loadings positive on balance) makes starts, and so
  # fits, reproducible across platforms.
  signs <- sign(colSums(s$v))
  signs[signs == 0] <- 1
  list(mu = mu, u = sweep(s$u, 2, signs, "*"), d = s$d, v = sweep(s$v, 2, signs, "*"))
}

# Scores with unit variance, loadings carrying the scale; Q's zeros become zeros, and every
# row is moved into the ball as the fit's own projections would.
.start_from_svd <- function(comp, n_factors, Q, C) {
  N <- nrow(comp$u)
  k <- seq_len(n_factors)
  theta <- cbind(1, comp$u[, k, drop = FALSE] * sqrt(N))
  A <- cbind(comp$mu, sweep(comp$v[, k, drop = FALSE], 2, comp$d[k] / sqrt(N), "*"))
  if (!is.null(Q)) A <- A * (Q != 0)
  dimnames(theta) <- dimnames(A) <- NULL

  sq <- rowSums(theta^2)
  out <- sq > C^2
  if (any(out)) {
    f <- sqrt((C^2 - 1) / (sq[out] - 1))
    theta[out, -1] <- theta[out, -1, drop = FALSE] * f
  }
  sq <- rowSums(A^2)
  out <- sq > C^2
  if (any(out)) A[out, ] <- A[out, , drop = FALSE] * sqrt(C^2 / sq[out])
  list(theta = theta, A = A, items_shrunk = sum(out))
}
