#!/usr/bin/env Rscript
# REML fits by metafor::rma.mv (struct = "UN") of every dataset in validation/datasets/, the
# reference for kavrel's posterior mode at nu = r + 1 (which is the REML estimate).
#
#   Rscript validation/mode/metafor_reference.R [datasets dir] [output csv]
#
# Writes one row per dataset: metafor's REML log likelihood, the between-group covariance
# (tau2 and the correlations), the optimizer's iterations and the time of the fit, and the
# constant C by which metafor's REML log likelihood exceeds kavrel's "log restricted
# likelihood" (which is on the prior scale M and omits the 2 pi and design terms):
#   logLik_metafor = loglik_kavrel + C,
#   C = -(n - p)/2 log(2 pi) + 1/2 log|X'X| - J/2 log|M|,
# n = r J rows, p = r q coefficients, X the n x p design, M the prior scale (mean of the V_j).
# Each fit is run twice: with metafor's defaults and with a tight optimizer tolerance.

suppressPackageStartupMessages(library(metafor))
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "validation/datasets"
out <- if (length(args) >= 2) args[2] else "validation/mode/metafor_reference.csv"

read_long <- function(file) {
  d <- read.csv(file, comment.char = "#", check.names = FALSE, stringsAsFactors = FALSE,
                strip.white = TRUE)
  covcols <- grep("^cov:", names(d), value = TRUE)
  outcomes <- sub("^cov:", "", covcols)
  xcols <- grep("^x:", names(d), value = TRUE)
  groups <- unique(d$group)
  d <- d[order(match(d$group, groups), match(d$outcome, outcomes)), ]
  r <- length(outcomes)
  blocks <- lapply(groups, function(g) as.matrix(d[d$group == g, covcols]))
  list(d = d, outcomes = outcomes, xcols = xcols, groups = groups, r = r, J = length(groups),
       blocks = blocks, V = as.matrix(Matrix::bdiag(blocks)))
}

fit <- function(ds, control = list(), tau2 = NULL, rho = NULL) {
  d <- ds$d
  d$outcome <- factor(d$outcome, levels = ds$outcomes)
  f <- if (length(ds$xcols) == 0) ~ outcome - 1 else
    as.formula(paste("~ outcome - 1 +", paste0("outcome:`", ds$xcols, "`", collapse = " + ")))
  a <- list(yi = d$estimate, V = ds$V, mods = f, random = ~ outcome | group, struct = "UN",
            data = d, method = "REML", control = control)
  if (!is.null(tau2)) a$tau2 <- tau2
  if (!is.null(rho)) a$rho <- rho
  do.call(rma.mv, a)
}

rows <- list()
for (file in sort(list.files(dir, pattern = "\\.csv$", full.names = TRUE))) {
  name <- sub("\\.csv$", "", basename(file))
  if (grepl("_all$", name)) next   # the all-studies versions with missing outcomes
  ds <- read_long(file)
  r <- ds$r; J <- ds$J; q <- 1 + length(ds$xcols); n <- r * J; p <- r * q
  X <- cbind(1, as.matrix(ds$d[ds$d$outcome == ds$outcomes[1], ds$xcols, drop = FALSE]))
  M <- Reduce(`+`, ds$blocks) / J
  const <- -(n - p) / 2 * log(2 * pi) + r / 2 * determinant(crossprod(X))$modulus -
    J / 2 * determinant(M)$modulus
  for (setting in c("default")) {
    control <- if (setting == "tight") list(rel.tol = 1e-14, iter.max = 100000, eval.max = 100000) else list()
    res <- tryCatch(fit(ds, control), error = function(e) e)
    if (inherits(res, "error")) {
      cat(sprintf("%-32s %-7s failed: %s\n", name, setting, conditionMessage(res)))
      next
    }
    t <- system.time(fit(ds, control))[["elapsed"]]
    reps <- max(1, ceiling(0.5 / max(t, 1e-3)))
    t <- system.time(for (k in seq_len(reps)) fit(ds, control))[["elapsed"]] / reps
    rows[[length(rows) + 1]] <- data.frame(
      dataset = name, setting = setting, r = r, J = J, q = q,
      loglik_reml = as.numeric(logLik(res)), constant = as.numeric(const),
      tau2 = paste(sprintf("%.17g", res$tau2), collapse = ";"),
      rho = paste(sprintf("%.17g", res$rho), collapse = ";"),
      seconds = t, stringsAsFactors = FALSE)
    cat(sprintf("%-32s %-7s logLik %.12f  tau2 %s  rho %s  (%.4f s)\n", name, setting,
                as.numeric(logLik(res)), paste(signif(res$tau2, 6), collapse = " "),
                paste(signif(res$rho, 6), collapse = " "), t))
  }
}
write.csv(do.call(rbind, rows), out, row.names = FALSE)
