# A plain R version of both fits, written from the description of the method and kept
# deliberately simple (one row at a time, no reuse of intermediate values), so that the
# compiled fits can be checked against it. Comparisons follow the method's rules: a NaN
# on either side of a comparison makes it false.

# ---- projections -------------------------------------------------------------------

# Item vectors: the Euclidean ball of radius C; on or inside the sphere nothing changes.
ref_project_ball <- function(x, C) {
  s <- sum(x * x)
  if (isTRUE(C * C >= s)) return(x)
  x * sqrt(C * C / s)
}

# Person vectors: the first element is the intercept 1, so only the remaining elements
# are shrunk, by a factor taken from the squared norm less that intercept.
ref_project_anchored <- function(x, C) {
  s <- sum(x * x)
  if (isTRUE(s <= C * C)) return(x)
  y <- suppressWarnings(sqrt((C * C - 1) / (s - 1))) * x
  y[1] <- 1
  y
}

# ---- objectives and gradients -------------------------------------------------------

ref_linear_objective <- function(M, Y, sigma_square, Omega) {
  sum((Y - M)^2 * Omega / sigma_square) / nrow(Y) / ncol(Y)
}

ref_poisson_objective <- function(M, Y, Omega) {
  sum(Omega * (exp(M) - Y * M)) / nrow(Y) / ncol(Y)
}

# One row: y and omega are a person's row of the data (X the item matrix A, v the person
# vector) or an item's column (X = theta, v the item vector). An item's gradient is then
# masked by its row q of the loading pattern.
ref_linear_row_obj <- function(y, omega, X, v, sigma_square) {
  m <- drop(X %*% v)
  sum((y - m)^2 * omega / sigma_square) / length(y)
}

ref_linear_row_grad <- function(y, omega, X, v, sigma_square) {
  m <- drop(X %*% v)
  -2 * drop(t(X) %*% (omega * (y - m))) / (length(y) * sigma_square)
}

ref_poisson_row_obj <- function(y, omega, X, v) {
  m <- drop(X %*% v)
  sum(omega * (exp(m) - y * m)) / length(y)
}

ref_poisson_row_grad <- function(y, omega, X, v) {
  m <- drop(X %*% v)
  drop(t(X) %*% (omega * (exp(m) - y))) / length(y)
}

# ---- one row: projected gradient steps with step halving ----------------------------

# f and grad are functions of the row vector, project maps a candidate into its ball.
# From x, a step of length t along the gradient is projected; while the candidate is
# worse than x and t is above t_min, t is halved. When the accepted step lowered f by
# more than big_drop, the candidate becomes the new x and the search goes on from there
# with the step length reached so far.
ref_row_search <- function(x, f, grad, project, t_start, t_min, big_drop, fix_first) {
  direction <- function(x) {
    g <- grad(x)
    if (fix_first) g[1] <- 0
    g
  }
  t <- t_start
  repeat {
    g <- direction(x)
    fx <- f(x)
    z <- project(x - t * g)
    while (isTRUE(f(z) > fx) && t > t_min) {
      t <- t / 2
      z <- project(x - t * g)
    }
    if (!isTRUE(fx - f(z) > big_drop)) return(z)
    x <- z
  }
}

# ---- block updates -----------------------------------------------------------------

# Every person's search, and every item's, with the row objective f(y, omega, X, v) and
# gradient grad(y, omega, X, v) of a model; `search` holds its first step, floor and the drop
# above which a further step follows (Inf: never).
ref_update_persons <- function(theta, Y, Omega, A, C, f, grad, search) {
  out <- theta
  for (i in seq_len(nrow(Y))) {
    y <- Y[i, ]
    omega <- Omega[i, ]
    out[i, ] <- ref_row_search(
      theta[i, ],
      f = function(v) f(y, omega, A, v),
      grad = function(v) grad(y, omega, A, v),
      project = function(v) ref_project_anchored(v, C),
      t_start = search[["t_start"]], t_min = search[["t_min"]],
      big_drop = search[["big_drop"]], fix_first = TRUE)
  }
  out
}

ref_update_items <- function(A, Q, Y, Omega, theta, C, f, grad, search) {
  out <- A
  for (j in seq_len(nrow(A))) {
    y <- Y[, j]
    omega <- Omega[, j]
    q <- Q[j, ]
    out[j, ] <- ref_row_search(
      A[j, ],
      f = function(a) f(y, omega, theta, a),
      grad = function(a) q * grad(y, omega, theta, a),
      project = function(a) ref_project_ball(a, C),
      t_start = search[["t_start"]], t_min = search[["t_min"]],
      big_drop = search[["big_drop"]], fix_first = FALSE)
  }
  out
}

# The linear model: persons start each search at 10, items at 5, both halving while above
# 1e-7 and stepping on while a step gains more than 100.
ref_linear_update_persons <- function(theta, Y, Omega, A, sigma_square, C) {
  ref_update_persons(theta, Y, Omega, A, C,
                     function(y, omega, X, v) ref_linear_row_obj(y, omega, X, v, sigma_square),
                     function(y, omega, X, v) ref_linear_row_grad(y, omega, X, v, sigma_square),
                     c(t_start = 10, t_min = 1e-7, big_drop = 100))
}

ref_linear_update_items <- function(A, Q, Y, Omega, theta, sigma_square, C) {
  ref_update_items(A, Q, Y, Omega, theta, C,
                   function(y, omega, X, v) ref_linear_row_obj(y, omega, X, v, sigma_square),
                   function(y, omega, X, v) ref_linear_row_grad(y, omega, X, v, sigma_square),
                   c(t_start = 5, t_min = 1e-7, big_drop = 100))
}

# The Poisson model: one step per row, halving from 10 while above 0.001.
ref_poisson_search <- c(t_start = 10, t_min = 0.001, big_drop = Inf)

ref_poisson_update_persons <- function(theta, Y, Omega, A, C) {
  ref_update_persons(theta, Y, Omega, A, C, ref_poisson_row_obj, ref_poisson_row_grad,
                     ref_poisson_search)
}

ref_poisson_update_items <- function(A, Q, Y, Omega, theta, C) {
  ref_update_items(A, Q, Y, Omega, theta, C, ref_poisson_row_obj, ref_poisson_row_grad,
                   ref_poisson_search)
}

# ---- the alternating fit -----------------------------------------------------------

# Persons first (with the previous items), then items (with the new persons); stop when
# an iteration lowers the objective by tol or less (or by NaN). `max_iter` only guards
# the test run itself.
ref_alternate <- function(theta, A, update_persons, update_items, objective, tol,
                          max_iter = 20000) {
  iterations <- 0
  repeat {
    theta_new <- update_persons(theta, A)
    A_new <- update_items(A, theta_new)
    iterations <- iterations + 1
    decrease <- objective(theta, A) - objective(theta_new, A_new)
    if (!isTRUE(decrease > tol)) break
    if (iterations >= max_iter) stop("reference fit did not stop")
    theta <- theta_new
    A <- A_new
  }
  list(A = A_new, theta = theta_new, obj = objective(theta_new, A_new),
       iterations = iterations)
}

ref_fit_linear <- function(Y, Omega, theta, A, Q, sigma_square, C, tol, ...) {
  fit <- ref_alternate(
    theta, A,
    update_persons = function(theta, A)
      ref_linear_update_persons(theta, Y, Omega, A, sigma_square, C),
    update_items = function(A, theta)
      ref_linear_update_items(A, Q, Y, Omega, theta, sigma_square, C),
    objective = function(theta, A)
      ref_linear_objective(theta %*% t(A), Y, sigma_square, Omega),
    tol = tol, ...)
  list(A = fit$A, theta = fit$theta, sigma_square = sigma_square, obj = fit$obj,
       iterations = fit$iterations)
}

ref_fit_poisson <- function(Y, Omega, theta, A, Q, C, tol, ...) {
  ref_alternate(
    theta, A,
    update_persons = function(theta, A) ref_poisson_update_persons(theta, Y, Omega, A, C),
    update_items = function(A, theta) ref_poisson_update_items(A, Q, Y, Omega, theta, C),
    objective = function(theta, A) ref_poisson_objective(theta %*% t(A), Y, Omega),
    tol = tol, ...)
}

ref_fit_linear_args <- function(args) {
  ref_fit_linear(args$Y, args$Omega, args$theta, args$A, args$Q, args$sigma_square,
                 args$C, args$tol)
}

ref_fit_poisson_args <- function(args) {
  ref_fit_poisson(args$Y, args$Omega, args$theta, args$A, args$Q, args$C, args$tol)
}
