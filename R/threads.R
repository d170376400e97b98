# Number of threads for the compiled core. CRAN asks packages to use at most two cores
# unless the user asks for more.
.default_threads <- function() {
  n <- parallel::detectCores()
  if (is.na(n) || n < 1L) 1L else min(2L, as.integer(n))
}

# Evaluates `expr` (the native call) with the option "Tamsel.n_threads" set to `n_threads`,
# and puts the previous value back afterwards, also when the call fails or is interrupted.
.with_threads <- function(n_threads, expr) {
  old <- options(Tamsel.n_threads = n_threads)
  on.exit(options(old), add = TRUE)
  expr
}
