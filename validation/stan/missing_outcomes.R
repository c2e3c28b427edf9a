#!/usr/bin/Rscript
# The posterior of the two-level model with unreported outcomes by Stan (NUTS), an independent
# reference for kavrel-fit and for the random-walk chains of mcmc_reference.py: groups report a
# subset of the outcomes, y_j,o ~ N(gamma x_j, V_j,oo + A_oo), flat prior on gamma, and the
# prior |I + A~|^(-(nu + r + 1)/2) on A~ = R^-1 A R^-1 (flat on W = (I + A~)^-1 at nu = r + 1),
# R the root of the default prior scale (per entry, the mean of V_j over the groups that report
# both outcomes).
#
#   validation/stan/missing_outcomes.R DATA.csv [iterations per chain, default 6000]
#
# DATA.csv in kavrel-fit's long layout (group, outcome, estimate, cov:<outcome>..., x:<name>...,
# NA for an unreported covariance). Prints E, MCSE, SD, n_eff and Rhat of A and gamma.
# Debian's r-cran-bh keeps the Boost headers in /usr/include, where rstan's check does not look:
# the script then gives R a BH with an include/ that points there, in a temporary library.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: missing_outcomes.R DATA.csv [iterations]")
iterations <- if (length(args) >= 2) as.integer(args[2]) else 6000L
if (!nzchar(system.file("include", "boost", package = "BH"))) {
  lib <- file.path(tempdir(), "bh-lib")
  dir.create(lib, showWarnings = FALSE)
  file.copy(system.file(package = "BH"), lib, recursive = TRUE)
  dir.create(file.path(lib, "BH", "include"), showWarnings = FALSE)
  file.symlink("/usr/include/boost", file.path(lib, "BH", "include", "boost"))
  .libPaths(c(lib, .libPaths()))
}
suppressMessages(library(rstan))
d <- read.csv(args[1], stringsAsFactors = FALSE, check.names = FALSE)
cov_cols <- grep("^cov:", names(d), value = TRUE)
x_cols <- grep("^x:", names(d), value = TRUE)
outs <- sub("^cov:", "", cov_cols)
r <- length(outs)
groups <- unique(d$group)
J <- length(groups)
q <- 1 + length(x_cols)
y <- matrix(0, J, r); V <- array(0, c(J, r, r)); obs <- matrix(0L, J, r); X <- matrix(1, J, q)
for (j in seq_len(J)) {
  rows <- d[d$group == groups[j], ]
  for (t in seq_len(nrow(rows))) {
    i <- match(rows$outcome[t], outs)
    y[j, i] <- rows$estimate[t]
    obs[j, i] <- 1L
    for (k in 1:r) {
      v <- rows[[cov_cols[k]]][t]
      if (!is.na(v)) V[j, i, k] <- v
    }
  }
  if (q > 1) X[j, 2:q] <- as.numeric(rows[1, x_cols])
  V[j, , ] <- (V[j, , ] + t(V[j, , ])) / 2
}
M <- matrix(0, r, r); n <- matrix(0, r, r)
for (j in seq_len(J)) for (i in 1:r) for (k in 1:r)
  if (obs[j, i] && obs[j, k]) { M[i, k] <- M[i, k] + V[j, i, k]; n[i, k] <- n[i, k] + 1 }
M <- M / n
if (min(eigen(M, symmetric = TRUE, only.values = TRUE)$values) <= 0) M <- diag(diag(M))
e <- eigen(M, symmetric = TRUE)
R <- e$vectors %*% diag(sqrt(e$values), r) %*% t(e$vectors)
data <- list(J = J, r = r, q = q, y = y, V = lapply(seq_len(J), function(j) V[j, , ]), obs = obs,
             X = X, Rinv = solve(R), nu = r + 1)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
fit <- stan(file.path(here, "missing_outcomes.stan"), data = data, chains = 4, iter = iterations,
            warmup = iterations %/% 4, cores = 3, seed = 7, refresh = 0)
s <- summary(fit, pars = c("A", "gamma"))$summary
print(round(s[, c("mean", "se_mean", "sd", "n_eff", "Rhat")], 4))
