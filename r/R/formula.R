# The formula and data-frame interface: the long layout of multivariate meta-analysis, one row
# per study and outcome, turned into the arrays of the engine.

#' Fit the model from a data frame in the long layout
#'
#' The layout of multivariate meta-analysis (as in metafor's \code{rma.mv}): one row per
#' study and outcome with the estimate, a sampling covariance matrix \code{V} for all rows
#' (block-diagonal by study) or one matrix per study, a column naming the study and one
#' naming the outcome. The moderators on the right-hand side of the formula are study-level
#' covariates: each outcome gets its own coefficient for every column of the design, so
#' \code{yi ~ 1} estimates one mean per outcome and \code{yi ~ year} one intercept and one
#' slope per outcome. The intercept is explicit in the formula (\code{yi ~ year - 1} leaves
#' it out). The analysis is that of \code{\link{kavrel_fit}}.
#'
#' A study that does not report an outcome simply has no row for it; its estimate is then
#' passed to the engine as missing (\code{NaN}), and that outcome's row and column of its
#' covariance matrix are not read.
#'
#' @param formula \code{estimate ~ moderators}; the moderators must be constant within a
#'   study.
#' @param V the sampling covariances: an n x n matrix for the n rows of \code{data}
#'   (block-diagonal: entries between rows of different studies must be zero), a list of
#'   per-study matrices (named by study, or in the order in which the studies first appear;
#'   each matrix follows the order of that study's rows, or its dimnames name the outcomes),
#'   or a vector of n sampling variances (no within-study covariances).
#' @param data the data frame.
#' @param study,outcome the columns naming the study and the outcome of each row: bare
#'   column names, strings naming columns, or vectors of length n.
#' @param subset an optional logical or index vector selecting rows (and the matching rows
#'   and columns of an n x n \code{V}), evaluated in \code{data} (e.g. \code{year > 1980}).
#' @param ... settings passed on to \code{\link{kavrel_fit}}: \code{prior_scale}, \code{nu},
#'   \code{tol}, \code{maxit}, \code{draws}, \code{seed}, \code{proposal_df}, \code{threads},
#'   \code{options}, \code{progress}, \code{level}.
#' @return A \code{"kavrel_fit"} object (see \code{\link{kavrel_fit}}), which also records the
#'   model terms so that \code{\link[=predict.kavrel_fit]{predict}} accepts \code{newdata}.
#'   Outcomes are ordered by the levels of \code{outcome} (a factor) or by first
#'   appearance; studies by first appearance.
#' @examples
#' data(periodontal)
#' fit <- kavrel(yi ~ 1, V = periodontal_V, data = periodontal, study = trial,
#'               outcome = outcome, draws = 2000)
#' summary(fit)
#' @export
kavrel <- function(formula, V, data, study, outcome, subset = NULL, ...) {
  call <- match.call()
  if (!inherits(formula, "formula") || length(formula) != 3)
    .input_error("formula must have the form estimate ~ moderators")
  if (!is.data.frame(data)) .input_error("data must be a data frame")
  n_all <- nrow(data)
  env <- parent.frame()
  study_expr <- substitute(study); outcome_expr <- substitute(outcome)
  column <- function(expr, what) {
    v <- eval(expr, data, env)
    if (is.character(v) && length(v) == 1 && n_all != 1) {
      if (!v %in% names(data)) .input_error("%s: data has no column \"%s\"", what, v)
      v <- data[[v]]
    }
    if (length(v) != n_all) .input_error("%s must have one value per row of data (%d), got %d", what, n_all, length(v))
    if (anyNA(v)) .input_error("%s is missing in row %d of data", what, which(is.na(v))[1])
    v
  }
  study <- column(study_expr, "study")
  outcome <- column(outcome_expr, "outcome")
  rows <- seq_len(n_all)
  subset <- eval(substitute(subset), data, env)
  if (!is.null(subset)) rows <- rows[subset]
  rows <- rows[!is.na(rows)]
  tt <- stats::terms(formula, data = data)
  if (any(all.vars(formula[[3]]) %in% c(all.vars(outcome_expr), if (is.character(outcome_expr)) outcome_expr)))
    .input_error("the moderators must not involve the outcome column: every outcome already has its own coefficients")
  mf <- stats::model.frame(tt, data = data[rows, , drop = FALSE], na.action = stats::na.pass)
  yi <- stats::model.response(mf)
  if (!is.numeric(yi)) .input_error("the response %s must be numeric", deparse(formula[[2]]))
  if (anyNA(yi)) .input_error("the estimate is missing in row %d of data (leave out the row of an unreported outcome)",
                              rows[which(is.na(yi))[1]])
  design <- stats::model.matrix(tt, mf)
  if (anyNA(design)) .input_error("a moderator is missing in row %d of data", rows[which(rowSums(is.na(design)) > 0)[1]])
  study <- study[rows]; outcome <- outcome[rows]
  outcomes <- if (is.factor(outcome)) levels(droplevels(outcome)) else unique(as.character(outcome))
  studies <- unique(as.character(study))
  oi <- match(as.character(outcome), outcomes); si <- match(as.character(study), studies)
  dup <- which(duplicated(cbind(oi, si)))
  if (length(dup)) .input_error("row %d of data repeats outcome %s of study %s", rows[dup[1]],
                                outcomes[oi[dup[1]]], studies[si[dup[1]]])
  r <- length(outcomes); J <- length(studies)

  # Study-level design: the rows of a study must agree.
  first <- match(seq_len(J), si)
  X <- t(design[first, , drop = FALSE])
  differs <- which(rowSums(abs(design - design[first[si], , drop = FALSE]) > 0) > 0)
  if (length(differs)) {
    k <- differs[1]
    col <- colnames(design)[which(design[k, ] != design[first[si[k]], ])[1]]
    .input_error("moderator %s differs between the rows of study %s (rows %d and %d): moderators are per study",
                 col, studies[si[k]], rows[first[si[k]]], rows[k])
  }

  y <- matrix(NaN, r, J, dimnames = list(outcomes, studies))
  y[cbind(oi, si)] <- yi
  Vj <- .study_covariances(V, rows, n_all, si, oi, studies, outcomes)
  covariate_names <- colnames(design)
  covariate_names[covariate_names == "(Intercept)"] <- "(intercept)"
  # Unreported outcomes go to the engine as NaN; when it refuses them, say which they are.
  data_obj <- tryCatch(.array_data(y, Vj, X, FALSE, outcomes, covariate_names, studies, NULL),
                       kavrel_input_error = function(e) {
    gap <- which(is.nan(y), arr.ind = TRUE)
    if (!nrow(gap)) stop(e)
    e$message <- sprintf("study %s has no row for outcome %s (%d such gaps): %s", studies[gap[1, 2]],
                         outcomes[gap[1, 1]], nrow(gap), conditionMessage(e))
    stop(e)
  })
  args <- list(...)
  known <- c("prior_scale", "nu", "tol", "maxit", "draws", "seed", "proposal_df", "threads", "options", "progress",
             "level")
  unknown <- setdiff(names(args), known)
  if (length(unknown) || (length(args) && is.null(names(args))))
    .option_error("unknown setting %s (settings: %s)", if (length(unknown)) unknown[1] else "without a name",
                  paste(known, collapse = ", "))
  setting <- function(n, default = NULL) if (is.null(args[[n]])) default else args[[n]]
  options <- .with_level(setting("options", list()), args$level)
  res <- .run(data_obj, .settings(setting("prior_scale"), setting("nu"), setting("tol"), setting("maxit"),
                                  setting("draws"), setting("seed"), setting("proposal_df"), setting("threads"),
                                  options),
              setting("progress", interactive()), call)
  res$design <- list(terms = stats::delete.response(tt), xlevels = stats::.getXlevels(tt, mf),
                     contrasts = attr(design, "contrasts"))
  res
}

# The r x r x J array of within-study covariances from any of the forms kavrel() accepts;
# entries of unreported outcomes are 0 (the engine does not read them).
.study_covariances <- function(V, rows, n_all, si, oi, studies, outcomes) {
  r <- length(outcomes); J <- length(studies)
  out <- array(0, c(r, r, J))
  if (is.list(V) && !is.data.frame(V)) {
    if (length(V) != J) .input_error("V as a list needs one matrix per study (%d), got %d", J, length(V))
    if (!is.null(names(V))) {
      missing <- setdiff(studies, names(V))
      if (length(missing)) .input_error("V has no matrix for study %s", missing[1])
      V <- V[studies]
    }
    for (j in seq_len(J)) {
      m <- V[[j]]
      if (is.null(dim(m)) && length(m) == 1) m <- matrix(m)
      mine <- which(si == j)
      k <- length(mine)
      if (!is.numeric(m) || !is.matrix(m) || nrow(m) != k || ncol(m) != k)
        .input_error("V for study %s must be a %d x %d matrix (one row per row of the study in data)", studies[j], k, k)
      at <- oi[mine]
      if (!is.null(rownames(m)) && all(rownames(m) %in% outcomes)) {
        at <- match(rownames(m), outcomes)
        if (!setequal(at, oi[mine])) .input_error("the dimnames of V for study %s do not match its outcomes", studies[j])
      }
      out[at, at, j] <- m
    }
    return(out)
  }
  if (is.null(dim(V))) {
    if (length(V) != n_all) .input_error("V as a vector holds one sampling variance per row of data (%d), got %d", n_all, length(V))
    V <- diag(as.double(V), n_all)
  }
  if (!is.numeric(V) || !is.matrix(V) || nrow(V) != n_all || ncol(V) != n_all)
    .input_error("V must be an n x n matrix for the n = %d rows of data, a list of per-study matrices or a vector of variances", n_all)
  V <- V[rows, rows, drop = FALSE]
  across <- outer(si, si, "!=") & V != 0
  if (any(across)) {
    at <- which(across, arr.ind = TRUE)[1, ]
    .input_error("V links rows %d and %d of data, which belong to different studies (%s, %s): studies must be independent",
                 rows[at[1]], rows[at[2]], studies[si[at[1]]], studies[si[at[2]]])
  }
  for (j in seq_len(J)) {
    mine <- which(si == j)
    out[oi[mine], oi[mine], j] <- V[mine, mine]
  }
  out
}
