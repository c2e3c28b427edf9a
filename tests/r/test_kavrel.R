# Tests of the R host (r/kavrel.R), run by Rscript: the library's random streams through .C
# (the values the C++ and Python tests check as well), the quantile table against R's own
# qchisq, and kavrel_fit against the C++ kavrel-fit of the same build (KAVREL_FIT), which must
# agree bit for bit. Exits with status 1 when a check fails.

source_dir <- Sys.getenv("KAVREL_SOURCE_DIR", "")
if (!nzchar(source_dir)) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  source_dir <- normalizePath(file.path(dirname(script), "..", ".."))
}
source(file.path(source_dir, "r", "kavrel.R"))

failures <- 0L
check <- function(name, ok) {
  ok <- isTRUE(ok)
  cat(sprintf("%-60s %s\n", name, if (ok) "ok" else "FAILED"))
  if (!ok) failures <<- failures + 1L
}
error_text <- function(expr) tryCatch({ force(expr); "" }, error = function(e) conditionMessage(e))

# --- random streams -------------------------------------------------------------------------

u <- kavrel_ran2(-1)
check("ran2 re-seeded with -1", u$u == 0.28538092181901786 && u$seed == 1454538876L)
more <- kavrel_uniforms(2, u$seed)
check("ran2 continues the stream", identical(more$u, c(0.2533582094403421, 0.09346853845191327)))
z <- kavrel_rnorm(-1)$z
check("Box-Muller pair after re-seeding", all(abs(z / c(-0.033412429, 1.5832702) - 1) < 5e-8))
kavrel_clear_saved_normal()
g1 <- kavrel_gasdev(-1); g2 <- kavrel_gasdev(g1$seed)
check("polar pair after re-seeding", abs(g1$z / -0.98337758 - 1) < 5e-8 && abs(g2$z / -0.85570085 - 1) < 5e-8 &&
        g2$seed == g1$seed)

# The first restricted Wishart draws with seed -1 (r = 2, df 6, bounds 1, caps F_6(1)); the
# Python tests check the same values.
kavrel_clear_saved_normal()
cap <- kavrel_pchisq(1, 6)
s <- kavrel_rscwish(3, 2, 6, c(1, 1), c(cap, cap), -1)
check("cap F_6(1)", cap == 0.014387677796003704)
check("rscwish first draw", identical(as.vector(s$draws[, , 1]),
                                      c(0.4713686249131422, 0.2741145797019293, 0.2741145797019293, 0.7214798780690437)))
check("rscwish third draw", identical(as.vector(s$draws[, , 3]),
                                      c(0.5043531560049931, -0.13939339310433926, -0.13939339310433926, 0.8392239402845709)))
check("rscwish counters", s$ntry == 5L && identical(s$nreject, c(0L, 2L)) && s$seed == 1940567779L)

# --- distribution functions against R's own ---------------------------------------------------

qt <- kavrel_qtab(3)
check("quantile table against qchisq", max(abs(qt[1:999] / qchisq((1:999) / 1000, 3) - 1)) < 1e-12)
check("qchisq median for df 3", kavrel_qchisq(0.5, 3, qt) == 2.3659745341960448)
x <- c(0.1, 1, 4, 12)
check("pchisq against R", all(abs(sapply(x, kavrel_pchisq, df = 5) / pchisq(x, 5) - 1) < 1e-6))

# --- estimation wrappers --------------------------------------------------------------------

y1 <- matrix(c(0.3, -0.2, 1.1, 0.5, 0.0, 0.8), 1)
v1 <- array(c(0.2, 0.5, 0.3, 0.4, 0.25, 0.6), c(1, 1, 6))
x1 <- matrix(c(1, 2, 0.5, 1.5, 1, -1), 1)
lik <- kavrel_calclik(matrix(0.7), y1, x1, v1, matrix(1), 1L)
sg <- as.vector(v1) + 0.7; h <- sum(x1^2 / sg); gh <- sum(x1 * y1 / sg) / h
want <- -0.5 * (sum(log(sg)) + log(h) + sum(y1 * (y1 - x1 * gh) / sg))
check("scalar likelihood closed form", abs(lik$loglik / want - 1) < 1e-12 && abs(lik$gamhat / gh - 1) < 1e-12)

# One EM update from the exported steps equals one iteration of the driver.
set.seed(3)
y2 <- matrix(rnorm(16), 2); x2 <- rbind(1, rnorm(8))
v2 <- array(0, c(2, 2, 8)); for (j in 1:8) { b <- matrix(rnorm(4), 2) * 0.5; v2[, , j] <- b %*% t(b) + 0.2 * diag(2) }
a0 <- matrix(c(0.6, 0.1, 0.1, 0.4), 2)
one <- kavrel_postmode(a0, y2, x2, v2, diag(2), 3, tol = 0, maxit = 1)
lik2 <- kavrel_calclik(a0, y2, x2, v2, diag(2), 1:2)
s2 <- kavrel_estep(a0, lik2, x2, v2, diag(2), 1:2)
check("E-step then M-step is one EM iteration", identical(s2, one$esum) && identical(kavrel_mstep(s2, 3, 8), one$A))
check("flat M-step is S/J", identical(kavrel_mstep(s2, 3.5, 8), s2 / 8))

# A row drawn by augment_ has the capped squared norm; the first check sets B(1,1) = 1/d.
qt6 <- kavrel_qtab(6)
row1 <- kavrel_augment(matrix(0, 3, 3), 1, 6, 1, -4, qt6)
row2 <- kavrel_augment(row1$wfac, 2, 6, 1, row1$seed, qt6)
check("augment row norm", abs((row2$wfac[2, 1]^2 + row2$wfac[2, 2]^2) / row2$rowsq - 1) < 1e-12 && row2$wfac[1, 2] == 0)
cc <- kavrel_checkcon(row2$wfac, 1, 100, numeric(3), row2$wfac[1, 1]^2, matrix(0, 3, 3))
check("checkcon first row", cc$ok && cc$wbinv[1, 1] == 1 / (100 - row2$wfac[1, 1]^2))
cap5 <- kavrel_pchisq(1, 5); qt5 <- kavrel_qtab(5); sd5 <- -3; below <- TRUE
for (i in 1:100) { t5 <- kavrel_rcchisq(5, cap5, sd5, qt5); sd5 <- t5$seed; below <- below && t5$chi <= 1 + 3e-7 }
check("truncated chi-square stays below its cap", below)
kavrel_clear_saved_normal()
check("gamma and chi-square deviates after re-seeding",
      abs(kavrel_gamdev(6, -1)$g / 8.8114891 - 1) < 5e-8 && abs(kavrel_rchisq(2, -1)$chi / 2.5078608 - 1) < 5e-8)
check("the sampler refuses a row outside the factor", grepl("krow", error_text(kavrel_augment(matrix(0, 3, 3), 4, 6, 1, -1, qt6))))

# --- the analysis against kavrel-fit ------------------------------------------------------------

json_value <- function(text, key) {
  at <- regexpr(paste0("\"", key, "\": "), text, fixed = TRUE)
  if (at < 0) stop("no field ", key)
  rest <- substring(text, at + attr(at, "match.length"))
  if (substr(rest, 1, 1) == "[") {
    depth <- 0; chars <- strsplit(rest, "")[[1]]
    for (i in seq_along(chars)) {
      depth <- depth + (chars[i] == "[") - (chars[i] == "]")
      if (depth == 0) break
    }
    body <- substr(rest, 1, i)
    rows <- lengths(regmatches(body, gregexpr("\\[[^][]*\\]", body)))
    nums <- as.numeric(regmatches(body, gregexpr("-?[0-9][0-9.eE+-]*|null", body))[[1]])
    nrows <- length(regmatches(body, gregexpr("\\[[^][]*\\]", body))[[1]])
    if (grepl("^\\[\\[", body)) return(matrix(nums, nrow = nrows, byrow = TRUE))
    return(nums)
  }
  tok <- regmatches(rest, regexpr("^(-?[0-9][0-9.eE+-]*|null|true|false)", rest))
  if (tok %in% c("true", "false")) return(tok == "true")
  as.numeric(tok)
}

fit_exe <- Sys.getenv("KAVREL_FIT", "")
data_file <- file.path(source_dir, "data", "periodontal.csv")
d <- kavrel_read_long_csv(data_file)

# A three-outcome dataset with a covariate, written with 17 significant digits.
dose_file <- tempfile(fileext = ".csv")
local({
  set.seed(4)
  lines <- "group,outcome,estimate,cov:o1,cov:o2,cov:o3,x:dose"
  for (j in 1:12) {
    b <- matrix(rnorm(9), 3) * 0.3; v <- b %*% t(b) + 0.05 * diag(3); dose <- runif(1, 0, 2)
    y <- rnorm(3) * 0.5 + 0.4 * dose
    for (i in 1:3) lines <- c(lines, paste(c(paste0("g", j), paste0("o", i), sprintf("%.17g", c(y[i], v[i, ], dose))),
                                           collapse = ","))
  }
  writeLines(lines, dose_file)
})

compare_with_cli <- function(label, file, data, cli, args) {
  # The R analysis implements the prior-centred proposal with the caps F(1).
  js <- paste(system2(fit_exe, c("--json", "--quiet", "--proposal", "prior-legacy", cli, file), stdout = TRUE,
                      stderr = FALSE), collapse = "\n")
  res <- suppressWarnings(do.call(kavrel_fit, c(list(data$y, data$V, data$X), args)))
  same <- function(got, key) identical(as.vector(as.double(got)), as.vector(as.double(json_value(js, key))))
  check(sprintf("%s: EM iterations and proposal df", label),
        res$mode$iterations == json_value(js, "iterations") && res$sampler$proposal_df == json_value(js, "proposal_df"))
  check(sprintf("%s: mode A, loglik, logpost", label),
        same(res$mode$A, "A") && same(res$mode$loglik, "loglik") && same(res$mode$logpost, "logpost") &&
          same(res$mode$A_std, "A_standardized") && same(res$mode$final_change, "final_change"))
  check(sprintf("%s: mode gamma and standard errors", label),
        same(res$mode$gamma, "gamma") && same(res$mode$gamma_se, "gamma_se"))
  check(sprintf("%s: sampler counters (the rscwish stream)", label),
        res$sampler$ntry == json_value(js, "ntry") && res$sampler$nnormal == json_value(js, "nnormal") &&
          identical(as.double(res$sampler$nreject), json_value(js, "nreject")))
  check(sprintf("%s: weight offset, sum and ESS", label),
        same(res$weights$offset, "offset") && same(res$weights$sum, "sum") && same(res$posterior$ess, "ess"))
  p <- res$posterior
  check(sprintf("%s: posterior of A", label),
        same(p$A_mean, "A_mean") && same(p$A_sd, "A_sd") && same(p$A_std_mean, "A_standardized_mean") &&
          same(p$A_std_sd, "A_standardized_sd"))
  check(sprintf("%s: posterior of gamma", label),
        same(p$gamma_mean, "gamma_mean") && same(p$gamma_sd, "gamma_sd") && same(p$gamma_var, "gamma_var"))
  check(sprintf("%s: posterior of the group means", label),
        same(p$theta_mean, "theta_mean") && same(p$theta_sd, "theta_sd"))
}

if (!nzchar(fit_exe) || !file.exists(fit_exe)) {
  cat("kavrel-fit not built (KAVREL_FIT unset): comparison with the C++ analysis skipped\n")
} else {
  compare_with_cli("fit defaults", data_file, d, c("--draws", "2000", "--seed", "7"), list(draws = 2000L, seed = 7L))
  compare_with_cli("fit options", data_file, d,
                   c("--draws", "1500", "--seed", "-3", "--nu", "4.5", "--proposal-df", "5", "--prior-scale", "0.01,0.02"),
                   list(draws = 1500L, seed = -3L, nu = 4.5, proposal_df = 5L, prior_scale = diag(c(0.01, 0.02))))
  dose <- kavrel_read_long_csv(dose_file)
  check("covariate dataset read", identical(dim(dose$X), c(2L, 12L)))
  compare_with_cli("fit with a covariate", dose_file, dose, c("--draws", "1200", "--seed", "21"),
                   list(draws = 1200L, seed = 21L))
}

# Numbers are read exactly: R's own parser misses the correctly rounded double of these inputs.
hard <- c("-946.115377226823", "-0.002463010407377427", "0.03405622212340308")
check("exact decimal parsing", identical(kavrel_parse_numbers(hard),
                                         c(-0x1.d90ec4ae53f43p+9, -0x1.42d4ea4c7d545p-9, 0x1.16fd1307d9b9fp-5)))
check("unparsable text is refused", grepl("not a number: \"1.5x\"", error_text(kavrel_parse_numbers(c("2", "1.5x")))))

a <- suppressWarnings(kavrel_fit(d$y, d$V, draws = 400L, seed = 5L))
invisible(kavrel_gasdev(-1))  # leaves a polar deviate pending
b <- suppressWarnings(kavrel_fit(d$y, d$V, draws = 400L, seed = 5L))
check("repeated fit in one session is reproducible", identical(a$posterior, b$posterior))

# --- input errors -----------------------------------------------------------------------------

vbad <- d$V; vbad[1, 2, 3] <- 0.5
check("asymmetric V is refused", grepl("V of group 3 is not symmetric", error_text(kavrel_fit(d$y, vbad))))
check("wrong V shape is refused", grepl("V must have dimensions 2 x 2 x 5", error_text(kavrel_fit(d$y, d$V[, , 1:4]))))
check("improper posterior is refused", grepl("the posterior is improper", error_text(kavrel_fit(d$y, d$V, nu = -5))))
check("seed 0 is refused by the sampler", grepl("seed must be nonzero", error_text(kavrel_ran2(0))))
check("probability above 1 is refused", grepl("prob must lie in", error_text(kavrel_qchisq(1.5, 3))))
check("a non-square matrix is refused", grepl("a must be a square matrix", error_text(kavrel_inverse(matrix(1, 2, 3)))))
bad_csv <- tempfile(fileext = ".csv")
writeLines(c("group,outcome,estimate,cov:a,cov:b,x:dose", "g1,a,0.1,0.2,0,1", "g1,b,0.2,0,0.3,2"), bad_csv)
check("covariates must be constant within a group", grepl("covariates of group g1 differ", error_text(kavrel_read_long_csv(bad_csv))))
check("bad pivots are refused", grepl("R_piv", error_text(kavrel_calclik(matrix(0.7), y1, x1, v1, matrix(1), 2L))))

if (failures > 0L) {
  cat(sprintf("%d check(s) failed\n", failures))
  quit(status = 1)
}
cat("all checks passed\n")
