#' kavrel: the two-level multivariate normal model
#'
#' Multivariate meta-analysis and hierarchical models with known sampling covariances:
#' group \eqn{j} has an observed \eqn{r}-vector \eqn{y_j} with sampling covariance
#' \eqn{V_j} and covariates \eqn{x_j}, and
#' \deqn{y_j \sim N(\tilde X_j \gamma, V_j + A),}{y_j ~ N(X_j gamma, V_j + A),}
#' with \eqn{\tilde X_j = I_r \otimes x_j'}{X_j = I_r (x) x_j'}. The analysis finds the
#' posterior mode of the between-group covariance \eqn{A} by EM and then the posterior means
#' and standard deviations of \eqn{A}, \eqn{\gamma} and every group's true effects
#' \eqn{\theta_j} by importance sampling.
#'
#' The analysis runs in the kavrel engine (the installed host library \code{libkavrel_host}),
#' the same code as the command-line program \code{kavrel-fit} and the Python package: with
#' the same data, settings and seed the numbers are the same bit for bit. Start with
#' \code{\link{kavrel}} (formula and data frame) or \code{\link{kavrel_fit}} (arrays); the
#' results have the usual methods (\code{\link[=print.kavrel_fit]{print}},
#' \code{\link[=summary.kavrel_fit]{summary}}, \code{coef}, \code{vcov}, \code{confint},
#' \code{\link[=predict.kavrel_fit]{predict}}, \code{\link{blup}},
#' \code{\link[=plot.kavrel_fit]{plot}}, \code{as.data.frame}, \code{nobs}, \code{logLik}).
#' The library's numerical entry points are wrapped for building blocks: see
#' \code{\link{kavrel_entry_points}}.
#'
#' Errors of the engine are signalled as conditions of class \code{kavrel_error} (see
#' \code{\link{kavrel_error}}).
#'
#' @keywords internal
#' @useDynLib kavrel, .registration = TRUE, .fixes = "C_"
#' @importFrom stats coef vcov confint predict nobs logLik
#' @importFrom graphics plot
#' @docType package
#' @name kavrel-package
#' @aliases kavrel-package
NULL
