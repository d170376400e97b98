# Thin callers of the two compiled routines. They pass their arguments on unchanged, in
# the routines' positions; the user-facing functions validate before they get here.

.cjmle_linear <- function(Y, Omega, theta, A, Q, sigma_square, C, tol, flag = FALSE) {
  .Call(`_Tamsel_CJMLE_linear`, Y, Omega, theta, A, Q, sigma_square, C, tol, flag)
}

.cjmle_poisson <- function(Y, Omega, theta, A, Q, C, tol) {
  .Call(`_Tamsel_confirm_CJMLE_poisson_cpp`, Y, Omega, theta, A, Q, C, tol)
}
