# The number of threads for the compiled core when a call does not give `n_threads`:
#
# 1. the option `Tamsel.threads`, when it is set: the user's explicit choice, honoured as the
#    argument `n_threads` would be (neither limit below applies to it);
# 2. otherwise the cores the machine has (parallel::detectCores(); 1 when it cannot tell),
#    - at most OMP_THREAD_LIMIT, when that environment variable is a positive whole number,
#    - at most 2 when _R_CHECK_LIMIT_CORES_ is set to anything but "false" (R CMD check
#      --as-cran sets it, so that the checks of CRAN stay within the two cores its policy
#      allows; parallel's own functions read it the same way).
.default_threads <- function() {
  chosen <- getOption("Tamsel.threads")
  if (!is.null(chosen)) {
    if (!.is_number(chosen) || chosen != round(chosen) || chosen < 1) {
      .arg_error("n_threads", "defaults to the option Tamsel.threads, which must be a whole ",
                 "number >= 1 (or NULL: as many threads as the machine has); got ",
                 .describe(chosen))
    }
    return(as.integer(min(chosen, .Machine$integer.max)))
  }
  n <- parallel::detectCores()
  n <- if (is.na(n) || n < 1L) 1L else as.integer(n)
  omp <- .thread_limit(Sys.getenv("OMP_THREAD_LIMIT"))
  if (!is.na(omp)) n <- min(n, omp)
  if (.check_limits_cores(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) n <- min(n, 2L)
  n
}

# OMP_THREAD_LIMIT as a number of threads: NA unless it is a positive whole number.
.thread_limit <- function(value) {
  if (!grepl("^[[:space:]]*[0-9]+[[:space:]]*$", value)) return(NA_integer_)
  n <- suppressWarnings(as.numeric(value))
  if (is.na(n) || n < 1) return(NA_integer_)
  as.integer(min(n, .Machine$integer.max))
}

# Whether _R_CHECK_LIMIT_CORES_ limits the cores: set, and not "false" in any case.
.check_limits_cores <- function(value) nzchar(value) && !identical(tolower(value), "false")
