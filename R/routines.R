# Callers of the compiled code. The first two pass their arguments on unchanged, in the
# registered routines' positions; the user-facing functions validate before they get here
# and reach the core through the package's own entries below.

.cjmle_linear <- function(Y, Omega, theta, A, Q, sigma_square, C, tol, flag = FALSE) {
  .Call(`_Tamsel_CJMLE_linear`, Y, Omega, theta, A, Q, sigma_square, C, tol, flag)
}

.cjmle_poisson <- function(Y, Omega, theta, A, Q, C, tol) {
  .Call(`_Tamsel_confirm_CJMLE_poisson_cpp`, Y, Omega, theta, A, Q, C, tol)
}

.model_code <- function(model) .model(model)$code

# What the unstored cells of a sparse Y are, for the compiled code (ignored for a dense Y).
.absent_code <- function(absent) if (identical(absent, "zero")) 1L else 0L

# One compiled pass over Y (double, integer or logical, NA for missing cells; or a
# dgCMatrix) and Omega (NULL or a matrix of Y's shape), as `model` takes them: `scan`, the used
# cells per row and column, column sums, complete columns and the first problem cell of each
# kind; and `handle`, the data set parsed once (with a sparse Y's row-major copy), which the
# start, the fits and the folds of the same data read. A handle does not survive saving.
.native_scan <- function(Y, Omega, model, absent, n_threads) {
  .Call(`_Tamsel_scan_data`, Y, Omega, .model_code(model), .absent_code(absent), n_threads)
}

# The default start of a checked data set (see .prepare_data()); `rounds` as in
# .start_rounds. `subspace` is NULL, a number of components for the subspace to keep for
# later starts, or such a subspace (the `subspace` of an earlier start on the same data).
.native_start <- function(data, model, n_factors, Q, C, n_threads, rounds = .start_rounds,
                          subspace = NULL) {
  .Call(`_Tamsel_default_start`, data$handle, .model_code(model), n_factors, Q, C, rounds,
        subspace, n_threads)
}

# The fit from a start; Q is NULL or a double matrix. `exact = FALSE` spares the final full
# evaluation of the objective, which a caller that needs only the estimates can do without;
# the objective returned is then the one tracked by the fit, equal up to rounding, and the
# optimality residual is NA. `parameters` are the model's own settings (see .model_record()):
# the linear model's variance, the negative binomial model's sizes (none: estimated).
# `solver` "newton" solves every row exactly, with the three moves through the valley between
# the balls that `moves` (balance, accelerate, gauge) allow; the benchmarks switch them off
# one at a time through the option `Tamsel.newton_moves`. `criterion` "optimality" stops once
# the rows' largest relative optimality residual is at most tol, "decrease" once an iteration
# lowers the objective by no more than tol. `penalty` is c(persons, items), the ridge penalty
# of the problem (see .check_penalty()).
.native_fit <- function(data, model, theta, A, Q, parameters, C, tol, max_iter, verbose,
                        n_threads, exact = TRUE, solver = "gradient",
                        moves = getOption("Tamsel.newton_moves", c(TRUE, TRUE, TRUE)),
                        criterion = "decrease", penalty = c(0, 0)) {
  .Call(`_Tamsel_fit_model`, data$handle, theta, A, Q, .model_code(model), parameters, C, tol,
        max_iter, verbose, n_threads, exact, if (identical(solver, "newton")) 1L else 0L,
        as.logical(moves), if (identical(criterion, "optimality")) 1L else 0L,
        as.double(unname(penalty)))
}

# The deal of the used cells into `n_folds` folds from `seed`: a raw vector with the fold
# (from 0) of every cell of a dense Y, or of every stored cell of a sparse Y, and 255 for the
# cells that are not used.
.native_fold_deal <- function(data, n_folds, seed) {
  .Call(`_Tamsel_fold_deal`, data$handle, n_folds, seed)
}

# The fit data of fold `fold` (from 1) of a deal: for a dense Y a logical matrix of Y's shape
# (`omega`), for a sparse Y its stored values with the held-out ones NA (`values`); the used
# cells it leaves per row and column (`row_used`, `col_used`) and the number it holds out
# (`n_held_out`).
.native_fold_mask <- function(data, deal, fold, n_threads) {
  .Call(`_Tamsel_fold_mask`, data$handle, deal, fold, n_threads)
}

# The held-out loss of the model at theta A', summed over the cells that a deal puts into fold
# `fold`, and the number of those cells: c(loss, cells). `item_parameters`: the fit's own
# parameters of the items (the negative binomial sizes; empty for the other models).
.native_held_out_loss <- function(data, deal, fold, theta, A, model, item_parameters,
                                  n_threads) {
  .Call(`_Tamsel_held_out_loss`, data$handle, deal, fold, theta, A, .model_code(model),
        if (is.matrix(item_parameters)) item_parameters + 0 else as.double(item_parameters),
        n_threads)
}

# The new persons of a checked data set scored against the fit's A (its rows in the order of
# the data's columns), in the ball of radius C: list(theta, se, on_bound), the last two NULL
# unless `se`. `parameters` are the model's own at the fit's estimates (see .model_record(),
# `score_parameters`); `penalty` the fit's c(persons, items), whose persons' part each new
# person's problem takes.
.native_score <- function(data, model, A, parameters, C, se, n_threads, penalty = c(0, 0)) {
  .Call(`_Tamsel_score_rows`, data$handle, A, .model_code(model), parameters, C, se, n_threads,
        as.double(unname(penalty)))
}

# Whether a fit runs across more than one process (on one, the fit of one process is the fit
# of all, and runs as such).
.across <- function(settings) isTRUE(settings$processes > 1)

# The fit of this process's block of persons across the processes of settings$comm; `data`
# counts the persons of all (see .whole_data()). `solver` and `criterion` as for .native_fit().
.native_fit_across <- function(data, model, theta, A, Q, parameters, C, tol, max_iter, verbose,
                               settings, solver = "newton", criterion = "optimality") {
  .Call(`_Tamsel_fit_across`, data$handle, theta, A, Q, .model_code(model), parameters, C,
        tol, max_iter, verbose, settings$n_threads, settings$comm, data$N,
        if (identical(solver, "newton")) 1L else 0L,
        if (identical(criterion, "optimality")) 1L else 0L)
}

# The default start across the processes of settings$comm, from the column sums of all.
.native_start_across <- function(data, model, n_factors, Q, C, settings,
                                 rounds = .start_rounds) {
  .Call(`_Tamsel_start_across`, data$handle, .model_code(model), n_factors, Q, C, rounds,
        settings$n_threads, settings$comm, data$N, data$scan$col_used,
        data$scan$col_scaled_sum)
}
