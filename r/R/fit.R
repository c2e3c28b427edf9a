# Building datasets and running the analysis in the engine; the fit object.

#' Read a dataset file
#'
#' Reads the long CSV layout of \code{kavrel-fit} with the engine's reader, the same reader
#' as the command-line program and the Python package: one row per group and outcome,
#' \code{group,outcome,estimate,cov:<outcome 1>,...,cov:<outcome r>[,x:<covariate>...]},
#' \code{#} comments. Errors are \code{kavrel_input_error} conditions whose message names
#' the file, line and field.
#'
#' @param path the file.
#' @param intercept add an intercept before the \code{x:} covariates (default \code{TRUE}).
#' @param text instead of a file: the content as a character vector (one element per line)
#'   or a raw vector; messages then name it \code{source}.
#' @param source the name of \code{text} in messages.
#' @return An object of class \code{"kavrel_data"}: a list with \code{y} (r x J), \code{V}
#'   (r x r x J), \code{X} (q x J), \code{outcomes}, \code{covariates}, \code{groups} and
#'   \code{source}. Pass it to \code{\link{kavrel_fit}} as \code{y}.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' d
#' kavrel_read_csv(text = c("group,outcome,estimate,cov:a", "g1,a,0.1,0.2", "g2,a,0.3,0.1",
#'                          "g3,a,0.2,0.3"), source = "three groups")
#' @export
kavrel_read_csv <- function(path, intercept = TRUE, text = NULL, source = "<text>") {
  if (!is.null(text)) {
    if (!missing(path)) .input_error("give either path or text")
    if (is.character(text)) text <- charToRaw(enc2utf8(paste0(text, "\n", collapse = "")))
    if (!is.raw(text)) .input_error("text must be a character or raw vector")
    return(.engine_data(.engine(.Call(C_kv_dataset_read_text, text, as.character(source), isTRUE(intercept))),
                        source))
  }
  if (!is.character(path) || length(path) != 1 || is.na(path))
    .input_error("path must be a single file name")
  .engine_data(.engine(.Call(C_kv_dataset_read_file, path.expand(path), isTRUE(intercept))), path)
}

#' @rdname kavrel_read_csv
#' @export
kavrel_read_long_csv <- kavrel_read_csv

# A "kavrel_data" object around an engine dataset handle.
.engine_data <- function(handle, source) {
  d <- .Call(C_kv_dataset_contents, handle)
  r <- length(d$outcomes); q <- length(d$covariates); J <- length(d$groups)
  y <- array(d$y, c(r, J), list(d$outcomes, d$groups))
  V <- array(d$v, c(r, r, J), list(d$outcomes, d$outcomes, d$groups))
  X <- array(d$x, c(q, J), list(d$covariates, d$groups))
  structure(list(y = y, V = V, X = X, outcomes = d$outcomes, covariates = d$covariates,
                 groups = d$groups, source = source, handle = handle),
            class = "kavrel_data")
}

# A dataset restored from a saved session has lost its engine handle: rebuilt from its arrays.
.revive <- function(data) {
  alive <- tryCatch({ .Call(C_kv_dataset_contents, data$handle); TRUE }, error = function(e) FALSE)
  if (alive) return(data)
  out <- .array_data(data$y, data$V, data$X, FALSE, data$outcomes, data$covariates, data$groups, NULL)
  out$source <- data$source
  out
}

#' @export
print.kavrel_data <- function(x, ...) {
  cat(sprintf("kavrel data (%s): %s, %s (%s), %s (%s)\n", x$source, .count(length(x$groups), "group"),
              .count(length(x$outcomes), "outcome"), paste(x$outcomes, collapse = ", "),
              .count(length(x$covariates), "covariate"), paste(x$covariates, collapse = ", ")))
  invisible(x)
}

# y, V and X of kavrel_fit as an engine dataset. A vector y is one outcome; a vector V the
# variances of one outcome; X NULL, a vector (one covariate) or a k x J matrix holds the
# covariates, and intercept = TRUE puts a row of ones before them (the rule of the Python
# package); with intercept = FALSE, X is the whole design.
.array_data <- function(y, V, X, intercept, outcome_names, covariate_names, group_names, x_name) {
  if (is.data.frame(y)) .input_error("y must be a matrix (r x J) or a vector; for a data frame use kavrel()")
  if (!is.logical(intercept) || length(intercept) != 1 || is.na(intercept))
    .input_error("intercept must be TRUE or FALSE")
  if (is.null(dim(y))) {
    y <- matrix(y, nrow = 1, dimnames = list(NULL, names(y)))
    if (is.null(dim(V))) V <- array(V, c(1, 1, length(V)))
  }
  if (length(dim(y)) != 2) .input_error("y must be an r x J matrix or a vector, got %d dimensions", length(dim(y)))
  r <- nrow(y); J <- ncol(y)
  yv <- as.vector(.check_array(y, "y", c(r, J)))
  vv <- as.vector(.check_array(V, "V", c(r, r, J)))
  given_names <- NULL
  if (is.null(X)) {
    xm <- matrix(0, 0, J)
  } else if (is.null(dim(X))) {
    if (length(X) != J) .input_error("X as a vector holds one covariate per group: %d values needed, got %d", J, length(X))
    xm <- matrix(as.vector(.check_array(X, "X", J)), 1)
    given_names <- x_name
  } else {
    if (length(dim(X)) != 2 || ncol(X) != J)
      .input_error("X must be a k x J matrix with J = %d columns (one per group), got %s", J,
                   paste(dim(X), collapse = " x "))
    xm <- matrix(as.vector(.check_array(X, "X", dim(X))), nrow(X), J)
    given_names <- rownames(X)
  }
  if (intercept) {
    ones <- which(apply(xm, 1, function(row) all(row == 1)))
    if (length(ones))
      .input_error("row %d of X is all ones and intercept = TRUE adds an intercept too: pass intercept = FALSE to give X with its own intercept row",
                   ones[1])
    if (is.null(given_names) && nrow(xm) > 0) given_names <- paste0("x", seq_len(nrow(xm)))
    xm <- rbind(matrix(1, 1, J), xm)
    given_names <- c("(intercept)", given_names)
  }
  if (any(is.na(given_names) | !nzchar(given_names))) given_names <- NULL  # the engine's defaults
  q <- nrow(xm)
  pick <- function(given, fallback, n, what) {
    out <- if (!is.null(given)) given else fallback
    if (is.null(out)) return(NULL)
    out <- as.character(out)
    if (length(out) != n) .input_error("%s must have %d entries, got %d", what, n, length(out))
    out
  }
  handle <- .engine(.Call(C_kv_dataset_from_arrays, c(r, q, J), yv, vv, as.double(xm),
                          pick(outcome_names, rownames(y), r, "outcome_names"),
                          pick(covariate_names, given_names, q, "covariate_names"),
                          pick(group_names, colnames(y), J, "group_names")))
  .engine_data(handle, "<arrays>")
}

# Engine result names of the fields of a fit, by part.
.result_names <- list(
  mode = c(A = "mode.bgvar", A_std = "mode.bgvar_std", gamma = "mode.gamma",
           gamma_se = "mode.gamma_se", gamma_cov = "mode.gamma_cov", loglik = "mode.loglik",
           logpost = "mode.logpost", iterations = "mode.iterations",
           final_change = "mode.final_change", converged = "mode.converged"),
  posterior = c(A_mean = "posterior.bgvar_mean", A_sd = "posterior.bgvar_sd",
                A_std_mean = "posterior.bgvar_std_mean", A_std_sd = "posterior.bgvar_std_sd",
                gamma_mean = "posterior.gamma_mean", gamma_sd = "posterior.gamma_sd",
                gamma_var = "posterior.gamma_var", theta_mean = "posterior.theta_mean",
                theta_sd = "posterior.theta_sd", theta_var = "posterior.theta_var",
                ess = "posterior.ess"),
  sampler = c(proposal_df = "proposal.df", ntry = "sample.ntry", nrowdraw = "sample.nrowdraw",
              nnormal = "sample.nnormal", nreject = "sample.nreject", draws = "sample.draws"),
  weights = c(offset = "weights.offset", logweight = "weights.logweight", sum = "weights.wtsum"))

# The fit object from the engine's results.
.fit_object <- function(contents, data, call, settings) {
  r <- length(data$outcomes); q <- length(data$covariates); J <- length(data$groups)
  out <- data$outcomes; grp <- data$groups
  coef_names <- as.vector(t(outer(out, data$covariates, paste, sep = ":")))
  value <- function(name) {
    v <- contents$arrays[[name]]
    if (is.null(v) && name %in% names(contents$scalars)) v <- contents$scalars[[name]]
    if (is.null(v)) stop(kavrel_error(sprintf("the engine returned no result named %s", name),
                                      "kavrel_internal_error"))
    v
  }
  label <- function(field, v) {
    if (field %in% c("A", "A_std", "A_mean", "A_sd", "A_std_mean", "A_std_sd"))
      return(matrix(v, r, r, dimnames = list(out, out)))
    if (field %in% c("gamma", "gamma_se", "gamma_mean", "gamma_sd"))
      return(stats::setNames(as.vector(v), coef_names))
    if (field %in% c("gamma_cov", "gamma_var"))
      return(matrix(v, r * q, r * q, dimnames = list(coef_names, coef_names)))
    if (field %in% c("theta_mean", "theta_sd")) return(matrix(v, r, J, dimnames = list(out, grp)))
    if (field == "theta_var") return(array(v, c(r, r, J), list(out, out, grp)))
    if (field == "draws") return(array(v, c(r, r, length(v) / max(r * r, 1))))
    if (field == "converged") return(as.logical(v))
    if (field %in% c("iterations", "proposal_df")) return(as.integer(v))
    if (field == "nreject") return(stats::setNames(as.vector(v), out))
    if (length(dim(v)) < 2) return(as.vector(v))
    v
  }
  part <- function(p) {
    fields <- .result_names[[p]]
    stats::setNames(lapply(names(fields), function(f) label(f, value(fields[[f]]))), names(fields))
  }
  mapped <- c(unlist(.result_names, use.names = FALSE), "nu", "prior_scale")
  sampler <- part("sampler")
  ndraw <- dim(sampler$draws)[3]
  sampler$acceptance_rate <- if (sampler$ntry > 0) ndraw / sampler$ntry else 0
  structure(list(call = call, r = r, q = q, J = J,
                 names = list(outcomes = out, covariates = data$covariates, groups = grp,
                              coefficients = coef_names),
                 data = data[c("y", "V", "X", "source")],
                 nu = as.vector(value("nu")),
                 prior_scale = matrix(value("prior_scale"), r, r, dimnames = list(out, out)),
                 mode = part("mode"), posterior = part("posterior"), sampler = sampler,
                 weights = part("weights"), warnings = contents$warnings,
                 report = list(text = contents$text, json = contents$json),
                 engine = list(arrays = contents$arrays[setdiff(names(contents$arrays), mapped)],
                               scalars = contents$scalars[setdiff(names(contents$scalars), mapped)]),
                 settings = settings),
            class = "kavrel_fit")
}

# The user's progress function as the glue calls it: "" to go on, else why to stop (its
# FALSE, an interrupt, or its error), so that no condition escapes into the engine's call.
.progress_wrapper <- function(fun) {
  force(fun)
  function(stage, fraction) {
    tryCatch(if (isFALSE(fun(stage, fraction))) "stopped by the progress function" else "",
             interrupt = function(e) "interrupted",
             error = function(e) paste("the progress function failed:", conditionMessage(e)))
  }
}

# Runs the engine on a "kavrel_data" object.
.run <- function(data, settings, progress, call) {
  if (!(is.logical(progress) && length(progress) == 1 && !is.na(progress)) && !is.function(progress))
    .option_error("progress must be TRUE, FALSE or a function(stage, fraction)")
  if (is.function(progress)) progress <- .progress_wrapper(progress)
  fit <- .engine(.Call(C_kv_fit_run, data$handle, .options_vector(settings), progress, environment()))
  res <- .fit_object(.Call(C_kv_fit_contents, fit), data, call, settings)
  for (w in res$warnings) warning(warningCondition(w, class = "kavrel_warning"))
  problem <- .Call(C_kv_fit_check, fit)
  if (!is.null(problem)) {
    # Where kavrel-fit writes its report and exits with status 3: an error, with the fit in it.
    e <- kavrel_error(problem, c("kavrel_nonfinite_error", "kavrel_analysis_error"), 8L)
    e$fit <- res
    stop(e)
  }
  res
}

#' Fit the two-level multivariate normal model
#'
#' Runs the complete analysis in the kavrel engine: the prior scale and standardization, the
#' posterior mode of \eqn{A} by EM, draws from the restricted Wishart proposal, importance
#' weights, and posterior summaries on the original scale (\code{docs/analysis.md} of the
#' kavrel sources describes every step). Every setting left \code{NULL} takes the engine's
#' default, the same as \code{kavrel-fit}'s; with the same data, settings and seed the numbers
#' are those of \code{kavrel-fit --json} bit for bit.
#'
#' @param y the estimates: an r x J matrix (column j = group j; row names name the outcomes,
#'   column names the groups), a vector (one outcome), or a \code{"kavrel_data"} object from
#'   \code{\link{kavrel_read_csv}} (then \code{V} and \code{X} are not given).
#' @param V the sampling covariances: an r x r x J array (a vector of J variances when there
#'   is one outcome). Each must be symmetric positive definite.
#' @param X the covariates besides the intercept: \code{NULL} (none), a vector of J values
#'   (one covariate) or a k x J matrix (row names name the covariates).
#' @param prior_scale the prior scale M (r x r, symmetric positive definite); default the mean
#'   of the V_j.
#' @param nu the prior parameter; default r + 1 (the posterior mode is then the REML estimate).
#' @param tol,maxit the EM tolerance (default 1e-10) and iteration limit (default 5000).
#' @param draws the number of importance-sampling draws (default 10000).
#' @param seed the generator seed (default 1).
#' @param proposal_df the proposal's degrees of freedom; default
#'   \code{max(r, min(floor(nu), floor(J - q + nu) - 1))}.
#' @param threads threads that weight the draws (default 1, which gives identical bits).
#' @param options further engine options by name, e.g. \code{list(draws = 2000)}; the names
#'   are those of \code{\link{kavrel_option_names}}.
#' @param intercept \code{TRUE} (default) puts the intercept, a row of ones, before the rows of
#'   \code{X} (a row of \code{X} that is all ones is then refused as a second intercept);
#'   \code{FALSE} takes \code{X} as the whole q x J design.
#' @param outcome_names,covariate_names,group_names labels (default the dimnames of \code{y}
#'   and \code{X}, else the engine's defaults).
#' @param progress \code{TRUE} prints the progress of the long steps on the console,
#'   \code{FALSE} prints nothing; a function \code{function(stage, fraction)} is called
#'   instead, and the analysis stops when it returns \code{FALSE}. Interrupts (Ctrl-C) stop
#'   the analysis in every case, with a \code{kavrel_interrupt} condition.
#' @param level the level of every interval of the fit (posterior and Wald; default 0.95),
#'   the engine option \code{level}.
#' @return An object of class \code{"kavrel_fit"}, a list with
#'   \describe{
#'   \item{\code{mode}}{the posterior mode: \code{A}, \code{A_std} (standardized scale),
#'     \code{gamma}, \code{gamma_se}, \code{gamma_cov} (GLS at the mode), \code{loglik},
#'     \code{logpost}, \code{iterations}, \code{final_change}, \code{converged}.}
#'   \item{\code{posterior}}{\code{A_mean}, \code{A_sd}, \code{A_std_mean}, \code{A_std_sd},
#'     \code{gamma_mean}, \code{gamma_sd}, \code{gamma_var}, \code{theta_mean},
#'     \code{theta_sd}, \code{theta_var} (the groups' true effects), \code{ess} (Kish's
#'     effective sample size).}
#'   \item{\code{sampler}}{\code{proposal_df}, \code{ntry}, \code{nrowdraw}, \code{nnormal},
#'     \code{nreject}, \code{acceptance_rate}, \code{draws} (r x r x M).}
#'   \item{\code{weights}}{\code{offset}, \code{logweight}, \code{sum}.}
#'   \item{\code{warnings}}{the engine's warnings, also signalled with \code{warning()} as
#'     conditions of class \code{"kavrel_warning"}.}
#'   \item{\code{report}}{the report of \code{kavrel-fit} as \code{text} and \code{json}.}
#'   \item{\code{data}, \code{names}, \code{nu}, \code{prior_scale}, \code{r}, \code{q},
#'     \code{J}}{the data as used, labels and settings.}
#'   \item{\code{engine}}{the engine's other results by name (\code{arrays} and
#'     \code{scalars}, e.g. \code{"weights.logpost"}, \code{"data.root"}).}
#'   }
#' @seealso \code{\link{kavrel}} for the formula interface; the methods
#'   \code{\link{summary.kavrel_fit}}, \code{\link{predict.kavrel_fit}},
#'   \code{\link{plot.kavrel_fit}}, \code{\link{blup}}, \code{\link{coef.kavrel_fit}}.
#' @examples
#' d <- kavrel_read_csv(system.file("extdata", "periodontal.csv", package = "kavrel"))
#' fit <- kavrel_fit(d, draws = 2000, seed = 1)
#' fit
#' # the same from arrays
#' fit2 <- kavrel_fit(d$y, d$V, draws = 2000, seed = 1)
#' all.equal(coef(fit), coef(fit2))
#' @export
kavrel_fit <- function(y, V = NULL, X = NULL, prior_scale = NULL, nu = NULL, tol = NULL,
                       maxit = NULL, draws = NULL, seed = NULL, proposal_df = NULL,
                       threads = NULL, options = list(), intercept = TRUE, outcome_names = NULL,
                       covariate_names = NULL, group_names = NULL, progress = interactive(),
                       level = NULL) {
  call <- match.call()
  options <- .with_level(options, level)
  if (inherits(y, "kavrel_data")) {
    if (!is.null(V) || !is.null(X)) .input_error("V and X come with the dataset: give y only")
    data <- .revive(y)
  } else {
    if (is.null(V)) .input_error("V (the sampling covariances) is missing")
    x_name <- if (!is.null(X) && is.null(dim(X))) deparse(substitute(X))[1] else NULL
    data <- .array_data(y, V, X, intercept, outcome_names, covariate_names, group_names,
                        if (!is.null(x_name) && make.names(x_name) == x_name) x_name else "x")
  }
  .run(data, .settings(prior_scale, nu, tol, maxit, draws, seed, proposal_df, threads, options),
       progress, call)
}

# `options` with the engine option level set from the argument `level` (unless NULL).
.with_level <- function(options, level) {
  if (is.null(level)) return(options)
  if (!is.list(options)) .option_error("options must be a named list")
  if ("level" %in% names(options)) .option_error("option level is given twice (as an argument and in options)")
  options$level <- .level_arg(level)
  options
}

# The named engine options of the explicit arguments (those not NULL), then `options`.
.settings <- function(prior_scale, nu, tol, maxit, draws, seed, proposal_df, threads, options) {
  if (!is.list(options)) .option_error("options must be a named list")
  given <- list(`prior-scale` = prior_scale, nu = nu, tol = tol, maxit = maxit, draws = draws,
                seed = seed, `proposal-df` = proposal_df, threads = threads)
  given <- given[!vapply(given, is.null, TRUE)]
  both <- intersect(names(given), names(options))
  if (length(both)) .option_error("option %s is given twice (as an argument and in options)", both[1])
  c(given, options)
}
