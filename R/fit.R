#' Fit a linear, Poisson, negative binomial or logistic latent factor model
#'
#' Fits a latent factor model to a persons x items data matrix that may have
#' missing cells, by constrained joint maximum likelihood (CJMLE).
#'
#' @section The model:
#' Person \eqn{i} has a parameter vector \eqn{\theta_i = (1, \theta_{i1}, \dots,
#' \theta_{iK})}{theta_i = (1, theta_i1, ..., theta_iK)}: a fixed 1 (the person
#' intercept) followed by its \eqn{K} = `n_factors` factor scores. Item \eqn{j}
#' has \eqn{a_j = (a_{j0}, a_{j1}, \dots, a_{jK})}{a_j = (a_j0, a_j1, ..., a_jK)}:
#' its intercept \eqn{a_{j0}}{a_j0} followed by its loadings. The linear
#' predictor of cell \eqn{(i, j)} is \eqn{m_{ij} = \theta_i^\top a_j}{m_ij =
#' theta_i' a_j}, so `theta` is N x (K + 1) and `A` is J x (K + 1).
#'
#' * `fit_linear()`: \eqn{Y_{ij} \sim N(m_{ij}, \sigma^2)}{Y_ij ~ N(m_ij,
#'   sigma^2)}. The objective is
#'   \deqn{\frac{1}{NJ} \sum_{i,j} \Omega_{ij} (Y_{ij} - m_{ij})^2 / \sigma^2.}{
#'   sum_ij Omega_ij (Y_ij - m_ij)^2 / sigma^2 / (N J).}
#' * `fit_poisson()`: \eqn{Y_{ij} \sim \mathrm{Poisson}(\exp(m_{ij}))}{Y_ij ~
#'   Poisson(exp(m_ij))}. The objective is
#'   \deqn{\frac{1}{NJ} \sum_{i,j} \Omega_{ij} (\exp(m_{ij}) - Y_{ij} m_{ij}),}{
#'   sum_ij Omega_ij (exp(m_ij) - Y_ij m_ij) / (N J),}
#'   the negative log-likelihood without the \eqn{\log Y_{ij}!}{log Y_ij!} term.
#' * `fit_logistic()`: binary data, \eqn{P(Y_{ij} = 1) = 1 / (1 + \exp(-m_{ij}))}{
#'   P(Y_ij = 1) = 1 / (1 + exp(-m_ij))}. The objective is
#'   \deqn{\frac{1}{NJ} \sum_{i,j} \Omega_{ij} (\log(1 + \exp(m_{ij})) - Y_{ij}
#'   m_{ij}),}{sum_ij Omega_ij (log(1 + exp(m_ij)) - Y_ij m_ij) / (N J),}
#'   the negative Bernoulli log-likelihood; \eqn{\log(1 + \exp(m))}{log(1 + exp(m))}
#'   is computed without overflow or loss of digits for every finite \eqn{m}.
#'   For an item, `A` holds the intercept and slopes of a multidimensional
#'   two-parameter logistic (2PL) item response model in slope-intercept form.
#' * `fit_negbin()`: counts more variable than Poisson counts, \eqn{Y_{ij}}{Y_ij}
#'   negative binomial with mean \eqn{\mu_{ij} = \exp(m_{ij})}{mu_ij =
#'   exp(m_ij)} and variance \eqn{\mu_{ij} + \mu_{ij}^2 / \phi_j}{mu_ij +
#'   mu_ij^2 / phi_j}, one size \eqn{\phi_j}{phi_j} per item. The objective is
#'   the negative log-likelihood without the \eqn{\log Y_{ij}!}{log Y_ij!} term,
#'   \deqn{\frac{1}{NJ} \sum_{i,j} \Omega_{ij} \big((Y_{ij} + \phi_j) \log(1 +
#'   \mu_{ij} / \phi_j) - Y_{ij} m_{ij} - \log \frac{\Gamma(Y_{ij} +
#'   \phi_j)}{\Gamma(\phi_j) \phi_j^{Y_{ij}}}\big),}{sum_ij Omega_ij ((Y_ij +
#'   phi_j) log(1 + mu_ij / phi_j) - Y_ij m_ij - lgamma(Y_ij + phi_j) +
#'   lgamma(phi_j) + Y_ij log(phi_j)) / (N J),}
#'   which keeps the terms in \eqn{\phi}{phi} so that the objective, `tol` and
#'   [logLik()] stay meaningful while the sizes move; it tends to the Poisson
#'   objective as the sizes grow. With `dispersion = NULL` the sizes are
#'   estimated: they start from the moment estimate of each item given the
#'   start's means, and after every item update each takes a Newton step in
#'   \eqn{\log \phi_j}{log phi_j} on its item's likelihood given the current
#'   means, halved until that likelihood does not fall. A size is held below
#'   1e6: an item whose counts vary no more than Poisson counts has no finite
#'   maximum, and its size stops there (the fit reports how many, see
#'   `dispersion_capped`). Given sizes are held fixed.
#'
#' Both are minimised subject to \eqn{\|\theta_i\| \le C}{||theta_i|| <= C} for
#' every person and \eqn{\|a_j\| \le C}{||a_j|| <= C} for every item (Euclidean
#' norms, the intercepts included). \eqn{\Omega_{ij}}{Omega_ij} is 1 for a cell
#' that is used and 0 otherwise. The objective is divided by all \eqn{NJ} cells,
#' not by the observed ones. The fit alternates updates of all persons and of
#' all items (see "Solvers") until it is at an optimum (see "Optimality and the stopping rule").
#'
#' @section Solvers:
#' * `solver = "newton"` (the default) solves every person's problem with the
#'   items fixed, and then every item's with the persons fixed, exactly: Newton
#'   steps inside the row's ball, each the minimiser of the row's quadratic
#'   model in the ball (a trust-region subproblem), taken only as far as the
#'   row's objective falls. The person intercept stays at 1 and the zeros of
#'   `Q` at their start. Alternating exact solves crawl where both balls bind,
#'   so each iteration also tries three moves: to scale the factor scores by
#'   \eqn{s}{s} and the loadings by \eqn{1/s}{1/s} (which leaves
#'   \eqn{\theta A^\top}{theta A'} as it is) and solve the persons on the bound
#'   again; to extrapolate along the last iteration's move, projected into the
#'   balls; and, where the fit still crawls, to search the transforms that
#'   leave \eqn{\theta A^\top}{theta A'} as it is (the scores' latent columns
#'   times a symmetric positive definite \eqn{G}{G} plus a shift, the loadings
#'   times \eqn{G^{-1}}{G^-1}, the intercepts adjusted), solving again the
#'   persons and items on their bounds, by quasi-Newton steps whose gradient
#'   comes from the bounds' multipliers of the rows solved. Each is kept only
#'   when it lowers the objective, so the objective never rises from one
#'   iteration to the next, and the gauge move takes at most 0.4 of the
#'   passes over the data that the iterations' own solves take. An iteration
#'   costs a few times a gradient iteration, but far fewer are needed: counts
#'   take 4 to 10 iterations where the gradient solver takes 50 to 300, and
#'   binary data 10 to 80 against hundreds to thousands, to a lower objective.
#' * `solver = "gradient"` moves every person and every item by one projected
#'   gradient step per iteration. An iteration is cheap, but many are needed,
#'   and with `criterion = "decrease"` the fit stops where an iteration gains
#'   less than `tol`, which can be far short of the optimum. With
#'   `criterion = "decrease"` its fits are those of the package's first
#'   releases, bit for bit.
#'
#' The estimates do not depend on `n_threads` with either solver. A fit across
#' MPI processes (`comm`) takes both solvers and both rules, with the same
#' defaults (see [tamsel_mpi]).
#'
#' @section Optimality and the stopping rule:
#' `optimality` reports how far the estimates are from the optimum, row by
#' row. For a row (a person with the items fixed, or an item with the persons
#' fixed), let \eqn{g}{g} be the gradient of its part of the objective (its
#' cells' terms divided by \eqn{J} for a person, by \eqn{N} for an item, as
#' in the objective) with respect to its free elements \eqn{x}{x} (not the
#' person intercept, not the zeros of `Q`), \eqn{f}{f} that part of the
#' objective and \eqn{r}{r} the radius the fixed elements leave to
#' \eqn{x}{x}. Inside the ball the residual is \eqn{g}{g}; on the bound
#' (\eqn{\|x\| \ge r (1 - 10^{-9})}{||x|| >= r (1 - 1e-9)}) it is the part of
#' \eqn{g}{g} that is not a non-positive multiple of \eqn{x}{x}:
#' \eqn{g - (g^\top x / x^\top x) x}{g - (g'x / x'x) x} when \eqn{g^\top x <
#' 0}{g'x < 0}, else \eqn{g}{g}. The relative residual is \eqn{\|residual\|
#' \max(1, \|x\|) / \max(1, |f|)}{||residual|| max(1, ||x||) / max(1, |f|)},
#' and `optimality` is its largest value over all persons and items, measured
#' at the estimates before any rotation. It is 0 at an exact optimum.
#'
#' With `criterion = "optimality"` (the default) a fit converges once
#' `optimality` is at most `tol` (default 1e-5). The exact solver measures it
#' after every iteration of exact solves, the gradient solver after the first
#' iteration and then every eighth of the iterations made. A fit that reaches
#' `max_iter`, or that stalls (two iterations in a row that do not lower the
#' objective while the residual is above `tol`), returns its estimates with
#' `converged = FALSE` and a warning that says which, with the residual. At a
#' residual of 1e-5 the objective is typically within 1e-9 (relative) of the
#' optimum that a fit at `tol = 1e-12` reaches. As [logLik()] is \eqn{-NJ}{-N J}
#' times the objective (less a constant), that puts the log-likelihood within
#' about \eqn{10^{-9} NJ |obj|}{1e-9 N J |obj|} of its maximum, 0.0005 for a
#' million cells at an objective of 0.5: far below the differences that AIC,
#' BIC or likelihood-ratio tests act on.
#'
#' With `criterion = "decrease"` a fit converges once an iteration lowers the
#' objective by no more than `tol` (default 1e-6): the rule of the first
#' releases, which the exact solver keeps too, ending only on an iteration of
#' exact solves.
#'
#' A loading pattern `Q` (J x (K + 1), intercept column first) makes the fit
#' confirmatory: where `Q` is 0 the element of `A` is not moved by the gradient
#' steps. The default start puts 0 there, so a 0 in `Q` fixes that loading at
#' 0; a user `start` can fix it at another value, which then changes only when
#' the whole item vector is scaled back onto the ball. A previous fit can serve
#' as `start` (it has elements `theta` and `A`). Without `Q` every loading and
#' intercept is free (an exploratory fit), and the factors can be rotated.
#'
#' @section The reported solution:
#' The objective depends on `theta` and `A` only through \eqn{\theta
#' A^\top}{theta A'} and the balls, so the fit reports one transform of its
#' estimates that keeps \eqn{\theta A^\top}{theta A'}, `obj` and every other
#' estimate as they are. The scores' latent columns are centred (the item
#' intercepts take up their means) and given variance 1, so that the solution
#' does not depend on where the scores happen to sit. In an exploratory fit they
#' are also made uncorrelated and turned to the principal axes of the loadings
#' (the unrotated solution), and then rotated as `rotate` asks; an oblique
#' rotation leaves them correlated, with correlations `Phi`. After the
#' rotation every factor's sign makes the sum of its loadings positive, and the
#' factors are ordered by the variance they explain, \eqn{\sum_j L_{jk} (L
#' \Phi)_{jk}}{sum_j L_jk (L Phi)_jk} for factor \eqn{k}{k} (a target
#' rotation keeps the target's order and signs). In a confirmatory fit the
#' pattern fixes the factors: they are only centred (where `Q` lets every
#' intercept move), scaled and given positive loading sums, and `Phi` is the
#' correlation of the scores. The reported scores and items may lie outside
#' the balls, which hold in the compiled fit's basis: `transform` leads back
#' to it, and a fit given as `start` starts from there.
#'
#' @section Penalty:
#' With `penalty` \eqn{\lambda > 0}{lambda > 0} the fit minimises
#' \deqn{\frac{1}{NJ} \Big(\sum_{i,j} \Omega_{ij} \ell_{ij} + \lambda_\theta
#' \sum_i \sum_{k \ge 1} \theta_{ik}^2 + \lambda_A \sum_j \sum_{k \ge 1}
#' a_{jk}^2\Big),}{(sum_ij Omega_ij l_ij + lambda_theta sum_i sum_(k >= 1)
#' theta_ik^2 + lambda_A sum_j sum_(k >= 1) a_jk^2) / (N J),}
#' \eqn{\ell_{ij}}{l_ij} being the cell's term of the model's objective above:
#' a ridge penalty on every person's factor scores and every item's loadings.
#' The person intercept (the fixed 1) and the item intercepts are not
#' penalised, and the balls stay. One number is
#' \eqn{\lambda_\theta = \lambda_A}{lambda_theta = lambda_A}. On the
#' product \eqn{\theta A^\top}{theta A'} the two penalties together are
#' \eqn{2 \sqrt{\lambda_\theta \lambda_A}}{2 sqrt(lambda_theta lambda_A)}
#' times the sum of the singular values of its latent part (a nuclear-norm
#' penalty), so they shrink weak factors towards 0, and with them the scores of
#' persons with few cells, or whose answers are all at one end, towards the
#' average person. Joint maximum likelihood fits every person's scores from
#' that person's own cells, and overfits them; the penalty is the standard
#' remedy, its weight chosen by how well the fit predicts held-out cells
#' ([select_n_factors()] with `penalty =` a grid).
#'
#' Both solvers take it, and `optimality` is the residual of the penalised
#' problem. `obj` is the penalised objective and `penalty_obj` the penalty's
#' part of it; [logLik()] is the log-likelihood of the cells alone at the
#' estimates. A penalty shrinks the parameters without removing any, so a
#' penalised fit has no count of them for AIC or BIC to charge: its `logLik()`
#' has `df = NA`, and [AIC()] and [BIC()] stop with an error that says so.
#' Scoring new persons ([predict.tamsel_fit()] with `newdata`) solves each
#' new person's penalised problem, whose standard errors come from the
#' penalised information: the score is then the mode of the person's posterior
#' under the normal prior that the penalty is, and its standard error that of
#' the posterior's normal approximation. A person whose answers are all at one
#' end gets a finite score with a finite standard error, pulled towards the
#' average person by as much as the penalty says, where the unpenalised fit
#' puts such a person on the bound of the ball, without one. A fit across MPI
#' processes takes no penalty yet.
#'
#' The exact solver moves, in each iteration of a penalised fit, along the
#' transforms that leave \eqn{\theta A^\top}{theta A'} as it is to where the
#' penalty is least (the scores centred, each singular value of the product
#' split evenly between the two sides), in place of the unpenalised fit's
#' balancing and gauge moves.
#'
#' A person main effect (an additive person effect beside the factors) is a
#' latent column whose loadings are all fixed at 1: a column of `Q` of 0s, with
#' a `start` whose `A` has 1s in that column. With a penalty the effect is
#' shrunk like the factor scores, as in an additive ridge model:
#' \preformatted{
#' K <- 2                                  # the person effect, then one factor
#' Q <- cbind(1, 0, 1)                     # intercept, effect (fixed), factor
#' Q <- Q[rep(1, ncol(Y)), ]
#' start <- list(theta = cbind(1, 0, rnorm(nrow(Y), sd = 0.1)),
#'               A = cbind(colMeans(Y, na.rm = TRUE), 1, 0.1))
#' fit <- fit_linear(Y, n_factors = K, Q = Q, start = start, penalty = 5)
#' }
#'
#' @section Missing cells:
#' `NA` (or `NaN`) in `Y` marks a missing cell. The compiled core reads such a
#' cell as a 0 in the data with a 0 in the indicator, so it never enters the
#' fit; `Y` itself is read where it is, as a double, integer or logical matrix,
#' and never copied. `Omega` can in addition mark observed cells as unused, for
#' example to hold them out for validation. [fitted()] and [predict()] return
#' values for every cell, the missing ones included.
#'
#' @section Sparse data:
#' `Y` may be a sparse matrix of the Matrix package: a `dgCMatrix`, or any
#' other sparse class, which is converted to one without densifying. Data in
#' long format (one row per observed cell) go in through
#' `Matrix::sparseMatrix(i = person, j = item, x = value, dims = c(N, J))`. Only
#' the stored cells are visited: with `absent = "missing"` each iteration costs
#' time in proportion to them, and memory is `Y`, one row-major copy of it and
#' vectors of the size of `theta` and `A`; no N x J matrix is made, so N x J
#' may be far beyond what a dense matrix can hold. With `absent = "zero"` the
#' unstored cells are observed zeros: the linear model sums them through the
#' Gram matrix of the other side, without visiting them; the Poisson and the
#' logistic model must add every cell's term (its rate, or its
#' \eqn{\log(1 + \exp(m))}{log(1 + exp(m))}), so they take the time of a dense
#' fit, in the memory of a sparse one. `Omega` cannot go with a sparse `Y`: leave a cell out
#' by not storing it, or by storing `NA`. A sparse and a dense `Y` of the same
#' data give the same estimates, to rounding
#' (the sums run in another order).
#'
#' @section Starting values:
#' The default start fits the data on the model's scale (for counts,
#' \eqn{\log(y + 0.5)}{log(y + 0.5)}; for binary data \eqn{4y - 2}{4 y - 2}, the
#' linear-probability fit taken to the logit scale by the slope of the logit at
#' 1/2, so that its least-squares fit is the first-order approximation of the
#' logistic model around \eqn{p = 1/2}{p = 1/2}) by least squares over the used cells: a
#' truncated SVD of the column-centred data, unused cells at their column's
#' mean, gives first loadings, and a few rounds of alternating least squares on
#' the used cells (each person's scores, then each item's intercept and
#' loadings) take them close to the least-squares fit, which is the linear
#' model's own optimum when no bound is active. The scores are then centred,
#' standardised and turned to the principal axes of the loadings (with `Q`:
#' only standardised, so that `Q`'s zeros stay), and every vector is moved into
#' its ball. It all runs in compiled code over the data where they lie, without
#' an N x J matrix, on `n_threads` threads, and can be interrupted.
#'
#' @section Defaults and how they were chosen:
#' * `C`: `max(5, sqrt(1 + qchisq(0.9999, n_factors)))`. The person ball then
#'   holds the intercept and all but one in 10,000 standard normal factor score
#'   vectors, and an item ball of radius 5 holds the intercept and loadings of
#'   standardised data with room to spare. For counts the radius is raised,
#'   when needed, to `1 + sqrt(L^2 + n_factors)`, `L` being the largest
#'   absolute log mean count of an item, so that the item intercepts fit with a
#'   loading of up to 1 per factor. For binary data the radius is that of the
#'   linear model: it holds item intercepts of up to about
#'   \eqn{\pm 4.5}{+-4.5} (probabilities from 1% to 99%) with a loading of 1 per
#'   factor. An item or a person whose used cells are all 0 or all 1 has no
#'   finite maximum-likelihood estimate; the bound holds it, on the ball.
#'   Too small a `C` biases the estimates towards
#'   0; too large a `C` slows nothing down but gives up the protection that the
#'   bound gives against runaway estimates of persons or items with few cells.
#'   `C` is a regulariser, and a larger one always fits the used cells at least
#'   as well; to choose it by how well the fit predicts cells it has not seen,
#'   give [select_n_factors()] several radii.
#' * `tol`: 1e-5 on the relative optimality residual (see "Optimality and the
#'   stopping rule"); with `criterion = "decrease"`, 1e-6 on the objective, an
#'   average over cells, so that the fit stops when an iteration improves the
#'   average cell's loss by no more than one millionth.
#' * `sigma_square = 1`: the variance does not move the optimum of the linear
#'   model. It scales the objective, and so the effective step sizes and the
#'   meaning of `tol`; 1 suits standardised data. The residual variance
#'   estimated at the optimum is reported by [summary()] and used by [logLik()].
#'
#' @param Y A numeric matrix or data frame, persons in rows, items in columns,
#'   or a sparse matrix of the Matrix package (see "Sparse data"). `NA` marks
#'   a missing cell. For `fit_poisson()` and `fit_negbin()`, counts (whole
#'   numbers >= 0); for
#'   `fit_logistic()`, 0 and 1 only (a logical matrix or data frame of `TRUE`
#'   and `FALSE` will do).
#' @param n_factors Number of latent factors, a whole number >= 1. The intercept
#'   comes on top: `theta` and `A` have `n_factors + 1` columns. `NULL` (the
#'   default) takes it from the columns of `Q` or of `start`, and is 1 when
#'   neither is given; a number that disagrees with them is an error.
#' @param Q `NULL` (exploratory) or a J x (`n_factors` + 1) matrix of 0 and 1,
#'   the loading pattern, intercept column first; 1 lets that element of `A`
#'   move.
#' @param Omega `NULL` or an N x J matrix of 0 and 1 (numeric or logical); 0
#'   leaves a cell out of the fit even when `Y` has a value there.
#' @param start `NULL` for data-driven starting values (see "Starting values"),
#'   or a list with `theta` (N x (`n_factors` + 1), first column all 1) and `A`
#'   (J x (`n_factors` + 1)), such as an earlier fit.
#' @param C Radius of the constraint ball, a finite number greater than 1;
#'   `NULL` for the default described below.
#' @param tol Convergence tolerance, a finite number >= 0: on the optimality
#'   residual, or on the decrease of the objective per iteration (see
#'   `criterion`). `NULL` (the default) takes 1e-5 or 1e-6 respectively.
#' @param sigma_square The variance of the linear model, a finite positive
#'   number.
#' @param rotate For exploratory fits with two or more factors, the rotation
#'   of the reported solution (see "The reported solution"): `"none"` (the
#'   default: the principal axes of the loadings); orthogonal `"varimax"` (via
#'   [stats::varimax()]), `"quartimax"`, `"geominT"`, `"bentlerT"`; oblique
#'   `"promax"` (via [stats::promax()]), `"oblimin"`, `"quartimin"`,
#'   `"geominQ"`, and `"target"` (oblique, towards `target`). All but varimax
#'   and promax need the GPArotation package. With one factor a rotation does
#'   nothing, and says so in a warning.
#' @param target For `rotate = "target"`: a J x `n_factors` matrix of target
#'   loadings, `NA` where a loading is free (GPArotation's partially specified
#'   target rotation, [GPArotation::pstQ()]).
#' @param max_iter The largest number of iterations, a whole number >= 1. A fit
#'   that reaches it returns its estimates with `converged = FALSE` and a
#'   warning.
#' @param verbose `TRUE` to report progress through [message()]: the time of the
#'   start, then about once a second the iteration, the objective, the last
#'   decrease, the optimality residual where it was measured, `tol` and the
#'   time, and a last line when the fit ends (converged, stalled or stopped at
#'   `max_iter`).
#' @param n_threads Number of threads for the compiled core, a whole number of
#'   at least 1. The estimates do not depend on it. By default the option
#'   `Tamsel.threads` when it is set (the user's own choice, which no limit
#'   below overrides); otherwise the cores of the machine
#'   ([parallel::detectCores()]), at most `OMP_THREAD_LIMIT` when that
#'   environment variable is a positive whole number, and at most 2 when
#'   `_R_CHECK_LIMIT_CORES_` is set to anything but `"false"` (as
#'   `R CMD check --as-cran` sets it, for CRAN's limit of two cores).
#' @param absent For a sparse `Y` only: what an unstored cell is, `"missing"`
#'   (the default: not used, like `NA` in a dense `Y`) or `"zero"` (an observed
#'   0, as in sparse counts). A stored `NA` is never used.
#' @param solver `"newton"` (the default) or `"gradient"`; see "Solvers".
#' @param criterion `"optimality"` (the default: the fit stops once its
#'   relative optimality residual is at most `tol`) or `"decrease"` (once an
#'   iteration lowers the objective by no more than `tol`); see "Optimality and
#'   the stopping rule".
#' @param penalty The ridge penalty \eqn{\lambda \ge 0}{lambda >= 0} (see
#'   "Penalty"): one number for persons and items alike (0, the default, for
#'   none), or two, `c(persons = , items = )`.
#' @param comm `NULL` (the default: one process), or 0 to fit one model across the
#'   processes of an MPI job, each with its own block of persons (see [tamsel_mpi]).
#'
#' @return An object of class `c("tamsel_linear", "tamsel_fit")`,
#'   `c("tamsel_poisson", "tamsel_fit")`, `c("tamsel_negbin", "tamsel_fit")` or
#'   `c("tamsel_logistic", "tamsel_fit")`,
#'   a list with
#'   \item{theta}{N x (K + 1) person parameters, first column `(Intercept)` all
#'     1, rows named after `rownames(Y)`.}
#'   \item{A}{J x (K + 1) item parameters: intercepts, then loadings; rows named
#'     after `colnames(Y)`.}
#'   \item{obj}{the final value of the objective.}
#'   \item{iterations}{the number of iterations made.}
#'   \item{converged}{`TRUE` when the fit stopped on its rule (see
#'     `criterion`); `FALSE` when it reached `max_iter`, stalled or the
#'     objective was not finite.}
#'   \item{stalled}{`TRUE` when a fit on optimality stopped because its
#'     iterations no longer lowered the objective, the residual above `tol`.}
#'   \item{trace}{the objective after each iteration; the last value is `obj`.}
#'   \item{start_obj}{the objective at the starting values.}
#'   \item{penalty_obj}{the penalty's part of `obj` (0 without a penalty).}
#'   \item{optimality}{the largest relative first-order optimality residual
#'     over all rows at the estimates (see "Optimality and the stopping
#'     rule"); across processes, over the rows of every process.}
#'   \item{sigma_square}{(linear) the variance the fit used.}
#'   \item{dispersion, dispersion_estimated, dispersion_capped}{(negative
#'     binomial) the size of every item, whether they were estimated, and how
#'     many estimated sizes sit at the cap of 1e6.}
#'   \item{settings}{the settings used: `n_factors`, `C`, `tol`,
#'     `sigma_square`, `rotate`, `max_iter`, `n_threads`, `start` (`"svd"` or
#'     `"user"`), `Q` (`NULL` when exploratory), `absent`, `solver`,
#'     `criterion`, `penalty` (`c(persons = , items = )`).}
#'   \item{rotation}{the K x K rotation matrix applied to the unrotated
#'     (principal-axes) loadings, or `NULL`: the reported loadings are the
#'     unrotated ones times `rotation`.}
#'   \item{Phi}{the K x K factor correlations: those of the reported scores,
#'     the identity for an exploratory fit with an orthogonal rotation (or none).}
#'   \item{loadings}{the J x K loadings (`A` without its intercept column) as
#'     an object of class `"loadings"`, which [stats::loadings()] returns.}
#'   \item{transform}{the (K + 1) x (K + 1) matrix \eqn{M}{M} that takes the
#'     compiled fit's estimates to the reported ones: `theta` is theirs times
#'     \eqn{M}{M} and `A` theirs times \eqn{M^{-\top}}{solve(t(M))}.}
#'   \item{compiled}{the compiled fit's own `theta` and `A`, unnamed, in which
#'     the balls hold (see "The reported solution").}
#'   \item{n_obs, n_persons, n_items}{observed cells, rows and columns.}
#'   \item{time}{seconds spent in the compiled fit.}
#'   \item{call}{the call.}
#'   The data are kept by reference for the methods ([residuals()],
#'   [logLik()]).
#'
#' @seealso [summary.tamsel_fit()], [predict.tamsel_fit()],
#'   [select_n_factors()], [simulate_linear()], [simulate_logistic()],
#'   [simulate_negbin()].
#' @examples
#' sim <- simulate_linear(200, 12, n_factors = 2, missing = 0.1, seed = 1)
#' fit <- fit_linear(sim$Y, n_factors = 2, rotate = "varimax")
#' summary(fit)
#' filled <- predict(fit)          # every cell, the missing ones included
#'
#' # Long-format data: one row per observed cell.
#' long <- data.frame(person = c(1, 1, 2, 3, 3, 4, 4, 5), item = c(1, 3, 2, 1, 2, 3, 1, 2),
#'                    score = c(0.5, 1.2, -0.3, 0.8, 0.1, 1.4, 0.2, -0.6))
#' Ys <- Matrix::sparseMatrix(i = long$person, j = long$item, x = long$score,
#'                            dims = c(5, 3))
#' fit_s <- fit_linear(Ys, n_factors = 1, absent = "missing")
#'
#' counts <- simulate_poisson(200, 12, n_factors = 2, missing = 0.1, seed = 2)
#' fitp <- fit_poisson(counts$Y, n_factors = 2, Q = counts$Q)
#' coef(fitp)[1:3, ]
#'
#' answers <- simulate_logistic(300, 12, n_factors = 2, missing = 0.1, seed = 3)
#' fitl <- fit_logistic(answers$Y, n_factors = 2, rotate = "varimax")
#' head(predict(fitl, type = "response")[, 1:4])   # probabilities of a 1
#'
#' over <- simulate_negbin(300, 12, n_factors = 1, dispersion = 2, seed = 4)
#' fitn <- fit_negbin(over$Y, n_factors = 1)
#' summary(fitn$dispersion)
#' @export
fit_linear <- function(Y, n_factors = NULL, Q = NULL, Omega = NULL, start = NULL, C = NULL,
                       tol = NULL, sigma_square = 1,
                       rotate = "none", max_iter = 1000,
                       verbose = FALSE, n_threads = .default_threads(),
                       absent = c("missing", "zero"), solver = c("newton", "gradient"),
                       comm = NULL, criterion = c("optimality", "decrease"), target = NULL,
                       penalty = 0) {
  .fit_user("linear", match.call(), sys.call(), Y, n_factors, Q, Omega, start, C, tol,
            sigma_square, rotate, max_iter, verbose, n_threads, if (!missing(absent)) absent,
            if (!missing(solver)) solver, comm = comm,
            criterion = if (!missing(criterion)) criterion, target = target, penalty = penalty)
}

#' @rdname fit_linear
#' @export
fit_poisson <- function(Y, n_factors = NULL, Q = NULL, Omega = NULL, start = NULL, C = NULL,
                        tol = NULL, rotate = "none", max_iter = 1000,
                        verbose = FALSE, n_threads = .default_threads(),
                        absent = c("missing", "zero"), solver = c("newton", "gradient"),
                        comm = NULL, criterion = c("optimality", "decrease"), target = NULL,
                        penalty = 0) {
  .fit_user("poisson", match.call(), sys.call(), Y, n_factors, Q, Omega, start, C, tol, NULL,
            rotate, max_iter, verbose, n_threads, if (!missing(absent)) absent,
            if (!missing(solver)) solver, comm = comm,
            criterion = if (!missing(criterion)) criterion, target = target, penalty = penalty)
}

#' @rdname fit_linear
#' @export
fit_logistic <- function(Y, n_factors = NULL, Q = NULL, Omega = NULL, start = NULL, C = NULL,
                         tol = NULL, rotate = "none", max_iter = 1000,
                         verbose = FALSE, n_threads = .default_threads(),
                         absent = c("missing", "zero"), solver = c("newton", "gradient"),
                         comm = NULL, criterion = c("optimality", "decrease"), target = NULL,
                         penalty = 0) {
  .fit_user("logistic", match.call(), sys.call(), Y, n_factors, Q, Omega, start, C, tol, NULL,
            rotate, max_iter, verbose, n_threads, if (!missing(absent)) absent,
            if (!missing(solver)) solver, comm = comm,
            criterion = if (!missing(criterion)) criterion, target = target, penalty = penalty)
}

#' @rdname fit_linear
#' @param dispersion For `fit_negbin()`: `NULL` (the default) to estimate the
#'   size \eqn{\phi_j}{phi_j} of every item, or the sizes to hold fixed: one
#'   positive number for every item, or a vector of one per item.
#' @export
fit_negbin <- function(Y, n_factors = NULL, Q = NULL, Omega = NULL, start = NULL, C = NULL,
                       tol = NULL, rotate = "none", max_iter = 1000,
                       verbose = FALSE, n_threads = .default_threads(),
                       absent = c("missing", "zero"), dispersion = NULL,
                       solver = c("newton", "gradient"), comm = NULL,
                       criterion = c("optimality", "decrease"), target = NULL, penalty = 0) {
  fit <- .fit_user("negbin", match.call(), sys.call(), Y, n_factors, Q, Omega, start, C, tol,
                   NULL, rotate, max_iter, verbose, n_threads, if (!missing(absent)) absent,
                   if (!missing(solver)) solver, dispersion = dispersion, comm = comm,
                   criterion = if (!missing(criterion)) criterion, target = target,
                   penalty = penalty)
  if (fit$dispersion_capped > 0) {
    message(sprintf(paste("%d of %d items have their size at the cap %g: their counts vary no",
                          "more than Poisson counts would"),
                    fit$dispersion_capped, fit$n_items, .dispersion_cap))
  }
  fit
}

# The one worker behind the fit functions: their arguments checked, the data prepared, the
# model shaped and fitted. `call` is kept in the fit; `user_call` names the user's call in
# argument errors. `absent` is NULL when the user did not give it; `dispersion` is the
# negative binomial model's. `comm` (NULL: one process) makes the fit one across MPI
# processes (see .fit_across()).
.fit_user <- function(model, call, user_call, Y, n_factors, Q, Omega, start, C, tol,
                      sigma_square, rotate, max_iter, verbose, n_threads, absent,
                      solver = NULL, dispersion = NULL, comm = NULL, criterion = NULL,
                      target = NULL, penalty = 0, options = list()) {
  if (!is.null(comm)) {
    return(.fit_across(model, call, user_call, comm, Y, n_factors, Q, Omega, start, C, tol,
                       sigma_square, rotate, max_iter, verbose, n_threads, absent, solver,
                       criterion, target, penalty, dispersion))
  }
  .with_user_call(user_call, {
    settings <- .check_settings(model, tol, sigma_square, rotate, max_iter, verbose, n_threads,
                                solver, criterion, penalty = penalty)
    if (!is.null(dispersion)) dispersion <- .check_dispersion(dispersion)
    data <- .prepare_data(Y, Omega, model, settings$n_threads, absent, options = options)
    settings$dispersion <- .dispersion_per_item(dispersion, data$J)
    .fit_model(model = model, call = call, data = data,
               shape = .model_shape(model, data, n_factors, Q, start, C, settings$rotate,
                                    target = target),
               settings = settings)
  })
}

# Fixed sizes of the negative binomial model: positive finite numbers, none below the smallest
# normal double (.Machine$double.xmin). A subnormal size makes log(size) and the log-gamma
# terms of the likelihood lose their digits and its objective run to -Inf.
.check_dispersion <- function(dispersion) {
  if (!is.numeric(dispersion) || length(dispersion) == 0L || anyNA(dispersion) ||
        !all(is.finite(dispersion)) || any(dispersion <= 0)) {
    .arg_error("dispersion", "must be NULL (estimated) or positive finite numbers, one for ",
               "all items or one per item; got ", .describe(dispersion))
  }
  if (any(dispersion < .Machine$double.xmin)) {
    .arg_error("dispersion", "must be at least ", format(.Machine$double.xmin, digits = 7),
               " (the smallest normal double); got ",
               format(min(dispersion), digits = 7))
  }
  as.double(dispersion)
}

# The sizes, one per item, or NULL (estimated).
.dispersion_per_item <- function(dispersion, J) {
  if (is.null(dispersion)) return(NULL)
  if (length(dispersion) == 1L) return(rep(dispersion, J))
  if (length(dispersion) != J) {
    .arg_error("dispersion", "must have one size for all items or one per item (", J,
               "); got ", length(dispersion), " sizes")
  }
  unname(dispersion)
}

# The settings that do not depend on the data, checked before the data are read. `solver`,
# `criterion` and `tol` NULL take their defaults: the exact solver stopping on optimality.
.check_settings <- function(model, tol, sigma_square, rotate, max_iter, verbose, n_threads,
                            solver = NULL, criterion = NULL, penalty = 0) {
  solver <- if (is.null(solver)) {
    "newton"
  } else {
    .check_choice(solver, "solver", c("newton", "gradient"))
  }
  criterion <- if (is.null(criterion)) {
    "optimality"
  } else {
    .check_choice(criterion, "criterion", c("optimality", "decrease"))
  }
  list(tol = if (is.null(tol)) .default_tol[[criterion]] else .check_tol(tol),
       sigma_square = if (.model(model)$sigma_square) .check_sigma_square(sigma_square),
       rotate = .check_rotate(rotate),
       max_iter = .check_max_iter(max_iter),
       verbose = .check_flag(verbose, "verbose"),
       n_threads = .check_n_threads(n_threads),
       solver = solver, criterion = criterion, penalty = .check_penalty(penalty))
}

# The default tolerance of each stopping rule: a residual of 1e-5, a decrease of 1e-6.
.default_tol <- c(optimality = 1e-5, decrease = 1e-6)

# The number of factors: as given, else read off the columns of Q or of the start (the
# intercept column first). Whatever is given must agree.
.resolve_n_factors <- function(n_factors, Q, start) {
  implied <- list()
  if (is.matrix(Q)) implied$Q <- ncol(Q) - 1L
  if (is.list(start) && !is.data.frame(start) && is.matrix(start$theta)) {
    implied$start <- ncol(start$theta) - 1L
  }
  what <- c(Q = "`Q`", start = "`start$theta`")
  describe <- function(src) {
    n <- implied[[src]]
    sprintf("%s, whose %d columns mean %d factor%s (intercept column first)", what[[src]],
            n + 1L, n, if (n == 1L) "" else "s")
  }
  if (!is.null(n_factors)) {
    n_factors <- .check_whole(n_factors, "n_factors", 1, "the number of latent factors")
    for (src in names(implied)) {
      if (implied[[src]] != n_factors) {
        .arg_error("n_factors", "is ", n_factors, " but disagrees with ", describe(src))
      }
    }
    return(n_factors)
  }
  if (length(implied) == 2L && implied$Q != implied$start) {
    .arg_error("Q", "and `start` disagree on the number of factors: ", describe("Q"),
               "; ", describe("start"))
  }
  if (length(implied) == 0L) return(1L)
  n <- implied[[1]]
  if (n < 1L) {
    .arg_error(names(implied)[[1]], "must have at least two columns (the intercept, then one ",
               "per factor)")
  }
  as.integer(n)
}

# The shape of the model, checked against the data: the number of factors, the loading
# pattern, the start and the radius. `persons` are the rows of the start's theta: across
# processes, this process's persons, where `data` counts those of all.
.model_shape <- function(model, data, n_factors, Q, start, C, rotate, persons = data$N,
                         target = NULL) {
  n_factors <- .check_factor_limit(.resolve_n_factors(n_factors, Q, start), "n_factors", data)
  K <- n_factors + 1L
  Q <- .check_Q(Q, data$J, K)
  if (!is.null(Q) && rotate != "none") {
    .arg_error("rotate", "applies to exploratory fits only (Q = NULL); a loading pattern ",
               "already fixes the orientation of the factors")
  }
  target <- .check_target(target, rotate, data$J, n_factors)
  start <- .check_start(start, persons, data$J, K)
  C <- if (is.null(C)) .default_C(n_factors, data, model) else .check_C(C)
  start <- .start_in_ball(start, Q, C)
  list(n_factors = n_factors, Q = Q, start = start, C = C, target = target)
}

# A number of factors, given as `arg`, that leaves more persons and more items than factors.
.check_factor_limit <- function(n, arg, data) {
  if (n >= min(data$N, data$J)) {
    .arg_error(arg, "must be smaller than both the number of persons (", data$N,
               ") and of items (", data$J, "); got ", n)
  }
  n
}

# The default radius; see the documentation of fit_linear(). A model may raise it.
.default_C <- function(n_factors, data, model) {
  C <- max(5, sqrt(1 + stats::qchisq(0.9999, n_factors)))
  .model(model)$default_C(C, n_factors, data)
}

# The worker behind fit_linear(), fit_poisson(), fit_logistic() and select_n_factors(): start,
# native fit, result. `data` comes from .prepare_data(), `shape` from .model_shape() and
# `settings` from .check_settings(). `subspace` is passed to the default start (see
# .native_start()); the subspace that start used comes back as the attribute "subspace" of
# the fit.
.fit_model <- function(model, call, data, shape, settings, subspace = NULL) {
  start <- .fit_start(model, data, shape, settings, subspace)
  # Timed without system.time(), whose garbage collection first would cost more than the
  # fit on small data.
  clock <- proc.time()[["elapsed"]]
  native <- .run_fit(data, model, start$values, shape$Q, shape$C, settings,
                     warm = identical(start$kind, "svd"))
  time <- proc.time()[["elapsed"]] - clock
  .check_outcome(native, settings)
  fit <- .new_fit(model, call, data, shape, settings, native, start$kind, time)
  if (!is.null(subspace)) attr(fit, "subspace") <- start$values$subspace
  fit
}

# The starting values (`values`) and where they came from (`kind`): the user's, or the
# default start, timed when the fit reports progress.
.fit_start <- function(model, data, shape, settings, subspace) {
  if (!is.null(shape$start)) return(list(values = shape$start, kind = "user"))
  clock <- proc.time()[["elapsed"]]
  values <- if (.across(settings)) {
    .start_across(data, model, shape$n_factors, shape$Q, shape$C, settings)
  } else {
    .default_start(data, model, shape$n_factors, shape$Q, shape$C, settings$n_threads,
                   subspace)
  }
  if (settings$verbose) {
    message(sprintf("start: %.1f s", proc.time()[["elapsed"]] - clock))
  }
  list(values = values, kind = "svd")
}

# The compiled fit of `data` from `start` (theta and A) with the pattern Q (or NULL), the
# radius C and the settings of .check_settings(); `exact` as for .native_fit().
#
# `warm` (a default start) lets a model whose record asks for it (`warm_up`) take gradient
# iterations before the exact ones, until an iteration lowers the objective by no more than
# .warm_up_decrease of it: exact solves from the default start of binary data can leap into
# a worse basin than the gradient solver's path finds (persons whose answers are nearly
# separable end on their bound in one and inside it in the other). On 600 x 32 tests with
# two correlated factors, 3 of 8 exact fits ended 4e-5 to 3e-3 (relative) above the gradient
# solver's optimum; after the warm-up none did. The warm-up takes at most half of max_iter,
# and the fit's record counts and traces the iterations of both; progress is one line for the
# warm-up, then the exact solves' own lines, numbered from their first iteration.
.run_fit <- function(data, model, start, Q, C, settings, verbose = settings$verbose,
                     exact = TRUE, warm = FALSE) {
  fit <- function(start, solver, criterion, tol, max_iter, exact, verbose = FALSE) {
    parameters <- .model(model)$native_parameters(settings, data, start, C)
    if (.across(settings)) {
      return(.native_fit_across(data, model, start$theta, start$A, Q, parameters, C, tol,
                                max_iter, verbose, settings, solver, criterion))
    }
    .native_fit(data = data, model = model, theta = start$theta, A = start$A, Q = Q,
                parameters = parameters, C = C, tol = tol,
                max_iter = max_iter, verbose = verbose, n_threads = settings$n_threads,
                exact = exact, solver = solver, criterion = criterion,
                penalty = .penalty_of(settings))
  }
  if (!(warm && settings$solver == "newton" && .model(model)$warm_up &&
          settings$max_iter >= 4)) {
    return(fit(start, settings$solver, settings$criterion, settings$tol, settings$max_iter,
               exact, verbose))
  }
  first <- fit(start, "gradient", "decrease", 0, 1, FALSE)
  warm_up <- fit(first, "gradient", "decrease", .warm_up_decrease * abs(first$obj),
                 floor(settings$max_iter / 2) - 1, FALSE)
  used <- warm_up$iterations + 1
  if (verbose) message(sprintf("gradient warm-up: %d iterations", as.integer(used)))
  native <- fit(warm_up, settings$solver, settings$criterion, settings$tol,
                settings$max_iter - used, exact, verbose)
  native$iterations <- native$iterations + used
  native$trace <- c(first$trace, warm_up$trace, native$trace)
  native$start_obj <- first$start_obj
  native
}

# The penalty's part of the objective at the compiled estimates theta and A: lambda times the
# squared norms of the persons' scores and of the items' loadings (not the intercepts), over
# all N x J cells.
.penalty_obj <- function(penalty, theta, A) {
  if (!any(penalty > 0)) return(0)
  (penalty[["persons"]] * sum(theta[, -1]^2) + penalty[["items"]] * sum(A[, -1]^2)) /
    (as.double(nrow(theta)) * nrow(A))
}

# The objective of the cells alone: a fit's `obj` less its penalty's part, the negative
# log-likelihood (up to its constant) divided by all cells.
.loss_obj <- function(fit) {
  if (is.null(fit$penalty_obj)) fit$obj else fit$obj - fit$penalty_obj
}

# Whether a fit was penalised.
.penalised <- function(fit) any(fit$settings$penalty > 0)

# The penalty of a fit's settings, c(persons, items); none for settings without one.
.penalty_of <- function(settings) {
  if (is.null(settings$penalty)) c(persons = 0, items = 0) else settings$penalty
}

# Where the gradient warm-up of .run_fit() hands over to the exact solves: a decrease per
# iteration of a millionth of the objective, about where the gradient solver's fits stopped
# by default before the exact solver became the default.
.warm_up_decrease <- 1e-6

# Warnings about how a fit ended.
.check_outcome <- function(native, settings) {
  if (!is.finite(native$obj)) {
    warning("the objective is not finite at the estimates (", native$obj, "); the fit ",
            "diverged. Try a smaller C or other starting values", call. = FALSE)
  } else if (!native$converged) {
    warning(.unconverged_text(native, settings), call. = FALSE)
  }
}

# Why a finite fit did not converge: it reached max_iter, or (on optimality) it stalled, with
# what its rule measures.
.unconverged_text <- function(native, settings) {
  residual <- if (is.finite(native$optimality)) sprintf("%.3g", native$optimality) else "unknown"
  if (isTRUE(native$stalled)) {
    return(sprintf(paste0("the fit stalled after %d iterations: they no longer lowered the ",
                          "objective, with the optimality residual at %s above tol = %g. The ",
                          "estimates are not at an optimum; try the other solver, or start ",
                          "from this fit"),
                   as.integer(native$iterations), residual, settings$tol))
  }
  if (identical(settings$criterion, "optimality")) {
    return(sprintf(paste0("the fit reached max_iter = %d iterations before converging; the ",
                          "optimality residual is %s (tol = %g). Increase max_iter, or start ",
                          "from this fit"),
                   as.integer(native$iterations), residual, settings$tol))
  }
  decrease <- if (length(native$trace) >= 2) {
    diff(utils::tail(native$trace, 2)) * -1
  } else {
    native$start_obj - native$obj
  }
  sprintf(paste0("the fit reached max_iter = %d iterations before converging; the last ",
                 "iteration lowered the objective by %.3g (tol = %g); the optimality residual ",
                 "is %s. Increase max_iter, or start from this fit"),
          as.integer(native$iterations), decrease, settings$tol, residual)
}

# The fit object: estimates (rotated if asked), names, settings and the record of the fit.
.new_fit <- function(model, call, data, shape, settings, native, start_kind, time) {
  shown <- .reported_solution(native$theta, native$A, shape$Q, settings$rotate, shape$target,
                              settings)
  theta <- shown$theta
  A <- shown$A
  settings$rotate <- shown$rotate
  factor_names <- c("(Intercept)", paste0("F", seq_len(shape$n_factors)))
  item_names <- colnames(data$Y)
  if (is.null(item_names)) item_names <- paste0("V", seq_len(data$J))
  dimnames(theta) <- list(rownames(data$Y), factor_names)
  dimnames(A) <- list(item_names, factor_names)

  # The model's own parameters follow the objective.
  estimates <- c(list(theta = theta, A = A, obj = native$obj),
                 .model(model)$fit_parameters(settings, native, data))
  fit <- c(estimates, list(
    iterations = as.integer(native$iterations), converged = native$converged,
    stalled = isTRUE(native$stalled),
    trace = native$trace, start_obj = native$start_obj, optimality = native$optimality,
    penalty_obj = .penalty_obj(.penalty_of(settings), native$theta, native$A),
    settings = list(n_factors = shape$n_factors, C = shape$C, tol = settings$tol,
                    sigma_square = settings$sigma_square, rotate = settings$rotate,
                    max_iter = settings$max_iter, n_threads = settings$n_threads,
                    start = start_kind, Q = shape$Q, absent = data$absent,
                    solver = settings$solver, criterion = settings$criterion,
                    penalty = .penalty_of(settings)),
    rotation = shown$rotation, Phi = shown$Phi, transform = shown$transform,
    compiled = list(theta = native$theta, A = native$A),
    loadings = structure(A[, -1, drop = FALSE], class = "loadings"),
    n_obs = data$n_obs, n_persons = data$N, n_items = data$J,
    time = time, call = call, model = model,
    data = list(Y = if (is.null(data$ordinal)) data$Y else data$ordinal$original,
                omega = data$omega, sparse = data$sparse, absent = data$absent,
                log_factorial_sum = data$scan$log_factorial_sum)
  ))
  class(fit) <- c(paste0("tamsel_", model), "tamsel_fit")
  fit
}
