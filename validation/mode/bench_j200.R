#!/usr/bin/env Rscript
# Benchmark script (not a test): the mode step on r = 3, J = 200 against metafor::rma.mv REML.
#   Rscript validation/mode/bench_j200.R [kavrel-fit path]
# Times rma.mv and a whole kavrel-fit run with one draw (reading, mode, one draw: an upper
# bound on the mode step) with each mode method, rma.mv timed once (it takes seconds), kavrel-fit 5 times (median).
suppressPackageStartupMessages(library(metafor))
args <- commandArgs(trailingOnly = TRUE)
exe <- if (length(args) >= 1) args[1] else "build/default/tools/kavrel-fit/kavrel-fit"
set.seed(20261224)
r <- 3; J <- 200
A <- matrix(c(0.04, 0.02, 0.01, 0.02, 0.05, 0.015, 0.01, 0.015, 0.03), 3)
rows <- list(); blocks <- list()
for (j in 1:J) {
  s <- sqrt(runif(r, 0.01, 0.05)); R <- matrix(0.5, r, r); diag(R) <- 1
  V <- diag(s) %*% R %*% diag(s)
  y <- c(0.2, -0.1, 0.3) + t(chol(A + V)) %*% rnorm(r)
  blocks[[j]] <- V
  for (i in 1:r) rows[[length(rows) + 1]] <- data.frame(group = paste0("g", j), outcome = paste0("y", i), estimate = y[i], t(V[i, ]))
}
d <- do.call(rbind, rows); names(d)[4:6] <- paste0("cov:y", 1:3)
file <- tempfile(fileext = ".csv"); write.csv(d, file, row.names = FALSE, quote = FALSE)
Vfull <- as.matrix(Matrix::bdiag(blocks))
tm <- replicate(1, system.time(rma.mv(estimate, Vfull, mods = ~ outcome - 1, random = ~ outcome | group, sparse = TRUE,
                                      struct = "UN", data = d))[["elapsed"]])
cat(sprintf("rma.mv REML: median %.3f s\n", median(tm)))
for (m in c("squarem", "em")) {
  tk <- replicate(5, system.time(system2(exe, c(file, "--draws", "1", "--quiet", "--mode-method", m),
                                         stdout = FALSE, stderr = FALSE))[["elapsed"]])
  cat(sprintf("kavrel-fit --mode-method %-7s (whole run, 1 draw): median %.4f s, rma.mv / kavrel = %.0f\n",
              m, median(tk), median(tm) / median(tk)))
}
