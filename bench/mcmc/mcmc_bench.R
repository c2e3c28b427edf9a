#!/usr/bin/env Rscript
# Time per 1000 effective draws of A: kavrel-fit against Stan and JAGS fitted to the same model
# with the same prior (bench/mcmc/README.md). One sampler run at a time, one core each.
#
#   Rscript bench/mcmc/mcmc_bench.R [--kavrel PATH] [--seeds N] [--out DIR] [--datasets a,b]
#                                   [--stan-warmup N] [--stan-draws N] [--jags-burn N] [--jags-draws N]
#
# Writes DIR/runs.csv (one line per sampler, dataset and seed), DIR/table.md (the summary) and
# DIR/check.md (posterior means compared across samplers).
suppressPackageStartupMessages({
  library(jsonlite)
  library(rstan)
  library(rjags)
  library(coda)
})

here <- local({
  a <- commandArgs(trailingOnly = FALSE)
  f <- sub("^--file=", "", a[grep("^--file=", a)])
  normalizePath(dirname(f))
})
root <- normalizePath(file.path(here, "..", ".."))

opt <- list(kavrel = file.path(root, "build/default/tools/kavrel-fit/kavrel-fit"), seeds = 5,
            out = file.path(here, "results"), datasets = "", stan_warmup = 1000, stan_draws = 5000,
            jags_adapt = 1000, jags_burn = 1000, jags_draws = 10000)
args <- commandArgs(trailingOnly = TRUE)
while (length(args)) {
  key <- gsub("-", "_", sub("^--", "", args[1]))
  if (!key %in% names(opt)) stop("unknown option ", args[1])
  opt[[key]] <- if (is.numeric(opt[[key]])) as.numeric(args[2]) else args[2]
  args <- args[-(1:2)]
}
dir.create(opt$out, showWarnings = FALSE, recursive = TRUE)

datasets <- c(bundled = file.path(root, "data/periodontal.csv"),
              meta_regression_r3_J50 = file.path(here, "data/meta_regression_r3_J50.csv"),
              five_outcomes_J30 = file.path(here, "data/five_outcomes_J30.csv"),
              high_heterogeneity_J15 = file.path(here, "data/high_heterogeneity_J15.csv"))
if (nzchar(opt$datasets)) datasets <- datasets[strsplit(opt$datasets, ",")[[1]]]

# Reads the long layout (group, outcome, estimate, cov:<o>..., x:<c>...) of complete groups into
# y (J x r), V (J x r x r) and X (J x r x p), X_j = I_r (x) x_j' with an intercept first.
read_long <- function(path) {
  d <- read.csv(path, comment.char = "#", check.names = FALSE, strip.white = TRUE)
  outcomes <- sub("^cov:", "", grep("^cov:", names(d), value = TRUE))
  xcols <- grep("^x:", names(d), value = TRUE)
  groups <- unique(d$group)
  J <- length(groups); r <- length(outcomes); q <- 1 + length(xcols); p <- r * q
  y <- matrix(NA_real_, J, r); V <- array(NA_real_, c(J, r, r)); X <- array(0, c(J, r, p))
  for (j in seq_len(J)) {
    g <- d[d$group == groups[j], ]
    if (nrow(g) != r) stop(path, ": group ", groups[j], " does not report every outcome")
    g <- g[match(outcomes, g$outcome), ]
    y[j, ] <- g$estimate
    V[j, , ] <- as.matrix(g[paste0("cov:", outcomes)])
    x <- c(1, unlist(g[1, xcols]))
    for (i in seq_len(r)) X[j, i, (i - 1) * q + seq_len(q)] <- x
  }
  list(J = J, r = r, q = q, p = p, y = y, V = V, X = X, outcomes = outcomes)
}

lower_index <- function(r) which(lower.tri(diag(r), diag = TRUE))
entry_names <- function(r) {
  ij <- which(lower.tri(diag(r), diag = TRUE), arr.ind = TRUE)
  sprintf("A[%d,%d]", ij[, 1], ij[, 2])
}

run_kavrel <- function(path, seed) {
  out <- tempfile(fileext = ".json")
  t <- system.time(st <- system2(opt$kavrel, c(shQuote(path), "--json", "--quiet", "--seed", seed),
                                 stdout = out, stderr = FALSE))["elapsed"]
  if (st != 0) stop("kavrel-fit failed on ", path)
  k <- fromJSON(out)
  unlink(out)
  r <- nrow(k$posterior$A_mean)
  li <- lower_index(r)
  list(time = t, ess = k$weights$ess, A_mean = k$posterior$A_mean[li], A_sd = k$posterior$A_sd[li],
       A_se = k$posterior$A_mean_mcse[li], gamma_mean = k$posterior$gamma_mean,
       gamma_se = k$posterior$gamma_mean_mcse, json = k)
}

# A start near the mode, pushed inside the cone so that the log Cholesky factor is finite.
start_A <- function(k) {
  A <- k$mode$A
  A + 0.1 * diag(diag(k$prior_scale), nrow(A))
}

stan_model_cache <- NULL
run_stan <- function(data, k, seed) {
  r <- data$r
  sd <- list(J = data$J, r = r, p = data$p, y = data$y, V = data$V, X = data$X,
             M = k$prior_scale, nu = k$settings$nu)
  init <- list(list(gamma = k$mode$gamma, A = start_A(k)))
  t <- system.time(fit <- sampling(stan_model_cache, data = sd, chains = 1, cores = 1,
                                   warmup = opt$stan_warmup, iter = opt$stan_warmup + opt$stan_draws,
                                   seed = seed, init = init, refresh = 0))["elapsed"]
  s <- summary(fit)$summary
  an <- entry_names(r); gn <- sprintf("gamma[%d]", seq_len(data$p))
  list(time = t, ess = min(s[an, "n_eff"]), A_mean = s[an, "mean"], A_sd = s[an, "sd"],
       A_se = s[an, "se_mean"], gamma_mean = s[gn, "mean"], gamma_se = s[gn, "se_mean"])
}

run_jags <- function(data, k, seed) {
  r <- data$r
  lo <- which(lower.tri(diag(r)), arr.ind = TRUE)
  jd <- list(J = data$J, r = r, p = data$p, y = data$y, V = data$V, X = data$X,
             M = k$prior_scale, nu = k$settings$nu, tau0 = 1e-4, C = 1e4, zero = 0,
             noff = nrow(lo), lrow = lo[, 1], lcol = lo[, 2], jacobian_power = r - seq_len(r) + 2)
  L0 <- t(chol(start_A(k)))
  init <- list(gamma = k$mode$gamma, l = log(diag(L0)), off = L0[lo],
               .RNG.name = "base::Mersenne-Twister", .RNG.seed = seed)
  t <- system.time({
    m <- jags.model(file.path(here, "marginal.jags"), data = jd, inits = init, n.chains = 1,
                    n.adapt = opt$jags_adapt, quiet = TRUE)
    update(m, opt$jags_burn, progress.bar = "none")
    smp <- coda.samples(m, c("A", "gamma"), n.iter = opt$jags_draws, progress.bar = "none")
  })["elapsed"]
  x <- as.matrix(smp)
  an <- entry_names(r); gn <- if (data$p == 1) "gamma" else sprintf("gamma[%d]", seq_len(data$p))
  ess <- effectiveSize(smp)
  sdA <- apply(x[, an, drop = FALSE], 2, sd); sdg <- apply(x[, gn, drop = FALSE], 2, sd)
  list(time = t, ess = min(ess[an]), A_mean = colMeans(x[, an, drop = FALSE]), A_sd = sdA,
       A_se = sdA / sqrt(ess[an]), gamma_mean = colMeans(x[, gn, drop = FALSE]),
       gamma_se = sdg / sqrt(ess[gn]))
}

# Debian's r-cran-bh ships no headers; the system Boost (libboost-dev) serves.
boost_include <- if (nzchar(system.file("include", package = "BH"))) NULL else "/usr/include"
cat("compiling the Stan model ...\n")
compile_time <- system.time(stan_model_cache <- stan_model(file.path(here, "marginal.stan"), boost_lib = boost_include))["elapsed"]
cat(sprintf("Stan compilation: %.1f s\n", compile_time))

runs <- list(); fits <- list()
for (name in names(datasets)) {
  data <- read_long(datasets[[name]])
  for (seed in seq_len(opt$seeds)) {
    k <- run_kavrel(datasets[[name]], seed)
    res <- list(kavrel = k, Stan = run_stan(data, k$json, seed), JAGS = run_jags(data, k$json, seed))
    for (s in names(res)) {
      x <- res[[s]]
      cat(sprintf("%-24s %-6s seed %d: %8.2f s, ESS %9.1f, %9.3f s per 1000 ESS\n", name, s, seed,
                  x$time, x$ess, 1000 * x$time / x$ess))
      runs[[length(runs) + 1]] <- data.frame(dataset = name, sampler = s, seed = seed, time = x$time,
                                             ess = x$ess, per1000 = 1000 * x$time / x$ess)
      fits[[name]][[s]][[seed]] <- x[c("A_mean", "A_sd", "A_se", "gamma_mean", "gamma_se", "ess")]
    }
  }
}
runs <- do.call(rbind, runs)
write.csv(runs, file.path(opt$out, "runs.csv"), row.names = FALSE)

# Across seeds: the observed variance of each posterior mean of A over what the ESS implies
# (posterior variance / ESS; for kavrel Kish's ESS, for Stan and JAGS each entry's own), the
# median over the entries of A. About 1 when the ESS is honest.
variance_ratio <- function(f, sampler) {
  means <- sapply(f, `[[`, "A_mean"); ses <- sapply(f, `[[`, "A_se")
  if (is.null(dim(means))) { means <- t(means); ses <- t(ses) }
  median(apply(means, 1, var) / rowMeans(ses^2))
}

fmt <- function(x, d = 2) formatC(x, digits = d, format = "fg", flag = "#")
lines <- c("| dataset | kavrel s | kavrel ESS | kavrel s/1000 ESS | Stan s | Stan min ESS | Stan s/1000 ESS | JAGS s | JAGS min ESS | JAGS s/1000 ESS | kavrel / faster | var. ratio kavrel, Stan, JAGS |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|")
for (name in names(datasets)) {
  med <- function(s, col) median(runs[runs$dataset == name & runs$sampler == s, col])
  per <- sapply(c("kavrel", "Stan", "JAGS"), med, col = "per1000")
  vr <- sapply(c("kavrel", "Stan", "JAGS"), function(s) variance_ratio(fits[[name]][[s]], s))
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |", name,
    fmt(med("kavrel", "time"), 3), fmt(med("kavrel", "ess"), 4), fmt(per[1], 3),
    fmt(med("Stan", "time"), 3), fmt(med("Stan", "ess"), 4), fmt(per[2], 3),
    fmt(med("JAGS", "time"), 3), fmt(med("JAGS", "ess"), 4), fmt(per[3], 3),
    fmt(per[1] / min(per[2:3]), 2), paste(fmt(vr, 2), collapse = ", ")))
}
lines <- c(lines, "", sprintf("Stan compilation (once, not in the times above): %.1f s.", compile_time),
           sprintf("Medians over %d seeds. Stan: 1 chain, %d warm-up + %d draws; JAGS: %d adaptation + %d burn-in + %d draws; kavrel-fit: defaults (10,000 draws).",
                   opt$seeds, opt$stan_warmup, opt$stan_draws, opt$jags_adapt, opt$jags_burn, opt$jags_draws))
writeLines(lines, file.path(opt$out, "table.md"))
cat(lines, sep = "\n")

# Correctness of the comparison: each peer's posterior means, pooled over the seeds, against
# kavrel's, in units of the combined Monte Carlo standard error.
check <- c("| dataset | sampler | largest abs(z), A | largest abs(z), gamma | entries with abs(z) > 3 |", "|---|---|---|---|---|")
pooled <- function(f, what) {
  m <- rowMeans(as.matrix(sapply(f, `[[`, paste0(what, "_mean"))))
  se <- sqrt(rowSums(as.matrix(sapply(f, `[[`, paste0(what, "_se")))^2)) / length(f)
  list(m = m, se = se)
}
for (name in names(datasets)) {
  for (s in c("Stan", "JAGS")) {
    z <- lapply(c("A", "gamma"), function(w) {
      a <- pooled(fits[[name]][["kavrel"]], w); b <- pooled(fits[[name]][[s]], w)
      (b$m - a$m) / sqrt(a$se^2 + b$se^2)
    })
    check <- c(check, sprintf("| %s | %s | %.2f | %.2f | %d of %d |", name, s, max(abs(z[[1]])),
                              max(abs(z[[2]])), sum(abs(unlist(z)) > 3), length(unlist(z))))
  }
}
writeLines(check, file.path(opt$out, "check.md"))
cat("", check, sep = "\n")
