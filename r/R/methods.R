# S3 methods of "kavrel_fit".

.type_arg <- function(type) {
  if (!is.character(type) || length(type) < 1) .option_error("type must be \"posterior\" or \"mode\"")
  type <- type[1]
  if (!type %in% c("posterior", "mode")) .option_error("type must be \"posterior\" or \"mode\", got \"%s\"", type)
  type
}

.level_arg <- function(level) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1)
    .option_error("level must be a single number in (0, 1)")
  level
}

#' Print a fit
#'
#' A short account: the data, the posterior mode, the posterior means and standard deviations
#' of the coefficients and of \eqn{A}, the effective sample size and the warnings.
#' \code{\link[=summary.kavrel_fit]{summary}} gives the tables, \code{\link{kavrel_report}}
#' the full report of \code{kavrel-fit}.
#' @param x a \code{"kavrel_fit"} object.
#' @param digits significant digits.
#' @param ... unused.
#' @return \code{x}, invisibly.
#' @export
print.kavrel_fit <- function(x, digits = max(4L, getOption("digits") - 3L), ...) {
  cat(sprintf("Two-level normal model: %s (%s), %s (%s), %s; nu = %s\n",
              .count(x$r, "outcome"), paste(x$names$outcomes, collapse = ", "),
              .count(x$q, "covariate"), paste(x$names$covariates, collapse = ", "),
              .count(x$J, "group"), format(x$nu)))
  m <- x$mode
  cat(sprintf("Posterior mode (EM): %d iterations, %s; log restricted likelihood %.10g\n",
              m$iterations, if (m$converged) "converged" else "NOT converged", m$loglik))
  ndraw <- dim(x$sampler$draws)[3]
  cat(sprintf("Importance sampling: %d draws, proposal df %d, effective sample size %.1f (%.1f%%)\n\n",
              ndraw, x$sampler$proposal_df, x$posterior$ess, 100 * x$posterior$ess / ndraw))
  if (length(x$posterior$gamma_mean)) {
    cat("Coefficients (posterior mean, sd):\n")
    print(cbind(mean = x$posterior$gamma_mean, sd = x$posterior$gamma_sd), digits = digits)
  }
  cat("\nBetween-group covariance A (posterior mean):\n")
  print(x$posterior$A_mean, digits = digits)
  .print_warnings(x$warnings)
  invisible(x)
}

.count <- function(n, noun) sprintf("%d %s%s", n, noun, if (n == 1) "" else "s")

.print_warnings <- function(w) {
  if (length(w)) cat("\nWarnings:\n", paste0("  - ", w, "\n"), sep = "")
}

#' Summarise a fit
#'
#' Tables of the coefficients (posterior mean, standard deviation and interval, next to the
#' GLS estimate and standard error at the mode), of the between-group covariance \eqn{A}
#' (posterior mean and sd of every entry, the mode, and the implied standard deviations and
#' correlations), and of the sampler.
#' @param object a \code{"kavrel_fit"} object.
#' @param level the level of the intervals: the fit's level (the default \code{NULL}; see
#'   \code{\link{confint.kavrel_fit}}).
#' @param ... unused.
#' @return An object of class \code{"summary.kavrel_fit"}: a list with \code{coefficients}
#'   (a data frame), \code{A} (a data frame, one row per entry of \code{A}), \code{heterogeneity}
#'   (standard deviations and correlations implied by the posterior mean of \code{A}),
#'   \code{sampler} (a named vector), \code{mode} and \code{warnings}.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' s <- summary(kavrel_fit(d, draws = 1000))
#' s$coefficients
#' @export
summary.kavrel_fit <- function(object, level = NULL, ...) {
  level <- .fit_level(object, level)
  ci <- confint.kavrel_fit(object, level = level)
  ev <- function(n) as.vector(.engine_value(object, n))
  coefs <- data.frame(mean = object$posterior$gamma_mean, sd = object$posterior$gamma_sd,
                      mcse = ev("posterior.gamma_mean_mcse"), median = ev("intervals.gamma.median"),
                      lower = ci[, 1], upper = ci[, 2], mode = object$mode$gamma,
                      se = object$mode$gamma_se, mode.lower = ev("mode_inference.gamma_lower"),
                      mode.upper = ev("mode_inference.gamma_upper"), z = ev("mode_inference.gamma_zstat"),
                      p = ev("mode_inference.gamma_pvalue"), row.names = object$names$coefficients,
                      check.names = FALSE)
  out <- object$names$outcomes; r <- object$r
  lower <- lower.tri(diag(r), diag = TRUE)
  idx <- which(lower, arr.ind = TRUE)
  A <- data.frame(entry = sprintf("A[%s,%s]", out[idx[, 1]], out[idx[, 2]]),
                  mean = object$posterior$A_mean[lower], sd = object$posterior$A_sd[lower],
                  mode = object$mode$A[lower])
  sds <- sqrt(diag(object$posterior$A_mean))
  cor <- object$posterior$A_mean / outer(sds, sds)
  ndraw <- dim(object$sampler$draws)[3]
  structure(list(call = object$call, dims = c(groups = object$J, outcomes = r, covariates = object$q),
                 nu = object$nu, level = level, coefficients = coefs, A = A,
                 heterogeneity = list(sd = stats::setNames(sds, out), cor = cor),
                 tau_rho = heterogeneity.kavrel_fit(object), diagnostics = diagnostics.kavrel_fit(object),
                 q_test = q_test.kavrel_fit(object),
                 sampler = c(draws = ndraw, proposal_df = object$sampler$proposal_df,
                             attempts = object$sampler$ntry,
                             acceptance_rate = object$sampler$acceptance_rate,
                             ess = object$posterior$ess),
                 mode = object$mode[c("iterations", "converged", "final_change", "loglik", "logpost")],
                 warnings = object$warnings),
            class = "summary.kavrel_fit")
}

#' @rdname summary.kavrel_fit
#' @param x a \code{"summary.kavrel_fit"} object.
#' @param digits significant digits.
#' @export
print.summary.kavrel_fit <- function(x, digits = max(4L, getOption("digits") - 3L), ...) {
  if (!is.null(x$call)) cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%s, %s, %s; nu = %s\n", .count(x$dims[["groups"]], "group"),
              .count(x$dims[["outcomes"]], "outcome"), .count(x$dims[["covariates"]], "covariate"),
              format(x$nu)))
  cat(sprintf("Posterior mode: %d EM iterations, %s (last change %.3g); log restricted likelihood %.10g, log posterior %.10g\n",
              x$mode$iterations, if (x$mode$converged) "converged" else "NOT converged",
              x$mode$final_change, x$mode$loglik, x$mode$logpost))
  cat(sprintf("Importance sampling: %d draws, proposal df %d, acceptance rate %.4f, effective sample size %.1f\n\n",
              x$sampler[["draws"]], x$sampler[["proposal_df"]], x$sampler[["acceptance_rate"]],
              x$sampler[["ess"]]))
  if (nrow(x$coefficients)) {
    cat(sprintf("Coefficients: posterior mean, sd, %g%% interval; GLS estimate and se at the mode\n",
                100 * x$level))
    print(x$coefficients, digits = digits)
    cat("\n")
  }
  cat("Between-group covariance A: posterior mean, sd, mode\n")
  print(x$A, digits = digits, row.names = FALSE)
  cat("\nImplied between-group standard deviations and correlations (from E(A)):\n")
  h <- x$heterogeneity$cor
  diag(h) <- x$heterogeneity$sd
  print(h, digits = digits)
  if (!is.null(x$tau_rho)) {
    cat(sprintf("\nHeterogeneity: tau and rho at the mode; posterior mean, sd, mcse, median, %g%% interval\n",
                100 * x$level))
    print(x$tau_rho, digits = digits)
    q <- x$q_test
    cat(sprintf("\nTest for residual heterogeneity: Q = %.4f, df = %g, p = %.4g\n", q[["Q"]], q[["df"]], q[["p"]]))
    d <- x$diagnostics
    cat(sprintf("Diagnostics: ESS %.1f (%.1f%% of the draws), Pareto k %.3f, largest weight %.3g%%: %s\n",
                d$ess, 100 * d$ess_fraction, d$pareto_k, 100 * d$max_weight_share,
                if (d$reliable) "reliable" else "NOT reliable"))
  }
  .print_warnings(x$warnings)
  invisible(x)
}

#' Coefficients, covariance and intervals of a fit
#'
#' The regression coefficients \eqn{\gamma} (named \code{outcome:covariate}): by default their
#' posterior means, standard deviations and covariance from importance sampling; with
#' \code{type = "mode"} the GLS estimates at the posterior mode of \eqn{A}, their standard
#' errors and covariance. Intervals are normal approximations, estimate plus or minus the
#' normal quantile times the sd (posterior) or se (mode).
#' @param object a \code{"kavrel_fit"} object.
#' @param type \code{"posterior"} (default) or \code{"mode"}.
#' @param parm coefficients by name or index (default all).
#' @param level the interval level.
#' @param ... unused.
#' @return \code{coef}: a named vector; \code{vcov}: a matrix; \code{confint}: a matrix with
#'   columns of the lower and upper limits.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' fit <- kavrel_fit(d, draws = 1000)
#' coef(fit); coef(fit, type = "mode")
#' vcov(fit)
#' confint(fit); confint(fit, level = 0.9, type = "normal")
#' @export
coef.kavrel_fit <- function(object, type = c("posterior", "mode"), ...) {
  if (.type_arg(type) == "mode") object$mode$gamma else object$posterior$gamma_mean
}

#' @rdname coef.kavrel_fit
#' @export
vcov.kavrel_fit <- function(object, type = c("posterior", "mode"), ...) {
  if (.type_arg(type) == "mode") object$mode$gamma_cov else object$posterior$gamma_var
}

#' @rdname coef.kavrel_fit
#' @details \code{confint}: \code{type = "posterior"} gives the engine's central posterior
#'   intervals (quantiles of the exact mixture of conditional normals) at the fit's level
#'   (\code{level} of \code{\link{kavrel_fit}}; another \code{level} is an
#'   error); \code{type = "mode"} the Wald intervals at the mode, estimate plus or minus the
#'   normal quantile times the se; \code{type = "normal"} the normal approximation from the
#'   posterior mean and sd (the intervals of earlier versions).
#' @export
confint.kavrel_fit <- function(object, parm, level = NULL, type = c("posterior", "mode", "normal"), ...) {
  if (!is.character(type) || length(type) < 1 || !type[1] %in% c("posterior", "mode", "normal"))
    .option_error("type must be \"posterior\", \"mode\" or \"normal\"")
  type <- type[1]
  if (type == "posterior") level <- .fit_level(object, level)
  if (is.null(level)) level <- .engine_value(object, "intervals.level")
  level <- .level_arg(level)
  est <- coef.kavrel_fit(object, if (type == "mode") "mode" else "posterior")
  keep <- seq_along(est)
  if (!missing(parm)) {
    keep <- if (is.character(parm)) match(parm, names(est)) else parm
    if (anyNA(keep) || any(keep < 1 | keep > length(est)))
      .option_error("parm names no coefficient of the fit (coefficients: %s)", paste(names(est), collapse = ", "))
  }
  pct <- sprintf("%s %%", format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE, digits = 3))
  if (type == "posterior") {
    lo <- as.vector(.engine_value(object, "intervals.gamma.lower"))
    hi <- as.vector(.engine_value(object, "intervals.gamma.upper"))
  } else {
    sd <- if (type == "mode") object$mode$gamma_se else object$posterior$gamma_sd
    z <- stats::qnorm(1 - (1 - level) / 2)
    lo <- est - z * sd; hi <- est + z * sd
  }
  matrix(c(lo[keep], hi[keep]), ncol = 2, dimnames = list(names(est)[keep], pct))
}

# The q x n design of new groups for predict(): from newdata through the formula terms, or
# from covariate values given as for kavrel_fit's X.
.new_design <- function(object, newdata) {
  q <- object$q
  if (!is.null(object$design)) {
    if (!is.data.frame(newdata)) .input_error("newdata must be a data frame with the moderators of the formula")
    x <- tryCatch({
      mf <- stats::model.frame(object$design$terms, newdata, na.action = stats::na.pass,
                               xlev = object$design$xlevels)
      stats::model.matrix(object$design$terms, mf, contrasts.arg = object$design$contrasts)
    }, error = function(e) .input_error("newdata: %s", conditionMessage(e)))
    if (anyNA(x)) .input_error("newdata has a missing moderator in row %d", which(rowSums(is.na(x)) > 0)[1])
    return(t(x))
  }
  covs <- object$names$covariates
  has_intercept <- q >= 1 && covs[1] == "(intercept)"
  if (is.data.frame(newdata)) newdata <- t(as.matrix(newdata))
  if (is.null(dim(newdata))) {
    extra <- q - has_intercept
    if (extra == 0 && length(newdata) >= 1)
      .input_error("the fit has no covariates besides the intercept: call predict() without newdata")
    if (length(newdata) %% max(extra, 1) != 0)
      .input_error("newdata must hold %d covariate value(s) per new group (%s)", extra,
                   paste(covs[(1 + has_intercept):q], collapse = ", "))
    newdata <- matrix(as.double(newdata), extra)
  }
  if (!is.numeric(newdata)) .input_error("newdata must be numeric")
  if (nrow(newdata) == q) return(matrix(as.double(newdata), q))
  if (has_intercept && nrow(newdata) == q - 1) return(rbind(1, matrix(as.double(newdata), q - 1)))
  .input_error("newdata must have %d rows (one per covariate: %s)%s, got %d", q, paste(covs, collapse = ", "),
               if (has_intercept) sprintf(" or %d without the intercept", q - 1) else "", nrow(newdata))
}

#' Predict the effects of new groups
#'
#' For a new group with covariates \eqn{x}, the mean effect \eqn{\tilde X \gamma}{X gamma}
#' and the new group's true effect \eqn{\theta = \tilde X\gamma + u}{theta = X gamma + u},
#' \eqn{u \sim N(0, A)}{u ~ N(0, A)}, under the posterior (default) or at the mode. The
#' posterior mean of both is \eqn{\tilde X E(\gamma)}{X E(gamma)}; the variance of the mean
#' is \eqn{\tilde X Var(\gamma) \tilde X'}{X Var(gamma) X'}, that of the new effect adds
#' \eqn{E(A)} (at the mode: the GLS covariance and the mode of A). The intervals are normal
#' approximations from these means and variances.
#' @param object a \code{"kavrel_fit"} object.
#' @param newdata the new groups: for a fit of \code{\link{kavrel}}, a data frame with the
#'   moderators; for a fit of \code{\link{kavrel_fit}}, a q x n matrix of covariates (the
#'   intercept row may be left out), or a vector of values of the covariates after the
#'   intercept. \code{NULL} (default) predicts for the fitted groups.
#' @param level the interval level.
#' @param type \code{"posterior"} (default) or \code{"mode"}.
#' @param ... unused.
#' @return A data frame with one row per new group and outcome: \code{group}, \code{outcome},
#'   \code{pred}, \code{se} (of the mean), \code{ci.lb}, \code{ci.ub} (for the mean),
#'   \code{pi.lb}, \code{pi.ub} (for a new group's true effect, \code{pi.se} its sd).
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' fit <- kavrel_fit(d, draws = 1000)
#' predict(fit)[1:2, ]
#' @export
predict.kavrel_fit <- function(object, newdata = NULL, level = 0.95, type = c("posterior", "mode"), ...) {
  type <- .type_arg(type)
  level <- .level_arg(level)
  if (is.null(newdata)) {
    x <- object$data$X
    groups <- object$names$groups
  } else {
    x <- .new_design(object, newdata)
    groups <- if (is.data.frame(newdata) && !is.null(rownames(newdata))) rownames(newdata) else as.character(seq_len(ncol(x)))
  }
  .predict_at(object, x, groups, level, type)
}

# Predictions for the new groups of the columns of the q x n design x.
.predict_at <- function(object, x, groups, level, type) {
  r <- object$r
  g <- coef.kavrel_fit(object, type)
  G <- vcov.kavrel_fit(object, type)
  A <- if (type == "mode") object$mode$A else object$posterior$A_mean
  z <- stats::qnorm(1 - (1 - level) / 2)
  rows <- lapply(seq_len(ncol(x)), function(j) {
    Xj <- kronecker(diag(r), t(x[, j]))  # r x rq, coefficients outcome-major
    pred <- as.vector(Xj %*% g)
    v <- Xj %*% G %*% t(Xj)
    se <- sqrt(pmax(diag(v), 0)); pse <- sqrt(pmax(diag(v + A), 0))
    data.frame(group = groups[j], outcome = object$names$outcomes, pred = pred, se = se,
               ci.lb = pred - z * se, ci.ub = pred + z * se, pi.se = pse,
               pi.lb = pred - z * pse, pi.ub = pred + z * pse)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

#' Shrunken estimates of the groups' true effects
#'
#' The posterior mean and standard deviation of every group's true effect \eqn{\theta_j}
#' (the estimates shrunken towards the regression), with normal-approximation intervals,
#' next to the observed estimates.
#' @param object a \code{"kavrel_fit"} object.
#' @param level the interval level.
#' @param ... unused.
#' @return A data frame with one row per group and outcome: \code{group}, \code{outcome},
#'   \code{yi} (the estimate), \code{vi} (its sampling variance), \code{blup} (posterior mean
#'   of \eqn{\theta_j}), \code{se} (its posterior sd), \code{pi.lb}, \code{pi.ub}. Outcomes a
#'   group does not report have \code{yi = NA}.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' blup(kavrel_fit(d, draws = 1000))
#' @export
blup <- function(object, ...) UseMethod("blup")

#' @rdname blup
#' @export
blup.kavrel_fit <- function(object, level = 0.95, ...) {
  level <- .level_arg(level)
  z <- stats::qnorm(1 - (1 - level) / 2)
  r <- object$r; J <- object$J
  yi <- as.vector(object$data$y); yi[is.nan(yi)] <- NA
  vi <- vapply(seq_len(J), function(j) diag(matrix(object$data$V[, , j], r, r)), numeric(r))
  vi <- as.vector(vi); vi[is.na(yi)] <- NA
  th <- as.vector(object$posterior$theta_mean); sd <- as.vector(object$posterior$theta_sd)
  data.frame(group = rep(object$names$groups, each = r), outcome = rep(object$names$outcomes, J),
             yi = yi, vi = vi, blup = th, se = sd, pi.lb = th - z * sd, pi.ub = th + z * sd)
}

#' The fit as a data frame
#'
#' One row per group and outcome: the data and the shrunken estimates of
#' \code{\link{blup}}, with the covariates of the group.
#' @param x a \code{"kavrel_fit"} object.
#' @param row.names,optional unused (for the generic).
#' @param level the interval level.
#' @param ... unused.
#' @return A data frame (see \code{\link{blup}}) with a column per covariate.
#' @export
as.data.frame.kavrel_fit <- function(x, row.names = NULL, optional = FALSE, level = 0.95, ...) {
  out <- blup.kavrel_fit(x, level = level)
  if (x$q > 0) {
    covs <- t(x$data$X)[rep(seq_len(x$J), each = x$r), , drop = FALSE]
    dimnames(covs) <- list(NULL, x$names$covariates)
    out <- cbind(out, as.data.frame(covs, optional = TRUE))
    rownames(out) <- NULL
  }
  out
}

#' Number of observations and log likelihood of a fit
#'
#' \code{nobs} counts the observed estimates (outcomes reported by the groups);
#' \code{logLik} is the restricted log likelihood at the posterior mode of \eqn{A}
#' (with \code{nu = r + 1}, the default, the mode is the REML estimate), with
#' \code{r q + r (r + 1) / 2} parameters.
#' @param object a \code{"kavrel_fit"} object.
#' @param ... unused.
#' @return \code{nobs}: an integer; \code{logLik}: an object of class \code{"logLik"}.
#' @export
nobs.kavrel_fit <- function(object, ...) sum(!is.na(object$data$y))

#' @rdname nobs.kavrel_fit
#' @export
logLik.kavrel_fit <- function(object, ...) {
  r <- object$r
  structure(object$mode$loglik, df = r * object$q + r * (r + 1) / 2, nobs = nobs.kavrel_fit(object),
            REML = TRUE, class = "logLik")
}

#' The report of a fit
#'
#' The report as \code{kavrel-fit} prints it, from the engine: plain text (printed with
#' \code{cat}) or the JSON document of \code{kavrel-fit --json}.
#' @param fit a \code{"kavrel_fit"} object.
#' @param format \code{"text"} or \code{"json"}.
#' @return The report, a single string (invisibly for \code{"text"}, which is also printed).
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' kavrel_report(kavrel_fit(d, draws = 1000))
#' @export
kavrel_report <- function(fit, format = c("text", "json")) {
  if (!inherits(fit, "kavrel_fit")) .input_error("fit must be a kavrel_fit object")
  format <- match.arg(format)
  if (format == "json") return(fit$report$json)
  cat(fit$report$text)
  invisible(fit$report$text)
}
