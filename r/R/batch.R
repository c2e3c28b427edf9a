# Many analyses at once: kavrel_fit_many and the seed rule of batches.

#' Analyse many datasets at once
#'
#' Fits every dataset with \code{\link{kavrel_fit}}, each with its own seed derived from one
#' master seed and the dataset's name by the rule of \code{kavrel-fit --batch} (see
#' \code{kavrel_batch_seed}), so that a result never depends on the order, the number of
#' workers or the machine that ran it. The analyses run through \pkg{future.apply} when it is
#' installed and \code{parallel} is \code{TRUE}: with \code{future::plan(multisession)} they run
#' in background R processes, with a cluster plan on other machines (the library's random
#' generator is process-wide, so parallel analyses need separate processes). A dataset that
#' fails is reported in its outcome and never stops the others.
#'
#' @param datasets one of: a single string naming a batch source, as for
#'   \code{kavrel-fit --batch} (a directory of \code{*.csv} files, a CSV whose first column is
#'   \code{dataset}, or a manifest listing dataset files; read by each worker, so on a cluster
#'   the path must be visible to the workers); a named list of datasets, each a file name, a
#'   \code{"kavrel_data"} object or a list of \code{kavrel_fit} arguments (\code{y}, \code{V},
#'   \code{X}, ...); or an unnamed list or character vector of files (named by their file names
#'   without \code{.csv}).
#' @param seed the master seed.
#' @param ... further arguments of \code{\link{kavrel_fit}} (\code{draws}, \code{nu},
#'   \code{options}, ...), the same for every dataset.
#' @param intercept add an intercept before the covariates (as in \code{kavrel_fit}).
#' @param parallel run through \code{future.apply::future_lapply} (the current
#'   \code{future::plan}) when \pkg{future.apply} is installed; \code{FALSE} runs them one after
#'   the other in this session.
#' @return An object of class \code{"kavrel_batch"}: a list with one element per dataset, in
#'   the order given, each a list with \code{name}, \code{index}, \code{seed}, \code{ok},
#'   \code{fit} (the \code{"kavrel_fit"}, or \code{NULL}; kept for \code{"nonfinite"}), and on
#'   failure \code{kind} (\code{"input"}, \code{"option"}, \code{"analysis"},
#'   \code{"nonfinite"}, \code{"limit"} or \code{"internal"})
#'   and \code{message}. Every fit equals \code{kavrel_fit(data, seed =
#'   kavrel_batch_seed(seed, name), ...)} bit for bit, whatever the plan.
#' @examples
#' f <- system.file("extdata", "periodontal.csv", package = "kavrel")
#' b <- kavrel_fit_many(list(first = f, second = f), draws = 500, parallel = FALSE)
#' b
#' coef(b[[2]]$fit)
#' @export
kavrel_fit_many <- function(datasets, seed = 1L, ..., intercept = TRUE, parallel = TRUE) {
  tasks <- .batch_tasks(datasets, seed)
  if (isTRUE(parallel) && requireNamespace("future.apply", quietly = TRUE)) {
    # The library draws its own random numbers: R's stream is not used, and not needed.
    outcomes <- future.apply::future_lapply(tasks, .batch_task, intercept = intercept, ...,
                                            future.seed = FALSE, future.packages = "kavrel")
  } else {
    outcomes <- lapply(tasks, .batch_task, intercept = intercept, ...)
  }
  names(outcomes) <- vapply(tasks, `[[`, "", "name")
  structure(outcomes, class = "kavrel_batch")
}

#' @rdname kavrel_fit_many
#' @param names dataset names.
#' @details \code{kavrel_batch_seed(seed, names)} gives the seeds:
#'   \eqn{1 + (SplitMix64(uint64(seed) XOR FNV1a64(name)) mod 2147483646)}, where the master
#'   seed is taken as a sign-extended 64-bit integer and FNV-1a runs over the UTF-8 bytes of the
#'   name (the rule of \code{kavrel-fit --batch}, described in the project's docs/batch.md).
#' @export
kavrel_batch_seed <- function(seed, names) {
  if (!is.numeric(seed) || length(seed) != 1 || is.na(seed) || seed != round(seed) ||
      abs(seed) > .Machine$integer.max)
    .option_error("seed must be a single integer")
  .Call(C_kv_batch_seed, as.integer(seed), enc2utf8(as.character(names)))
}

#' @export
print.kavrel_batch <- function(x, ...) {
  ok <- vapply(x, `[[`, TRUE, "ok")
  cat(sprintf("kavrel batch: %d datasets, %d analysed, %d failed\n", length(x), sum(ok), sum(!ok)))
  rows <- data.frame(dataset = names(x), seed = vapply(x, `[[`, 0L, "seed"),
                     status = ifelse(ok, "ok", vapply(x, `[[`, "", "kind")),
                     message = vapply(x, `[[`, "", "message"), stringsAsFactors = FALSE)
  print(rows, row.names = FALSE, right = FALSE)
  invisible(x)
}

# One task per dataset: its name, position, seed and what the worker needs to read it.
.batch_tasks <- function(datasets, seed) {
  if (is.character(datasets) && length(datasets) == 1 && is.null(names(datasets)) &&
      (dir.exists(datasets) || !grepl("\\.csv$", datasets, ignore.case = TRUE) ||
       .is_dataset_column_csv(datasets))) {
    source <- path.expand(datasets)
    nm <- .engine(.Call(C_kv_batch_names, source))
    seeds <- kavrel_batch_seed(seed, nm)
    return(lapply(seq_along(nm), function(i)
      list(name = nm[i], index = i, seed = seeds[i], what = "source", source = source)))
  }
  if (is.character(datasets)) datasets <- as.list(datasets)
  if (!is.list(datasets) || inherits(datasets, "kavrel_data"))
    .input_error("datasets must be a batch source, or a list of datasets")
  nm <- names(datasets)
  if (is.null(nm)) {
    nm <- vapply(seq_along(datasets), function(i) {
      d <- datasets[[i]]
      if (is.character(d) && length(d) == 1) sub("\\.csv$", "", basename(d)) else as.character(i)
    }, "")
  }
  if (anyNA(nm) || any(nm == "")) .input_error("every dataset needs a name")
  if (anyDuplicated(nm))
    .input_error("two datasets are named '%s' (dataset names must be unique: they fix the seeds)",
                 nm[anyDuplicated(nm)])
  seeds <- kavrel_batch_seed(seed, nm)
  lapply(seq_along(nm), function(i)
    list(name = nm[i], index = i, seed = seeds[i], what = "data", data = datasets[[i]]))
}

.is_dataset_column_csv <- function(path) {
  if (!file.exists(path)) return(FALSE)
  lines <- readLines(path, n = 50, warn = FALSE)
  lines <- lines[!grepl("^\\s*(#|$)", lines)]
  length(lines) > 0 && grepl("^\\s*\"?dataset\"?\\s*(,|$)", lines[1])
}

.batch_kind <- function(e) {
  for (k in c("nonfinite", "input", "option", "analysis", "limit"))
    if (inherits(e, paste0("kavrel_", k, "_error"))) return(k)
  "internal"
}

.batch_task <- function(task, intercept, ...) {
  done <- function(fit, kind = "", message = "", ok = !is.null(fit))
    list(name = task$name, index = task$index, seed = task$seed, ok = ok, fit = fit,
         kind = kind, message = message)
  tryCatch({
    data <- if (task$what == "source") {
      .engine_data(.engine(.Call(C_kv_batch_dataset, task$source, task$index, isTRUE(intercept))),
                   task$source)
    } else task$data
    fit <- if (inherits(data, "kavrel_data")) {
      kavrel_fit(data, seed = task$seed, progress = FALSE, ...)
    } else if (is.character(data) && length(data) == 1) {
      kavrel_fit(kavrel_read_csv(data, intercept = intercept), seed = task$seed, progress = FALSE, ...)
    } else if (is.list(data)) {
      do.call(kavrel_fit, c(data, list(seed = task$seed, intercept = intercept, progress = FALSE), list(...)))
    } else {
      .input_error("dataset '%s' is neither a file, a kavrel_data object nor a list of arguments",
                   task$name)
    }
    done(fit)
  }, error = function(e) done(e$fit, .batch_kind(e), conditionMessage(e), ok = FALSE))
}
