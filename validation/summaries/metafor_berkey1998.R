# Reference values from R's metafor (rma.mv, REML, test = "z") for the periodontal trials of
# Berkey et al. (1998), stored in tests/host/summaries_test.cpp (ModeInferenceMatchesMetafor):
# the Wald intervals of the coefficients, the Q test for residual heterogeneity, tau and rho,
# and the confidence and prediction intervals for a new trial. Two models: intercepts per
# outcome, and intercepts plus a slope in (year - 1983) per outcome; the prediction is at
# year 1983. Regenerate with  Rscript validation/summaries/metafor_berkey1998.R
suppressPackageStartupMessages(library(metafor))
dat <- dat.berkey1998
V <- bldiag(lapply(split(dat[, c("v1i", "v2i")], dat$trial), as.matrix))
show <- function(label, x) cat(sprintf("%-12s %s\n", label, paste(sprintf("%.15g", x), collapse = ", ")))
report <- function(fit, newmods) {
  # newmods: one row per outcome, in metafor's level order (AL, PD), for the prediction.
  show("beta", fit$beta)
  show("se", fit$se)
  show("ci.lb", fit$ci.lb)
  show("ci.ub", fit$ci.ub)
  show("pval", fit$pval)
  show("QE", c(fit$QE, fit$k - fit$p, fit$QEp))
  show("tau", sqrt(fit$tau2))
  show("rho", fit$rho)
  show("logLik", logLik(fit))
  levels <- c("AL", "PD")
  pr <- lapply(1:2, function(i) predict(fit, newmods = newmods[i, ], tau2.levels = levels[i]))
  get <- function(f) sapply(pr, function(p) p[[f]])
  show("pred", get("pred"))
  show("pred.se", get("se"))
  show("pred.ci.lb", get("ci.lb"))
  show("pred.ci.ub", get("ci.ub"))
  show("pred.pi.lb", get("pi.lb"))
  show("pred.pi.ub", get("pi.ub"))
}
cat("intercepts per outcome (outcomes AL, PD in metafor's factor order)\n")
fit <- rma.mv(yi, V, mods = ~ outcome - 1, random = ~ outcome | trial, struct = "UN",
              data = dat, method = "REML", control = list(rel.tol = 1e-12, iter.max = 10000))
report(fit, diag(2))
cat("intercepts and slopes in year - 1983 (order AL, PD, AL:year, PD:year)\n")
fit <- rma.mv(yi, V, mods = ~ outcome + outcome:I(year - 1983) - 1, random = ~ outcome | trial,
              struct = "UN", data = dat, method = "REML",
              control = list(optimizer = "optim", optmethod = "Nelder-Mead", reltol = 1e-14, maxit = 100000))
report(fit, cbind(diag(2), matrix(0, 2, 2)))
