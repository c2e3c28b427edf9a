# Shared helpers of the tests.

bundled_csv <- function() system.file("extdata", "periodontal.csv", package = "kavrel")

# kavrel-fit of the same installation: KAVREL_FIT, else on the PATH, else in the bin/ of the
# pkg-config prefix of the host library. "" when none is found.
kavrel_fit_program <- function() {
  exe <- Sys.getenv("KAVREL_FIT", "")
  if (nzchar(exe) && file.exists(exe)) return(exe)
  exe <- Sys.which("kavrel-fit")
  if (nzchar(exe)) return(unname(exe))
  prefix <- suppressWarnings(tryCatch(system2("pkg-config", c("--variable=prefix", "kavrel-host"),
                                              stdout = TRUE, stderr = FALSE), error = function(e) ""))
  exe <- file.path(prefix[1], "bin", "kavrel-fit")
  if (length(prefix) && nzchar(prefix[1]) && file.exists(exe)) exe else ""
}

# The JSON report of kavrel-fit on file with the flags args, parsed exactly (jsonlite reads
# numbers with strtod, so "%.17g" text round-trips to the same doubles).
cli_json <- function(file, args) {
  exe <- kavrel_fit_program()
  if (!nzchar(exe)) testthat::skip("kavrel-fit not found (set KAVREL_FIT)")
  testthat::skip_if_not_installed("jsonlite")
  out <- suppressWarnings(system2(exe, c("--json", "--quiet", args, file), stdout = TRUE, stderr = FALSE))
  jsonlite::fromJSON(paste(out, collapse = "\n"), simplifyVector = TRUE)
}

# An r x r (or p x p) JSON matrix (rows of arrays) as an R matrix.
json_matrix <- function(x) if (is.matrix(x)) x else matrix(unlist(x), nrow = length(x), byrow = TRUE)

quiet_fit <- function(..., progress = FALSE) suppressWarnings(kavrel_fit(..., progress = progress))

periodontal_fit <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) cache <<- quiet_fit(kavrel_read_csv(bundled_csv()), draws = 2000, seed = 3)
    cache
  }
})

# Each case of a table: list(call = quote(...), message = fragment), signalling class.
expect_error_cases <- function(cases, class, env = parent.frame()) {
  for (case in cases) {
    e <- tryCatch(eval(case$call, env), error = function(e) e)
    expect_s3_class(e, if (is.null(case$class)) class else case$class)
    expect_match(conditionMessage(e), case$message, fixed = TRUE)
  }
}
