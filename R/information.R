# Item and test information of logistic fits along each factor.

#' Item and test information of a logistic fit
#'
#' The Fisher information that each item of a logistic (multidimensional 2PL)
#' fit gives about a person's score on factor \eqn{k}{k}, along that factor's
#' axis with the other factors at 0 (their mean):
#' \eqn{I_{jk}(t) = a_{jk}^2 p_j(t) (1 - p_j(t))}{I_jk(t) = a_jk^2 p_j(t) (1 -
#' p_j(t))} with \eqn{p_j(t) = 1 / (1 + \exp(-(a_{j0} + a_{jk} t)))}{p_j(t) = 1 /
#' (1 + exp(-(a_j0 + a_jk t)))}, in the fit's reported basis (the scores
#' standardised, see "The reported solution" in [fit_linear()]). The test
#' information is the sum over the items; \eqn{1 / \sqrt{}}{1 / sqrt()} of it
#' is the standard error of a score there for a person who answers every item.
#' `plot(fit, which = "information")` draws both.
#'
#' @param fit A fit from [fit_logistic()].
#' @param theta The points on each factor at which to evaluate the
#'   information: finite numbers.
#' @return An object of class `tamsel_information`: a list with `theta`,
#'   `items` (an array, points x items x factors) and `test` (points x
#'   factors).
#' @examples
#' sim <- simulate_logistic(300, 10, n_factors = 1, seed = 1)
#' fit <- fit_logistic(sim$Y, n_factors = 1)
#' info <- item_information(fit, theta = c(-2, 0, 2))
#' info$test
#' plot(fit, which = "information")
#' @export
item_information <- function(fit, theta = seq(-4, 4, length.out = 161)) {
  .with_user_call(sys.call(), .item_information(fit, theta))
}

.item_information <- function(fit, theta) {
  if (!inherits(fit, "tamsel_fit")) {
    .arg_error("fit", "must be a fit of Tamsel; got ", .describe(fit))
  }
  if (fit$model != "logistic") {
    .arg_error("fit", "must be a logistic fit: item information is defined here for binary ",
               "items; got a ", tolower(.model(fit$model)$title), " fit")
  }
  if (!is.numeric(theta) || length(theta) == 0L || !all(is.finite(theta))) {
    .arg_error("theta", "must be finite numbers (points on each factor); got ",
               .describe(theta))
  }
  A <- fit$A
  K <- ncol(A) - 1L
  items <- array(0, c(length(theta), nrow(A), K),
                 dimnames = list(NULL, rownames(A), colnames(A)[-1]))
  for (k in seq_len(K)) {
    p <- stats::plogis(outer(theta, A[, k + 1L]) + rep(A[, 1], each = length(theta)))
    items[, , k] <- p * (1 - p) * rep(A[, k + 1L]^2, each = length(theta))
  }
  test <- apply(items, c(1, 3), sum)
  dim(test) <- c(length(theta), K)
  colnames(test) <- colnames(A)[-1]
  structure(list(theta = theta, items = items, test = test), class = "tamsel_information")
}

#' @export
print.tamsel_information <- function(x, digits = 3, ...) {
  cat(sprintf("Information of %d items on %d factor%s at %d points\n", dim(x$items)[2],
              ncol(x$test), if (ncol(x$test) == 1L) "" else "s", length(x$theta)))
  peak <- apply(x$test, 2, which.max)
  cat("Test information, its largest value and where:\n")
  print(round(rbind(max = x$test[cbind(peak, seq_along(peak))], at = x$theta[peak]), digits),
        ...)
  invisible(x)
}

# One panel per factor: every item's curve in grey, the test's in black on its own axis.
.plot_information <- function(info, main, ...) {
  K <- ncol(info$test)
  op <- graphics::par(mfrow = grDevices::n2mfrow(K), mar = c(4, 4, 3, 4))
  on.exit(graphics::par(op), add = TRUE)
  for (k in seq_len(K)) {
    items <- info$items[, , k, drop = FALSE]
    dim(items) <- dim(items)[1:2]
    graphics::matplot(info$theta, items, type = "l", lty = 1, col = "grey60",
                      xlab = paste("score on", colnames(info$test)[k]),
                      ylab = "item information", ylim = c(0, max(items, 1e-12)),
                      main = if (is.null(main)) paste("Information,", colnames(info$test)[k])
                             else main, ...)
    scale <- max(info$test[, k], 1e-12) / max(items, 1e-12)
    graphics::lines(info$theta, info$test[, k] / scale, lwd = 2)
    ticks <- pretty(c(0, max(info$test[, k])))
    graphics::axis(4, at = ticks / scale, labels = ticks)
    graphics::mtext("test information (black)", side = 4, line = 2.5, cex = 0.7)
  }
}
