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

# One person: y and omega are the person's row of the data, A the item matrix, v the
# person vector.
ref_linear_person_obj <- function(y, omega, A, v, sigma_square) {
  m <- drop(A %*% v)
  sum((y - m)^2 * omega / sigma_square) / length(y)
}

ref_linear_person_grad <- function(y, omega, A, v, sigma_square) {
  m <- drop(A %*% v)
  -2 * drop(t(A) %*% (omega * (y - m))) / (length(y) * sigma_square)
}

# One item: y and omega are the item's column of the data, a the item vector, q its row
# of the loading pattern.
ref_linear_item_obj <- function(y, omega, a, theta, sigma_square) {
  m <- drop(theta %*% a)
  sum((y - m)^2 * omega / sigma_square) / length(y)
}

ref_linear_item_grad <- function(y, omega, a, q, theta, sigma_square) {
  m <- drop(theta %*% a)
  q * (-2 * drop(t(theta) %*% (omega * (y - m))) / (length(y) * sigma_square))
}

ref_poisson_person_obj <- function(y, omega, A, v) {
  m <- drop(A %*% v)
  sum(omega * (exp(m) - y * m)) / length(y)
}

ref_poisson_person_grad <- function(y, omega, A, v) {
  m <- drop(A %*% v)
  drop(t(A) %*% (omega * (exp(m) - y))) / length(y)
}

ref_poisson_item_obj <- function(y, omega, a, theta) {
  m <- drop(theta %*% a)
  sum(omega * (exp(m) - y * m)) / length(y)
}

ref_poisson_item_grad <- function(y, omega, a, q, theta) {
  m <- drop(theta %*% a)
  q * drop(t(theta) %*% (omega * (exp(m) - y))) / length(y)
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

ref_linear_update_persons <- function(theta, Y, Omega, A, sigma_square, C) {
  out <- theta
  for (i in seq_len(nrow(Y))) {
    y <- Y[i, ]
    omega <- Omega[i, ]
    out[i, ] <- ref_row_search(
      theta[i, ],
      f = function(v) ref_linear_person_obj(y, omega, A, v, sigma_square),
      grad = function(v) ref_linear_person_grad(y, omega, A, v, sigma_square),
      project = function(v) ref_project_anchored(v, C),
      t_start = 10, t_min = 1e-7, big_drop = 100, fix_first = TRUE)
  }
  out
}

ref_linear_update_items <- function(A, Q, Y, Omega, theta, sigma_square, C) {
  out <- A
  for (j in seq_len(nrow(A))) {
    y <- Y[, j]
    omega <- Omega[, j]
    q <- Q[j, ]
    out[j, ] <- ref_row_search(
      A[j, ],
      f = function(a) ref_linear_item_obj(y, omega, a, theta, sigma_square),
      grad = function(a) ref_linear_item_grad(y, omega, a, q, theta, sigma_square),
      project = function(a) ref_project_ball(a, C),
      t_start = 5, t_min = 1e-7, big_drop = 100, fix_first = FALSE)
  }
  out
}

ref_poisson_update_persons <- function(theta, Y, Omega, A, C) {
  out <- theta
  for (i in seq_len(nrow(Y))) {
    y <- Y[i, ]
    omega <- Omega[i, ]
    out[i, ] <- ref_row_search(
      theta[i, ],
      f = function(v) ref_poisson_person_obj(y, omega, A, v),
      grad = function(v) ref_poisson_person_grad(y, omega, A, v),
      project = function(v) ref_project_anchored(v, C),
      t_start = 10, t_min = 0.001, big_drop = Inf, fix_first = TRUE)
  }
  out
}

ref_poisson_update_items <- function(A, Q, Y, Omega, theta, C) {
  out <- A
  for (j in seq_len(nrow(A))) {
    y <- Y[, j]
    omega <- Omega[, j]
    q <- Q[j, ]
    out[j, ] <- ref_row_search(
      A[j, ],
      f = function(a) ref_poisson_item_obj(y, omega, a, theta),
      grad = function(a) ref_poisson_item_grad(y, omega, a, q, theta),
      project = function(a) ref_project_ball(a, C),
      t_start = 10, t_min = 0.001, big_drop = Inf, fix_first = FALSE)
  }
  out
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
