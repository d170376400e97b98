# Benchmarks Tamsel against the packages its users would otherwise pick, on simulated data:
#   linear model:  fit_linear()  vs softImpute's alternating least squares (softImpute)
#   Poisson model: fit_poisson() vs Poisson GLM-PCA (fastglmpca)
# Tamsel is whichever installation comes first on .libPaths() (set R_LIBS); it is never
# installed here. The peers go into bench/.peers-lib, which is appended to .libPaths() so that
# packages already installed system-wide (Matrix, Rcpp, RcppArmadillo, ...) are preferred.
#
#   Rscript bench/peers.R [--size=S|M|L] [--models=linear,poisson] [--threads=2] [--seed=1]
#                         [--save=FILE.rds]
#
# Seconds are those of the whole user call (including the preparation a user of the peer has
# to do: centring for softImpute, transposing for fastglmpca); speed is reported as the ratio
# peer seconds / Tamsel seconds within this one run. Peak memory is the growth of the resident
# set's high-water mark over its level before the call.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
known <- c("size", "models", "threads", "seed", "save")
bad <- args[!grepl(paste0("^--(", paste(known, collapse = "|"), ")="), args)]
if (length(bad)) stop("unknown argument(s): ", paste(bad, collapse = " "),
                      "; known: ", paste0("--", known, "=", collapse = " "), call. = FALSE)

size <- opt("size", "M")
models <- strsplit(opt("models", "linear,poisson"), ",")[[1]]
threads <- as.integer(opt("threads", "2"))
seed <- as.integer(opt("seed", "1"))
save_file <- opt("save", "")
if (!all(models %in% c("linear", "poisson"))) stop("--models takes linear and/or poisson")
if (is.na(threads) || threads < 1) stop("--threads must be a positive whole number")
if (is.na(seed)) stop("--seed must be a whole number")
dims <- switch(size, S = c(2000, 200), M = c(20000, 1000), L = c(100000, 1000),
               stop("--size must be S, M or L"))
N <- dims[[1]]; J <- dims[[2]]
n_factors <- 4L
missing_share <- 0.1
holdout_share <- 0.02

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[[1]]))) else "bench"
})
peer_lib <- file.path(script_dir, ".peers-lib")

# ---- peers -------------------------------------------------------------------------------

source(file.path(script_dir, "peer_install.R"))

peers <- c(linear = "softImpute", poisson = "fastglmpca")[models]
ensure_peers(peers, peer_lib)
suppressPackageStartupMessages(library(Tamsel))

# ---- measuring ---------------------------------------------------------------------------

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line))
}

# Returns the value of `expr`, its elapsed seconds and the growth of peak resident memory (MB)
# during it. Warnings are collected, not lost, and reported under the table.
measure <- function(expr, label) {
  invisible(gc())
  before <- status_kb("VmRSS")
  reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE, warning = function(w) FALSE)
  warns <- character()
  times <- system.time(value <- withCallingHandlers(expr, warning = function(w) {
    warns <<- c(warns, conditionMessage(w))
    invokeRestart("muffleWarning")
  }))
  peak_mb <- if (reset) (status_kb("VmHWM") - before) / 1024 else NA_real_
  if (length(warns)) notes <<- c(notes, paste0(label, " warned: ", unique(warns)))
  list(value = value, seconds = times[["elapsed"]], peak_mb = peak_mb,
       cpu_s = times[["user.self"]] + times[["sys.self"]])
}
notes <- character()

field_or_na <- function(x, name) {
  v <- x[[name]]
  if (is.null(v) || !length(v)) NA_real_ else as.numeric(v[[1]])
}

formats <- c(seconds = "%.3f", ratio = "%.2f", cpu_s = "%.2f", peak_mb = "%.1f", predict_s = "%.3f",
             heldout_rmse = "%.5f", rel_diff = "%+.3f%%", rmse_vs_true_mean = "%.5f",
             loglik_per_cell = "%.6f", diff = "%+.2e", iterations = "%.0f", core_s = "%.3f")

print_table <- function(title, df) {
  cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")
  out <- df
  if ("rel_diff" %in% names(out)) out$rel_diff <- 100 * out$rel_diff
  for (col in intersect(names(out), names(formats))) {
    out[[col]] <- ifelse(is.na(out[[col]]), "-", sprintf(formats[[col]], out[[col]]))
  }
  old <- options(width = 200)
  on.exit(options(old))
  print(out, row.names = FALSE, right = TRUE)
}

# ---- linear ------------------------------------------------------------------------------

run_linear <- function() {
  sim <- simulate_linear(N, J, n_factors = n_factors, missing = missing_share, seed = seed)
  Y <- sim$Y
  truth_mean <- sim$mean
  rm(sim)
  set.seed(seed + 1000L)
  observed <- which(!is.na(Y))
  held <- sort(sample(observed, round(holdout_share * length(observed))))
  held_y <- Y[held]
  held_mean <- truth_mean[held]
  rm(observed, truth_mean)
  Y[held] <- NA
  invisible(gc())
  rmse <- function(pred) sqrt(mean((pred[held] - held_y)^2))
  rmse_mean <- function(pred) sqrt(mean((pred[held] - held_mean)^2))

  tam <- measure(fit_linear(Y, n_factors = n_factors, n_threads = threads), "fit_linear")
  fit <- tam$value
  tam_pred <- measure(predict(fit), "predict")
  tam_row <- data.frame(
    method = "Tamsel fit_linear", seconds = tam$seconds, ratio = 1, cpu_s = tam$cpu_s,
    peak_mb = tam$peak_mb,
    predict_s = tam_pred$seconds, heldout_rmse = rmse(tam_pred$value), rel_diff = 0,
    rmse_vs_true_mean = rmse_mean(tam_pred$value),
    iterations = field_or_na(fit, "iterations"), core_s = field_or_na(fit, "time"))
  rm(fit, tam, tam_pred); invisible(gc())

  # softImpute shrinks towards 0 and fits no intercepts: the columns are centred at their
  # observed means first and the means added back to its predictions.
  set.seed(seed + 2000L)
  si <- measure({
    means <- colMeans(Y, na.rm = TRUE)
    fit_si <- softImpute::softImpute(Y - rep(means, each = nrow(Y)), rank.max = n_factors + 1,
                                     lambda = 0, type = "als")
    list(fit = fit_si, means = means)
  }, "softImpute")
  si_pred <- measure(with(si$value, fit$u %*% (fit$d * t(fit$v)) + rep(means, each = N)),
                     "softImpute prediction")
  si_row <- data.frame(
    method = "softImpute ALS", seconds = si$seconds, ratio = si$seconds / tam_row$seconds,
    cpu_s = si$cpu_s, peak_mb = si$peak_mb, predict_s = si_pred$seconds, heldout_rmse = rmse(si_pred$value),
    rel_diff = NA_real_, rmse_vs_true_mean = rmse_mean(si_pred$value),
    iterations = NA_real_, core_s = NA_real_)
  si_row$rel_diff <- (si_row$heldout_rmse - tam_row$heldout_rmse) / tam_row$heldout_rmse
  df <- rbind(tam_row, si_row)
  print_table(sprintf(paste0("Linear model, size %s: N = %d persons x J = %d items, K = %d, ",
                             "%g%% NA + %g%% of observed held out (%d cells), %d threads, seed %d"),
                      size, N, J, n_factors, 100 * missing_share, 100 * holdout_share,
                      length(held), threads, seed), df)
  cat("seconds: elapsed, whole call; cpu_s: user + system CPU seconds of this process;",
      "\nratio = method seconds / Tamsel seconds; rel_diff = (RMSE - Tamsel RMSE) / Tamsel RMSE in %;",
      "\nrmse_vs_true_mean: against the noise-free simulated mean of the held-out cells;",
      "\ncore_s = fit$time (compiled fit), iterations = fit$iterations ('-' when absent).\n")
  df
}

# ---- Poisson -----------------------------------------------------------------------------

loglik_per_cell <- function(y, mu) sum(stats::dpois(y, mu, log = TRUE)) / length(y)

run_poisson <- function() {
  Y <- simulate_poisson(N, J, n_factors = n_factors, seed = seed + 1L)$Y
  invisible(gc())

  tam <- measure(fit_poisson(Y, n_factors = n_factors, n_threads = threads), "fit_poisson")
  fit <- tam$value
  tam_mu <- predict(fit, type = "response")
  tam_row <- data.frame(
    method = "Tamsel fit_poisson", seconds = tam$seconds, ratio = 1, cpu_s = tam$cpu_s,
    peak_mb = tam$peak_mb,
    loglik_per_cell = loglik_per_cell(Y, tam_mu), diff = 0,
    iterations = field_or_na(fit, "iterations"), core_s = field_or_na(fit, "time"))
  rm(fit, tam, tam_mu); invisible(gc())

  # fastglmpca is written for features x samples: items go in rows, so that row_intercept
  # gives every item its own estimated intercept, and col_size_factor (a fixed log mean per
  # sample, i.e. per person) is switched off to fit the same model as Tamsel.
  suppressMessages(fastglmpca::set_fastglmpca_threads(threads))
  set.seed(seed + 3000L)
  fg <- measure({
    Yt <- t(Y)
    fastglmpca::fit_glmpca_pois(
      Yt, fit0 = fastglmpca::init_glmpca_pois(Yt, n_factors, col_size_factor = FALSE,
                                              row_intercept = TRUE),
      verbose = FALSE)
  }, "fastglmpca")
  f <- fg$value
  # fastglmpca's fitted() leaves out the intercept and covariate terms, so the means are
  # rebuilt from all its terms: log mu = U diag(d) V' + X B' + W Z' (items x persons).
  eta <- f$U %*% (f$d * t(f$V))
  if (length(f$X)) eta <- eta + tcrossprod(f$X, f$B)
  if (length(f$W)) eta <- eta + tcrossprod(f$W, f$Z)
  fg_loglik <- loglik_per_cell(t(Y), exp(eta))
  rm(eta)
  own <- f$loglik / length(Y)
  if (abs(own - fg_loglik) > 1e-6 * abs(own)) {
    notes <<- c(notes, sprintf("fastglmpca's own log-likelihood per cell is %.8g", own))
  }
  fg_row <- data.frame(
    method = "fastglmpca", seconds = fg$seconds, ratio = fg$seconds / tam_row$seconds,
    cpu_s = fg$cpu_s, peak_mb = fg$peak_mb, loglik_per_cell = fg_loglik,
    diff = fg_loglik - tam_row$loglik_per_cell,
    iterations = nrow(f$progress) - 1, core_s = NA_real_)
  df <- rbind(tam_row, fg_row)
  print_table(sprintf(paste0("Poisson model, size %s: N = %d persons x J = %d items, K = %d, ",
                             "no NA, %d threads, seed %d"),
                      size, N, J, n_factors, threads, seed + 1L), df)
  cat("seconds: elapsed, whole call; cpu_s: user + system CPU seconds of this process;",
      "\nratio = method seconds / Tamsel seconds; loglik_per_cell = sum of dpois(y, mu, log = TRUE)",
      "\nover all cells / number of cells; diff = method - Tamsel (positive: method fits better);",
      "\ncore_s = fit$time (compiled fit), iterations = fit$iterations or fastglmpca's updates.\n")
  df
}

# ---- run ---------------------------------------------------------------------------------

blas <- tryCatch(extSoftVersion()[["BLAS"]], error = function(e) "")
cat(sprintf("Tamsel %s from %s; %s; %s; BLAS %s\n",
            packageVersion("Tamsel"), dirname(find.package("Tamsel")),
            paste(peers, vapply(peers, function(p) format(packageVersion(p)), ""),
                  collapse = ", "),
            R.version.string, if (nzchar(blas)) basename(blas) else "(R's own)"))
load <- tryCatch(readLines("/proc/loadavg"), error = function(e) NA)
cat("load average before the run:", load, "\n")

results <- list(size = size, N = N, J = J, n_factors = n_factors, threads = threads,
                seed = seed, load = load)
if ("linear" %in% models) results$linear <- run_linear()
if ("poisson" %in% models) results$poisson <- run_poisson()
cat("\nload average after the run:", tryCatch(readLines("/proc/loadavg"), error = function(e) NA),
    "\n")
if (length(notes)) cat("\nNotes:\n", paste0("  ", notes, "\n"), sep = "")
results$notes <- notes
if (nzchar(save_file)) {
  saveRDS(results, save_file)
  cat("saved", save_file, "\n")
}
