# Exports three datasets of metafor in which groups report only some outcomes, in
# kavrel-fit's long layout (a group's unreported outcomes have no row), and the REML fits of
# metafor's rma.mv (unstructured between-study covariance, one mean per outcome) that the
# test tests/host/missing_outcomes_test.cpp compares with kavrel's posterior mode at nu = r + 1.
#
#   Rscript validation/export_missing_datasets.R     (from the repository root)
#
# writes validation/datasets/kalaian1996_all.csv, ishak2007_all.csv, berkey1998_partial.csv
# and metafor's fits to validation/results/missing_outcomes_metafor.csv. At the REML optimum kalaian1996 has a correlation of -1 and
# ishak2007 a singular A (both on the boundary); berkey1998_partial is interior. The within-study covariances are those of metafor's help
# examples: correlation 0.66 between the verbal and the math outcome (dat.kalaian1996), an
# AR(1) correlation 0.97 between time points (dat.ishak2007), both built by vcalc.
suppressPackageStartupMessages(library(metafor))
out_dir <- file.path("validation", "datasets")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# One CSV row per study and reported outcome: group,outcome,estimate,cov:<o1>,...,cov:<or>.
# Shortest of 15 or 17 significant digits that reads back as the same double.
num <- function(x) {
  s <- sprintf("%.15g", x)
  ifelse(as.numeric(s) == x, s, sprintf("%.17g", x))
}

write_long <- function(path, study, outcome, yi, V, levels) {
  V <- as.matrix(V)
  lines <- paste0("group,outcome,estimate,", paste0("cov:", levels, collapse = ","))
  for (s in unique(study)) {
    rows <- which(study == s)
    for (a in rows) {
      cov <- rep("", length(levels))
      for (b in rows) cov[match(outcome[b], levels)] <- num(V[a, b])
      cov[cov == ""] <- "NA"
      q <- paste0("\"", gsub("\"", "\"\"", s), "\"")
      lines <- c(lines, paste(q, outcome[a], num(yi[a]),
                              paste(cov, collapse = ","), sep = ","))
    }
  }
  writeLines(lines, path)
}

ref <- data.frame(dataset = character(), quantity = character(), i = integer(),
                  k = integer(), value = numeric())
add <- function(ref, dataset, quantity, i, k, value)
  rbind(ref, data.frame(dataset = dataset, quantity = quantity, i = i, k = k, value = value))

# The REML fit, its between-study covariance A, the coefficients with standard errors and
# the restricted log likelihood.
# Also the restricted log likelihood at a second, fixed A2 (variances 1.5 times the fit's,
# correlations halved), so that differences of the objective can be compared.
reference <- function(ref, name, fit, V, mods, random, data) {
  r <- nrow(fit$G)
  for (i in 1:r) for (k in 1:r) ref <- add(ref, name, "A", i, k, fit$G[i, k])
  for (i in 1:r) ref <- add(ref, name, "gamma", i, 0, fit$beta[i])
  for (i in 1:r) ref <- add(ref, name, "gamma_se", i, 0, fit$se[i])
  ref <- add(ref, name, "reml_loglik", 0, 0, as.numeric(logLik(fit)))
  tau2 <- 1.5 * diag(fit$G)
  rho <- cov2cor(fit$G)[lower.tri(fit$G)] / 2
  fixed <- rma.mv(data$yi, V, mods = mods, random = random, struct = "UN", data = data,
                  method = "REML", tau2 = tau2, rho = rho)
  stopifnot(isTRUE(all.equal(diag(fixed$G), tau2)),
            isTRUE(all.equal(cov2cor(fixed$G)[lower.tri(fixed$G)], rho)))
  for (i in 1:r) for (k in 1:r) ref <- add(ref, name, "A2", i, k, fixed$G[i, k])
  add(ref, name, "reml_loglik_A2", 0, 0, as.numeric(logLik(fixed)))
}

# The REML fit with the highest restricted likelihood of three optimizers (on the boundary,
# kalaian1996's correlation of -1, they stop at slightly different points).
best_fit <- function(V, mods, random, data) {
  controls <- list(list(), list(rel.tol = 1e-12, iter.max = 10000, eval.max = 20000),
                   list(optimizer = "optim", optmethod = "Nelder-Mead", reltol = 1e-14,
                        maxit = 100000))
  best <- NULL
  for (ctrl in controls) {
    fit <- tryCatch(rma.mv(data$yi, V, mods = mods, random = random,
                                   struct = "UN", data = data, method = "REML",
                                   control = ctrl), error = function(e) NULL)
    if (!is.null(fit) && (is.null(best) || logLik(fit) > logLik(best))) best <- fit
  }
  best
}

# dat.kalaian1996: 47 studies, 20 with both outcomes.
dat <- dat.kalaian1996
dat$outcome <- factor(dat$outcome, levels = c("verbal", "math"))
dat <- dat[order(match(dat$study, unique(dat$study)), dat$outcome), ]
V <- vcalc(vi, cluster = study, type = outcome, data = dat, rho = 0.66)
write_long(file.path(out_dir, "kalaian1996_all.csv"), dat$study, as.character(dat$outcome),
           dat$yi, V, levels(dat$outcome))
fit <- best_fit(V, ~ outcome - 1, ~ outcome | study, dat)
ref <- reference(ref, "kalaian1996_all", fit, V, ~ outcome - 1, ~ outcome | study, dat)

# dat.ishak2007: 46 studies, four time points, most with some missing.
dat <- dat.ishak2007
dat <- reshape(dat, direction = "long", idvar = "study", v.names = c("yi", "vi"),
               varying = list(c(2, 4, 6, 8), c(3, 5, 7, 9)))
dat <- dat[order(match(dat$study, unique(dat$study)), dat$time), ]
dat <- dat[!is.na(dat$yi), ]
V <- vcalc(vi, cluster = study, time1 = time, phi = 0.97, data = dat)
write_long(file.path(out_dir, "ishak2007_all.csv"), dat$study, paste0("t", dat$time),
           dat$yi, V, paste0("t", 1:4))
fit <- best_fit(V, ~ factor(time) - 1, ~ time | study, dat)
ref <- reference(ref, "ishak2007_all", fit, V, ~ factor(time) - 1, ~ time | study, dat)

# dat.berkey1998 without the AL estimate of Knowles et al. (trial 3): a small dataset whose
# REML optimum is interior, with the within-trial covariances of the paper.
dat <- dat.berkey1998
dat <- dat[!(dat$trial == 3 & dat$outcome == "AL"), ]
dat$outcome <- factor(dat$outcome, levels = c("PD", "AL"))
V <- bldiag(lapply(split(dat, dat$trial), function(t) {
  m <- as.matrix(t[, c("v1i", "v2i")])[, match(as.character(t$outcome), c("PD", "AL")), drop = FALSE]
  m
}))
write_long(file.path(out_dir, "berkey1998_partial.csv"), dat$author, as.character(dat$outcome),
           dat$yi, V, levels(dat$outcome))
fit <- best_fit(V, ~ outcome - 1, ~ outcome | trial, dat)
stopifnot(all(eigen(fit$G)$values > 1e-6 * max(diag(fit$G))))  # interior
ref <- reference(ref, "berkey1998_partial", fit, V, ~ outcome - 1, ~ outcome | trial, dat)

write.csv(ref, file.path("validation", "results", "missing_outcomes_metafor.csv"), row.names = FALSE,
          quote = FALSE)
options(digits = 17)
print(ref)
