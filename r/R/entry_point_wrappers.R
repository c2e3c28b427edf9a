# Wrappers of the library's entry points for users who want the building blocks. They call
# the routines through .C (registered in src/init.c); .C copies every argument, so the inputs
# are never modified. Arrays are R's own column-major arrays: y r x J, V r x r x J, X q x J.
# The generator state is process-wide inside the library: every draw from R (and from any
# other host in the same process) advances the same stream.

#' The library's entry points
#'
#' Thin wrappers of the numerical routines for users who build their own analyses. Each
#' checks its arguments (dimensions, pivots, seeds, probabilities; a
#' \code{kavrel_input_error} otherwise), calls the entry point once through \code{.C} and
#' returns its outputs as R arrays. A function that draws random numbers takes \code{seed}
#' and returns the updated seed: a negative seed re-seeds the library's process-wide generator.
#' \describe{
#'   \item{random numbers}{\code{kavrel_ran2}, \code{kavrel_uniforms}, \code{kavrel_rnorm},
#'     \code{kavrel_gasdev}, \code{kavrel_clear_saved_normal}, \code{kavrel_rnormal},
#'     \code{kavrel_gamdev}, \code{kavrel_rchisq}, \code{kavrel_rcchisq}.}
#'   \item{distribution functions}{\code{kavrel_gammln}, \code{kavrel_gser},
#'     \code{kavrel_gcf}, \code{kavrel_gammp}, \code{kavrel_pchisq}, \code{kavrel_qtab}
#'     (the 1000-entry quantile table of the host library), \code{kavrel_qchisq},
#'     \code{kavrel_bisect}.}
#'   \item{linear algebra}{\code{kavrel_ludcmp}, \code{kavrel_lubksb}, \code{kavrel_solve},
#'     \code{kavrel_inverse}, \code{kavrel_jacobi} (\code{jacobid_}), \code{kavrel_sqrtm}
#'     (\code{rtmat_}), \code{kavrel_mmult}, \code{kavrel_mammult}, \code{kavrel_aaprod},
#'     \code{kavrel_amprod}, \code{kavrel_maprod}, \code{kavrel_mmmsum}, \code{kavrel_load}.}
#'   \item{estimation}{\code{kavrel_standardize}, \code{kavrel_calclik},
#'     \code{kavrel_estep}, \code{kavrel_mstep}, \code{kavrel_postmode}.}
#'   \item{sampling and weighting}{\code{kavrel_rscwish}, \code{kavrel_augment},
#'     \code{kavrel_checkcon}, \code{kavrel_lfb0}.}
#' }
#' For calls these wrappers do not cover, every subroutine entry point is registered for
#' \code{.C} as a native symbol object, e.g. \code{.C(kavrel:::C_solve_, ...)}; the library
#' header \code{kavrel/kavrel.h} documents each argument.
#' @name kavrel_entry_points
#' @param seed a nonzero integer seed (negative re-seeds).
#' @param n,ndraw,r counts.
#' @param x,df,prob,pcap,dfprop,nu,order numbers as named in the header.
#' @param qtab the quantile table of \code{kavrel_qtab(df)}.
#' @param a,A,A0,S,M,R,R_lu,R_piv,wfac,krow,cbk,wrow,rowsq,wbinv,cbound,pbound,lik,draws,propinv,lwoffset,wtsum,y,V,X,J,tol,maxit
#'   arrays and values as named in the header (A the between-group covariance, R the root of
#'   the prior scale, lik a result of \code{kavrel_calclik}).
#' @return A list of the routine's outputs (see the header), with \code{seed} the updated
#'   seed for the random ones; \code{kavrel_pchisq} and \code{kavrel_qchisq} a number,
#'   \code{kavrel_qtab} the table, \code{kavrel_mstep} a matrix.
#' @examples
#' kavrel_ran2(-1)
#' kavrel_inverse(matrix(c(4, 1, 1, 3), 2))
#' kavrel_qchisq(0.5, 3)
NULL

# --- argument checks --------------------------------------------------------------------------

.int_max <- 2147483647

# R integers cannot hold -2^31 (it is NA_integer_), so the range stops at -(2^31 - 1).
.check_int <- function(x, name, min = -.int_max, max = .int_max) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != trunc(x))
    .input_error("%s must be a single integer", name)
  if (x < min || x > max) .input_error("%s must lie in [%s, %s], got %s", name, format(min), format(max), format(x))
  as.integer(x)
}

.check_real <- function(x, name, finite = TRUE) {
  if (!is.numeric(x) || length(x) != 1 || (finite && !is.finite(x)))
    .input_error("%s must be a single %snumber", name, if (finite) "finite " else "")
  as.double(x)
}

.check_seed <- function(seed) {
  seed <- .check_int(seed, "seed")
  if (seed == 0L) .input_error("seed must be nonzero: 0 yields a degenerate stream; pass a negative value to re-seed")
  seed
}

.check_array <- function(x, name, dims) {
  if (!is.numeric(x)) .input_error("%s must be numeric", name)
  got <- if (is.null(dim(x))) length(x) else dim(x)
  if (length(got) != length(dims) || any(got != dims))
    .input_error("%s must have dimensions %s, got %s", name, paste(dims, collapse = " x "),
                 paste(got, collapse = " x "))
  array(as.double(x), dim = dims)
}

.check_prob <- function(p, name) {
  p <- .check_real(p, name)
  if (p < 0 || p > 1) .input_error("%s must lie in [0, 1], got %s", name, format(p))
  p
}

.data_dims <- function(y, V, X) {
  if (!is.matrix(y)) .input_error("y must be an r x J matrix")
  r <- nrow(y); J <- ncol(y)
  V <- .check_array(V, "V", c(r, r, J))
  if (!is.matrix(X) || ncol(X) != J) .input_error("X must be a q x J matrix with J = %d columns", J)
  list(y = array(as.double(y), c(r, J)), V = V, X = array(as.double(X), dim(X)), r = r, q = nrow(X),
       p = r * nrow(X), J = J)
}

# --- random numbers and distribution functions -------------------------------------------------

#' @rdname kavrel_entry_points
#' @export
kavrel_ran2 <- function(seed) {
  out <- .C(C_kavrel_host_ran2, NAOK = TRUE, seed = .check_seed(seed), u = double(1))
  list(u = out$u, seed = out$seed)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_uniforms <- function(n, seed) {
  n <- .check_int(n, "n", min = 0)
  out <- .C(C_kavrel_host_uniforms, NAOK = TRUE, n = n, seed = .check_seed(seed), u = double(n))
  list(u = out$u, seed = out$seed)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_rnorm <- function(seed) {
  out <- .C(C_rnorm_, NAOK = TRUE, z1 = double(1), z2 = double(1), seed = .check_seed(seed))
  list(z = c(out$z1, out$z2), seed = out$seed)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_gasdev <- function(seed) {
  out <- .C(C_kavrel_host_gasdev, NAOK = TRUE, seed = .check_seed(seed), z = double(1))
  list(z = out$z, seed = out$seed)
}

# Discards a pending polar-method deviate (re-seeding does not), so that a re-seeded stream is
# that of a freshly loaded library. Leaves the generator re-seeded with 1.
#' @rdname kavrel_entry_points
#' @export
kavrel_clear_saved_normal <- function() {
  out <- .C(C_kavrel_host_gasdev, NAOK = TRUE, seed = -1L, z = double(1))
  if (out$seed != -1L) .C(C_kavrel_host_gasdev, NAOK = TRUE, seed = out$seed, z = double(1))
  invisible(NULL)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_pchisq <- function(x, df) {
  .C(C_pchisq_, NAOK = TRUE, x = .check_real(x, "x", FALSE), df = .check_real(df, "df", FALSE), prob = double(1))$prob
}

# The 1000-entry chi-square(df) quantile table of the host-support library (the same table as
# the C++ and Python hosts use).
#' @rdname kavrel_entry_points
#' @export
kavrel_qtab <- function(df) {
  df <- .check_real(df, "df")
  if (df <= 0) .input_error("df must be positive")
  .C(C_kavrel_host_qtab, NAOK = TRUE, df = df, qtab = double(1000))$qtab
}

#' @rdname kavrel_entry_points
#' @export
kavrel_qchisq <- function(prob, df, qtab = kavrel_qtab(df)) {
  prob <- .check_prob(prob, "prob")
  df <- .check_real(df, "df")
  if (df <= 0) .input_error("df must be positive")
  .C(C_qchisq_, NAOK = TRUE, prob = prob, df = df, qtab = .check_array(qtab, "qtab", 1000), quant = double(1))$quant
}

# --- linear algebra needed by the analysis ----------------------------------------------------

.square <- function(a, name) {
  if (!is.matrix(a) || nrow(a) != ncol(a)) .input_error("%s must be a square matrix", name)
  nrow(a)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_ludcmp <- function(a) {
  n <- .square(a, "a")
  a <- .check_array(a, "a", c(n, n))
  out <- .C(C_ludcmp_, NAOK = TRUE, a = a, n = n, ld = max(n, 1L), piv = integer(n), parity = double(1))
  list(lu = array(out$a, c(n, n)), piv = out$piv, parity = out$parity)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_inverse <- function(a) {
  n <- .square(a, "a")
  a <- .check_array(a, "a", c(n, n))
  out <- .C(C_inverse_, NAOK = TRUE, a = a, n = n, ld = max(n, 1L), ainv = double(n * n), piv = integer(n),
                 logdet = double(1))
  list(inv = array(out$ainv, c(n, n)), logdet = out$logdet)
}

# --- estimation -------------------------------------------------------------------------------

#' @rdname kavrel_entry_points
#' @export
kavrel_standardize <- function(y, V, M) {
  if (!is.matrix(y)) .input_error("y must be an r x J matrix")
  r <- nrow(y); J <- ncol(y)
  out <- .C(C_standardize_, NAOK = TRUE, yobs = array(as.double(y), c(r, J)), vsamp = .check_array(V, "V", c(r, r, J)),
                 stdmat = .check_array(M, "M", c(r, r)), nresp = r, ngroup = J, wvec = double(r),
                 wmat = double(r * r), stdroot = double(r * r), stdpiv = integer(r))
  list(y = array(out$yobs, c(r, J)), V = array(out$vsamp, c(r, r, J)), R = array(out$stdroot, c(r, r)),
       R_lu = array(out$stdmat, c(r, r)), R_piv = out$stdpiv)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_calclik <- function(A, y, X, V, R_lu, R_piv) {
  d <- .data_dims(y, V, X); r <- d$r; q <- d$q; p <- d$p; J <- d$J
  R_piv <- .check_pivots(R_piv, "R_piv", r, r)
  out <- .C(C_calclik_, NAOK = TRUE, bgvar = .check_array(A, "A", c(r, r)), yobs = d$y, xcov = d$X, vsamp = d$V,
                 stdroot = .check_array(R_lu, "R_lu", c(r, r)), nresp = r, ncov = q, ncoef = p, ngroup = J,
                 loglik = double(1), gamhat = double(p), resid = double(r * J), gamcov = double(p * p),
                 xsxlu = double(p * p), siglu = double(r * r * J), ldxsx = double(1), ldsig = double(1),
                 qform = double(1), wvec = double(r), wdes = double(r * p), wdest = double(p * r),
                 wsig = double(r * r), stdpiv = R_piv, wpiv = integer(r), sigpiv = integer(r * J),
                 xsxpiv = integer(p))
  list(loglik = out$loglik, gamhat = out$gamhat, gamcov = array(out$gamcov, c(p, p)),
       resid = array(out$resid, c(r, J)), ldxsx = out$ldxsx, ldsig = out$ldsig, qform = out$qform,
       xsxlu = array(out$xsxlu, c(p, p)), xsxpiv = out$xsxpiv, siglu = array(out$siglu, c(r, r, J)),
       sigpiv = array(out$sigpiv, c(r, J)))
}

.check_pivots <- function(piv, name, n, len) {
  piv <- as.integer(piv)
  if (length(piv) != len || anyNA(piv) || any(piv < 1L | piv > n))
    .input_error("%s must hold %d row numbers 1..%d", name, len, n)
  piv
}

# E-step sum S for the A at which lik = kavrel_calclik(A, ...) was evaluated.
#' @rdname kavrel_entry_points
#' @export
kavrel_estep <- function(A, lik, X, V, R_lu, R_piv) {
  r <- nrow(lik$resid); J <- ncol(lik$resid)
  d <- .data_dims(lik$resid, V, X); q <- d$q; p <- d$p
  out <- .C(C_estep_, NAOK = TRUE, bgvar = .check_array(A, "A", c(r, r)), resid = d$y,
                 xsxlu = .check_array(lik$xsxlu, "lik$xsxlu", c(p, p)),
                 siglu = .check_array(lik$siglu, "lik$siglu", c(r, r, J)), xcov = d$X, vsamp = d$V,
                 stdroot = .check_array(R_lu, "R_lu", c(r, r)), nresp = r, ncov = q, ncoef = p, ngroup = J,
                 esum = double(r * r), wgain = double(r * r), wprod = double(r * r), wouter = double(r * r),
                 wdes = double(r * p), wdest = double(p * r), stdpiv = .check_pivots(R_piv, "R_piv", r, r),
                 wpiv = integer(r), sigpiv = .check_pivots(lik$sigpiv, "lik$sigpiv", r, r * J),
                 xsxpiv = .check_pivots(lik$xsxpiv, "lik$xsxpiv", p, p))
  array(out$esum, c(r, r))
}

# M-step: S/J when trunc(nu) = r + 1, else the root of the matrix quadratic.
#' @rdname kavrel_entry_points
#' @export
kavrel_mstep <- function(S, nu, J) {
  r <- .square(S, "S")
  nu <- .check_real(nu, "nu")
  if (abs(nu) >= 2^31) .input_error("nu must lie below 2^31 in magnitude")
  out <- .C(C_mstep_, NAOK = TRUE, esum = .check_array(S, "S", c(r, r)), nu = nu, nresp = r,
                 ngroup = .check_int(J, "J", min = 0), bgnew = double(r * r), weval = double(r),
                 wevec = double(r * r), wshift = double(r * r), wsq = double(r * r))
  array(out$bgnew, c(r, r))
}

#' @rdname kavrel_entry_points
#' @export
kavrel_postmode <- function(A0, y, X, V, R, nu, tol = 1e-10, maxit = 5000L) {
  d <- .data_dims(y, V, X); r <- d$r; q <- d$q; p <- d$p; J <- d$J
  nu <- .check_real(nu, "nu")
  if (abs(nu) >= 2^31) .input_error("nu must lie below 2^31 in magnitude")
  out <- .C(C_postmode_, NAOK = TRUE, bgvar = .check_array(A0, "A0", c(r, r)), yobs = d$y, xcov = d$X, vsamp = d$V,
                 stdroot = .check_array(R, "R", c(r, r)), nu = nu, nresp = r, ncov = q, ncoef = p, ngroup = J,
                 tol = .check_real(tol, "tol", FALSE), maxit = .check_int(maxit, "maxit"),
                 bgnew = double(r * r), logpost = NA_real_, loglik = NA_real_, niter = 0L, gamhat = double(p),
                 resid = double(r * J), gamcov = double(p * p), xsxlu = double(p * p), siglu = double(r * r * J),
                 wvec = double(r), wdes = double(r * p), wdest = double(p * r), wsig = double(r * r),
                 wsq = double(r * r), esum = double(r * r), wevec = double(r * r), stdpiv = integer(r),
                 wpiv = integer(r), sigpiv = integer(r * J), xsxpiv = integer(p))
  list(A = array(out$bgvar, c(r, r)), niter = out$niter, logpost = out$logpost, loglik = out$loglik,
       gamhat = out$gamhat, gamcov = array(out$gamcov, c(p, p)), esum = array(out$esum, c(r, r)))
}

# --- sampling and weighting -------------------------------------------------------------------

#' @rdname kavrel_entry_points
#' @export
kavrel_rscwish <- function(ndraw, r, dfprop, cbound, pbound, seed, qtab = kavrel_qtab(dfprop)) {
  M <- .check_int(ndraw, "ndraw", min = 0)
  r <- .check_int(r, "r", min = 1)
  dfprop <- .check_real(dfprop, "dfprop")
  if (dfprop <= 0 || dfprop >= 2^31) .input_error("dfprop must be positive and below 2^31")
  pbound <- .check_array(pbound, "pbound", r)
  if (any(!(pbound > 0 & pbound <= 1))) .input_error("pbound must hold probabilities in (0, 1]")
  out <- .C(C_rscwish_, NAOK = TRUE, b0draw = double(max(r * r * M, 1)), ndraw = M, nresp = r, dfprop = dfprop,
                 cbound = .check_array(cbound, "cbound", r), pbound = pbound,
                 qtab = .check_array(qtab, "qtab", 1000), seed = .check_seed(seed), wfac = double(r * r),
                 wbinv = double(r * r), wbtmp = double(r * r), wbv = double(r), wrow = double(r), wz = double(r),
                 wcol = double(r), ntry = 0L, nrowdraw = 0L, nnormal = 0L, nreject = integer(r))
  list(draws = array(out$b0draw[seq_len(r * r * M)], c(r, r, M)), seed = out$seed, ntry = out$ntry,
       nrowdraw = out$nrowdraw, nnormal = out$nnormal, nreject = out$nreject)
}

.check_df <- function(df, name = "df") {
  df <- .check_real(df, name)
  if (abs(df) >= 2^31) .input_error("%s must lie below 2^31 in magnitude", name)
  df
}

#' @rdname kavrel_entry_points
#' @export
kavrel_gamdev <- function(order, seed) {
  out <- .C(C_kavrel_host_gamdev, NAOK = TRUE, order = .check_int(order, "order"), seed = .check_seed(seed), g = double(1))
  list(g = out$g, seed = out$seed)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_rchisq <- function(df, seed) {
  out <- .C(C_rchisq_, NAOK = TRUE, chi = double(1), df = .check_df(df), seed = .check_seed(seed))
  list(chi = out$chi, seed = out$seed)
}

# Chi-square(df) deviate truncated above at the quantile of pcap, 0 < pcap <= 1.
#' @rdname kavrel_entry_points
#' @export
kavrel_rcchisq <- function(df, pcap, seed, qtab = kavrel_qtab(df)) {
  df <- .check_df(df)
  if (df <= 0) .input_error("df must be positive")
  pcap <- .check_prob(pcap, "pcap")
  if (pcap == 0) .input_error("pcap must be positive")
  out <- .C(C_rcchisq_, NAOK = TRUE, chi = double(1), df = df, pcap = pcap, qtab = .check_array(qtab, "qtab", 1000),
                 seed = .check_seed(seed))
  list(chi = out$chi, seed = out$seed)
}

# Row krow of the triangular factor (a copy of wfac is written).
#' @rdname kavrel_entry_points
#' @export
kavrel_augment <- function(wfac, krow, dfprop, pcap, seed, qtab = kavrel_qtab(dfprop)) {
  r <- .square(wfac, "wfac")
  krow <- .check_int(krow, "krow", min = 1, max = r)
  dfprop <- .check_df(dfprop, "dfprop")
  if (dfprop <= 0) .input_error("dfprop must be positive")
  pcap <- .check_prob(pcap, "pcap")
  if (pcap == 0) .input_error("pcap must be positive")
  out <- .C(C_augment_, NAOK = TRUE, wfac = .check_array(wfac, "wfac", c(r, r)), krow = krow, nresp = r, dfprop = dfprop,
                 pcap = pcap, qtab = .check_array(qtab, "qtab", 1000), wrow = double(r), wz = double(r),
                 chirow = double(1), rowsq = double(1), rowtot = double(1), seed = .check_seed(seed))
  list(wfac = array(out$wfac, c(r, r)), wrow = out$wrow, wz = out$wz, chirow = out$chirow, rowsq = out$rowsq,
       rowtot = out$rowtot, seed = out$seed)
}

# Schur-complement test of row krow with the bordering update of the running inverse.
#' @rdname kavrel_entry_points
#' @export
kavrel_checkcon <- function(wfac, krow, cbk, wrow, rowsq, wbinv) {
  r <- .square(wfac, "wfac")
  out <- .C(C_checkcon_, NAOK = TRUE, wfac = .check_array(wfac, "wfac", c(r, r)), krow = .check_int(krow, "krow", 1, r),
                 nresp = r, cbk = .check_real(cbk, "cbk", FALSE), wrow = .check_array(wrow, "wrow", r),
                 rowsq = .check_real(rowsq, "rowsq", FALSE), okflag = 1L,
                 wbinv = .check_array(wbinv, "wbinv", c(r, r)), wbtmp = double(r * r), wbv = double(r),
                 schur = double(1), wcol = double(r))
  list(ok = out$okflag == 1L, wbinv = array(out$wbinv, c(r, r)), wbv = out$wbv, schur = out$schur, wcol = out$wcol)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_lfb0 <- function(draws, y, V, X, R, dfprop, propinv, nu, lwoffset = 0, wtsum = 0) {
  d <- .data_dims(y, V, X); r <- d$r; q <- d$q; p <- d$p; J <- d$J
  if (length(dim(draws)) != 3 || any(dim(draws)[1:2] != c(r, r)))
    .input_error("draws must be an r x r x M array with r = %d", r)
  M <- dim(draws)[3]
  out <- .C(C_lfb0_, NAOK = TRUE, b0draw = as.double(draws), yobs = d$y, vsamp = d$V, xcov = d$X,
                 stdroot = .check_array(R, "R", c(r, r)), ndraw = M, nresp = r, ncov = q, ncoef = p, ngroup = J,
                 dfprop = .check_real(dfprop, "dfprop"), propinv = .check_array(propinv, "propinv", c(r, r)),
                 nu = .check_real(nu, "nu"), lwoffset = .check_real(lwoffset, "lwoffset"),
                 lpdraw = double(M), lqdraw = double(M), lwdraw = double(M), gammean = double(p),
                 gamvar = double(p * p), thmean = double(r * J), thvar = double(r * r * J), bgmean = double(r * r),
                 wtsum = .check_real(wtsum, "wtsum"), gamhat = double(p), gamcov = double(p * p),
                 gamouter = double(p * p), thhat = double(r), thouter = double(r * r * J), resid = double(r * J),
                 wdraw = double(r * r), wshr = double(r * r), bgvar = double(r * r), xsxlu = double(p * p),
                 siglu = double(r * r * J), wvec = double(r), wthv = double(r * r), wdes = double(r * p),
                 wdest = double(p * r), wsig = double(r * r), stdpiv = integer(r), wpiv = integer(r),
                 sigpiv = integer(r * J), xsxpiv = integer(p))
  list(lpdraw = out$lpdraw, lqdraw = out$lqdraw, lwdraw = out$lwdraw, gammean = out$gammean,
       gamvar = array(out$gamvar, c(p, p)), thmean = array(out$thmean, c(r, J)),
       thvar = array(out$thvar, c(r, r, J)), bgmean = array(out$bgmean, c(r, r)), wtsum = out$wtsum)
}


# --- the other entry points -----------------------------------------------------------------

#' @rdname kavrel_entry_points
#' @param lu,piv LU factors and pivots from \code{kavrel_ludcmp}.
#' @param b a right-hand side: a vector of n values (\code{kavrel_lubksb}) or an n x k matrix
#'   (\code{kavrel_solve}).
#' @export
kavrel_lubksb <- function(lu, piv, b) {
  n <- .square(lu, "lu")
  out <- .C(C_lubksb_, NAOK = TRUE, a = .check_array(lu, "lu", c(n, n)), n = n, ld = max(n, 1L),
            piv = .check_pivots(piv, "piv", n, n), b = .check_array(b, "b", n))
  as.vector(out$b)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_solve <- function(a, b) {
  n <- .square(a, "a")
  if (is.null(dim(b))) b <- matrix(b, ncol = 1)
  k <- ncol(b)
  out <- .C(C_solve_, NAOK = TRUE, a = .check_array(a, "a", c(n, n)), b = .check_array(b, "b", c(n, k)), n = n,
            ld = max(n, 1L), nrhs = k, ncolb = k, piv = integer(n))
  list(x = array(out$b, c(n, k)), lu = array(out$a, c(n, n)), piv = out$piv)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_jacobi <- function(a) {
  n <- .square(a, "a")
  out <- .C(C_jacobid_, NAOK = TRUE, a = .check_array(a, "a", c(n, n)), n = n, ld = max(n, 1L),
            eval = double(n), evec = double(n * n), nrot = 0L)
  list(values = out$eval, vectors = array(out$evec, c(n, n)), nrot = out$nrot)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_sqrtm <- function(a) {
  n <- .square(a, "a")
  out <- .C(C_rtmat_, NAOK = TRUE, a = .check_array(a, "a", c(n, n)), n = n, eval = double(n),
            evec = double(n * n), work = double(n * n))
  list(root = array(out$a, c(n, n)), values = out$eval, vectors_t = array(out$evec, c(n, n)))
}

.dims2 <- function(x, name) {
  if (!is.matrix(x)) .input_error("%s must be a matrix", name)
  dim(x)
}

.dims3 <- function(x, name) {
  if (length(dim(x)) != 3) .input_error("%s must be a three-dimensional array (a stack of matrices)", name)
  dim(x)
}

#' @rdname kavrel_entry_points
#' @param B,C matrices, or stacks of matrices (three-dimensional arrays) for the stacked products.
#' @export
kavrel_mmult <- function(A, B) {
  da <- .dims2(A, "A"); db <- .dims2(B, "B")
  if (da[2] != db[1]) .input_error("A has %d columns but B has %d rows", da[2], db[1])
  out <- .C(C_mmult_, NAOK = TRUE, a = as.double(A), b = as.double(B), lda = max(da[1], 1L),
            ldb = max(db[1], 1L), nspare = 0L, c = double(da[1] * db[2]), nrow = da[1], ninner = da[2],
            ncol = db[2])
  array(out$c, c(da[1], db[2]))
}

#' @rdname kavrel_entry_points
#' @export
kavrel_mammult <- function(A, C, B) {
  n <- .square(A, "A")
  dc <- .dims3(C, "C")
  if (any(dc[1:2] != n) || any(dim(B) != n)) .input_error("A, B and the slabs of C must all be %d x %d", n, n)
  out <- .C(C_mammult_, NAOK = TRUE, a = as.double(A), b = as.double(B), c = as.double(C), n = n, nmat = dc[3],
            wslab = double(n * n), wtmp = double(n * n), out = double(length(C)))
  array(out$out, dc)
}

# One of the three stacked products aaprod_, amprod_, maprod_ with its shapes checked.
.stacked_product <- function(routine, A, B, a_stacked, b_stacked) {
  da <- if (a_stacked) .dims3(A, "A") else c(.dims2(A, "A"), NA)
  db <- if (b_stacked) .dims3(B, "B") else c(.dims2(B, "B"), NA)
  nmat <- if (a_stacked) da[3] else db[3]
  if (da[2] != db[1]) .input_error("A has %d columns but B has %d rows", da[2], db[1])
  if (a_stacked && b_stacked && da[3] != db[3]) .input_error("A and B must hold as many matrices")
  out <- .C(routine, NAOK = TRUE, a = as.double(A), b = as.double(B), nrow = da[1], ninner = da[2], ncol = db[2],
            nmat = nmat, c = double(da[1] * db[2] * nmat))
  array(out$c, c(da[1], db[2], nmat))
}

#' @rdname kavrel_entry_points
#' @export
kavrel_aaprod <- function(A, B) .stacked_product(C_aaprod_, A, B, TRUE, TRUE)

#' @rdname kavrel_entry_points
#' @export
kavrel_amprod <- function(A, B) .stacked_product(C_amprod_, A, B, TRUE, FALSE)

#' @rdname kavrel_entry_points
#' @export
kavrel_maprod <- function(A, B) .stacked_product(C_maprod_, A, B, FALSE, TRUE)

#' @rdname kavrel_entry_points
#' @param start the matrix the sum is added to (default zeros).
#' @export
kavrel_mmmsum <- function(A, B, C, start = NULL) {
  da <- .dims3(A, "A"); db <- .dims3(B, "B"); dc <- .dims3(C, "C")
  if (da[2] != db[1] || db[2] != dc[1] || da[3] != db[3] || db[3] != dc[3])
    .input_error("the slabs of A, B and C must chain (nrow x n1, n1 x n2, n2 x ncol) and be as many")
  if (is.null(start)) start <- matrix(0, da[1], dc[2])
  out <- .C(C_mmmsum_, NAOK = TRUE, a = as.double(A), b = as.double(B), c = as.double(C), nrow = da[1],
            ninner1 = da[2], ninner2 = db[2], ncol = dc[2], nmat = da[3], wab = double(da[1] * db[2]),
            out = .check_array(start, "start", c(da[1], dc[2])))
  array(out$out, c(da[1], dc[2]))
}

#' @rdname kavrel_entry_points
#' @param stack a stack of n x n matrices; \code{islab} the slab to write.
#' @param fac an n x n matrix whose lower triangle is L.
#' @param islab a slab of \code{stack}, 1-based.
#' @export
kavrel_load <- function(stack, fac, islab) {
  ds <- .dims3(stack, "stack")
  n <- .square(fac, "fac")
  if (any(ds[1:2] != n)) .input_error("the slabs of stack must be %d x %d like fac", n, n)
  out <- .C(C_load_, NAOK = TRUE, stack = as.double(stack), fac = as.double(fac), n = n, nmat = ds[3],
            islab = .check_int(islab, "islab", 1, ds[3]))
  array(out$stack, ds)
}

#' @rdname kavrel_entry_points
#' @param mean,sd vectors of n means and standard deviations.
#' @export
kavrel_rnormal <- function(mean, sd, seed) {
  n <- length(mean)
  out <- .C(C_rnormal_, NAOK = TRUE, x = double(n), n = n, mean = .check_array(mean, "mean", n),
            sd = .check_array(sd, "sd", n), seed = .check_seed(seed))
  list(x = out$x, seed = out$seed)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_gammln <- function(x) {
  x <- .check_real(x, "x")
  if (x <= 0) .input_error("x must be positive")
  .C(C_kavrel_host_gammln, NAOK = TRUE, a = x, lgam = double(1))$lgam
}

.check_gamma_args <- function(a, x) {
  a <- .check_real(a, "a"); x <- .check_real(x, "x")
  if (a <= 0 || x < 0) .input_error("a must be positive and x non-negative")
  c(a, x)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_gammp <- function(a, x) {
  ax <- .check_gamma_args(a, x)
  .C(C_kavrel_host_gammp, NAOK = TRUE, a = ax[1], x = ax[2], p = double(1))$p
}

#' @rdname kavrel_entry_points
#' @export
kavrel_gser <- function(a, x) {
  ax <- .check_gamma_args(a, x)
  out <- .C(C_gser_, NAOK = TRUE, plow = double(1), a = ax[1], x = ax[2], lgam = double(1))
  list(p = out$plow, lgamma = out$lgam)
}

#' @rdname kavrel_entry_points
#' @export
kavrel_gcf <- function(a, x) {
  ax <- .check_gamma_args(a, x)
  out <- .C(C_gcf_, NAOK = TRUE, qupp = double(1), a = ax[1], x = ax[2], lgam = double(1))
  list(q = out$qupp, lgamma = out$lgam)
}

#' @rdname kavrel_entry_points
#' @param lo,hi,plo,phi the bracket and the distribution function at its ends.
#' @export
kavrel_bisect <- function(prob, df, lo, hi, plo, phi) {
  out <- .C(C_bisect_, NAOK = TRUE, prob = .check_prob(prob, "prob"), df = .check_real(df, "df"),
            lo = .check_real(lo, "lo"), mid = double(1), hi = .check_real(hi, "hi"),
            plo = .check_real(plo, "plo", FALSE), phi = .check_real(phi, "phi", FALSE))
  out[c("lo", "mid", "hi", "plo", "phi")]
}
