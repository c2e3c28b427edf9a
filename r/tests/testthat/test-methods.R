# The S3 methods of a fit: each against the fit's own fields and the formulas it documents,
# and the REML mode against metafor's rma.mv.

test_that("coef, vcov and confint give the posterior and the mode", {
  fit <- periodontal_fit()
  expect_identical(coef(fit), fit$posterior$gamma_mean)
  expect_identical(coef(fit, type = "mode"), fit$mode$gamma)
  expect_identical(names(coef(fit)), c("PD:(intercept)", "AL:(intercept)"))
  expect_identical(vcov(fit), fit$posterior$gamma_var)
  expect_identical(vcov(fit, type = "mode"), fit$mode$gamma_cov)
  expect_identical(dimnames(vcov(fit)), list(names(coef(fit)), names(coef(fit))))
  z <- qnorm(0.95)
  ci <- confint(fit, level = 0.9, type = "normal")
  expect_equal(ci[, 1], coef(fit) - z * fit$posterior$gamma_sd, tolerance = 1e-14)
  expect_equal(ci[, 2], coef(fit) + z * fit$posterior$gamma_sd, tolerance = 1e-14)
  expect_identical(colnames(ci), c("5 %", "95 %"))
  mode_ci <- confint(fit, "AL:(intercept)", type = "mode")
  expect_equal(as.vector(mode_ci), fit$mode$gamma[[2]] + c(-1, 1) * qnorm(0.975) * fit$mode$gamma_se[[2]],
               tolerance = 1e-14)
  expect_error(confint(fit, "nothing"), class = "kavrel_option_error")
  expect_error(coef(fit, type = "median"), class = "kavrel_option_error")
  expect_error(confint(fit, level = 1, type = "normal"), class = "kavrel_option_error")
})

test_that("predict: the mean of a new group and its effect", {
  fit <- periodontal_fit()
  p <- predict(fit)
  expect_identical(nrow(p), 10L)  # fitted values for the 5 trials x 2 outcomes
  expect_equal(p$pred[1:2], unname(coef(fit)), tolerance = 1e-15)
  expect_equal(p$se[1:2], unname(fit$posterior$gamma_sd), tolerance = 1e-14)
  expect_equal(p$pi.se[1:2]^2, p$se[1:2]^2 + diag(fit$posterior$A_mean), tolerance = 1e-13, ignore_attr = TRUE)
  expect_true(all(p$pi.lb < p$ci.lb & p$ci.ub < p$pi.ub))
  at_mode <- predict(fit, type = "mode", level = 0.5)
  expect_equal(at_mode$pi.se[1:2]^2, fit$mode$gamma_se^2 + diag(fit$mode$A), tolerance = 1e-13,
               ignore_attr = TRUE)
  expect_error(predict(fit, newdata = 3), class = "kavrel_input_error")
})

test_that("predict with covariates: arrays and formula agree with the design", {
  data("periodontal", package = "kavrel", envir = environment())
  f <- suppressWarnings(kavrel(yi ~ I(year - 1980), V = periodontal_V, data = periodontal, study = author,
                               outcome = outcome, draws = 1000, progress = FALSE))
  expect_identical(f$names$covariates, c("(intercept)", "I(year - 1980)"))
  expect_identical(f$names$groups, c("Pihlstrom", "Lindhe", "Knowles", "Ramfjord", "Becker"))
  g <- coef(f)
  p <- predict(f, newdata = data.frame(year = c(1980, 1990)))
  expect_equal(p$pred, c(g[1], g[3], g[1] + 10 * g[2], g[3] + 10 * g[4]), ignore_attr = TRUE, tolerance = 1e-14)
  xg <- c(1, 10)
  V <- vcov(f)[1:2, 1:2]
  expect_equal(p$se[3], sqrt(drop(t(xg) %*% V %*% xg)), tolerance = 1e-12)
  expect_error(predict(f, newdata = data.frame(yr = 1990)), "newdata: .*year", class = "kavrel_input_error")
  # the same model through arrays: X as a vector adds the intercept
  d <- kavrel_read_csv(bundled_csv())
  a <- quiet_fit(d$y, d$V, X = c(1983, 1982, 1979, 1987, 1988) - 1980, draws = 1000)
  expect_identical(unname(coef(a)), unname(coef(f)))
  expect_equal(predict(a, newdata = c(0, 10))$pred, p$pred, tolerance = 1e-14)
  expect_equal(predict(a, newdata = rbind(1, c(0, 10)))$pred, p$pred, tolerance = 1e-14)
  # the intercept is explicit: a matrix of covariates gets it too, the whole design with FALSE
  year <- rbind(year = c(1983, 1982, 1979, 1987, 1988) - 1980)
  m <- quiet_fit(d$y, d$V, X = year, draws = 1000)
  expect_identical(m$names$covariates, c("(intercept)", "year"))
  expect_identical(unname(coef(m)), unname(coef(a)))
  whole <- quiet_fit(d$y, d$V, X = rbind(1, year), intercept = FALSE, draws = 1000)
  expect_identical(unname(coef(whole)), unname(coef(a)))
  no_intercept <- quiet_fit(d$y, d$V, X = year[1, ], intercept = FALSE, draws = 1000)
  expect_identical(no_intercept$q, 1L)
})

test_that("blup, as.data.frame, nobs and logLik", {
  fit <- periodontal_fit()
  b <- blup(fit)
  expect_identical(nrow(b), 10L)
  expect_identical(b$blup, as.vector(fit$posterior$theta_mean))
  expect_identical(b$se, as.vector(fit$posterior$theta_sd))
  expect_identical(b$yi[1:2], c(0.47, -0.32))
  expect_identical(b$vi[1:2], c(0.0075, 0.0077))
  # shrinkage: every true effect lies between its estimate and the pooled mean, or nearly
  pooled <- rep(coef(fit), 5)
  expect_true(all(abs(b$blup - pooled) <= abs(b$yi - pooled) + 0.02))
  df <- as.data.frame(fit)
  expect_identical(names(df), c(names(b), "(intercept)"))
  expect_identical(rownames(df), as.character(1:10))
  expect_identical(nobs(fit), 10L)
  ll <- logLik(fit)
  expect_identical(as.numeric(ll), fit$mode$loglik)
  expect_identical(attr(ll, "df"), 5)
})

test_that("print, summary and the report show the fit", {
  fit <- periodontal_fit()
  expect_output(print(fit), "Posterior mode \\(EM\\): [0-9]+ iterations, converged")
  expect_output(print(fit), "PD:\\(intercept\\)")
  s <- summary(fit)
  expect_s3_class(s, "summary.kavrel_fit")
  expect_identical(s$coefficients$mean, unname(coef(fit)))
  expect_identical(s$coefficients$se, unname(fit$mode$gamma_se))
  expect_identical(s$A$entry, c("A[PD,PD]", "A[AL,PD]", "A[AL,AL]"))
  expect_equal(s$heterogeneity$cor[1, 2], fit$posterior$A_mean[1, 2] / prod(sqrt(diag(fit$posterior$A_mean))))
  out <- capture.output(print(s))
  expect_true(any(grepl("Implied between-group standard deviations", out)))
  expect_output(kavrel_report(fit), "Importance sampling: 2000 draws")
  expect_match(kavrel_report(fit, "json"), "\"mode\"")
})

test_that("plot draws one forest panel per outcome", {
  fit <- periodontal_fit()
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  par_before <- par("mfrow")
  expect_invisible(plot(fit))
  expect_identical(par("mfrow"), par_before)
  plot(fit, outcomes = "AL", level = 0.9)
  grDevices::dev.off()
  expect_gt(file.size(path), 1000)
  expect_error(plot(fit, outcomes = "XX"), class = "kavrel_option_error")
})

test_that("the mode with the default nu is metafor's REML fit", {
  skip_if_not_installed("metafor")
  data("periodontal", package = "kavrel", envir = environment())
  fit <- suppressWarnings(kavrel(yi ~ 1, V = periodontal_V, data = periodontal, study = trial,
                                 outcome = outcome, draws = 200, tol = 1e-12, progress = FALSE))
  ref <- metafor::rma.mv(yi, periodontal_V, mods = ~ outcome - 1, random = ~ outcome | trial,
                         struct = "UN", data = periodontal, method = "REML")
  # metafor orders the outcome levels as the factor does: PD, AL
  expect_equal(unname(fit$mode$gamma), unname(as.vector(ref$beta)), tolerance = 1e-5)
  expect_equal(unname(fit$mode$gamma_se), unname(ref$se), tolerance = 1e-4)
  expect_equal(unname(diag(fit$mode$A)), ref$tau2, tolerance = 1e-4)
  expect_equal(fit$mode$A[1, 2] / sqrt(prod(diag(fit$mode$A))), ref$rho, tolerance = 1e-4)
})
