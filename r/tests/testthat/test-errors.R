# Failures reach R as classed conditions carrying the engine's message, line and field; the
# analysis can be stopped from the progress function and by an interrupt.

header <- "group,outcome,estimate,cov:a,cov:b"
good_rows <- c("g1,a,0.1,0.2,0.05", "g1,b,0.3,0.05,0.4", "g2,a,0.2,0.3,0.1", "g2,b,0.1,0.1,0.5",
               "g3,a,-0.1,0.25,0", "g3,b,0.2,0,0.3")

read_text <- function(lines) {
  path <- tempfile(fileext = ".csv")
  writeLines(lines, path)
  list(path = path, result = tryCatch(kavrel_read_csv(path), error = function(e) e))
}

reader_cases <- list(
  list(name = "a number that does not parse", lines = c(header, "g1,a,0.1x,0.2,0.05"), line = 2L, field = 3L,
       message = "not a number"),
  list(name = "a missing value", lines = c(header, good_rows[1], "g1,b,0.3,,0.4"), line = 3L, field = 4L,
       message = "missing value"),
  list(name = "an outcome the header does not name", lines = c(header, "g1,c,0.1,0.2,0.05"), line = 2L, field = 2L,
       message = "unknown outcome"),
  list(name = "a repeated row", lines = c(header, good_rows[1:2], good_rows[1]), line = 4L, field = 2L,
       message = "duplicate row"))

for (case in reader_cases) {
  test_that(paste("the reader names file, line and field:", case$name), {
    got <- read_text(case$lines)
    e <- got$result
    expect_s3_class(e, "kavrel_input_error")
    expect_s3_class(e, "kavrel_error")
    expect_identical(c(e$line, e$field), c(case$line, case$field))
    expect_match(conditionMessage(e), case$message, fixed = TRUE)
    expect_match(conditionMessage(e), basename(got$path), fixed = TRUE)
    expect_match(conditionMessage(e), sprintf(":%d:", case$line), fixed = TRUE)
  })
}

test_that("text in memory is read as a file is, its name in the messages", {
  lines <- readLines(bundled_csv())
  from_text <- kavrel_read_csv(text = lines, source = "periodontal text")
  from_file <- kavrel_read_csv(bundled_csv())
  expect_identical(from_text[c("y", "V", "X", "outcomes", "groups")], from_file[c("y", "V", "X", "outcomes", "groups")])
  e <- tryCatch(kavrel_read_csv(text = c(header, "g1,a,0.1x,0.2,0.05"), source = "pasted"), error = function(e) e)
  expect_s3_class(e, "kavrel_input_error")
  expect_match(conditionMessage(e), "^pasted:2: field 3")
  expect_identical(kavrel_read_csv(text = charToRaw(paste(lines, collapse = "\n")))$y, from_file$y)
})

test_that("the engine's version and option names", {
  v <- kavrel_engine_version()
  expect_identical(v[["built"]], v[["loaded"]])
  expect_true(all(c("draws", "seed", "nu", "prior-scale", "proposal-df", "tol", "maxit") %in% kavrel_option_names()))
})

test_that("a missing file is an input error naming it", {
  path <- file.path(tempdir(), "no-such-file.csv")
  expect_error(kavrel_read_csv(path), "no-such-file.csv", class = "kavrel_input_error")
})

test_that("option and analysis errors have their own classes", {
  d <- kavrel_read_csv(bundled_csv())
  cases <- list(
    list(call = quote(kavrel_fit(d, options = list(`no-such-option` = 1))), message = "no-such-option"),
    list(call = quote(kavrel_fit(d, draws = "many")), message = "many"),
    list(call = quote(kavrel_fit(d, nu = -5)), message = "improper", class = "kavrel_error"),
    list(call = quote(kavrel_fit(d, draws = 0)), message = "draws", class = "kavrel_error"),
    list(call = quote(kavrel_fit(d, progress = "yes")), message = "progress"))
  expect_error_cases(cases, "kavrel_option_error")
})

test_that("array inputs are checked before they reach the engine", {
  d <- kavrel_read_csv(bundled_csv())
  vbad <- d$V; vbad[1, 2, 3] <- 0.5
  cases <- list(
    list(call = quote(kavrel_fit(d$y, vbad)), message = "group 3"),
    list(call = quote(kavrel_fit(d$y, d$V[, , 1:4])), message = "V must have dimensions 2 x 2 x 5"),
    list(call = quote(kavrel_fit(d$y, d$V, X = 1:4)), message = "5 values needed, got 4"),
    list(call = quote(kavrel_fit(d$y, d$V, X = matrix(1, 2, 4))), message = "J = 5 columns"),
    list(call = quote(kavrel_fit(d$y, d$V, group_names = c("a", "b"))), message = "group_names must have 5"),
    list(call = quote(kavrel_fit(d, d$V)), message = "come with the dataset"),
    list(call = quote(kavrel_fit(d$y, d$V, X = d$X)), message = "row 1 of X is all ones and intercept = TRUE"))
  expect_error_cases(cases, "kavrel_input_error")
})

test_that("the formula interface refuses what it cannot use, naming rows", {
  data("periodontal", package = "kavrel", envir = environment())
  dup <- periodontal[c(1:10, 3), ]
  dupV <- diag(c(periodontal$vi, periodontal$vi[3]))
  varying <- periodontal; varying$year[2] <- 1999
  linked <- periodontal_V; linked[1, 3] <- linked[3, 1] <- 0.001
  cases <- list(
    list(call = quote(kavrel(yi ~ 1, dupV, dup, trial, outcome)), message = "row 11 of data repeats outcome PD of study 2"),
    list(call = quote(kavrel(yi ~ year, periodontal_V, varying, trial, outcome)),
         message = "moderator year differs between the rows of study 1 (rows 1 and 2)"),
    list(call = quote(kavrel(yi ~ 1, linked, periodontal, trial, outcome)), message = "links rows 3 and 1"),
    list(call = quote(kavrel(yi ~ 1, periodontal_V[1:9, 1:9], periodontal, trial, outcome)), message = "n x n matrix"),
    list(call = quote(kavrel(yi ~ 1, list(diag(2)), periodontal, trial, outcome)), message = "one matrix per study (5)"),
    list(call = quote(kavrel(yi ~ outcome, periodontal_V, periodontal, trial, outcome)),
         message = "must not involve the outcome column"),
    list(call = quote(kavrel(yi ~ 1, periodontal_V, periodontal, "nothing", outcome)), message = "no column \"nothing\""),
    list(call = quote(kavrel(yi ~ 1, periodontal_V, periodontal, trial, outcome, draw = 10)),
         message = "unknown setting draw", class = "kavrel_option_error"))
  expect_error_cases(cases, "kavrel_input_error")
})

test_that("the formula interface takes V as a matrix, a list or variances", {
  data("periodontal", package = "kavrel", envir = environment())
  run <- function(V, data = periodontal) suppressWarnings(
    kavrel(yi ~ 1, V = V, data = data, study = trial, outcome = outcome, draws = 300, progress = FALSE))
  blocks <- lapply(1:5, function(t) periodontal_V[2 * t - 1:0, 2 * t - 1:0])
  from_matrix <- run(periodontal_V)
  expect_identical(coef(run(blocks)), coef(from_matrix))
  # blocks in another order, their dimnames naming the outcomes
  named <- lapply(blocks, function(b) { b <- b[2:1, 2:1]; dimnames(b) <- list(c("AL", "PD"), c("AL", "PD")); b })
  expect_identical(coef(run(named)), coef(from_matrix))
  shuffled <- c(2, 1, 4, 3, 6, 5, 8, 7, 10, 9)
  # rows in another order: the V blocks follow the rows, the outcomes keep the factor order
  expect_identical(coef(run(periodontal_V[shuffled, shuffled], periodontal[shuffled, ])), coef(from_matrix))
  # subset, evaluated in the data, selects rows of data and of V
  recent <- suppressWarnings(kavrel(yi ~ 1, V = periodontal_V, data = periodontal, study = trial, outcome = outcome,
                                    subset = year >= 1982, draws = 300, progress = FALSE))
  expect_identical(recent$names$groups, c("1", "2", "4", "5"))
  expect_identical(unname(recent$data$V[, , 3]), unname(periodontal_V[7:8, 7:8]))
  diagonal <- run(periodontal$vi)
  expect_identical(unname(diagonal$data$V[1, 2, ]), rep(0, 5))
  # a study without one outcome: missing estimate, its row and column not used
  partial <- tryCatch(run(periodontal_V[-2, -2], periodontal[-2, ]), error = function(e) e)
  if (!inherits(partial, "error")) {
    expect_true(is.nan(partial$data$y[2, 1]))
    expect_identical(nobs(partial), 9L)
  } else {
    expect_s3_class(partial, "kavrel_input_error")
    expect_match(conditionMessage(partial), "study 1 has no row for outcome AL", fixed = TRUE)
  }
})

test_that("the progress function sees the stages and can stop the analysis", {
  d <- kavrel_read_csv(bundled_csv())
  stages <- character(0)
  fit <- quiet_fit(d, draws = 3000, progress = function(stage, fraction) {
    stages <<- c(stages, stage)
    stopifnot(fraction >= 0, fraction <= 1)
    TRUE
  })
  expect_true(all(c("sampling", "weighting") %in% stages))
  stop_now <- function(stage, fraction) FALSE
  e <- tryCatch(kavrel_fit(d, draws = 3000, progress = stop_now), error = function(e) e)
  expect_s3_class(e, "kavrel_interrupt")
  expect_s3_class(e, "interrupt")
  expect_match(conditionMessage(e), "stopped by the progress function", fixed = TRUE)
  failing <- function(stage, fraction) stop("progress display broke")
  e <- tryCatch(kavrel_fit(d, draws = 3000, progress = failing), error = function(e) e)
  expect_s3_class(e, "kavrel_interrupt")
  expect_match(conditionMessage(e), "progress display broke", fixed = TRUE)
  # the engine is usable again, with the same numbers
  again <- quiet_fit(d, draws = 3000)
  expect_identical(again$posterior, fit$posterior)
})

test_that("a user interrupt stops the analysis with a kavrel_interrupt", {
  skip_on_os("windows")
  d <- kavrel_read_csv(bundled_csv())
  interrupt_me <- function(stage, fraction) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(0.2)
    TRUE
  }
  e <- tryCatch(kavrel_fit(d, draws = 3000, progress = interrupt_me), condition = function(e) e)
  expect_s3_class(e, "kavrel_interrupt")
  expect_identical(conditionMessage(e), "the analysis was interrupted")
})

test_that("an interrupt during the engine's work stops it without a progress function", {
  skip_on_os("windows")
  skip_if_not_installed("parallel")
  d <- kavrel_read_csv(bundled_csv())
  parent <- Sys.getpid()
  # a child process interrupts this one while the sampler runs (2e6 draws take seconds)
  child <- parallel::mcparallel({ Sys.sleep(0.5); tools::pskill(parent, tools::SIGINT) })
  e <- tryCatch(kavrel_fit(d, draws = 2e6, progress = FALSE), condition = function(e) e)
  parallel::mccollect(child)
  expect_s3_class(e, "kavrel_interrupt")
  expect_identical(conditionMessage(e), "the analysis was interrupted")
  expect_s3_class(quiet_fit(d, draws = 100), "kavrel_fit")
})

test_that("a fit cannot be started from inside a fit's progress function", {
  d <- kavrel_read_csv(bundled_csv())
  inner <- NULL
  nested <- function(stage, fraction) {
    if (is.null(inner)) inner <<- tryCatch(kavrel_fit(d, draws = 10), error = function(e) e)
    TRUE
  }
  quiet_fit(d, draws = 500, progress = nested)
  expect_match(conditionMessage(inner), "already running")
})

test_that("saved fits keep their results; the engine handle is not needed", {
  fit <- periodontal_fit()
  path <- tempfile(fileext = ".rds")
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_identical(coef(back), coef(fit))
  expect_output(print(summary(back)), "Coefficients")
  # a dataset restored from a saved session is rebuilt from its arrays
  d <- kavrel_read_csv(bundled_csv())
  saveRDS(d, path)
  expect_identical(coef(quiet_fit(readRDS(path), draws = 2000, seed = 3)), coef(fit))
})

test_that("a fit whose numbers are not all finite is an error with the fit, where kavrel-fit exits 3", {
  # Five trials, one outlier of 1e10 among estimates of -0.2: the GLS variance comes out negative.
  y <- rbind(c(-0.2, -0.2, -0.2, -0.2, 1e10), rep(-0.2, 5))
  V <- array(c(0.0075, 0.003, 0.003, 0.0077), c(2, 2, 5))
  e <- tryCatch(suppressWarnings(kavrel_fit(y, V, draws = 300, progress = FALSE)),
                kavrel_nonfinite_error = function(e) e)
  expect_s3_class(e, "kavrel_analysis_error")
  expect_match(conditionMessage(e), "NaN")
  expect_s3_class(e$fit, "kavrel_fit")
})
