# The engine's summaries in R: each table holds the engine's values under its names, confint
# follows the type, the draws reproduce the posterior and resampling is the engine's rule.

test_that("heterogeneity, diagnostics, q_test and confint are the engine's values", {
  fit <- quiet_fit(kavrel_read_csv(bundled_csv()), draws = 2000, seed = 3,
                   options = list(level = 0.9, "draw-gamma" = TRUE))
  ea <- fit$engine$arrays
  h <- heterogeneity(fit)
  expect_identical(rownames(h), c("tau[PD]", "tau[AL]", "rho[PD,AL]"))
  expect_identical(h$median[1:2], as.vector(ea[["intervals.tau.median"]]))
  expect_identical(h["rho[PD,AL]", "upper"], matrix(ea[["intervals.corr.upper"]], 2)[1, 2])
  expect_equal(h$mode[1], sqrt(fit$mode$A[1, 1]), tolerance = 1e-12)
  cases <- list(list(type = "posterior", lo = "intervals.gamma.lower", hi = "intervals.gamma.upper"),
                list(type = "mode", lo = "mode_inference.gamma_lower", hi = "mode_inference.gamma_upper"))
  for (case in cases) {
    ci <- confint(fit, type = case$type)
    expect_equal(ci[, 1], as.vector(ea[[case$lo]]), tolerance = 1e-14, ignore_attr = TRUE)
    expect_equal(ci[, 2], as.vector(ea[[case$hi]]), tolerance = 1e-14, ignore_attr = TRUE)
    expect_identical(colnames(ci), c("5 %", "95 %"))
  }
  expect_error(confint(fit, level = 0.95), "level 0.9", class = "kavrel_option_error")
  q <- q_test(fit)
  expect_equal(q[["Q"]], 128.2267, tolerance = 1e-6)  # metafor's QE on dat.berkey1998
  expect_identical(q[["df"]], 8)
  d <- diagnostics(fit)
  expect_true(d$reliable)
  expect_identical(d$ess, fit$posterior$ess)
  s <- summary(fit)
  expect_identical(s$coefficients$median, as.vector(ea[["intervals.gamma.median"]]))
  expect_identical(s$coefficients$p, as.vector(ea[["mode_inference.gamma_pvalue"]]))
  out <- capture.output(print(s))
  expect_true(any(grepl("Test for residual heterogeneity: Q = 128.2267, df = 8", out, fixed = TRUE)))
  expect_true(any(grepl("reliable", out)) && any(grepl("rho[PD,AL]", out, fixed = TRUE)))

  w <- draws(fit)
  expect_identical(names(w), c("A[PD,PD]", "A[AL,PD]", "A[AL,AL]", "tau[PD]", "tau[AL]", "rho[PD,AL]",
                               "PD:(intercept)", "AL:(intercept)", "weight"))
  expect_equal(sum(w$weight), 1, tolerance = 1e-12)
  expect_equal(sum(w$weight * w[["A[AL,PD]"]]), fit$posterior$A_mean[2, 1], tolerance = 1e-10)
  expect_equal(sum(w$weight * w[["tau[AL]"]]), ea[["posterior.tau_mean"]][2], tolerance = 1e-10)
  eq <- resample(fit, 10000, seed = 2)
  expect_false("weight" %in% names(eq))
  expect_identical(nrow(eq), 10000L)
  # systematic: every draw taken floor or ceil of n * weight times
  counts <- table(factor(match(eq[["A[PD,PD]"]], w[["A[PD,PD]"]]), levels = seq_len(nrow(w))))
  expect_true(all(abs(as.vector(counts) - 10000 * w$weight) < 1 + 1e-9))
  expect_identical(resample(fit, 50, seed = 2), resample(fit, 50, seed = 2))
  expect_false(identical(resample(fit, 50, seed = 2, systematic = FALSE), resample(fit, 50, seed = 2)))
  expect_error(resample(fit, 0), class = "kavrel_option_error")
})

# The character strings and numbers a recorded plot drew (its display list).
drawn_strings <- function(rec) {
  args <- lapply(as.list(rec[[1]]), function(call) as.list(call[[2]])[-1])  # each call's arguments
  unlist(lapply(args, function(a) Filter(is.character, a)))
}

test_that("the forest plot draws the published elements at the engine's values", {
  fit <- periodontal_fit()
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 1400, height = 700)
  grDevices::dev.control("enable")
  plot(fit)
  strings <- drawn_strings(grDevices::recordPlot())
  grDevices::dev.off()
  expect_gt(file.size(path), 10000)
  for (label in c("Pihlstrom", "Lindhe", "Knowles", "Ramfjord", "Becker", "Pooled", "Prediction",
                  "PD", "AL", "Estimate [95%]"))
    expect_true(label %in% strings, info = label)
  expect_true(any(grepl("^Importance sampling: ESS .* - reliable$", strings)))
  ea <- fit$engine$arrays
  fmt <- function(e, lo, hi) sprintf("%.2f [%.2f, %.2f]", e, lo, hi)
  g <- c(ea[["intervals.gamma.median"]][1], ea[["intervals.gamma.lower"]][1], ea[["intervals.gamma.upper"]][1])
  th <- c(ea[["intervals.theta.median"]][1], ea[["intervals.theta.lower"]][1], ea[["intervals.theta.upper"]][1])
  pr <- c(ea[["prediction.posterior.median"]][2], ea[["prediction.posterior.lower"]][2],
          ea[["prediction.posterior.upper"]][2])
  tau <- heterogeneity(fit)["tau[AL]", ]
  expected <- c(pooled = fmt(g[1], g[2], g[3]), theta = fmt(th[1], th[2], th[3]),
                observed = fmt(0.47, 0.47 - qnorm(0.975) * sqrt(0.0075), 0.47 + qnorm(0.975) * sqrt(0.0075)),
                prediction = fmt(pr[1], pr[2], pr[3]),
                tau = sprintf("tau = %s  (mode %.2f)", fmt(tau$median, tau$lower, tau$upper), tau$mode))
  for (n in names(expected)) expect_true(expected[[n]] %in% strings, info = n)
})

test_that("the forest plot of a meta-regression names the pattern; other levels are approximations", {
  data("periodontal", package = "kavrel", envir = environment())
  fit <- suppressWarnings(kavrel(yi ~ I(year - 1983), V = periodontal_V, data = periodontal, study = author,
                                 outcome = outcome, draws = 1000, progress = FALSE,
                                 options = list("predict-at" = "1,2")))
  grDevices::pdf(NULL)
  grDevices::dev.control("enable")
  plot(fit, outcomes = "AL", level = 0.9)
  strings <- drawn_strings(grDevices::recordPlot())
  grDevices::dev.off()
  expect_true("At I(year - 1983) = 2" %in% strings)
  at80 <- suppressWarnings(kavrel(yi ~ I(year - 1983), V = periodontal_V, data = periodontal, study = author,
                                  outcome = outcome, draws = 1000, progress = FALSE, level = 0.8))
  expect_identical(at80$engine$scalars[["intervals.level"]], 0.8)
  expect_identical(colnames(confint(at80)), c("10 %", "90 %"))
  expect_true(any(grepl("90% intervals: normal approximations", strings, fixed = TRUE)))
  expect_true("Estimate [90%]" %in% strings)
})

test_that("prediction() is the engine's, at the fit's pattern and at new ones as kavrel-fit --predict-at", {
  # the periodontal trials with publication year - 1983 as the covariate
  lines <- c("group,outcome,estimate,cov:PD,cov:AL,x:year",
             "P,PD,0.47,0.0075,0.0030,0", "P,AL,-0.32,0.0030,0.0077,0",
             "L,PD,0.20,0.0057,0.0009,-1", "L,AL,-0.60,0.0009,0.0008,-1",
             "K,PD,0.40,0.0021,0.0007,-4", "K,AL,-0.12,0.0007,0.0014,-4",
             "R,PD,0.26,0.0029,0.0009,4", "R,AL,-0.31,0.0009,0.0015,4",
             "B,PD,0.56,0.0148,0.0072,5", "B,AL,-0.39,0.0072,0.0304,5")
  d <- kavrel_read_csv(text = lines)
  fit <- quiet_fit(d, draws = 1000, seed = 3, level = 0.8)
  p <- prediction(fit)
  expect_identical(p$upper, as.vector(fit$engine$arrays[["prediction.posterior.upper"]]))
  expect_identical(p[["year"]], c(0.8, 0.8))
  csv <- tempfile(fileext = ".csv")
  writeLines(lines, csv)
  two <- prediction(fit, at = c(2, -3))
  expect_identical(two$pattern, c("1", "1", "2", "2"))
  for (case in list(list(rows = 1:2, at = "1,2"), list(rows = 3:4, at = "1,-3"))) {
    js <- cli_json(csv, c("--draws", "1000", "--seed", "3", "--level", "0.8", "--predict-at", case$at))
    expect_equal(two$lower[case$rows], js$prediction$posterior_lower, tolerance = 1e-14)
    expect_equal(two$mode_pi_upper[case$rows], js$prediction$mode_pi_upper, tolerance = 1e-14)
  }
  expect_error(kavrel_fit(d, level = 0.9, options = list(level = 0.8)), class = "kavrel_option_error")
  expect_error(kavrel_fit(d, level = 2), class = "kavrel_option_error")
})
