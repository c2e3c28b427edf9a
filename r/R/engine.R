# The bridge to the engine's C interface: handles, options, results and classed conditions.

.status_class <- c("kavrel_input_error", "kavrel_option_error", "kavrel_analysis_error",
                   "kavrel_limit_error", "kavrel_interrupt", "kavrel_not_found_error",
                   "kavrel_internal_error", "kavrel_nonfinite_error")

#' Conditions signalled by kavrel
#'
#' Every failure of the engine is signalled as an R error condition whose class says what
#' went wrong, so that callers can handle one kind with \code{tryCatch}:
#' \describe{
#'   \item{\code{kavrel_input_error}}{the data: a file, a line, a field or a value (a file
#'     that cannot be read, a malformed row, a covariance matrix that is not positive
#'     definite, arrays of the wrong shape, ...).}
#'   \item{\code{kavrel_option_error}}{an option name or value.}
#'   \item{\code{kavrel_analysis_error}}{data and options that the analysis cannot use (for
#'     example an improper posterior).}
#'   \item{\code{kavrel_limit_error}}{an attempt, time or memory budget was reached.}
#'   \item{\code{kavrel_interrupt}}{the analysis was stopped by a user interrupt or by the
#'     progress function; it also inherits from \code{"interrupt"}.}
#'   \item{\code{kavrel_not_found_error}, \code{kavrel_internal_error}}{no result of that
#'     name; anything else.}
#'   \item{\code{kavrel_nonfinite_error}}{the analysis ran, but a number of its report is NaN
#'     or infinite (where \code{kavrel-fit} exits with status 3); the message names each and
#'     the likely cause, the condition's \code{fit} holds the fit, and it also inherits from
#'     \code{kavrel_analysis_error}.}
#' }
#' Each inherits from \code{"kavrel_error"}, \code{"error"} and \code{"condition"} and
#' carries the engine's message (which names the file, line and field where the problem is
#' tied to them) and the fields \code{code} (the engine's status code), \code{line} and
#' \code{field} (1-based, 0 when not tied to one).
#'
#' @param message the message.
#' @param class the specific class, e.g. \code{"kavrel_input_error"}.
#' @param code,line,field the engine's status code, and the line and field of the input.
#' @param call the call to record (default none).
#' @return \code{kavrel_error} returns the condition object (it does not signal it).
#' @examples
#' bad <- tempfile(fileext = ".csv")
#' writeLines(c("group,outcome,estimate,cov:a", "g1,a,oops,0.1"), bad)
#' tryCatch(kavrel_read_csv(bad), kavrel_input_error = function(e)
#'   cat("line", e$line, "field", e$field, ":", conditionMessage(e), "\n"))
#' @export
kavrel_error <- function(message, class = "kavrel_input_error", code = NA_integer_,
                         line = 0L, field = 0L, call = NULL) {
  extra <- if (identical(class, "kavrel_interrupt")) "interrupt" else NULL
  structure(class = c(class, "kavrel_error", extra, "error", "condition"),
            list(message = message, call = call, code = code, line = line, field = field))
}

.signal_engine_error <- function(e) {
  code <- as.integer(e$code)
  class <- if (code >= 1L && code <= length(.status_class)) .status_class[code] else "kavrel_internal_error"
  stop(kavrel_error(e$message, class, code, as.integer(e$line), as.integer(e$field)))
}

# Value of an engine call, or the engine's error signalled as a condition.
.engine <- function(result) {
  if (!is.null(result$error)) .signal_engine_error(result$error)
  result$value
}

.input_error <- function(fmt, ...) stop(kavrel_error(sprintf(fmt, ...), "kavrel_input_error"))
.option_error <- function(fmt, ...) stop(kavrel_error(sprintf(fmt, ...), "kavrel_option_error"))

#' The engine's version and option names
#'
#' \code{kavrel_engine_version()} gives the version of the engine's C interface this package
#' was built for and the one of the loaded library. \code{kavrel_option_names()} lists the
#' options that \code{\link{kavrel_fit}} passes on through its \code{options} argument: the
#' long flags of \code{kavrel-fit} without their dashes.
#' @return An integer vector \code{c(built = , loaded = )}; a character vector.
#' @examples
#' kavrel_engine_version()
#' kavrel_option_names()
#' @export
kavrel_engine_version <- function() {
  v <- .Call(C_kv_api_version)
  c(built = v[1], loaded = v[2])
}

#' @rdname kavrel_engine_version
#' @export
kavrel_option_names <- function() .Call(C_kv_option_names)

# An option value as the text the engine parses: doubles with 17 significant digits (exact),
# vectors and matrices as comma-separated values in column-major order.
.option_text <- function(name, value) {
  if (is.logical(value) && length(value) == 1 && !is.na(value)) return(if (value) "true" else "false")
  if (is.character(value) && length(value) == 1 && !is.na(value)) return(value)
  if (is.numeric(value) && length(value) >= 1) {
    if (anyNA(value)) .option_error("option %s: missing value", name)
    return(paste(sprintf("%.17g", as.double(value)), collapse = ","))
  }
  .option_error("option %s: expected a number, a numeric vector, a string or TRUE/FALSE", name)
}

.options_vector <- function(options) {
  if (!length(options)) return(stats::setNames(character(0), character(0)))
  if (is.null(names(options)) || any(!nzchar(names(options))))
    .option_error("options must be a named list (names as in kavrel_option_names())")
  values <- vapply(names(options), function(n) .option_text(n, options[[n]]), "")
  stats::setNames(values, names(options))
}
