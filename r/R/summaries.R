# The engine's summaries of a fit as R tables: intervals, heterogeneity, diagnostics, the Q
# test, the draws and their resampling. Nothing is recomputed here.

# The engine's result `name` of a fit (arrays and scalars not mapped into the fit's fields).
.engine_value <- function(object, name) {
  v <- object$engine$arrays[[name]]
  if (is.null(v)) v <- object$engine$scalars[[name]]
  if (is.null(v)) stop(kavrel_error(sprintf("the fit holds no result named %s (refit with this version)", name),
                                    "kavrel_internal_error"))
  v
}

# The level of the engine's intervals of a fit; `level` must be it.
.fit_level <- function(object, level) {
  fit_level <- .engine_value(object, "intervals.level")
  if (!is.null(level) && abs(.level_arg(level) - fit_level) > 1e-12)
    .option_error("the intervals of this fit have level %g: refit with kavrel_fit(..., level = %g)",
                  fit_level, level)
  fit_level
}

#' Between-group heterogeneity of a fit
#'
#' The between-group standard deviations \eqn{\tau_k = \sqrt{A_{kk}}}{tau_k = sqrt(A_kk)} and
#' correlations \eqn{\rho_{kl}}{rho_kl}, as the engine computed them: at the posterior mode of
#' \eqn{A} (the REML estimate with the default \code{nu}), and their posterior mean, sd, Monte
#' Carlo standard error of the mean, median and central interval (weighted quantiles of the
#' draws) at the fit's level (\code{level} of \code{\link{kavrel_fit}}).
#' @param object a \code{"kavrel_fit"} object.
#' @param ... unused.
#' @return A data frame with one row per \code{tau[k]} and \code{rho[k,l]} (k < l) and columns
#'   \code{mode}, \code{mean}, \code{sd}, \code{mcse}, \code{median}, \code{lower}, \code{upper}.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' heterogeneity(kavrel_fit(d, draws = 1000))
#' @export
heterogeneity <- function(object, ...) UseMethod("heterogeneity")

#' @rdname heterogeneity
#' @export
heterogeneity.kavrel_fit <- function(object, ...) {
  out <- object$names$outcomes; r <- object$r
  ev <- function(n) .engine_value(object, n)
  tau <- data.frame(mode = as.vector(ev("mode_inference.tau")), mean = as.vector(ev("posterior.tau_mean")),
                    sd = as.vector(ev("posterior.tau_sd")), mcse = as.vector(ev("posterior.tau_mean_mcse")),
                    median = as.vector(ev("intervals.tau.median")), lower = as.vector(ev("intervals.tau.lower")),
                    upper = as.vector(ev("intervals.tau.upper")), row.names = sprintf("tau[%s]", out))
  if (r < 2) return(tau)
  idx <- which(upper.tri(diag(r)), arr.ind = TRUE)
  idx <- idx[order(idx[, 1], idx[, 2]), , drop = FALSE]
  pick <- function(n) matrix(ev(n), r, r)[idx]
  rho <- data.frame(mode = pick("mode_inference.corr"), mean = pick("posterior.corr_mean"),
                    sd = pick("posterior.corr_sd"), mcse = pick("posterior.corr_mean_mcse"),
                    median = pick("intervals.corr.median"), lower = pick("intervals.corr.lower"),
                    upper = pick("intervals.corr.upper"),
                    row.names = sprintf("rho[%s,%s]", out[idx[, 1]], out[idx[, 2]]))
  rbind(tau, rho)
}

#' Importance-sampling diagnostics and the Q test of a fit
#'
#' \code{diagnostics}: the effective sample size and its share of the draws, the Pareto
#' \eqn{\hat k}{k-hat} of the weights' tail, the largest normalised weight, and the engine's
#' verdict \code{reliable}. \code{q_test}: the test for residual heterogeneity of the
#' fixed-effects fit (\eqn{Q_E}{QE} as metafor reports it), with its degrees of freedom and
#' chi-square p-value.
#' @param object a \code{"kavrel_fit"} object.
#' @param ... unused.
#' @return \code{diagnostics}: a named list; \code{q_test}: a named numeric vector
#'   \code{Q}, \code{df}, \code{p}.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' fit <- kavrel_fit(d, draws = 1000)
#' diagnostics(fit); q_test(fit)
#' @export
diagnostics <- function(object, ...) UseMethod("diagnostics")

#' @rdname diagnostics
#' @export
diagnostics.kavrel_fit <- function(object, ...) {
  ev <- function(n) .engine_value(object, n)
  list(ess = object$posterior$ess, ess_fraction = ev("diagnostics.ess_fraction"),
       pareto_k = ev("diagnostics.pareto_k"), pareto_tail = as.integer(ev("diagnostics.pareto_tail")),
       max_weight_share = ev("diagnostics.max_weight_share"),
       reliable = as.logical(ev("diagnostics.reliable")))
}

#' @rdname diagnostics
#' @export
q_test <- function(object, ...) UseMethod("q_test")

#' @rdname diagnostics
#' @export
q_test.kavrel_fit <- function(object, ...) {
  c(Q = .engine_value(object, "mode_inference.q_stat"), df = .engine_value(object, "mode_inference.q_df"),
    p = .engine_value(object, "mode_inference.q_pvalue"))
}

#' Weighted posterior draws of a fit, and equally weighted resamples
#'
#' \code{draws}: every accepted draw of \eqn{A} (original scale) with its normalised importance
#' weight, and the draws of \eqn{\gamma}{gamma} when the fit had
#' \code{options = list("draw-gamma" = TRUE)}. Weighted means of the draws reproduce the
#' posterior means. \code{resample}: \code{n} equally weighted draws chosen by the engine's
#' rule (systematic resampling by default, multinomial with \code{systematic = FALSE}; the same
#' seed gives the same draws as in Python), for tools that take plain MCMC-like draws (e.g.
#' \code{posterior::as_draws_df(resample(fit, 4000))}).
#' @param object a \code{"kavrel_fit"} object.
#' @param n the number of resampled draws.
#' @param seed the seed of the resampling.
#' @param systematic systematic (default) or multinomial resampling.
#' @param ... unused.
#' @return A data frame, one row per draw: \code{A[k,l]} (k >= l), \code{tau[k]},
#'   \code{rho[k,l]}, the coefficients (with draw-gamma) and, for \code{draws}, \code{weight}.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' fit <- kavrel_fit(d, draws = 1000, options = list("draw-gamma" = TRUE))
#' head(draws(fit))
#' colMeans(resample(fit, 2000))
#' @export
draws <- function(object, ...) UseMethod("draws")

#' @rdname draws
#' @export
draws.kavrel_fit <- function(object, ...) .draws_frame(object, NULL)

#' @rdname draws
#' @export
resample <- function(object, ...) UseMethod("resample")

#' @rdname draws
#' @export
resample.kavrel_fit <- function(object, n, seed = 1, systematic = TRUE, ...) {
  if (!is.numeric(n) || length(n) != 1 || is.na(n) || n < 1 || n > .Machine$integer.max)
    .option_error("n must be a single positive integer")
  if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || seed < 0)
    .option_error("seed must be a single non-negative number")
  w <- as.double(.engine_value(object, "draws.weight"))
  idx <- .engine(.Call(C_kv_resample_draws, w, as.integer(n), as.double(seed), isTRUE(systematic)))
  .draws_frame(object, idx)
}

.draws_frame <- function(object, idx) {
  r <- object$r; out <- object$names$outcomes
  A <- array(.engine_value(object, "draws.bgvar"), c(r, r, length(.engine_value(object, "draws.weight"))))
  w <- as.vector(.engine_value(object, "draws.weight"))
  rows <- if (is.null(idx)) seq_along(w) else idx
  cols <- list()
  for (k in seq_len(r)) for (l in seq_len(k)) cols[[sprintf("A[%s,%s]", out[k], out[l])]] <- A[k, l, rows]
  tau <- vapply(seq_len(r), function(k) sqrt(A[k, k, rows]), numeric(length(rows)))
  tau <- matrix(tau, length(rows), r)
  for (k in seq_len(r)) cols[[sprintf("tau[%s]", out[k])]] <- tau[, k]
  for (k in seq_len(r)) for (l in seq_len(r)) if (k < l)
    cols[[sprintf("rho[%s,%s]", out[k], out[l])]] <- A[k, l, rows] / (tau[, k] * tau[, l])
  g <- object$engine$arrays[["draws.gamma"]]
  if (!is.null(g)) {
    g <- matrix(g, length(object$names$coefficients))
    for (i in seq_along(object$names$coefficients)) cols[[object$names$coefficients[i]]] <- g[i, rows]
  }
  if (is.null(idx)) cols$weight <- w
  as.data.frame(cols, check.names = FALSE)
}

#' Prediction for a new group, from the engine
#'
#' The true effect of a new group with covariates \code{at}, as the engine computes it:
#' under the posterior, the mixture over the draws of \eqn{N(\tilde X\hat\gamma_m,
#' \tilde X\Gamma_m\tilde X' + A_m)} (mean, its Monte Carlo SE, median and central interval at
#' the fit's level); at the mode, as a REML fit reports it, the mean effect with its SE and
#' confidence interval and the prediction interval of the new group's effect. Unlike
#' \code{\link{predict.kavrel_fit}} (normal approximations from posterior moments), nothing is
#' approximated here.
#' @param object a \code{"kavrel_fit"} object.
#' @param at \code{NULL} (default): the fit's prediction pattern (the engine option
#'   \code{predict-at}; by default the mean covariates of the groups). Otherwise the new
#'   groups' covariates as \code{newdata} of \code{\link{predict.kavrel_fit}}; each pattern is
#'   analysed again with the fit's data, settings and seed (the same draws) and the engine
#'   option \code{predict-at}.
#' @param ... unused.
#' @return A data frame with one row per pattern and outcome: \code{pattern}, \code{outcome},
#'   \code{mean}, \code{mcse}, \code{median}, \code{lower}, \code{upper}, \code{mode_mean},
#'   \code{mode_se}, \code{mode_ci_lower}, \code{mode_ci_upper}, \code{mode_pi_sd},
#'   \code{mode_pi_lower}, \code{mode_pi_upper}, then one column per covariate.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' prediction(kavrel_fit(d, draws = 1000))
#' @export
prediction <- function(object, ...) UseMethod("prediction")

#' @rdname prediction
#' @export
prediction.kavrel_fit <- function(object, at = NULL, ...) {
  if (is.null(at)) return(.prediction_table(object, "1"))
  x <- .new_design(object, at)
  data <- .array_data(object$data$y, object$data$V, object$data$X, FALSE, object$names$outcomes,
                      object$names$covariates, object$names$groups, NULL)
  labels <- if (is.data.frame(at) && !is.null(rownames(at))) rownames(at) else as.character(seq_len(ncol(x)))
  rows <- lapply(seq_len(ncol(x)), function(j) {
    settings <- object$settings
    settings[["predict-at"]] <- paste(sprintf("%.17g", x[, j]), collapse = ",")
    refit <- suppressWarnings(.run(data, settings, FALSE, object$call))
    .prediction_table(refit, labels[j])
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

.prediction_table <- function(object, label) {
  ev <- function(n) as.vector(.engine_value(object, n))
  cols <- c(mean = "prediction.mean", mcse = "prediction.mean_mcse", median = "prediction.posterior.median",
            lower = "prediction.posterior.lower", upper = "prediction.posterior.upper",
            mode_mean = "prediction.mode_mean", mode_se = "prediction.mode_se",
            mode_ci_lower = "prediction.mode_ci_lower", mode_ci_upper = "prediction.mode_ci_upper",
            mode_pi_sd = "prediction.mode_pi_sd", mode_pi_lower = "prediction.mode_pi_lower",
            mode_pi_upper = "prediction.mode_pi_upper")
  out <- data.frame(pattern = label, outcome = object$names$outcomes, lapply(cols, ev), check.names = FALSE)
  covs <- ev("prediction.covariates")
  for (i in seq_along(covs)) out[[object$names$covariates[i]]] <- covs[i]
  out
}
