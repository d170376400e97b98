# Data-driven starting values, made in compiled code from the data where they lie (see
# src/start/start.h): a truncated SVD of the column-centred data on the model's scale (for counts,
# log(y + 0.5); for binary data 4 y - 2), then a few rounds of alternating least squares on
# the used cells, the scores standardised and every vector moved into its ball.
.default_start <- function(data, model, n_factors, Q, C, n_threads, subspace = NULL) {
  s <- .model_start(data, model, n_factors, Q, C, n_threads, subspace = subspace)
  # Items that do not fit in the ball even at the start mean that the data are on a scale
  # the radius was not chosen for; the estimates would be pulled towards 0.
  rescaled <- s$rescaled_items
  if (length(rescaled) > 0L) {
    names <- colnames(data$Y)
    warning(sprintf(paste0(
      "%d of %d items have intercepts and loadings too large for the ball of radius ",
      "C = %s (%s); their estimates will be held on its bound. Standardise Y (e.g. with ",
      "scale()) or choose a larger C"), length(rescaled), data$J, format(C, digits = 4),
      .name_some(rescaled, names, if (length(rescaled) == 1L) "item" else "items")),
      call. = FALSE)
  }
  s
}

# The compiled start, made for the model (see `adapt_start` in .model_record()).
.model_start <- function(data, model, n_factors, Q, C, n_threads, subspace = NULL) {
  record <- .model(model)
  s <- .native_start(data, model, n_factors, Q, record$start_radius(C), n_threads,
                     subspace = subspace)
  record$adapt_start(s, data, C)
}

# Rounds of subspace iteration, then the most rounds of alternating least squares (0: as
# many as the size of the data allows; see src/start/start.h).
.start_rounds <- c(1, 0)

# The default start across processes (see .default_start()): the same steps, their sums over
# the persons of every process.
.start_across <- function(data, model, n_factors, Q, C, settings) {
  s <- .native_start_across(data, model, n_factors, Q, C, settings)
  rescaled <- s$rescaled_items
  if (length(rescaled) > 0L) {
    warning(sprintf(paste0(
      "%d of %d items have intercepts and loadings too large for the ball of radius ",
      "C = %s; their estimates will be held on its bound. Standardise Y or choose a larger C"),
      length(rescaled), data$J, format(C, digits = 4)), call. = FALSE)
  }
  s
}
