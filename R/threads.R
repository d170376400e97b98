# Number of threads for the compiled core. CRAN asks packages to use at most two cores
# unless the user asks for more.
.default_threads <- function() {
  n <- parallel::detectCores()
  if (is.na(n) || n < 1L) 1L else min(2L, as.integer(n))
}
