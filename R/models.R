# What the R side knows of each model, in one record per model: the fits, the methods, the
# selection and the simulators ask the record instead of branching on the model's name. A new
# model is its record here, its fit_*() and simulate_*() wrappers and their help; the compiled
# core knows it by its `code`.

# A model's record. The arguments without a default differ from model to model; those with
# one suit a model that estimates nothing beyond theta and A.
#
# - `name`: as in `fit$model`, the class "tamsel_<name>" and select_n_factors(model = ).
# - `title`: its name at the head of print() and summary().
# - `code`: its number in the compiled entries.
# - `cells`: what every used cell of Y must hold, for the message about one that does not.
# - `cv_score`: the name of its held-out score, for messages.
# - `inverse_link(m, parameters, item)`: the mean of cells from their linear predictors `m`
#   in items `item`, given the model's own parameters (as for `draw`).
# - `variance(fit, mu, item, m)`: the variance of cells with means `mu` (linear predictors
#   `m`) in items `item` (for Pearson residuals).
# - `draw(m, parameters, item)`: data drawn for cells with linear predictors `m` in items
#   `item`, given the model's own parameters (a named list: a simulator's arguments, or
#   `draw_parameters()` of a fit).
# - `log_lik(fit)`: the log-likelihood over the used cells.
# - `sigma_square`: whether the model takes the variance `sigma_square` as a setting.
# - `default_C(C, n_factors, data)`: the default radius, from the radius every model starts
#   from (see .default_C()).
# - `fit_parameters(settings, native, data)`: the model's own elements of a fit object (they
#   follow `obj`), from the checked settings, the compiled fit and the data set.
# - `n_parameters(fit)`: how many parameters the fit estimated beyond theta and A, for the
#   degrees of freedom of logLik().
# - `draw_parameters(fit)`: the parameters of `draw` as the fit estimated them.
# - `summary_parameters(fit)`: the model's own elements of summary(), at its end.
# - `native_parameters(settings, data, start, C)`: the model's own settings as the compiled
#   fit of `data` from `start` takes them (the linear model's variance; the negative binomial
#   sizes; the ordinal cut points, those of `start` when it has them; NULL, which the
#   compiled fit takes as 1, for the others).
# - `curvature(fit, y, mu, item, m)`: the second derivative of a cell's negative
#   log-likelihood in its linear predictor, at data `y` and means `mu` (linear predictors `m`)
#   in items `item` (the cell's weight in the information of its person and of its item).
# - `score_parameters(fit, items)`: the model's own parameters at the fit's estimates as the
#   compiled scoring of new persons takes them, for the fit's items `items` in the new data's
#   column order (the linear model's variance; the negative binomial sizes of those items).
# - `warm_up`: whether an exact fit from the default start first takes gradient iterations
#   (see .run_fit()).
# - `noise_scale(data, settings)`: how far a cell's datum typically lies from its prediction,
#   in the curvature-weighted units of the objective (see .default_penalties()): the linear
#   model's pooled within-item standard deviation over sigma_square, and for the others
#   sqrt(w) / 2, w the curvature of a typical cell's negative log-likelihood.
# - `objective_curvature(fit)`: the curvature of a cell's negative log-likelihood per unit of
#   its term in the objective (1 where the term is the negative log-likelihood; the linear
#   model's is the squared error over sigma_square, with the residual variance estimated),
#   which puts the penalty's curvature on the scale of `curvature`.
# - `as_matrix(Y)`: Y as numbers before its checks (the ordinal model's ordered factors).
# - `recode(input, options)`: the data arguments (see .data_arguments()) as the compiled core
#   takes them, and what the model learns of them (the ordinal model's categories), with the
#   model's own options of the data (the ordinal model's `thresholds`).
# - `data_options(fit)`: the options of `recode` that give data drawn from the fit the fit's
#   own coding (the ordinal model's categories), for its bootstrap.
# - `new_data(object, Y, items)`: new persons' data for scoring, in the fit's items `items`,
#   as the compiled core takes them.
# - `adapt_start(start, data, C)`: the default start made for the model from the start that
#   the compiled core fits by least squares on the model's scale, in the balls of radius
#   `start_radius(C)` (C by default).
#
# `item` is each cell's item (column of Y) and is passed unevaluated: a model whose cells do
# not depend on their item never forms it.
.model_record <- function(name, title, code, cells, cv_score, inverse_link, variance, draw,
                          log_lik, sigma_square = FALSE,
                          default_C = function(C, n_factors, data) C,
                          fit_parameters = function(settings, native, data) list(),
                          n_parameters = function(fit) 0L,
                          draw_parameters = function(fit) list(),
                          summary_parameters = function(fit) list(),
                          native_parameters = function(settings, data, start, C) {
                            settings$sigma_square
                          },
                          score_parameters = function(fit, items) fit$sigma_square,
                          curvature = NULL, warm_up = FALSE,
                          objective_curvature = function(fit) 1,
                          noise_scale = .count_noise_scale,
                          as_matrix = function(Y) Y,
                          recode = function(input, options) input,
                          new_data = function(object, Y, items) Y,
                          data_options = function(fit) list(),
                          adapt_start = function(start, data, C) start,
                          start_radius = function(C) C) {
  list(name = name, title = title, code = code, cells = cells, cv_score = cv_score,
       inverse_link = inverse_link, variance = variance, draw = draw, log_lik = log_lik,
       sigma_square = sigma_square, default_C = default_C, fit_parameters = fit_parameters,
       n_parameters = n_parameters, draw_parameters = draw_parameters,
       summary_parameters = summary_parameters,
       native_parameters = native_parameters, score_parameters = score_parameters,
       curvature = curvature, warm_up = warm_up, objective_curvature = objective_curvature,
       noise_scale = noise_scale, as_matrix = as_matrix, recode = recode, new_data = new_data,
       data_options = data_options,
       adapt_start = adapt_start, start_radius = start_radius)
}

# A list of records named by their `name`, so that a record's name is written once.
.by_name <- function(records) {
  names(records) <- vapply(records, function(record) record$name, character(1))
  records
}

# For counts the radius is raised, when needed, to 1 + sqrt(L^2 + n_factors), L being the
# largest absolute log mean count of an item, so that the item intercepts fit with a loading
# of up to 1 per factor.
.count_default_C <- function(C, n_factors, data) {
  L <- max(abs(log(data$scan$col_sum / data$scan$col_used + 0.5)))
  max(C, 1 + sqrt(L^2 + n_factors))
}

# Counts: a cell's curvature is its mean, taken at the mean count of all used cells.
.count_noise_scale <- function(data, settings) {
  scan <- data$scan
  sqrt(sum(scan$col_sum) / max(1, sum(scan$col_used))) / 2
}

# The records, under their names. The Poisson and logistic objectives are the negative
# log-likelihood over the used cells (without log y! for counts) divided by all N x J cells,
# so their log-likelihoods need no pass over the data. The linear model's is the Gaussian one
# with the residual variance estimated at the estimates.
.models <- .by_name(list(
  .model_record(
    name = "linear", title = "Linear", code = 0L,
    cells = "finite numbers or NA for the linear model",
    cv_score = "mean squared error",
    inverse_link = function(m, parameters, item) m,
    variance = function(fit, mu, item, m) .residual_variance(fit),
    draw = function(m, parameters, item) {
      m + stats::rnorm(length(m), sd = parameters$noise_sd)
    },
    log_lik = function(fit) {
      -0.5 * fit$n_obs * (log(2 * pi * .residual_variance(fit)) + 1)
    },
    sigma_square = TRUE,
    fit_parameters = function(settings, native, data) {
      list(sigma_square = settings$sigma_square)
    },
    n_parameters = function(fit) 1L,
    draw_parameters = function(fit) list(noise_sd = sqrt(.residual_variance(fit))),
    summary_parameters = function(fit) list(residual_variance = .residual_variance(fit)),
    curvature = function(fit, y, mu, item, m) {
      array(1 / .residual_variance(fit), dim(as.matrix(mu)))
    },
    objective_curvature = function(fit) fit$sigma_square / (2 * .residual_variance(fit)),
    noise_scale = function(data, settings) {
      scan <- data$scan
      n <- pmax(scan$col_used, 1)
      within <- pmax(scan$col_square_sum - scan$col_sum^2 / n, 0)
      sqrt(sum(within) / max(1, sum(scan$col_used))) / settings$sigma_square
    }
  ),
  .model_record(
    name = "poisson", title = "Poisson", code = 1L,
    cells = "counts (whole numbers >= 0) for the Poisson model",
    cv_score = "mean Poisson deviance",
    inverse_link = function(m, parameters, item) exp(m),
    variance = function(fit, mu, item, m) mu,
    draw = function(m, parameters, item) stats::rpois(length(m), exp(m)),
    log_lik = function(fit) -.loss_obj(fit) * .n_cells(fit) - fit$data$log_factorial_sum,
    default_C = .count_default_C,
    curvature = function(fit, y, mu, item, m) mu
  ),
  .model_record(
    name = "logistic", title = "Logistic", code = 2L,
    cells = "only 0, 1 and NA (or TRUE, FALSE and NA) for the logistic model",
    cv_score = "mean Bernoulli deviance",
    inverse_link = function(m, parameters, item) stats::plogis(m),
    variance = function(fit, mu, item, m) mu * (1 - mu),
    draw = function(m, parameters, item) stats::rbinom(length(m), 1L, stats::plogis(m)),
    log_lik = function(fit) -.loss_obj(fit) * .n_cells(fit),
    curvature = function(fit, y, mu, item, m) mu * (1 - mu),
    warm_up = TRUE,
    noise_scale = function(data, settings) 0.25
  ),
  .model_record(
    name = "negbin", title = "Negative binomial", code = 3L,
    cells = "counts (whole numbers >= 0) for the negative binomial model",
    cv_score = "mean negative binomial negative log-likelihood",
    inverse_link = function(m, parameters, item) exp(m),
    variance = function(fit, mu, item, m) mu + mu^2 / fit$dispersion[item],
    draw = function(m, parameters, item) {
      stats::rnbinom(length(m), size = parameters$dispersion[item], mu = exp(m))
    },
    log_lik = function(fit) -.loss_obj(fit) * .n_cells(fit) - fit$data$log_factorial_sum,
    default_C = .count_default_C,
    # The items' own parameters come as a matrix, one row per item; the size is the one.
    fit_parameters = function(settings, native, data) {
      estimated <- is.null(settings$dispersion)
      size <- native$item_parameters[, 1]
      list(dispersion = size, dispersion_estimated = estimated,
           dispersion_capped = if (estimated) sum(size >= .dispersion_cap) else 0L)
    },
    n_parameters = function(fit) if (fit$dispersion_estimated) length(fit$dispersion) else 0L,
    draw_parameters = function(fit) list(dispersion = fit$dispersion),
    summary_parameters = function(fit) {
      list(dispersion = stats::setNames(fit$dispersion, rownames(fit$A)),
           dispersion_estimated = fit$dispersion_estimated,
           dispersion_capped = fit$dispersion_capped)
    },
    native_parameters = function(settings, data, start, C) {
      if (is.null(settings$dispersion)) numeric(0) else settings$dispersion
    },
    score_parameters = function(fit, items) fit$dispersion[items],
    curvature = function(fit, y, mu, item, m) {
      phi <- fit$dispersion[item]
      (y + phi) * mu * phi / (phi + mu)^2
    }
  ),
  .model_record(
    name = "ordinal", title = "Ordinal (graded response)", code = 4L,
    cells = "whole numbers or NA (or ordered factors) for the ordinal model",
    cv_score = "mean ordinal negative log-likelihood",
    # The expected score, in the data's own values.
    inverse_link = function(m, parameters, item) {
      item <- as.vector(item)
      .like(m, .ordinal_moments(m, parameters$thresholds, item)$mean +
                 parameters$lowest[item] - 1)
    },
    variance = function(fit, mu, item, m) {
      .like(m, .ordinal_moments(m, fit$thresholds, as.vector(item))$variance)
    },
    draw = function(m, parameters, item) {
      item <- as.vector(item)
      .draw_categories(m, parameters$thresholds, item) + parameters$lowest[item] - 1
    },
    log_lik = function(fit) -.loss_obj(fit) * .n_cells(fit),
    default_C = function(C, n_factors, data) .ordinal_default_C,
    fit_parameters = function(settings, native, data) {
      tau <- native$item_parameters
      # One row of shared cut points serves every item.
      if (nrow(tau) == 1L) tau <- tau[rep(1L, data$J), , drop = FALSE]
      items <- colnames(data$Y)
      if (is.null(items)) items <- paste0("V", seq_len(data$J))
      dimnames(tau) <- list(items, paste0("tau", seq_len(ncol(tau))))
      list(thresholds = tau, categories = data$ordinal$categories,
           lowest = data$ordinal$lowest,
           levels = stats::setNames(data$ordinal$labels, items),
           shared_thresholds = data$ordinal$shared)
    },
    # The cut points less the one that their centring fixes, per item or once for all.
    n_parameters = function(fit) {
      if (fit$shared_thresholds) fit$categories[[1]] - 2L else sum(fit$categories - 2L)
    },
    draw_parameters = function(fit) list(thresholds = fit$thresholds, lowest = fit$lowest),
    summary_parameters = function(fit) list(thresholds = fit$thresholds),
    native_parameters = function(settings, data, start, C) {
      if (!is.null(start$item_parameters)) return(start$item_parameters)
      .start_cuts(.data_category_counts(data), data$ordinal$categories, C,
                  data$ordinal$shared)$tau
    },
    score_parameters = function(fit, items) unname(fit$thresholds[items, , drop = FALSE]),
    curvature = function(fit, y, mu, item, m) {
      category <- y - fit$lowest[as.vector(item)] + 1
      category[!(category >= 1)] <- 1
      .ordinal_curvature(category, m, fit$thresholds, item)
    },
    noise_scale = function(data, settings) 0.3,
    # Defined in ordinal.R, which is read after this file.
    as_matrix = function(Y) .ordinal_matrix(Y),
    recode = function(input, options) .ordinal_input(input, options),
    new_data = function(object, Y, items) .ordinal_new_data(object, Y, items),
    data_options = function(fit) {
      list(thresholds = if (fit$shared_thresholds) "shared" else "item", lowest = fit$lowest,
           categories = fit$categories)
    },
    adapt_start = function(start, data, C) .ordinal_start(start, data, C),
    # The categories taken as numbers sit far outside the balls of the logit scale; they
    # are moved into them once taken there.
    start_radius = function(C) .Machine$double.xmax
  )
))

# The largest size the negative binomial fit estimates: an item whose counts vary no more than
# Poisson counts has its likelihood rising towards the Poisson one without a maximum, and its
# size stops here (a variance above the mean by a millionth of its square).
.dispersion_cap <- 1e6

# The record of the model named `name`.
.model <- function(name) {
  record <- .models[[name]]
  if (is.null(record)) stop("internal error: no model is named ", format(name), call. = FALSE)
  record
}

# The models' names, in the order that select_n_factors(model = ) offers them.
.model_names <- function() names(.models)
