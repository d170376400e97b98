# The basis in which a fit reports its factors. The compiled fit leaves the factor scores
# wherever the balls let them sit; what the fit reports is one transform of it that keeps
# theta A' as it is: the scores' latent columns centred (the intercepts take up the means)
# and standardised, decorrelated and turned to the principal axes of the loadings for an
# exploratory fit, then rotated, each factor's sign and place fixed by the rules below. The
# transform is kept in the fit (`transform`), so that the compiled fit's own basis, in which
# the balls hold, can be had back (.fitted_basis()).

# Orthogonal rotations keep the scores uncorrelated; oblique ones give them the correlations
# Phi. "varimax" and "promax" come from stats, the others from GPArotation.
.orthogonal_rotations <- c("none", "varimax", "quartimax", "geominT", "bentlerT")
.oblique_rotations <- c("promax", "oblimin", "quartimin", "geominQ", "target")
.gpa_rotations <- c("quartimax", "geominT", "bentlerT", "oblimin", "quartimin", "geominQ",
                    "target")

.check_rotate <- function(rotate) {
  rotate <- .check_choice(rotate, "rotate", c(.orthogonal_rotations, .oblique_rotations))
  if (rotate %in% .gpa_rotations && !requireNamespace("GPArotation", quietly = TRUE)) {
    .arg_error("rotate", "= \"", rotate, "\" needs the GPArotation package, which is not ",
               "installed; install it (install.packages(\"GPArotation\"), or Debian's ",
               "r-cran-gparotation), or choose \"varimax\" or \"promax\"")
  }
  rotate
}

# The target of rotate = "target": J x K, NA where a loading is free.
.check_target <- function(target, rotate, J, K) {
  if (rotate != "target") {
    if (!is.null(target)) {
      .arg_error("target", "applies only to rotate = \"target\"; got rotate = \"", rotate, "\"")
    }
    return(NULL)
  }
  if (is.null(target)) {
    .arg_error("target", "is needed with rotate = \"target\": a ", J, " x ", K, " matrix of ",
               "target loadings, NA where a loading is free")
  }
  if (is.data.frame(target)) target <- as.matrix(target)
  if (!is.matrix(target) || !(is.numeric(target) || is.logical(target))) {
    .arg_error("target", "must be a numeric matrix (items x factors, NA where free); got ",
               .describe(target))
  }
  if (nrow(target) != J || ncol(target) != K) {
    .arg_error("target", "must be ", J, " x ", K, " (items x factors); got ", nrow(target),
               " x ", ncol(target))
  }
  given <- !is.na(target)
  if (!any(given)) .arg_error("target", "must give at least one loading (not all NA)")
  if (!all(is.finite(target[given]))) {
    .arg_error("target", "must hold finite numbers or NA; got an infinite value")
  }
  storage.mode(target) <- "double"
  unname(target)
}

# The mean and covariance of the latent columns of the scores, over the persons of every
# process for a fit across processes.
.score_moments <- function(scores, settings) {
  n <- nrow(scores)
  total <- colSums(scores)
  cross <- crossprod(scores)
  if (.across(settings)) {
    n <- .mpi_sum(settings$comm, n)
    total <- .mpi_sum(settings$comm, total)
    cross <- matrix(.mpi_sum(settings$comm, cross), ncol(scores))
  }
  mean <- total / n
  list(mean = mean, cov = (cross - n * tcrossprod(mean)) / max(1, n - 1))
}

# The reported solution of the compiled fit's theta and A: list(theta, A, Phi, rotation,
# transform, rotate). `transform` is M with theta_reported = theta M, A_reported = A M^-T.
.reported_solution <- function(theta, A, Q, rotate, target = NULL, settings = list()) {
  K <- ncol(A) - 1L
  f <- seq_len(K) + 1L
  if (rotate != "none" && K == 1L) {
    warning("rotate = \"", rotate, "\" does nothing with one factor; the fit is unrotated",
            call. = FALSE)
    rotate <- "none"
  }
  as_fitted <- list(theta = theta, A = A, Phi = diag(K), rotation = NULL,
                    transform = diag(K + 1L), rotate = rotate)
  moments <- .score_moments(theta[, f, drop = FALSE], settings)
  S <- moments$cov
  root <- if (all(is.finite(S))) tryCatch(chol(S), error = function(e) NULL)
  if (is.null(root) || !all(is.finite(A))) {
    # Name only what happened: a finite but degenerate fit is no "not finite" one.
    what <- if (all(is.finite(theta)) && all(is.finite(A))) {
      "the factor scores are constant or collinear"
    } else {
      "the estimates are not finite"
    }
    warning(what, ", so the solution is reported as fitted: neither standardised nor rotated",
            call. = FALSE)
    as_fitted$rotate <- "none"
    return(as_fitted)
  }
  centre <- moments$mean
  L <- A[, f, drop = FALSE]
  rotation <- NULL
  if (is.null(Q)) {
    # Scores decorrelated with unit variances, loadings turned to their principal axes.
    G <- backsolve(root, diag(K))
    G_inverse <- root
    axes <- svd(L %*% t(root), nu = 0)$v
    G <- G %*% axes
    G_inverse <- t(axes) %*% G_inverse
    Phi <- diag(K)
    flip <- .sign_and_order(L %*% t(G_inverse), Phi, reorder = TRUE)
    G <- G %*% flip
    G_inverse <- t(flip) %*% G_inverse
    if (rotate != "none") {
      turned <- .rotation_matrix(L %*% t(G_inverse), rotate, target)
      if (is.null(turned)) {
        rotate <- "none"
      } else {
        rotation <- turned
        Phi <- solve(crossprod(rotation))
        Phi <- (Phi + t(Phi)) / 2
        if (rotate != "target") {
          flip <- .sign_and_order(L %*% t(G_inverse) %*% rotation, Phi, reorder = TRUE)
          rotation <- rotation %*% flip
          Phi <- t(flip) %*% Phi %*% flip
        }
        # Scores go by the inverse transpose, so that theta A' stays.
        G <- G %*% t(solve(rotation))
        G_inverse <- t(rotation) %*% G_inverse
      }
    }
  } else {
    # A pattern fixes the factors: only their scale and sign are free (its zeros stay), and
    # the intercepts take up the means only where the pattern lets every intercept move.
    if (!all(Q[, 1] != 0)) centre[] <- 0
    sd <- sqrt(diag(S))
    G <- diag(1 / sd, K)
    G_inverse <- diag(sd, K)
    Phi <- stats::cov2cor(S)
    flip <- .sign_and_order(L %*% t(G_inverse), Phi, reorder = FALSE)
    G <- G %*% flip
    G_inverse <- t(flip) %*% G_inverse
    Phi <- t(flip) %*% Phi %*% flip
  }
  transform <- diag(K + 1L)
  transform[1, f] <- -drop(centre %*% G)
  transform[f, f] <- G
  theta[, f] <- sweep(theta[, f, drop = FALSE], 2, centre) %*% G
  theta[, 1] <- 1
  A[, 1] <- A[, 1] + drop(L %*% centre)
  A[, f] <- L %*% t(G_inverse)
  names <- paste0("F", seq_len(K))
  dimnames(Phi) <- list(names, names)
  list(theta = theta, A = A, Phi = Phi, rotation = rotation, transform = transform,
       rotate = rotate)
}

# The signed permutation (K x K) that makes every factor's loadings sum to a positive
# number and, with `reorder`, puts the factors in decreasing order of the variance they
# explain: for factor k, sum_j L_jk (L Phi)_jk, which adds up to the common variance.
.sign_and_order <- function(L, Phi, reorder) {
  K <- ncol(L)
  signs <- ifelse(colSums(L) < 0, -1, 1)
  explained <- colSums(L * (L %*% Phi))
  order <- if (reorder) order(explained, decreasing = TRUE) else seq_len(K)
  diag(signs, K)[, order, drop = FALSE]
}

# The rotation R (K x K) with rotated loadings L R, or NULL (with a warning) when the
# loadings give it nothing to work on. Orthogonal R are orthogonal matrices; oblique R have
# solve(crossprod(R)), the factor correlations, with a unit diagonal.
.rotation_matrix <- function(L, rotate, target = NULL) {
  if (!any(L != 0)) {
    warning("the loadings are all zero: there is nothing to rotate, and rotate = \"",
            rotate, "\" was skipped", call. = FALSE)
    return(NULL)
  }
  switch(rotate,
         varimax = .varimax(L),
         promax = .promax(L),
         .gpa_rotation(L, rotate, target))
}

# Kaiser-normalised varimax as stats::varimax() does it, except that an item without
# loadings keeps a weight of 1 instead of turning the whole rotation into NaN.
.varimax <- function(L) {
  scale <- sqrt(rowSums(L^2))
  scale[scale == 0] <- 1
  unclass(stats::varimax(L / scale, normalize = FALSE)$rotmat)
}

# stats::promax() with the power 4, on .varimax().
.promax <- function(L, m = 4) {
  turn <- .varimax(L)
  x <- L %*% turn
  U <- stats::lm.fit(x, x * abs(x)^(m - 1))$coefficients
  U <- U %*% diag(sqrt(diag(solve(crossprod(U)))), ncol(U))
  unname(turn %*% U)
}

.gpa_rotation <- function(L, rotate, target) {
  failed <- NULL
  result <- withCallingHandlers({
    if (rotate == "target") {
      GPArotation::pstQ(L, W = 1 * !is.na(target), Target = ifelse(is.na(target), 0, target))
    } else {
      getExportedValue("GPArotation", rotate)(L)
    }
  }, warning = function(w) {
    failed <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  if (!isTRUE(result$convergence) || !is.null(failed)) {
    warning("the ", rotate, " rotation did not converge (GPArotation: ",
            if (is.null(failed)) "not converged" else failed, "); its last iterate is ",
            "reported", call. = FALSE)
  }
  Th <- unname(result$Th)
  if (isTRUE(result$orthogonal)) Th else t(solve(Th))
}

# The compiled fit's own theta and A of a fit (in which its balls hold): kept in the fit, or
# else from the reported ones and the fit's transform.
.fitted_basis <- function(fit) {
  if (!is.null(fit$compiled)) return(fit$compiled)
  M <- .transform_of(fit)
  f <- seq_len(ncol(M))[-1]
  M_inverse <- diag(ncol(M))
  M_inverse[f, f] <- solve(M[f, f, drop = FALSE])
  M_inverse[1, f] <- -M[1, f] %*% M_inverse[f, f, drop = FALSE]
  theta <- fit$theta %*% M_inverse
  theta[, 1] <- 1
  list(theta = unname(theta), A = unname(fit$A %*% t(M)))
}

.transform_of <- function(fit) {
  if (is.null(fit$transform)) diag(ncol(fit$A)) else fit$transform
}
