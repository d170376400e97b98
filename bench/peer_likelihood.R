# Time to a peer's likelihood: how long fit_poisson(solver = "newton") takes to fit Poisson
# counts at least as well, in log-likelihood, as Poisson GLM-PCA (fastglmpca) fits them at
# its own convergence.
#
#   Rscript bench/peer_likelihood.R [--size=S|M|L] [--threads=2] [--seed=1] [--cap=40]
#                                   [--peers=matched,defaults] [--within=1e-9]
#                                   [--save=FILE.rds]
#
# Tamsel is whichever installation comes first on .libPaths() (set R_LIBS); fastglmpca is
# installed, when missing, into bench/.peers-lib (bench/peer_install.R).
#
# The data: Tamsel::simulate_poisson() at K = 4 factors, no missing cells (fastglmpca takes
# no missing cells), at size S (2,000 persons x 200 items), M (20,000 x 1,000) or L
# (100,000 x 1,000).
#
# The models. fit_poisson(n_factors = 4) has log mu_ij = a_j0 + sum_k theta_ik a_jk over
# k = 1..4: an intercept per item and 4 free latent dimensions; theta's first column is the
# fixed 1 that carries the item intercepts, not a factor, and there is no person intercept.
# fastglmpca fits log mu = U D V' + X B' + W Z' to a features x samples matrix, so it is given
# t(Y), items in rows, and K = 4: its row_intercept (on by default) is then an estimated
# intercept per item, as in Tamsel. Its col_size_factor (also on by default) adds a fixed,
# not estimated, log mean count per sample, i.e. per person, which Tamsel's model has no
# counterpart for; the matched peer therefore switches it off, and the peer with every
# default is run as well (--peers=), to show what that offset does to its likelihood and
# time. All else
# (control, tolerance, number of updates, initialisation) is fastglmpca's default. Neither
# model then has more free latent dimensions than the other; Tamsel alone keeps every person
# and item vector within a ball of radius C.
#
# The likelihoods: both are sum(dpois(y, mu, log = TRUE)) over all cells, recomputed here from
# each fit's means (for fastglmpca, from all its terms; its fitted() leaves out the intercept
# and covariate terms), and checked against each package's own: fastglmpca's fit$loglik and
# Tamsel's logLik(), both with the -log y! term.
#
# The chase: fit_poisson() is called afresh, each call timed, with max_iter = 1, 2, 3, ...
# (default tol) until its log-likelihood is at least the highest peer's; for every peer, the
# first call that gets to its log-likelihood is reported with its time and iterations. A call
# that stops by tol short of the target with no row on its ball's bound has stopped for the
# tolerance alone, and the chase goes on with tol = 0 for up to 5 more iterations (the peer
# too stops by a tolerance of its own). The chase ends there, at --cap= iterations, or where
# a call stops short of the target with rows of theta or A on the bound: the radius then held
# the fit back, and if it is the default radius, the chase is run again with C = 2 x default
# and with C = 10 x default (the rows on the bound are reported for each). Besides the first
# call at or above the peer's log-likelihood, the first within --within per cell of it (1e-9:
# a thousandth of the default tol, far below any difference that matters) is reported too:
# where both reach the same optimum, which of the two ends a rounding error higher is chance.
#
# Seconds are elapsed seconds of the whole user call (for fastglmpca including the
# transposition and init_glmpca_pois()); the speed is peer seconds / Tamsel seconds, within
# this one run, the machine being shared.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[[1]]))) else "bench"
})
source(file.path(script_dir, "common.R"))
peer_lib <- file.path(script_dir, ".peers-lib")
source(file.path(script_dir, "peer_install.R"))

known <- c("size", "threads", "seed", "cap", "peers", "within", "save")
bad <- bench_args[!grepl(paste0("^--(", paste(known, collapse = "|"), ")="), bench_args)]
if (length(bad)) stop("unknown argument(s): ", paste(bad, collapse = " "),
                      "; known: ", paste0("--", known, "=", collapse = " "), call. = FALSE)
size <- bench_opt("size", "M")
threads <- as.integer(bench_opt("threads", "2"))
seed <- as.integer(bench_opt("seed", "1"))
cap <- as.integer(bench_opt("cap", "40"))
within <- as.numeric(bench_opt("within", "1e-9"))
peer_set <- strsplit(bench_opt("peers", "matched,defaults"), ",")[[1]]
save_file <- bench_opt("save", "")
if (!length(peer_set) || !all(peer_set %in% c("matched", "defaults"))) {
  stop("--peers takes matched and/or defaults")
}
if (is.na(threads) || threads < 1) stop("--threads must be a positive whole number")
if (is.na(seed)) stop("--seed must be a whole number")
if (is.na(cap) || cap < 1) stop("--cap must be a positive whole number")
if (is.na(within) || within < 0) stop("--within must be a number >= 0")
dims <- bench_dims(size)

ensure_peers("fastglmpca", peer_lib)
suppressPackageStartupMessages(library(Tamsel))

notes <- character()
# A library that is being reinstalled has no Tamsel for a while, and R then takes the next
# one on the path without a word: the build timed would not be the one asked for.
wanted_lib <- strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1]]
if (length(wanted_lib) && nzchar(wanted_lib[[1]]) &&
    normalizePath(dirname(find.package("Tamsel"))) != normalizePath(wanted_lib[[1]], "/")) {
  notes <- c(notes, sprintf("Tamsel was loaded from %s, not from R_LIBS's first library %s",
                            dirname(find.package("Tamsel")), wanted_lib[[1]]))
}

# The value of `expr` and its elapsed seconds; warnings and messages are kept for the notes.
timed <- function(expr) {
  invisible(gc())
  said <- character()
  keep <- function(restart) {
    function(w) {
      said <<- c(said, trimws(conditionMessage(w)))
      invokeRestart(restart)
    }
  }
  seconds <- system.time(value <- withCallingHandlers(
    expr, warning = keep("muffleWarning"), message = keep("muffleMessage")))[["elapsed"]]
  list(value = value, seconds = seconds, said = unique(said))
}

poisson_loglik <- function(y, mu) sum(stats::dpois(y, mu, log = TRUE))

# Agreement of a package's own log-likelihood with the one recomputed here: the largest
# relative difference of each package is reported, and any beyond 1e-8 in the notes.
own_diff <- c(fastglmpca = 0, Tamsel = 0)
check_own <- function(label, own, mine) {
  package <- sub(",.*", "", label)
  own_diff[[package]] <<- max(own_diff[[package]], abs(own - mine) / abs(mine))
  if (!isTRUE(abs(own - mine) <= 1e-8 * abs(mine))) {
    notes <<- c(notes, sprintf("%s: own log-likelihood %.10g, recomputed %.10g", label, own,
                               mine))
  }
}

# Rows of a matrix whose Euclidean norm is on the ball's bound, as the package counts them.
on_bound <- function(M, C) sum(sqrt(rowSums(M^2)) >= C * (1 - 1e-9))

load_start <- tryCatch(readLines("/proc/loadavg"), error = function(e) NA)
Y <- bench_data("poisson", dims, missing = 0, seed = seed)$Y

# ---- the peer ----------------------------------------------------------------------------

invisible(suppressMessages(fastglmpca::set_fastglmpca_threads(threads)))
run_peer <- function(col_size_factor) {
  set.seed(seed + 3000L)
  fg <- timed({
    Yt <- t(Y)
    fastglmpca::fit_glmpca_pois(
      Yt, fit0 = fastglmpca::init_glmpca_pois(Yt, dims$K, col_size_factor = col_size_factor,
                                              row_intercept = TRUE),
      verbose = FALSE)
  })
  f <- fg$value
  eta <- f$U %*% (f$d * t(f$V))
  if (length(f$X)) eta <- eta + tcrossprod(f$X, f$B)
  if (length(f$W)) eta <- eta + tcrossprod(f$W, f$Z)
  loglik <- poisson_loglik(t(Y), exp(eta))
  rm(eta)
  label <- if (col_size_factor) "fastglmpca, defaults" else "fastglmpca, matched"
  check_own(label, f$loglik, loglik)
  if (length(fg$said)) notes <<- c(notes, paste0(label, " said: ", fg$said))
  data.frame(peer = label, col_size_factor = col_size_factor, peer_s = fg$seconds,
             peer_loglik = loglik, peer_updates = nrow(f$progress) - 1)
}
peers <- do.call(rbind, lapply(unique(peer_set), function(p) run_peer(p == "defaults")))

# ---- Tamsel's chase ----------------------------------------------------------------------

# Fresh calls with max_iter = from, from + 1, ... at radius C (NULL: the default) and `tol`
# (NULL: the default) until the log-likelihood reaches `target`, the fit stops by tol short of
# it, or `cap` is passed.
chase <- function(C, radius_label, tol = NULL, from = 1L, to = cap) {
  rows <- list()
  for (n in seq.int(from, length.out = max(to - from + 1L, 0L))) {
    tam <- timed(if (is.null(tol)) {
      fit_poisson(Y, n_factors = dims$K, C = C, max_iter = n, solver = "newton",
                  n_threads = threads)
    } else {
      fit_poisson(Y, n_factors = dims$K, C = C, tol = tol, max_iter = n, solver = "newton",
                  n_threads = threads)
    })
    fit <- tam$value
    loglik <- as.numeric(logLik(fit))
    check_own("Tamsel", loglik, poisson_loglik(Y, predict(fit, type = "response")))
    rows[[length(rows) + 1L]] <- data.frame(
      radius = radius_label, C = fit$settings$C, tol = fit$settings$tol, max_iter = n,
      iterations = fit$iterations, converged = fit$converged, tamsel_s = tam$seconds,
      core_s = fit$time, tamsel_loglik = loglik, gap = loglik - target,
      persons_on_bound = on_bound(fit$theta, fit$settings$C),
      items_on_bound = on_bound(fit$A, fit$settings$C))
    if (loglik >= target || fit$converged) break
  }
  do.call(rbind, rows)
}

# The chase at one radius. A fit that stops by the default tol short of the target, with no
# row on the bound, has stopped for the tolerance alone (the peer stops by its own rule): the
# chase then goes on with tol = 0, which stops only where an iteration lowers the objective
# no more, for at most 5 more iterations: fresh calls cost the sum of their iterations.
chase_radius <- function(C, radius_label) {
  r <- chase(C, radius_label)
  last <- r[nrow(r), ]
  if (last$tamsel_loglik < target && last$converged &&
      last$persons_on_bound + last$items_on_bound == 0) {
    notes <<- c(notes, sprintf(paste0(
      "C %s: at the default tol Tamsel stops after %d iterations at %.4f, %.2e short of ",
      "the peer, with no row on the bound; the chase goes on with tol = 0"),
      radius_label, last$iterations, last$tamsel_loglik, target - last$tamsel_loglik))
    r <- rbind(r, chase(C, radius_label, tol = 0, from = last$iterations + 1L,
                        to = min(cap, last$iterations + 5L)))
  }
  r
}

target <- max(peers$peer_loglik)
runs <- list(default = chase_radius(NULL, "default"))
last <- runs$default[nrow(runs$default), ]
if (last$tamsel_loglik < target) {
  bound <- last$persons_on_bound + last$items_on_bound
  notes <- c(notes, sprintf(paste0(
    "with the default C = %.4g Tamsel stops at %.4f, %.2e short of the peer's %.4f, with %d ",
    "persons and %d items on the bound%s"), last$C, last$tamsel_loglik,
    target - last$tamsel_loglik, target,
    last$persons_on_bound, last$items_on_bound,
    if (bound > 0) ": the radius holds it back" else ""))
  if (bound > 0) {
    runs$twice <- chase_radius(2 * last$C, "2 x default")
    runs$tenfold <- chase_radius(10 * last$C, "10 x default")
  }
}
calls <- do.call(rbind, runs)
rownames(calls) <- NULL

# ---- the table ---------------------------------------------------------------------------

# For every peer, radius and criterion: the first call that reaches the peer's
# log-likelihood (strictly, or within `within` per cell), or, when none does, the best call.
slack <- within * dims$N * dims$J
criteria <- c(strict = 0, within = slack)
table <- do.call(rbind, lapply(seq_len(nrow(peers)), function(p) {
  do.call(rbind, lapply(runs, function(r) {
    do.call(rbind, lapply(names(criteria), function(crit) {
      hit <- which(r$tamsel_loglik >= peers$peer_loglik[[p]] - criteria[[crit]])
      row <- r[if (length(hit)) hit[[1]] else which.max(r$tamsel_loglik), ]
      data.frame(peer = peers$peer[[p]], peer_s = peers$peer_s[[p]],
                 peer_loglik = peers$peer_loglik[[p]], radius = row$radius, C = row$C,
                 criterion = if (crit == "strict") ">= peer" else sprintf(">= peer - %.2g", slack),
                 reached = length(hit) > 0, tamsel_s = row$tamsel_s,
                 tamsel_loglik = row$tamsel_loglik, iterations = row$iterations,
                 ratio = peers$peer_s[[p]] / row$tamsel_s)
    }))
  }))
}))
rownames(table) <- NULL

formats <- c(peer_s = "%.2f", peer_loglik = "%.4f", peer_updates = "%.0f", C = "%.3f",
             tol = "%g", tamsel_s = "%.2f", core_s = "%.2f", tamsel_loglik = "%.4f",
             gap = "%+.3g", ratio = "%.1f")
show <- function(title, df) {
  cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")
  for (col in intersect(names(df), names(formats))) {
    df[[col]] <- ifelse(is.na(df[[col]]), "-", sprintf(formats[[col]], df[[col]]))
  }
  old <- options(width = 200)
  on.exit(options(old))
  print(df, row.names = FALSE, right = TRUE)
}

cat(sprintf("Tamsel %s from %s; fastglmpca %s; %s\n", packageVersion("Tamsel"),
            dirname(find.package("Tamsel")), packageVersion("fastglmpca"), R.version.string))
load_end <- tryCatch(readLines("/proc/loadavg"), error = function(e) NA)
cat(sprintf(paste0("Poisson counts, size %s: N = %d persons x J = %d items, K = %d, no NA, ",
                   "%d threads, seed %d\nload average at the start: %s; at the end: %s\n"),
            size, dims$N, dims$J, dims$K, threads, seed, load_start, load_end))
cat("Model match: Tamsel n_factors = 4 (item intercepts + 4 factors, no person intercept);",
    "\nfastglmpca on t(Y), K = 4, row_intercept = TRUE (item intercepts). 'matched' has",
    "\ncol_size_factor = FALSE; 'defaults' keeps its fixed log mean count per person.\n")
show("The peers (fastglmpca's defaults but for col_size_factor)", peers)
show("Tamsel's calls (each a fresh fit_poisson(solver = \"newton\", max_iter = n))", calls)
show("Time to the peer's log-likelihood", table)
cat("log-likelihoods: sum of dpois(y, mu, log = TRUE) over all cells; seconds: elapsed, whole",
    "\ncall; reached: a call's log-likelihood is at least the peer's, or the peer's less",
    "\n--within per cell (else the best call is shown);",
    "\nratio = peer seconds / Tamsel seconds of that call; gap = Tamsel - highest peer",
    "log-likelihood.\n")
cat(sprintf(paste0("Own log-likelihoods against the dpois sums, largest relative difference: ",
                   "fastglmpca's fit$loglik %.1e, Tamsel's logLik() %.1e\n"),
            own_diff[["fastglmpca"]], own_diff[["Tamsel"]]))
if (length(notes)) cat("\nNotes:\n", paste0("  ", notes, "\n"), sep = "")
if (nzchar(save_file)) {
  saveRDS(list(size = size, dims = dims, threads = threads, seed = seed, peers = peers,
               calls = calls, table = table, notes = notes, load = c(load_start, load_end)),
          save_file)
  cat("saved", save_file, "\n")
}
