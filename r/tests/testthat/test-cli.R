# The R fit and kavrel-fit --json of the same installation agree bit for bit: the same data,
# settings and seed give the same doubles (the settings pass through the engine's option
# table, numbers as exact 17-digit text).

# A three-outcome dataset with a covariate, its values written with 17 significant digits.
dose_csv <- function() {
  path <- tempfile(fileext = ".csv")
  lines <- "group,outcome,estimate,cov:o1,cov:o2,cov:o3,x:dose"
  withr::local_seed(4)
  for (j in 1:12) {
    b <- matrix(rnorm(9), 3) * 0.3
    v <- b %*% t(b) + 0.05 * diag(3)
    dose <- runif(1, 0, 2)
    y <- rnorm(3) * 0.5 + 0.4 * dose
    for (i in 1:3)
      lines <- c(lines, paste(c(paste0("g", j), paste0("o", i), sprintf("%.17g", c(y[i], v[i, ], dose))),
                              collapse = ","))
  }
  writeLines(lines, path)
  path
}

expect_same_as_cli <- function(fit, js) {
  m <- fit$mode; p <- fit$posterior; s <- fit$sampler
  same <- function(got, want, what) expect_identical(unname(as.vector(got)), as.vector(as.double(want)), label = what)
  expect_identical(m$iterations, as.integer(js$mode$iterations))
  expect_identical(m$converged, js$mode$converged)
  expect_identical(s$proposal_df, as.integer(js$settings$proposal_df))
  same(fit$nu, js$settings$nu, "nu")
  same(fit$prior_scale, json_matrix(js$prior_scale), "prior scale")
  same(m$A, json_matrix(js$mode$A), "mode A")
  same(m$A_std, json_matrix(js$mode$A_standardized), "mode A standardized")
  same(m$loglik, js$mode$loglik, "loglik"); same(m$logpost, js$mode$logpost, "logpost")
  same(m$final_change, js$mode$final_change, "final change")
  same(m$gamma, js$mode$gamma, "mode gamma"); same(m$gamma_se, js$mode$gamma_se, "gamma se")
  same(m$gamma_cov, json_matrix(js$mode$gamma_cov), "gamma cov")
  same(c(s$ntry, s$nrowdraw, s$nnormal), c(js$sampler$ntry, js$sampler$nrowdraw, js$sampler$nnormal), "sampler counters")
  same(s$nreject, js$sampler$nreject, "rejections by row")
  same(s$acceptance_rate, js$sampler$acceptance_rate, "acceptance rate")
  same(c(fit$weights$offset, fit$weights$sum, p$ess), c(js$weights$offset, js$weights$sum, js$weights$ess), "weights")
  same(p$A_mean, json_matrix(js$posterior$A_mean), "E(A)"); same(p$A_sd, json_matrix(js$posterior$A_sd), "SD(A)")
  same(p$A_std_mean, json_matrix(js$posterior$A_standardized_mean), "E(A~)")
  same(p$A_std_sd, json_matrix(js$posterior$A_standardized_sd), "SD(A~)")
  same(p$gamma_mean, js$posterior$gamma_mean, "E(gamma)"); same(p$gamma_sd, js$posterior$gamma_sd, "SD(gamma)")
  same(p$gamma_var, json_matrix(js$posterior$gamma_var), "Var(gamma)")
  same(p$theta_mean, json_matrix(js$posterior$theta_mean), "E(theta)")
  same(p$theta_sd, json_matrix(js$posterior$theta_sd), "SD(theta)")
  expect_identical(fit$warnings, as.character(unlist(js$warnings)))
  expect_identical(fit$names$outcomes, js$outcomes)
  expect_identical(fit$names$groups, js$groups)
  expect_identical(fit$names$coefficients, js$coefficients)
}

cases <- list(
  list(name = "the main job: defaults, 10000 draws, seed 1", cli = character(0), r = list()),
  list(name = "seed and draws", cli = c("--draws", "2000", "--seed", "7"), r = list(draws = 2000, seed = 7)),
  list(name = "prior, proposal and prior scale", cli = c("--draws", "1500", "--seed", "-3", "--nu", "4.5",
       "--proposal-df", "5", "--prior-scale", "0.01,0.02"),
       r = list(draws = 1500, seed = -3, nu = 4.5, proposal_df = 5, prior_scale = diag(c(0.01, 0.02)))),
  list(name = "the earlier default proposal", cli = c("--draws", "1500", "--proposal", "posterior-wishart"),
       r = list(draws = 1500, options = list(proposal = "posterior-wishart"))),
  list(name = "the default before the matrix Beta family", cli = c("--draws", "1500", "--proposal", "posterior-mirrored"),
       r = list(draws = 1500, options = list(proposal = "posterior-mirrored"))),
  list(name = "EM settings", cli = c("--draws", "500", "--tol", "1e-6", "--maxit", "40"),
       r = list(draws = 500, tol = 1e-6, maxit = 40)),
  list(name = "weighting on three threads", cli = c("--draws", "2000", "--threads", "3"),
       r = list(draws = 2000, threads = 3)),
  # R passes 10/3 as text: only all 17 digits give the CLI's double
  list(name = "a setting that needs 17 digits", cli = c("--draws", "800", "--nu", "3.3333333333333335"),
       r = list(draws = 800, nu = 10 / 3)))

for (case in cases) {
  test_that(paste("bundled data as kavrel-fit:", case$name), {
    js <- cli_json(bundled_csv(), case$cli)
    fit <- do.call(quiet_fit, c(list(kavrel_read_csv(bundled_csv())), case$r))
    expect_same_as_cli(fit, js)
  })
}

test_that("arrays, the data frame and the file give the same fit", {
  js <- cli_json(bundled_csv(), c("--draws", "2000", "--seed", "7"))
  d <- kavrel_read_csv(bundled_csv())
  expect_same_as_cli(quiet_fit(d$y, d$V, draws = 2000, seed = 7, group_names = d$groups), js)
  data("periodontal", package = "kavrel", envir = environment())
  f <- suppressWarnings(kavrel(yi ~ 1, V = periodontal_V, data = periodontal, study = author,
                               outcome = outcome, draws = 2000, seed = 7, progress = FALSE))
  expect_same_as_cli(f, js)
})

test_that("a three-outcome dataset with a covariate as kavrel-fit", {
  path <- dose_csv()
  js <- cli_json(path, c("--draws", "1200", "--seed", "21"))
  d <- kavrel_read_csv(path)
  expect_identical(dim(d$X), c(2L, 12L))
  expect_same_as_cli(quiet_fit(d, draws = 1200, seed = 21), js)
})

test_that("repeated fits in one session are reproducible", {
  d <- kavrel_read_csv(bundled_csv())
  a <- quiet_fit(d, draws = 400, seed = 5)
  invisible(kavrel_gasdev(-1))  # leaves a polar deviate pending in the library
  b <- quiet_fit(d, draws = 400, seed = 5)
  expect_identical(a$posterior, b$posterior)
  expect_identical(a$sampler, b$sampler)
})
