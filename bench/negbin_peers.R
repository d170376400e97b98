# The negative binomial model against GLM-PCA's negative binomial family, and on real counts.
#
#   Rscript bench/negbin_peers.R [--parts=peer,bci] [--threads=2] [--seed=1]
#                                [--peer-size=5000x500] [--peer-fams=nb] [--glmpca-tol=]
#                                [--save=FILE.rds]
#
# peer: counts from simulate_negbin() (2 factors, size 2 for every item), fitted by
#   fit_negbin() (its defaults, --threads threads) and by glmpca::glmpca() (its defaults but
#   for the offsets, see below; fam = "nb", one size for all items; --peer-fams=nb,nb2 adds its
#   experimental family with one size per item; --glmpca-tol=1e-7 adds fits of each family
#   with that tolerance on its relative change of deviance, default 1e-4, and at most 5,000
#   iterations). Each fit is timed to its own convergence, and scored by the log-likelihood
#   per cell of its fitted means and sizes, recomputed here with dnbinom(); Tamsel's
#   logLik() / n_obs is printed as a check of the recomputation.
#   The two models are matched so: Tamsel's n_factors counts the latent factors only (the
#   item intercept comes on top, and the person column is a fixed 1), so glmpca gets L =
#   n_factors latent dimensions and its default covariates, which are an intercept per
#   feature (item) alone. glmpca's default offsets are log column means, a fixed size factor
#   per observation (person) that Tamsel has no counterpart to: sz = 1 makes them 0. glmpca
#   keeps an L2 penalty on its factors where Tamsel keeps its estimates in a ball, so the two
#   estimators still differ; both report the likelihood of the same model. Its fam = "nb" has
#   one size for all items where Tamsel estimates one per item: each such fit is followed by
#   Tamsel's with that one size held fixed, the very same model.
# bci: vegan's BCI tree counts (50 plots x 225 species). For 1 to 4 factors, the Poisson and
#   the negative binomial model are cross-validated by select_n_factors() (5 folds, fixed
#   seed), and, on one scale for both, by the held-out negative log-likelihood per cell over
#   an own 5-fold split of the cells: each fold left out through Omega, fitted by
#   fit_poisson() and fit_negbin(), and scored by -dpois() and -dnbinom() on its cells. The
#   sizes of the negative binomial fit on all cells at the number of factors that its
#   cross-validation picks are summarised.
#
# glmpca is installed into bench/.peers-lib; vegan from Debian's r-cran-vegan when R is
# Debian's and this runs as root, else into bench/.peers-lib from CRAN. Tamsel is whichever
# installation comes first on .libPaths() (set R_LIBS); it is never installed here.

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
known <- c("parts", "threads", "seed", "peer-size", "peer-fams", "glmpca-tol", "save")
bad <- bench_args[!grepl(paste0("^--(", paste(known, collapse = "|"), ")="), bench_args)]
if (length(bad)) stop("unknown argument(s): ", paste(bad, collapse = " "),
                      "; known: ", paste0("--", known, "=", collapse = " "), call. = FALSE)
parts <- strsplit(bench_opt("parts", "peer,bci"), ",")[[1]]
threads <- as.integer(bench_opt("threads", "2"))
seed <- as.integer(bench_opt("seed", "1"))
peer_size <- as.integer(strsplit(bench_opt("peer-size", "5000x500"), "x")[[1]])
peer_fams <- strsplit(bench_opt("peer-fams", "nb"), ",")[[1]]
glmpca_tol <- as.numeric(strsplit(bench_opt("glmpca-tol", ""), ",")[[1]])
save_file <- bench_opt("save", "")
if (!all(parts %in% c("peer", "bci"))) stop("--parts takes peer and/or bci", call. = FALSE)
if (is.na(threads) || threads < 1) stop("--threads must be a positive whole number", call. = FALSE)
if (is.na(seed)) stop("--seed must be a whole number", call. = FALSE)
if (length(peer_size) != 2 || anyNA(peer_size) || any(peer_size < 2)) {
  stop("--peer-size must be NxJ, such as 5000x500", call. = FALSE)
}
if (!all(peer_fams %in% c("nb", "nb2"))) stop("--peer-fams takes nb and/or nb2", call. = FALSE)
if (anyNA(glmpca_tol) || any(glmpca_tol <= 0)) {
  stop("--glmpca-tol takes positive numbers", call. = FALSE)
}

script_dir <- dirname(normalizePath(sub("^--file=", "",
                                        grep("^--file=", commandArgs(FALSE), value = TRUE)[[1]])))
peer_lib <- file.path(script_dir, ".peers-lib")
dir.create(peer_lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(.libPaths(), peer_lib))
source(file.path(script_dir, "peer_install.R"))

ensure <- function(pkg) {
  # Debian's R takes Debian's vegan prebuilt; CRAN's is compiled, with its dependencies.
  if (pkg == "vegan") {
    ensure_debian_or_cran("vegan", peer_lib)
  } else if (!installed(pkg)) {
    utils::install.packages(pkg, lib = peer_lib, quiet = TRUE,
                            dependencies = c("Depends", "Imports", "LinkingTo"))
  }
  if (!suppressPackageStartupMessages(requireNamespace(pkg, quietly = TRUE))) {
    stop("could not install or load ", pkg, " (library ", peer_lib, ")", call. = FALSE)
  }
}

suppressPackageStartupMessages(library(Tamsel))
results <- list(settings = list(parts = parts, threads = threads, seed = seed,
                                peer_size = peer_size, peer_fams = peer_fams,
                                glmpca_tol = glmpca_tol))
notes <- character()

# Runs `expr` and returns its value, its elapsed seconds and its messages; warnings are kept
# for the notes.
timed <- function(expr, label) {
  warns <- character()
  said <- character()
  seconds <- system.time(value <- withCallingHandlers(expr, warning = function(w) {
    warns <<- c(warns, conditionMessage(w))
    invokeRestart("muffleWarning")
  }, message = function(m) {
    said <<- c(said, conditionMessage(m))
    invokeRestart("muffleMessage")
  }))[["elapsed"]]
  if (length(warns)) notes <<- c(notes, paste0(label, " warned: ", unique(warns)))
  list(value = value, seconds = seconds, messages = said)
}

# Negative binomial log-likelihood per used cell of means `mu` (N x J) and sizes `size` (one per
# item), over the cells where `used` is TRUE (all when NULL).
nb_loglik_per_cell <- function(Y, mu, size, used = NULL) {
  size <- rep_len(size, ncol(Y))[col(Y)]
  if (is.null(used)) used <- !is.na(Y)
  mean(stats::dnbinom(Y[used], size = size[used], mu = mu[used], log = TRUE))
}

# ---- peer --------------------------------------------------------------------------------

if ("peer" %in% parts) {
  ensure("glmpca")
  N <- peer_size[[1]]
  J <- peer_size[[2]]
  n_factors <- 2L
  sim <- simulate_negbin(N, J, n_factors = n_factors, dispersion = 2, seed = 50 + seed)
  Y <- sim$Y
  truth <- nb_loglik_per_cell(Y, sim$mean, sim$dispersion)
  rm(sim)
  invisible(gc())
  rows <- list()

  tam <- timed(fit_negbin(Y, n_factors = n_factors, n_threads = threads), "fit_negbin")
  fit <- tam$value
  rows$tamsel <- data.frame(
    fit = sprintf("Tamsel fit_negbin (%d threads)", threads), seconds = tam$seconds,
    iterations = fit$iterations, converged = fit$converged,
    loglik_per_cell = nb_loglik_per_cell(Y, fitted(fit), fit$dispersion),
    own_loglik_per_cell = as.numeric(logLik(fit)) / fit$n_obs,
    size_median = stats::median(fit$dispersion), size_min = min(fit$dispersion),
    size_max = max(fit$dispersion))
  rm(fit, tam)
  invisible(gc())

  Yt <- t(Y)  # glmpca takes features (items) in rows
  runs <- expand.grid(fam = peer_fams, tol = c(NA, glmpca_tol), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(runs))) {
    fam <- runs$fam[[r]]
    ctl <- if (is.na(runs$tol[[r]])) list() else list(tol = runs$tol[[r]], maxIter = 5000)
    label <- sprintf("glmpca fam = \"%s\"%s", fam,
                     if (length(ctl)) sprintf(", tol = %g", ctl$tol) else "")
    set.seed(seed)  # glmpca starts at random
    gp <- timed(glmpca::glmpca(Yt, L = n_factors, fam = fam, sz = 1, ctl = ctl), label)
    g <- gp$value
    mu <- t(stats::predict(g))
    size <- g$glmpca_family$nb_theta
    rows[[label]] <- data.frame(
      fit = label, seconds = gp$seconds, iterations = length(g$dev),
      converged = length(g$dev) < if (length(ctl)) ctl$maxIter else 1000,
      loglik_per_cell = nb_loglik_per_cell(Y, mu, size), own_loglik_per_cell = NA_real_,
      size_median = stats::median(size), size_min = min(size), size_max = max(size))
    rm(g, gp, mu)
    invisible(gc())
    if (length(size) == 1) {
      # Tamsel with glmpca's one size held fixed: the same model as glmpca's fam = "nb".
      label <- sprintf("Tamsel, size %.4f of the fit above", size)
      tam <- timed(fit_negbin(Y, n_factors = n_factors, n_threads = threads, dispersion = size),
                   label)
      fit <- tam$value
      rows[[label]] <- data.frame(
        fit = label, seconds = tam$seconds, iterations = fit$iterations,
        converged = fit$converged,
        loglik_per_cell = nb_loglik_per_cell(Y, fitted(fit), fit$dispersion),
        own_loglik_per_cell = as.numeric(logLik(fit)) / fit$n_obs,
        size_median = size, size_min = size, size_max = size)
      rm(fit, tam)
    }
  }
  peer <- do.call(rbind, rows)
  rownames(peer) <- NULL
  cat(sprintf(paste("\npeer: simulate_negbin(%d, %d, n_factors = 2, dispersion = 2), %d latent",
                    "factors + item intercepts, no person offset\n"), N, J, n_factors))
  cat(sprintf("log-likelihood per cell of the true means and sizes: %.6f\n", truth))
  print(format(peer, digits = 6), row.names = FALSE)
  results$peer <- list(table = peer, true_loglik_per_cell = truth, N = N, J = J)
  rm(Y, Yt)
  invisible(gc())
}

# ---- bci ---------------------------------------------------------------------------------

if ("bci" %in% parts) {
  ensure("vegan")
  bci_env <- new.env()
  utils::data("BCI", package = "vegan", envir = bci_env)
  Y <- as.matrix(bci_env$BCI)
  storage.mode(Y) <- "double"
  max_k <- 4L
  folds <- 5L
  ks <- seq_len(max_k)

  sel <- list()
  for (model in c("poisson", "negbin")) {
    s <- timed(select_n_factors(Y, model = model, max_factors = max_k, cv_folds = folds,
                                seed = 60 + seed, n_threads = threads),
               paste("select_n_factors", model))
    sel[[model]] <- s$value
    sel[[model]]$seconds <- s$seconds
  }

  # One split of the cells for both models, the same for every number of factors.
  set.seed(70 + seed)
  cells <- which(!is.na(Y))
  fold_of <- integer(length(Y))
  fold_of[cells] <- sample(rep_len(seq_len(folds), length(cells)))
  scores <- array(NA_real_, c(max_k, folds, 2),
                  dimnames = list(K = ks, fold = seq_len(folds), model = c("poisson", "negbin")))
  sizes_capped <- matrix(0L, max_k, folds)
  for (k in ks) {
    for (f in seq_len(folds)) {
      held <- fold_of == f
      Omega <- matrix(as.double(!held), nrow(Y))
      pf <- timed(fit_poisson(Y, n_factors = k, Omega = Omega, n_threads = threads),
                  sprintf("fit_poisson K = %d fold %d", k, f))$value
      scores[k, f, "poisson"] <- -mean(stats::dpois(Y[held], fitted(pf)[held], log = TRUE))
      nf <- timed(fit_negbin(Y, n_factors = k, Omega = Omega, n_threads = threads),
                  sprintf("fit_negbin K = %d fold %d", k, f))$value
      scores[k, f, "negbin"] <- -nb_loglik_per_cell(Y, fitted(nf), nf$dispersion, held)
      sizes_capped[k, f] <- nf$dispersion_capped
    }
  }
  own_mean <- apply(scores, c(1, 3), mean)
  own_se <- apply(scores, c(1, 3), stats::sd) / sqrt(folds)

  tab <- data.frame(
    K = ks,
    pois_cv_deviance = sel$poisson$table$cv, pois_cv_deviance_se = sel$poisson$table$cv_se,
    nb_cv_nll = sel$negbin$table$cv, nb_cv_nll_se = sel$negbin$table$cv_se,
    pois_nll = own_mean[, "poisson"], pois_nll_se = own_se[, "poisson"],
    nb_nll = own_mean[, "negbin"], nb_nll_se = own_se[, "negbin"],
    nb_fold_sizes_capped = rowMeans(sizes_capped),
    pois_BIC = sel$poisson$table$BIC, nb_BIC = sel$negbin$table$BIC)
  # The number of factors with the smallest mean score, and the fewest within one standard
  # error of it, as select_n_factors() picks them.
  pick <- function(m, se) {
    best <- which.min(m)
    c(min = ks[[best]], one_se = ks[[min(which(m <= m[[best]] + se[[best]]))]])
  }
  picks <- data.frame(
    criterion = c("held-out deviance, smallest", "held-out deviance, one-se rule",
                  "held-out NLL (select_n_factors), smallest",
                  "held-out NLL (select_n_factors), one-se rule",
                  "held-out NLL (own split), smallest", "held-out NLL (own split), one-se rule",
                  "AIC", "BIC", "JIC"),
    poisson = c(sel$poisson$selected[["cv"]], sel$poisson$selected[["cv_1se"]], NA, NA,
                pick(own_mean[, "poisson"], own_se[, "poisson"]),
                sel$poisson$selected[c("AIC", "BIC", "JIC")]),
    negbin = c(NA, NA, sel$negbin$selected[["cv"]], sel$negbin$selected[["cv_1se"]],
               pick(own_mean[, "negbin"], own_se[, "negbin"]),
               sel$negbin$selected[c("AIC", "BIC", "JIC")]))

  k_nb <- sel$negbin$selected[["cv"]]
  nb_fit <- timed(fit_negbin(Y, n_factors = k_nb, n_threads = threads),
                  sprintf("fit_negbin K = %d", k_nb))$value
  phi <- nb_fit$dispersion
  phi_summary <- c(stats::quantile(phi, c(0, 0.1, 0.25, 0.5, 0.75, 0.9, 1)),
                   at_cap = nb_fit$dispersion_capped, at_or_above_1e5 = sum(phi >= 1e5),
                   below_1 = sum(phi < 1))

  cat(sprintf("\nbci: vegan's BCI, %d plots x %d species, %.0f%% zeros, counts up to %d\n",
              nrow(Y), ncol(Y), 100 * mean(Y == 0), as.integer(max(Y))))
  cat(sprintf("select_n_factors, %d folds: %.1f s Poisson, %.1f s negative binomial\n",
              folds, sel$poisson$seconds, sel$negbin$seconds))
  cat("held-out scores per cell (pois_cv_deviance, nb_cv_nll: select_n_factors' folds;",
      "pois_nll, nb_nll: the own split, one scale -log density):\n")
  print(format(tab, digits = 5), row.names = FALSE)
  cat("\nheld-out negative log-likelihood per cell of every fold of the own split:\n")
  per_fold <- rbind(t(scores[, , "poisson"]), t(scores[, , "negbin"]))
  dimnames(per_fold) <- list(paste(rep(c("poisson", "negbin"), each = folds), "fold",
                                   seq_len(folds)), paste0("K=", ks))
  print(round(per_fold, 4))
  best <- which(own_mean == min(own_mean), arr.ind = TRUE)[1, ]
  cat(sprintf("smallest held-out negative log-likelihood per cell: %s model, K = %d (%.4f)\n",
              colnames(own_mean)[best[[2]]], ks[best[[1]]], min(own_mean)))
  cat("\nnumber of factors picked:\n")
  print(picks, row.names = FALSE)
  cat(sprintf(paste("\nsizes phi of the negative binomial fit at K = %d (all cells; %d iterations,",
                    "converged %s):\n"), k_nb, nb_fit$iterations, nb_fit$converged))
  print(format(signif(phi_summary, 4), scientific = FALSE, drop0trailing = TRUE), quote = FALSE)
  results$bci <- list(table = tab, scores = scores, picks = picks, selection = sel,
                      k_negbin = k_nb, dispersion = phi, phi_summary = phi_summary)
}

if (length(notes)) cat("\nnotes:\n", paste0("  ", unique(notes), "\n"), sep = "")
results$notes <- notes
if (nzchar(save_file)) saveRDS(results, save_file)
