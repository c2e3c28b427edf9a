# kavrel_fit_many: the seed rule, and that a batch gives exactly the single fits whatever runs
# it (this session, background R processes of a future plan), a failing dataset reported.

test_that("seeds follow the documented rule", {
  # The values of an independent implementation of FNV-1a 64 and SplitMix64.
  expect_identical(kavrel_batch_seed(1, c("a", "b")), c(731774371L, 1803108997L))
  expect_identical(kavrel_batch_seed(-5, "study 7"), 316607838L)
  expect_identical(kavrel_batch_seed(2147483647, ""), 1158337800L)
})

batch_data <- function() {
  y <- c(0.1, 0.5, -0.2, 0.3, 0.0, 0.4)
  list(trials = bundled_csv(),
       arrays = list(y = y, V = rep(0.05, 6)),
       broken = list(y = c(0.1, Inf), V = c(0.05, 0.05)),
       regression = list(y = y, V = rep(0.05, 6), X = 1:6))
}

same_batch <- function(a, b) {
  expect_identical(names(a), names(b))
  for (i in seq_along(a)) {
    expect_identical(a[[i]][c("name", "seed", "ok", "kind", "message")],
                     b[[i]][c("name", "seed", "ok", "kind", "message")])
    if (a[[i]]$ok) {
      expect_identical(coef(a[[i]]$fit), coef(b[[i]]$fit))
      expect_identical(vcov(a[[i]]$fit), vcov(b[[i]]$fit))
      expect_identical(kavrel_report(a[[i]]$fit, "json"), kavrel_report(b[[i]]$fit, "json"))
    }
  }
}

test_that("each result is the single fit with the derived seed, failures reported", {
  serial <- kavrel_fit_many(batch_data(), seed = 7, draws = 400, parallel = FALSE)
  expect_s3_class(serial, "kavrel_batch")
  expect_identical(vapply(serial, `[[`, TRUE, "ok"), c(trials = TRUE, arrays = TRUE, broken = FALSE,
                                                      regression = TRUE))
  expect_identical(serial$broken$kind, "input")
  single <- kavrel_fit(kavrel_read_csv(bundled_csv()), seed = kavrel_batch_seed(7, "trials"),
                       draws = 400, progress = FALSE)
  expect_identical(kavrel_report(single, "json"), kavrel_report(serial$trials$fit, "json"))
  expect_output(print(serial), "4 datasets, 3 analysed, 1 failed")
})

test_that("background R processes of a future plan give the same bits", {
  skip_if_not_installed("future.apply")
  serial <- kavrel_fit_many(batch_data(), seed = 7, draws = 400, parallel = FALSE)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  same_batch(serial, kavrel_fit_many(batch_data(), seed = 7, draws = 400))
})

test_that("a batch source is listed by the engine", {
  lines <- readLines(bundled_csv())
  lines <- lines[!grepl("^\\s*(#|$)", lines)]
  source <- tempfile(fileext = ".csv")
  on.exit(unlink(source), add = TRUE)
  writeLines(c(paste0("dataset,", lines[1]), paste0("first,", lines[-1]), paste0("second,", lines[-1])),
             source)
  b <- kavrel_fit_many(source, draws = 400, parallel = FALSE)
  expect_identical(names(b), c("first", "second"))
  expect_identical(unname(vapply(b, `[[`, 0L, "seed")), kavrel_batch_seed(1, c("first", "second")))
  expect_error(kavrel_fit_many(file.path(tempdir(), "absent-dir")), class = "kavrel_input_error")
})
