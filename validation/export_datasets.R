#!/usr/bin/env Rscript
# Writes nine real multivariate meta-analyses that ship with metafor (package metadat)
# into validation/datasets/*.csv in kavrel-fit's long layout (docs/kavrel-fit.md):
# one row per group and outcome, the within-group sampling covariances in cov:<outcome>
# columns, covariates in x:<name> columns. Only groups that report every outcome are kept
# (complete cases). Where the data give no within-group correlations, those of metafor's
# help examples are used (named below). Numbers are written with 17 significant digits so
# that the files reproduce the matrices exactly.
#
#   Rscript validation/export_datasets.R [output directory]   (default validation/datasets)

suppressPackageStartupMessages(library(metafor))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else "validation/datasets"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

num <- function(x) sprintf("%.17g", x)
quote_field <- function(s) paste0('"', gsub('"', '""', s, fixed = TRUE), '"')

# group: vector of group names, one per row; outcome: outcome name per row; y: estimates;
# V: the block-diagonal covariance of the rows (rows of one group contiguous);
# outcomes: the order of the outcomes; covariates: data.frame of group-level covariates
# (one row per row of the data, constant within a group), may have zero columns.
write_long <- function(file, title, group, outcome, y, V, outcomes, covariates = NULL) {
  stopifnot(length(group) == length(y), nrow(V) == length(y), !anyNA(y))
  lines <- c(paste0("# ", title),
             "# Written by validation/export_datasets.R from R's metafor/metadat data.")
  header <- c("group", "outcome", "estimate", paste0("cov:", outcomes))
  if (!is.null(covariates) && ncol(covariates) > 0)
    header <- c(header, paste0("x:", names(covariates)))
  lines <- c(lines, paste(header, collapse = ","))
  for (i in seq_along(y)) {
    same <- which(group == group[i])
    covs <- sapply(outcomes, function(o) {
      k <- same[outcome[same] == o]
      stopifnot(length(k) == 1, !is.na(V[i, k]))
      V[i, k]
    })
    fields <- c(quote_field(group[i]), outcome[i], num(y[i]), num(covs))
    if (!is.null(covariates) && ncol(covariates) > 0)
      fields <- c(fields, num(unlist(covariates[i, , drop = TRUE])))
    lines <- c(lines, paste(fields, collapse = ","))
  }
  writeLines(lines, file.path(out_dir, file))
  cat(sprintf("%-32s J = %3d, r = %d, %d covariate(s)\n", file,
              length(unique(group)), length(outcomes),
              if (is.null(covariates)) 0 else ncol(covariates)))
}

keep_complete <- function(dat, study, outcome, outcomes) {
  dat <- as.data.frame(dat)
  dat <- dat[dat[[outcome]] %in% outcomes & !is.na(dat$yi), ]
  n <- table(dat[[study]])
  dat <- dat[dat[[study]] %in% names(n)[n == length(outcomes)], ]
  dat[order(match(dat[[study]], unique(dat[[study]])), match(dat[[outcome]], outcomes)), ]
}

# --- dat.berkey1998: periodontal surgery, PD and AL; V given by v1i, v2i.
dat <- dat.berkey1998
V <- vcalc(vi = 1, cluster = author, rvars = c(v1i, v2i), data = dat)
write_long("berkey1998.csv", "dat.berkey1998: 5 trials, outcomes PD and AL",
           dat$author, as.character(dat$outcome), dat$yi, V, c("PD", "AL"))
write_long("berkey1998_year.csv",
           "dat.berkey1998 with publication year (centred at 1983) as a moderator",
           dat$author, as.character(dat$outcome), dat$yi, V, c("PD", "AL"),
           data.frame(year = dat$year - 1983))

# --- dat.kalaian1996: SAT coaching, verbal and math; within-study correlation 0.66 as in
# metafor's example; the studies that report both subtests.
dat <- dat.kalaian1996
dat$loghrs <- log(dat$hrs) - mean(log(dat$hrs), na.rm = TRUE)   # centred over all rows
dat <- keep_complete(dat, "study", "outcome", c("verbal", "math"))
V <- vcalc(vi, cluster = study, type = outcome, data = dat, rho = 0.66)
write_long("kalaian1996_complete.csv",
           "dat.kalaian1996: studies reporting both subtests, within-study correlation 0.66",
           dat$study, as.character(dat$outcome), dat$yi, V, c("verbal", "math"))
has_hrs <- !is.na(dat$loghrs)   # hours are missing for some studies
write_long("kalaian1996_complete_loghrs.csv",
           "dat.kalaian1996 complete cases with log coaching hours (centred) as a moderator",
           dat$study[has_hrs], as.character(dat$outcome[has_hrs]), dat$yi[has_hrs],
           V[has_hrs, has_hrs], c("verbal", "math"), data.frame(loghrs = dat$loghrs[has_hrs]))

# --- dat.craft2003: correlations among CSAI-2 subscales and performance; V from rcalc.
tmp <- rcalc(ri ~ var1 + var2 | study, ni = ni, data = dat.craft2003)
dat <- tmp$dat
V <- tmp$V
all6 <- c("acog.perf", "asom.perf", "conf.perf", "acog.asom", "acog.conf", "asom.conf")
stopifnot(all(dat$var1.var2 %in% all6))
ord <- order(match(dat$study, unique(dat$study)), match(dat$var1.var2, all6))
dat <- dat[ord, ]
V <- V[ord, ord]
# complete cases: the studies that report all six correlations (the covariances of the
# correlations with performance need the correlations among the subscales too)
complete_rows <- function(set) {
  bad <- unique(dat$study[is.na(dat$yi)])
  dat$var1.var2 %in% set & !(dat$study %in% bad)
}
sub <- complete_rows(all6)
write_long("craft2003_r6.csv", "dat.craft2003: all six correlations, V from rcalc",
           as.character(dat$study[sub]), dat$var1.var2[sub], dat$yi[sub], V[sub, sub], all6)
sub <- complete_rows(all6[1:3])
write_long("craft2003_r3.csv",
           "dat.craft2003: the three correlations with performance, V from rcalc",
           as.character(dat$study[sub]), dat$var1.var2[sub], dat$yi[sub], V[sub, sub], all6[1:3])

# --- dat.ishak2007: deep-brain stimulation, mean differences at 3, 6, 12 months; AR(1)
# sampling correlation 0.97 as in metafor's example; the studies reporting all three.
dat <- reshape(dat.ishak2007, direction = "long", idvar = "study", v.names = c("yi", "vi"),
               varying = list(c(2, 4, 6, 8), c(3, 5, 7, 9)))
dat$occasion <- c("m3", "m6", "m12", "m12plus")[dat$time]
dat <- keep_complete(dat, "study", "occasion", c("m3", "m6", "m12"))
V <- vcalc(vi, cluster = study, time1 = time, phi = 0.97, data = dat)
write_long("ishak2007_r3.csv",
           "dat.ishak2007: studies reporting 3, 6 and 12 months, AR(1) correlation 0.97",
           dat$study, dat$occasion, dat$yi, V, c("m3", "m6", "m12"))

# --- dat.dagostino1998: antihistamines, standardized mean differences of incremental change
# in runny nose (rnic) and sneezing (snic) severity at days 1 and 2; within-study correlation
# 0.7 as in metafor's example.
dat <- escalc(measure = "SMD", m1i = mt, m2i = mc, sd1i = sdt, sd2i = sdc, n1i = nt, n2i = nc,
              data = dat.dagostino1998)
dat$study <- paste("study", dat$study)
for (subset_def in list(list(file = "dagostino1998_r2.csv", out = c("rnic1", "rnic2")),
                  list(file = "dagostino1998_r4.csv",
                       out = c("rnic1", "rnic2", "snic1", "snic2")))) {
  d <- keep_complete(as.data.frame(dat), "study", "outcome", subset_def$out)
  d$esid <- ave(seq_along(d$study), d$study, FUN = seq_along)
  V <- vcalc(vi, cluster = study, obs = esid, rho = 0.7, data = d)
  write_long(subset_def$file,
             sprintf("dat.dagostino1998: SMD of %s, within-study correlation 0.7",
                     paste(subset_def$out, collapse = ", ")),
             d$study, as.character(d$outcome), d$yi, V, subset_def$out)
}
