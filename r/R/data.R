#' Periodontal treatment trials
#'
#' Five randomized trials of surgical versus non-surgical periodontal treatment, each
#' reporting two outcomes one year after treatment (mm, surgical minus non-surgical): PD, the
#' improvement in probing depth, and AL, the improvement in attachment level, with their
#' within-trial sampling variances and covariance. The same data as the bundled file
#' \code{system.file("extdata", "periodontal.csv", package = "kavrel")} (the long CSV layout
#' of \code{kavrel-fit}) and as the default dataset of \code{kavrel-fit}.
#'
#' @format \code{periodontal}: a data frame with 10 rows (trial by outcome) and the columns
#' \describe{
#'   \item{trial}{the trial, 1 to 5.}
#'   \item{author, year, patients}{first author, publication year and number of patients.}
#'   \item{outcome}{factor, \code{PD} or \code{AL}.}
#'   \item{yi}{the estimated treatment effect.}
#'   \item{vi}{its sampling variance.}
#' }
#' \code{periodontal_V}: the 10 x 10 block-diagonal sampling covariance matrix of \code{yi}
#' (rows in the order of \code{periodontal}).
#' @source C. S. Berkey, D. C. Hoaglin, A. Antczak-Bouckoms, F. Mosteller and G. A. Colditz
#'   (1998), Meta-analysis of multiple outcomes by regression with random effects.
#'   \emph{Statistics in Medicine} 17, 2537--2550, Table I.
#' @examples
#' data(periodontal)
#' kavrel(yi ~ 1, V = periodontal_V, data = periodontal, study = author,
#'        outcome = outcome, draws = 2000)
#' @docType data
#' @name periodontal
#' @aliases periodontal_V
#' @keywords datasets
NULL
