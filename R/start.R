# Data-driven starting values. The fit is non-convex, so a start near the answer matters
# more than any setting: a truncated SVD of the centred observed data (for counts, of
# log(y + 0.5)) is close to the least-squares solution already.

# The matrix that the SVD sees: observed cells centred by their column's observed mean,
# unobserved cells 0 (the column mean, after centring). Built block by block into a single
# N x J matrix that is dropped as soon as the SVD is done.
.centred_data <- function(data, model) {
  Y <- data$Y
  omega <- data$omega
  N <- data$N
  J <- data$J
  X <- matrix(0, N, J)
  mu <- numeric(J)
  for (cols in .column_blocks(N, J)) {
    block <- Y[, cols, drop = FALSE]
    storage.mode(block) <- "double"
    if (model == "poisson") block <- log(block + 0.5)
    used <- !is.na(block)
    if (!is.null(omega)) used <- used & omega[, cols, drop = FALSE] == 1
    block[!used] <- 0
    m <- colSums(block) / colSums(used)
    block <- block - rep(m, each = N)
    block[!used] <- 0
    X[, cols] <- block
    mu[cols] <- m
  }
  list(X = X, mu = mu)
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

# The components that starting values for 1..k factors are cut from.
.svd_components <- function(data, model, k) {
  cd <- .centred_data(data, model)
  s <- .truncated_svd(cd$X, k)
  cd$X <- NULL
  # A fixed sign per factor (largest loadings positive on balance) makes starts, and so
  # fits, reproducible across platforms.
  signs <- sign(colSums(s$v))
  signs[signs == 0] <- 1
  list(mu = cd$mu, u = sweep(s$u, 2, signs, "*"), d = s$d, v = sweep(s$v, 2, signs, "*"))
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
