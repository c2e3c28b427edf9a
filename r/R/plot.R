#' Forest plot of a fit
#'
#' One panel per outcome (base graphics): for every group its observed estimate with its
#' sampling interval (open square) and its shrunken estimate, the posterior mean of
#' \eqn{\theta_j} with its interval (filled circle, just below), and at the bottom the pooled
#' estimate as a diamond: the coefficient of an intercept-only fit, otherwise the prediction
#' at the mean covariates of the groups, with its interval. A dotted line marks zero.
#' @param x a \code{"kavrel_fit"} object.
#' @param level the interval level (normal approximations).
#' @param outcomes the outcomes to show (names or indices; default all).
#' @param xlab the label of the horizontal axes.
#' @param ... passed to \code{plot.default} of each panel (for example \code{xlim}).
#' @return \code{x}, invisibly.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' plot(kavrel_fit(d, draws = 1000))
#' @export
plot.kavrel_fit <- function(x, level = 0.95, outcomes = NULL, xlab = "estimate", ...) {
  level <- .level_arg(level)
  z <- stats::qnorm(1 - (1 - level) / 2)
  b <- blup.kavrel_fit(x, level = level)
  names_out <- x$names$outcomes
  show <- if (is.null(outcomes)) seq_along(names_out) else
    if (is.character(outcomes)) match(outcomes, names_out) else outcomes
  if (anyNA(show) || any(show < 1 | show > length(names_out)))
    .option_error("outcomes names no outcome of the fit (outcomes: %s)", paste(names_out, collapse = ", "))
  intercept_only <- x$q == 1 && x$names$covariates[1] == "(intercept)"
  # the prediction at the mean of the groups' covariates (the pooled estimate when there is
  # only an intercept)
  pooled <- .predict_at(x, matrix(rowMeans(x$data$X), x$q), "pooled", level, "posterior")
  label <- if (intercept_only) "pooled" else "at mean covariates"
  J <- x$J
  old <- graphics::par(mfrow = c(1, length(show)), mar = c(4, if (length(show) == 1) 8 else 6, 3, 1))
  on.exit(graphics::par(old))
  for (k in show) {
    rows <- b[b$outcome == names_out[k], ]
    obs_lo <- rows$yi - z * sqrt(rows$vi); obs_hi <- rows$yi + z * sqrt(rows$vi)
    pk <- pooled[k, ]
    lim <- range(c(obs_lo, obs_hi, rows$pi.lb, rows$pi.ub, pk$ci.lb, pk$ci.ub, 0), na.rm = TRUE, finite = TRUE)
    ypos <- rev(seq_len(J)) + 1
    args <- list(...)
    if (is.null(args$xlim)) args$xlim <- lim
    do.call(graphics::plot.default, c(list(x = NA, y = NA, ylim = c(0.3, J + 1.6), yaxt = "n",
                                           xlab = xlab, ylab = "", main = names_out[k]), args))
    graphics::abline(v = 0, lty = 3)
    graphics::segments(obs_lo, ypos + 0.12, obs_hi, ypos + 0.12)
    graphics::points(rows$yi, ypos + 0.12, pch = 0)
    graphics::segments(rows$pi.lb, ypos - 0.12, rows$pi.ub, ypos - 0.12, lwd = 2)
    graphics::points(rows$blup, ypos - 0.12, pch = 19)
    if (x$q > 0)
      graphics::polygon(c(pk$ci.lb, pk$pred, pk$ci.ub, pk$pred), c(1, 1.25, 1, 0.75), col = "grey40")
    graphics::axis(2, at = c(ypos, 1), labels = c(as.character(unique(rows$group)), label), las = 1,
                   tick = FALSE, cex.axis = 0.8)
  }
  graphics::legend("topright", legend = c("observed", "shrunken"), pch = c(0, 19), bty = "n", cex = 0.8)
  invisible(x)
}
