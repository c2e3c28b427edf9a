#' Forest plot of a fit
#'
#' The forest plot of a multivariate meta-analysis (base graphics), one panel per outcome: the
#' groups by name, each with its observed estimate and the interval from its sampling variance
#' (grey open square) and, just below, its shrunken estimate, the posterior median of
#' \eqn{\theta_j} with its central posterior interval (blue); the pooled estimate as a diamond
#' (an intercept-only fit: the posterior median and interval of the outcome's intercept; with
#' covariates: the mean effect at the prediction pattern, the engine option
#' \code{predict-at}, with its interval at the mode); the posterior prediction interval of a
#' new group's true effect; a dashed line at zero; an estimate column
#' (\code{"0.47 [0.30, 0.64]"}) at the right of each panel; the between-group SD \eqn{\tau}
#' (posterior median and interval, and its mode) over each panel, and the sampler's
#' diagnostics and verdict on top.
#' @param x a \code{"kavrel_fit"} object.
#' @param level the interval level: \code{NULL} (default) the fit's level (the engine's
#'   intervals); another level draws normal approximations (mean plus or minus the normal
#'   quantile times the sd; the prediction interval at the mode), as the subtitle says.
#' @param outcomes the outcomes to show (names or indices; default all).
#' @param xlab the label of the horizontal axes (default: the outcome and the level).
#' @param digits decimals of the estimate column.
#' @param ... passed to \code{plot.default} of each panel (for example \code{xlim}).
#' @return \code{x}, invisibly.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' plot(kavrel_fit(d, draws = 1000))
#' @export
plot.kavrel_fit <- function(x, level = NULL, outcomes = NULL, xlab = NULL, digits = 2, ...) {
  fit_level <- .engine_value(x, "intervals.level")
  exact <- is.null(level) || abs(.level_arg(level) - fit_level) <= 1e-12
  if (is.null(level)) level <- fit_level
  z <- stats::qnorm(1 - (1 - level) / 2)
  names_out <- x$names$outcomes
  show <- if (is.null(outcomes)) seq_along(names_out) else
    if (is.character(outcomes)) match(outcomes, names_out) else outcomes
  if (anyNA(show) || any(show < 1 | show > length(names_out)))
    .option_error("outcomes names no outcome of the fit (outcomes: %s)", paste(names_out, collapse = ", "))
  p <- .forest_values(x, z, exact)
  J <- x$J; r <- x$r
  fmt <- function(e, lo, hi) ifelse(is.na(e), "not reported",
                                    sprintf("%.*f [%.*f, %.*f]", digits, e, digits, lo, digits, hi))
  ypos <- rev(seq_len(J)) + 2.5
  y_pool <- 1.6; y_pred <- 0.7
  left <- max(5, 0.55 * max(nchar(c(x$names$groups, p$pooled_label))) + 1.5)
  old <- graphics::par(mfrow = c(1, length(show)), mar = c(3.8, left, 4.6, 9), oma = c(1.6, 0, 2, 0),
                       mgp = c(2.4, 0.7, 0), xpd = FALSE)
  on.exit(graphics::par(old))
  pct <- sprintf("%g%%", 100 * level)
  for (k in show) {
    obs <- p$y[k, ]; olo <- obs - z * p$se[k, ]; ohi <- obs + z * p$se[k, ]
    th <- p$theta[k, ]; tlo <- p$theta_lower[k, ]; thi <- p$theta_upper[k, ]
    pool <- p$pooled[k, ]; pred <- p$prediction[k, ]
    lim <- range(c(olo, ohi, tlo, thi, pool, pred, 0), na.rm = TRUE, finite = TRUE)
    args <- list(...)
    if (is.null(args$xlim)) args$xlim <- lim + c(-1, 1) * 0.04 * diff(lim)
    if (is.null(args$xlab)) args$xlab <- if (is.null(xlab)) sprintf("%s: estimate with %s interval", names_out[k], pct) else xlab
    do.call(graphics::plot.default, c(list(x = NA, y = NA, ylim = c(0.3, max(ypos) + 0.8), yaxt = "n",
                                           ylab = "", bty = "n", main = ""), args))
    graphics::title(main = names_out[k], line = 2.4)
    tau <- p$tau[k, ]
    graphics::mtext(sprintf("tau = %s  (mode %.*f)", fmt(tau[["median"]], tau[["lower"]], tau[["upper"]]),
                            digits, tau[["mode"]]), side = 3, line = 1, cex = 0.75)
    graphics::abline(v = 0, lty = 2, col = "grey45")
    graphics::abline(v = pool[1], lty = 3, col = "grey75")
    graphics::abline(h = 2.2, col = "grey30")
    ok <- !is.na(obs)
    graphics::segments(olo[ok], ypos[ok] + 0.16, ohi[ok], ypos[ok] + 0.16, col = "grey35")
    graphics::points(obs[ok], ypos[ok] + 0.16, pch = 22, bg = "white", col = "grey35", cex = 0.9)
    graphics::segments(tlo, ypos - 0.16, thi, ypos - 0.16, col = "#1f5fa8", lwd = 2)
    graphics::points(th, ypos - 0.16, pch = 19, col = "#1f5fa8", cex = 0.9)
    graphics::polygon(c(pool[2], pool[1], pool[3], pool[1]), y_pool + c(0, 0.28, 0, -0.28), col = "grey15",
                      border = "grey15")
    graphics::segments(pred[2], y_pred, pred[3], y_pred, lwd = 3, col = "grey15")
    graphics::segments(pred[2:3], y_pred - 0.15, pred[2:3], y_pred + 0.15, lwd = 1.5, col = "grey15")
    graphics::axis(2, at = c(ypos, y_pool, y_pred), labels = c(x$names$groups, p$pooled_label, "Prediction"),
                   las = 1, tick = FALSE, cex.axis = 0.85, font = 1)
    # the estimate column in the right margin
    right <- graphics::par("usr")[2] + 0.04 * diff(graphics::par("usr")[1:2])
    graphics::par(xpd = TRUE)
    graphics::text(right, max(ypos) + 0.75, sprintf("Estimate [%s]", pct), adj = 0, font = 2, cex = 0.75)
    graphics::text(right, ypos + 0.16, fmt(obs, olo, ohi), adj = 0, cex = 0.7, col = "grey35")
    graphics::text(right, ypos - 0.16, fmt(th, tlo, thi), adj = 0, cex = 0.7, col = "#1f5fa8")
    graphics::text(right, y_pool, fmt(pool[1], pool[2], pool[3]), adj = 0, cex = 0.7, font = 2)
    graphics::text(right, y_pred, fmt(pred[1], pred[2], pred[3]), adj = 0, cex = 0.7)
    graphics::par(xpd = FALSE)
  }
  d <- diagnostics.kavrel_fit(x)
  graphics::mtext(sprintf("Importance sampling: ESS %.0f (%.1f%%), Pareto k = %.2f, largest weight %.2f%% - %s%s",
                          d$ess, 100 * d$ess_fraction, d$pareto_k, 100 * d$max_weight_share,
                          if (d$reliable) "reliable" else "NOT reliable",
                          if (exact) "" else sprintf("; %s intervals: normal approximations", pct)),
                  side = 3, outer = TRUE, line = 0.4, cex = 0.8, col = if (d$reliable) "black" else "#b00000")
  graphics::par(xpd = NA)
  graphics::legend(graphics::grconvertX(0.5, "ndc"), graphics::grconvertY(0, "ndc"), xjust = 0.5, yjust = 0,
                   horiz = length(show) > 1, ncol = if (length(show) > 1) 1 else 2, bty = "n", cex = 0.8,
                   legend = c("observed estimate", "posterior (shrunken)", "pooled", "prediction interval"),
                   pch = c(22, 19, 18, NA), lty = c(NA, NA, NA, 1), lwd = c(NA, NA, NA, 3),
                   col = c("grey35", "#1f5fa8", "grey15", "grey15"), pt.bg = "white", pt.cex = c(1, 1, 1.6, NA))
  invisible(x)
}

# The values the forest plot draws, from the engine (or normal approximations at another level).
.forest_values <- function(x, z, exact) {
  r <- x$r; J <- x$J
  ev <- function(n) .engine_value(x, n)
  y <- matrix(x$data$y, r, J); y[is.nan(y)] <- NA
  se <- vapply(seq_len(J), function(j) sqrt(diag(matrix(x$data$V[, , j], r, r))), numeric(r))
  se <- matrix(se, r, J); se[is.na(y)] <- NA
  if (exact) {
    theta <- matrix(ev("intervals.theta.median"), r, J)
    theta_lower <- matrix(ev("intervals.theta.lower"), r, J)
    theta_upper <- matrix(ev("intervals.theta.upper"), r, J)
  } else {
    theta <- matrix(x$posterior$theta_mean, r, J)
    theta_lower <- theta - z * matrix(x$posterior$theta_sd, r, J)
    theta_upper <- theta + z * matrix(x$posterior$theta_sd, r, J)
  }
  intercept_only <- x$q == 1 && x$names$covariates[1] == "(intercept)"
  if (intercept_only) {
    g <- x$posterior$gamma_mean; s <- x$posterior$gamma_sd
    pooled <- if (exact) cbind(ev("intervals.gamma.median"), ev("intervals.gamma.lower"), ev("intervals.gamma.upper"))
              else cbind(g, g - z * s, g + z * s)
    label <- "Pooled"
  } else {
    m <- ev("prediction.mode_mean"); s <- ev("prediction.mode_se")
    pooled <- cbind(m, m - z * s, m + z * s)
    cov <- as.vector(ev("prediction.covariates"))
    keep <- x$names$covariates != "(intercept)"
    label <- if (any(keep)) paste("At", paste(sprintf("%s = %g", x$names$covariates[keep], cov[keep]), collapse = ", "))
             else "Mean at pattern"
  }
  prediction <- if (exact) cbind(ev("prediction.posterior.median"), ev("prediction.posterior.lower"),
                                 ev("prediction.posterior.upper"))
                else cbind(ev("prediction.mode_mean"), ev("prediction.mode_mean") - z * ev("prediction.mode_pi_sd"),
                           ev("prediction.mode_mean") + z * ev("prediction.mode_pi_sd"))
  h <- heterogeneity.kavrel_fit(x)[seq_len(r), ]
  list(y = y, se = se, theta = theta, theta_lower = theta_lower, theta_upper = theta_upper,
       pooled = matrix(pooled, r, 3), pooled_label = label, prediction = matrix(prediction, r, 3),
       tau = as.matrix(h[, c("mode", "median", "lower", "upper")]))
}
