# kavrel from R: the two-level multivariate normal model
#
#     y_j ~ N(X~_j gamma, V_j + A),  j = 1..J
#
# source("r/kavrel.R") loads libkavrel.so and the host-support library libkavrel_host.so with
# dyn.load and wraps the estimation and sampling entry points with .C; kavrel_fit() runs the
# complete analysis (posterior mode by EM, importance sampling of A, summaries on the original
# scale) with the same steps and arithmetic as the C++ kavrel-fit and the Python kavrel.fit,
# so the same data and seed give the same numbers.
#
# Libraries: KAVREL_LIBRARY / KAVREL_HOST_LIBRARY (paths), else $KAVREL_PREFIX/lib,
# /usr/local/lib, /usr/lib, else the newest build tree build/*/ under the working directory or
# the directory of this file. Arrays are R's own column-major arrays: y r x J, V r x r x J,
# X q x J. R's .C copies every argument, so the wrappers never modify their inputs.
#
# The random generator's state is process-wide inside the library: every draw from R (and from
# any other host in the same process) advances the same stream.

.kavrel <- new.env(parent = emptyenv())
.kavrel$here <- tryCatch(dirname(normalizePath(sys.frame(1)$ofile)), error = function(e) NULL)

kavrel_find_library <- function(name, env, subdir) {
  path <- Sys.getenv(env, "")
  if (nzchar(path)) {
    if (!file.exists(path)) stop(sprintf("%s=%s does not name an existing file", env, path), call. = FALSE)
    return(normalizePath(path))
  }
  if (!is.null(.kavrel$main_path)) {
    beside <- file.path(dirname(.kavrel$main_path), name)
    if (file.exists(beside)) return(beside)
    in_build <- file.path(dirname(dirname(.kavrel$main_path)), "host", "shared", name)
    if (file.exists(in_build)) return(normalizePath(in_build))
  }
  prefixes <- c(Sys.getenv("KAVREL_PREFIX", ""), "/usr/local", "/usr")
  for (prefix in prefixes[nzchar(prefixes)]) {
    for (libdir in c("lib", "lib64", "lib/x86_64-linux-gnu")) {
      path <- file.path(prefix, libdir, name)
      if (file.exists(path)) return(path)
    }
  }
  roots <- c(getwd(), if (!is.null(.kavrel$here)) dirname(.kavrel$here))
  for (root in roots) {
    found <- Sys.glob(file.path(root, "build", "*", subdir, name))
    if (length(found)) return(normalizePath(found[order(file.mtime(found), decreasing = TRUE)][1]))
  }
  stop(sprintf("%s not found: set %s to its path, install it, or build it in this source tree", name, env),
       call. = FALSE)
}

# Loads both libraries once. local = FALSE: the host library's reference to libkavrel.so.0 then
# binds to this same copy, so there is one generator state in the process.
kavrel_load <- function() {
  if (isTRUE(.kavrel$loaded)) return(invisible(TRUE))
  .kavrel$main_path <- kavrel_find_library("libkavrel.so", "KAVREL_LIBRARY", "src")
  .kavrel$main <- dyn.load(.kavrel$main_path, local = FALSE)
  .kavrel$host_path <- kavrel_find_library("libkavrel_host.so", "KAVREL_HOST_LIBRARY", file.path("host", "shared"))
  .kavrel$host <- dyn.load(.kavrel$host_path)
  .kavrel$loaded <- TRUE
  invisible(TRUE)
}

.C_main <- function(.routine, ...) {
  kavrel_load()
  .C(.routine, ..., NAOK = TRUE, PACKAGE = .kavrel$main[["name"]])
}

.C_host <- function(.routine, ...) {
  kavrel_load()
  .C(.routine, ..., NAOK = TRUE, PACKAGE = .kavrel$host[["name"]])
}

# --- argument checks --------------------------------------------------------------------------

.int_max <- 2147483647

# R integers cannot hold -2^31 (it is NA_integer_), so the range stops at -(2^31 - 1).
.check_int <- function(x, name, min = -.int_max, max = .int_max) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != trunc(x))
    stop(sprintf("%s must be a single integer", name), call. = FALSE)
  if (x < min || x > max) stop(sprintf("%s must lie in [%s, %s], got %s", name, format(min), format(max), format(x)),
                               call. = FALSE)
  as.integer(x)
}

.check_real <- function(x, name, finite = TRUE) {
  if (!is.numeric(x) || length(x) != 1 || (finite && !is.finite(x)))
    stop(sprintf("%s must be a single %snumber", name, if (finite) "finite " else ""), call. = FALSE)
  as.double(x)
}

.check_seed <- function(seed) {
  seed <- .check_int(seed, "seed")
  if (seed == 0L) stop("seed must be nonzero: 0 yields a degenerate stream; pass a negative value to re-seed",
                       call. = FALSE)
  seed
}

.check_array <- function(x, name, dims) {
  if (!is.numeric(x)) stop(sprintf("%s must be numeric", name), call. = FALSE)
  got <- if (is.null(dim(x))) length(x) else dim(x)
  if (length(got) != length(dims) || any(got != dims))
    stop(sprintf("%s must have dimensions %s, got %s", name, paste(dims, collapse = " x "),
                 paste(got, collapse = " x ")), call. = FALSE)
  array(as.double(x), dim = dims)
}

.check_prob <- function(p, name) {
  p <- .check_real(p, name)
  if (p < 0 || p > 1) stop(sprintf("%s must lie in [0, 1], got %s", name, format(p)), call. = FALSE)
  p
}

.data_dims <- function(y, V, X) {
  if (!is.matrix(y)) stop("y must be an r x J matrix", call. = FALSE)
  r <- nrow(y); J <- ncol(y)
  V <- .check_array(V, "V", c(r, r, J))
  if (!is.matrix(X) || ncol(X) != J) stop(sprintf("X must be a q x J matrix with J = %d columns", J), call. = FALSE)
  list(y = array(as.double(y), c(r, J)), V = V, X = array(as.double(X), dim(X)), r = r, q = nrow(X),
       p = r * nrow(X), J = J)
}

# --- random numbers and distribution functions -------------------------------------------------

kavrel_ran2 <- function(seed) {
  out <- .C_host("kavrel_host_ran2", seed = .check_seed(seed), u = double(1))
  list(u = out$u, seed = out$seed)
}

kavrel_uniforms <- function(n, seed) {
  n <- .check_int(n, "n", min = 0)
  out <- .C_host("kavrel_host_uniforms", n = n, seed = .check_seed(seed), u = double(n))
  list(u = out$u, seed = out$seed)
}

kavrel_rnorm <- function(seed) {
  out <- .C_main("rnorm_", z1 = double(1), z2 = double(1), seed = .check_seed(seed))
  list(z = c(out$z1, out$z2), seed = out$seed)
}

kavrel_gasdev <- function(seed) {
  out <- .C_host("kavrel_host_gasdev", seed = .check_seed(seed), z = double(1))
  list(z = out$z, seed = out$seed)
}

# Discards a pending polar-method deviate (re-seeding does not), so that a re-seeded stream is
# that of a freshly loaded library. Leaves the generator re-seeded with 1.
kavrel_clear_saved_normal <- function() {
  out <- .C_host("kavrel_host_gasdev", seed = -1L, z = double(1))
  if (out$seed != -1L) .C_host("kavrel_host_gasdev", seed = out$seed, z = double(1))
  invisible(NULL)
}

kavrel_pchisq <- function(x, df) {
  .C_main("pchisq_", x = .check_real(x, "x", FALSE), df = .check_real(df, "df", FALSE), prob = double(1))$prob
}

# The 1000-entry chi-square(df) quantile table of the host-support library (the same table as
# the C++ and Python hosts use).
kavrel_qtab <- function(df) {
  df <- .check_real(df, "df")
  if (df <= 0) stop("df must be positive", call. = FALSE)
  .C_host("kavrel_host_qtab", df = df, qtab = double(1000))$qtab
}

kavrel_qchisq <- function(prob, df, qtab = kavrel_qtab(df)) {
  prob <- .check_prob(prob, "prob")
  df <- .check_real(df, "df")
  if (df <= 0) stop("df must be positive", call. = FALSE)
  .C_main("qchisq_", prob = prob, df = df, qtab = .check_array(qtab, "qtab", 1000), quant = double(1))$quant
}

# --- linear algebra needed by the analysis ----------------------------------------------------

.square <- function(a, name) {
  if (!is.matrix(a) || nrow(a) != ncol(a)) stop(sprintf("%s must be a square matrix", name), call. = FALSE)
  nrow(a)
}

kavrel_ludcmp <- function(a) {
  n <- .square(a, "a")
  a <- .check_array(a, "a", c(n, n))
  out <- .C_main("ludcmp_", a = a, n = n, ld = max(n, 1L), piv = integer(n), parity = double(1))
  list(lu = array(out$a, c(n, n)), piv = out$piv, parity = out$parity)
}

kavrel_inverse <- function(a) {
  n <- .square(a, "a")
  a <- .check_array(a, "a", c(n, n))
  out <- .C_main("inverse_", a = a, n = n, ld = max(n, 1L), ainv = double(n * n), piv = integer(n),
                 logdet = double(1))
  list(inv = array(out$ainv, c(n, n)), logdet = out$logdet)
}

# --- estimation -------------------------------------------------------------------------------

kavrel_standardize <- function(y, V, M) {
  if (!is.matrix(y)) stop("y must be an r x J matrix", call. = FALSE)
  r <- nrow(y); J <- ncol(y)
  out <- .C_main("standardize_", yobs = array(as.double(y), c(r, J)), vsamp = .check_array(V, "V", c(r, r, J)),
                 stdmat = .check_array(M, "M", c(r, r)), nresp = r, ngroup = J, wvec = double(r),
                 wmat = double(r * r), stdroot = double(r * r), stdpiv = integer(r))
  list(y = array(out$yobs, c(r, J)), V = array(out$vsamp, c(r, r, J)), R = array(out$stdroot, c(r, r)),
       R_lu = array(out$stdmat, c(r, r)), R_piv = out$stdpiv)
}

kavrel_calclik <- function(A, y, X, V, R_lu, R_piv) {
  d <- .data_dims(y, V, X); r <- d$r; q <- d$q; p <- d$p; J <- d$J
  R_piv <- .check_pivots(R_piv, "R_piv", r, r)
  out <- .C_main("calclik_", bgvar = .check_array(A, "A", c(r, r)), yobs = d$y, xcov = d$X, vsamp = d$V,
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
    stop(sprintf("%s must hold %d row numbers 1..%d", name, len, n), call. = FALSE)
  piv
}

# E-step sum S for the A at which lik = kavrel_calclik(A, ...) was evaluated.
kavrel_estep <- function(A, lik, X, V, R_lu, R_piv) {
  r <- nrow(lik$resid); J <- ncol(lik$resid)
  d <- .data_dims(lik$resid, V, X); q <- d$q; p <- d$p
  out <- .C_main("estep_", bgvar = .check_array(A, "A", c(r, r)), resid = d$y,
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
kavrel_mstep <- function(S, nu, J) {
  r <- .square(S, "S")
  nu <- .check_real(nu, "nu")
  if (abs(nu) >= 2^31) stop("nu must lie below 2^31 in magnitude", call. = FALSE)
  out <- .C_main("mstep_", esum = .check_array(S, "S", c(r, r)), nu = nu, nresp = r,
                 ngroup = .check_int(J, "J", min = 0), bgnew = double(r * r), weval = double(r),
                 wevec = double(r * r), wshift = double(r * r), wsq = double(r * r))
  array(out$bgnew, c(r, r))
}

kavrel_postmode <- function(A0, y, X, V, R, nu, tol = 1e-10, maxit = 5000L) {
  d <- .data_dims(y, V, X); r <- d$r; q <- d$q; p <- d$p; J <- d$J
  nu <- .check_real(nu, "nu")
  if (abs(nu) >= 2^31) stop("nu must lie below 2^31 in magnitude", call. = FALSE)
  out <- .C_main("postmode_", bgvar = .check_array(A0, "A0", c(r, r)), yobs = d$y, xcov = d$X, vsamp = d$V,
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

kavrel_rscwish <- function(ndraw, r, dfprop, cbound, pbound, seed, qtab = kavrel_qtab(dfprop)) {
  M <- .check_int(ndraw, "ndraw", min = 0)
  r <- .check_int(r, "r", min = 1)
  dfprop <- .check_real(dfprop, "dfprop")
  if (dfprop <= 0 || dfprop >= 2^31) stop("dfprop must be positive and below 2^31", call. = FALSE)
  pbound <- .check_array(pbound, "pbound", r)
  if (any(!(pbound > 0 & pbound <= 1))) stop("pbound must hold probabilities in (0, 1]", call. = FALSE)
  out <- .C_main("rscwish_", b0draw = double(max(r * r * M, 1)), ndraw = M, nresp = r, dfprop = dfprop,
                 cbound = .check_array(cbound, "cbound", r), pbound = pbound,
                 qtab = .check_array(qtab, "qtab", 1000), seed = .check_seed(seed), wfac = double(r * r),
                 wbinv = double(r * r), wbtmp = double(r * r), wbv = double(r), wrow = double(r), wz = double(r),
                 wcol = double(r), ntry = 0L, nrowdraw = 0L, nnormal = 0L, nreject = integer(r))
  list(draws = array(out$b0draw[seq_len(r * r * M)], c(r, r, M)), seed = out$seed, ntry = out$ntry,
       nrowdraw = out$nrowdraw, nnormal = out$nnormal, nreject = out$nreject)
}

.check_df <- function(df, name = "df") {
  df <- .check_real(df, name)
  if (abs(df) >= 2^31) stop(sprintf("%s must lie below 2^31 in magnitude", name), call. = FALSE)
  df
}

kavrel_gamdev <- function(order, seed) {
  out <- .C_host("kavrel_host_gamdev", order = .check_int(order, "order"), seed = .check_seed(seed), g = double(1))
  list(g = out$g, seed = out$seed)
}

kavrel_rchisq <- function(df, seed) {
  out <- .C_main("rchisq_", chi = double(1), df = .check_df(df), seed = .check_seed(seed))
  list(chi = out$chi, seed = out$seed)
}

# Chi-square(df) deviate truncated above at the quantile of pcap, 0 < pcap <= 1.
kavrel_rcchisq <- function(df, pcap, seed, qtab = kavrel_qtab(df)) {
  df <- .check_df(df)
  if (df <= 0) stop("df must be positive", call. = FALSE)
  pcap <- .check_prob(pcap, "pcap")
  if (pcap == 0) stop("pcap must be positive", call. = FALSE)
  out <- .C_main("rcchisq_", chi = double(1), df = df, pcap = pcap, qtab = .check_array(qtab, "qtab", 1000),
                 seed = .check_seed(seed))
  list(chi = out$chi, seed = out$seed)
}

# Row krow of the triangular factor (a copy of wfac is written).
kavrel_augment <- function(wfac, krow, dfprop, pcap, seed, qtab = kavrel_qtab(dfprop)) {
  r <- .square(wfac, "wfac")
  krow <- .check_int(krow, "krow", min = 1, max = r)
  dfprop <- .check_df(dfprop, "dfprop")
  if (dfprop <= 0) stop("dfprop must be positive", call. = FALSE)
  pcap <- .check_prob(pcap, "pcap")
  if (pcap == 0) stop("pcap must be positive", call. = FALSE)
  out <- .C_main("augment_", wfac = .check_array(wfac, "wfac", c(r, r)), krow = krow, nresp = r, dfprop = dfprop,
                 pcap = pcap, qtab = .check_array(qtab, "qtab", 1000), wrow = double(r), wz = double(r),
                 chirow = double(1), rowsq = double(1), rowtot = double(1), seed = .check_seed(seed))
  list(wfac = array(out$wfac, c(r, r)), wrow = out$wrow, wz = out$wz, chirow = out$chirow, rowsq = out$rowsq,
       rowtot = out$rowtot, seed = out$seed)
}

# Schur-complement test of row krow with the bordering update of the running inverse.
kavrel_checkcon <- function(wfac, krow, cbk, wrow, rowsq, wbinv) {
  r <- .square(wfac, "wfac")
  out <- .C_main("checkcon_", wfac = .check_array(wfac, "wfac", c(r, r)), krow = .check_int(krow, "krow", 1, r),
                 nresp = r, cbk = .check_real(cbk, "cbk", FALSE), wrow = .check_array(wrow, "wrow", r),
                 rowsq = .check_real(rowsq, "rowsq", FALSE), okflag = 1L,
                 wbinv = .check_array(wbinv, "wbinv", c(r, r)), wbtmp = double(r * r), wbv = double(r),
                 schur = double(1), wcol = double(r))
  list(ok = out$okflag == 1L, wbinv = array(out$wbinv, c(r, r)), wbv = out$wbv, schur = out$schur, wcol = out$wcol)
}

kavrel_lfb0 <- function(draws, y, V, X, R, dfprop, propinv, nu, lwoffset = 0, wtsum = 0) {
  d <- .data_dims(y, V, X); r <- d$r; q <- d$q; p <- d$p; J <- d$J
  if (length(dim(draws)) != 3 || any(dim(draws)[1:2] != c(r, r)))
    stop(sprintf("draws must be an r x r x M array with r = %d", r), call. = FALSE)
  M <- dim(draws)[3]
  out <- .C_main("lfb0_", b0draw = as.double(draws), yobs = d$y, vsamp = d$V, xcov = d$X,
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

# --- the complete analysis --------------------------------------------------------------------

# a %*% b with every element summed from zero in increasing inner index (no BLAS, no
# extended-precision sums), as the C++ analysis forms its products.
.matmul_plain <- function(a, b) {
  out <- matrix(0, nrow(a), ncol(b))
  for (k in seq_len(ncol(a))) out <- out + outer(a[, k], b[k, ])
  out
}

.sandwich <- function(R, x) .matmul_plain(.matmul_plain(R, x), R)

# The same products for every slab of an r x r x M stack at once: R A_m and A_m R, each
# element summed from zero in increasing k (elementwise products, no BLAS).
.stack_left <- function(R, A) {
  d <- dim(A); out <- array(0, d)
  for (k in seq_len(d[1])) out <- out + R[, k] * rep(as.vector(A[k, , , drop = FALSE]), each = d[1])
  out
}

.stack_right <- function(A, R) {
  d <- dim(A); out <- array(0, d)
  for (k in seq_len(d[2])) {
    col <- as.vector(A[, k, , drop = FALSE])  # (i, m), i fastest
    spread <- aperm(array(rep(col, d[2]), c(d[1], d[3], d[2])), c(1, 3, 2))
    out <- out + spread * rep(rep(R[k, ], each = d[1]), d[3])
  }
  out
}

# sum_m terms[, , m], added in draw order from zero (cumsum and sum would use long double).
.sum_slabs_in_order <- function(terms) {
  acc <- matrix(0, dim(terms)[1], dim(terms)[2])
  for (m in seq_len(dim(terms)[3])) acc <- acc + terms[, , m]
  acc
}

.diag_of <- function(m) if (length(m)) m[cbind(seq_len(nrow(m)), seq_len(nrow(m)))] else numeric(0)

.g17 <- function(x) formatC(x, digits = 17, format = "g")

.matrix_problem <- function(a) {
  r <- nrow(a)
  if (any(!is.finite(a))) return("has a value that is not finite")
  for (c in seq_len(r)) for (i in seq_len(r)) if (i > c) {
    u <- a[i, c]; w <- a[c, i]
    if (abs(u - w) > 1e-10 * max(abs(u), abs(w)))
      return(sprintf("is not symmetric (entry (%d,%d) = %s but (%d,%d) = %s)", i, c, .g17(u), c, i, .g17(w)))
  }
  if (!.is_positive_definite(a)) return("is not positive definite")
  ""
}

.is_positive_definite <- function(a) {
  n <- nrow(a); l <- matrix(0, n, n)
  for (j in seq_len(n)) {
    d <- a[j, j]
    for (k in seq_len(j - 1)) d <- d - l[j, k] * l[j, k]
    if (!(d > 0) || !is.finite(d)) return(FALSE)
    l[j, j] <- sqrt(d)
    for (i in seq_len(n)) if (i > j) {
      s <- a[i, j]
      for (k in seq_len(j - 1)) s <- s - l[i, k] * l[j, k]
      l[i, j] <- s / l[j, j]
    }
  }
  TRUE
}

.fail <- function(...) stop(sprintf(...), call. = FALSE)

# kavrel_fit: posterior mode and importance-sampling posterior of the two-level model.
#   y r x J (a vector: one outcome), V r x r x J (a vector: the variances of one outcome),
#   X q x J (default intercept only). prior_scale M (default mean of the V_j), nu (default r + 1),
#   tol, maxit (EM), draws, seed (the sampler is re-seeded with -|seed|; 0 is taken as 1),
#   proposal_df (default max(r, min(floor(nu), floor(J - q + nu) - 1))); outcome_names,
#   covariate_names, group_names label the results (kavrel_read_long_csv returns them).
# Returns a list of class "kavrel_fit": mode, posterior, sampler, weights, warnings.
kavrel_fit <- function(y, V, X = NULL, prior_scale = NULL, nu = NULL, tol = 1e-10, maxit = 5000L,
                       draws = 10000L, seed = 1L, proposal_df = NULL, outcome_names = NULL,
                       covariate_names = NULL, group_names = NULL) {
  if (is.null(dim(y))) { y <- matrix(as.double(y), nrow = 1); if (is.null(dim(V))) V <- array(V, c(1, 1, length(V))) }
  y <- matrix(as.double(y), nrow(y), ncol(y))
  r <- nrow(y); J <- ncol(y)
  V <- .check_array(V, "V", c(r, r, J))
  if (is.null(X)) X <- matrix(1, 1, J)
  if (is.null(dim(X))) X <- matrix(as.double(X), nrow = 1)
  if (ncol(X) != J) .fail("X must have one column per group (%d), got %d", J, ncol(X))
  X <- matrix(as.double(X), nrow(X), J)
  q <- nrow(X)
  if (r > 500) .fail("at most 500 outcomes are supported")
  if (r * q > 500) .fail("outcomes x covariates must not exceed 500")
  for (j in seq_len(J)) {
    for (i in seq_len(r)) if (!is.finite(y[i, j])) .fail("y of group %d, outcome %d is not finite", j, i)
    for (k in seq_len(q)) if (!is.finite(X[k, j])) .fail("covariate %d of group %d is not finite", k, j)
    problem <- .matrix_problem(V[, , j, drop = TRUE] |> matrix(r, r))
    if (nzchar(problem)) .fail("V of group %d %s", j, problem)
  }
  if (q > 0) {
    g <- matrix(0, q, q)
    for (a in seq_len(q)) for (b in seq_len(q)) { s <- 0; for (j in seq_len(J)) s <- s + X[a, j] * X[b, j]; g[a, b] <- s }
    full <- all(diag(g) > 0)
    if (full) {
      cm <- matrix(0, q, q)
      for (a in seq_len(q)) for (b in seq_len(q)) cm[a, b] <- g[a, b] / sqrt(g[a, a] * g[b, b])
      for (a in seq_len(q)) cm[a, a] <- cm[a, a] - 1e-10
      full <- .is_positive_definite(cm)
    }
    if (!full) .fail("the covariates are linearly dependent across the %d groups (the coefficients are not identifiable)", J)
  }
  nu <- if (is.null(nu)) r + 1 else .check_real(nu, "nu")
  warnings <- character(0)
  tail <- (J - q) + nu - r - 1
  if (!(tail > -2)) .fail("the posterior is improper: J - q + nu - r + 1 = %s must be positive (raise nu)", .g17(tail + 2))
  if (!(tail > 0)) warnings <- c(warnings, sprintf("J - q + nu - r - 1 = %s <= 0: the posterior mean of A is infinite", .g17(tail)))
  else if (!(tail > 2)) warnings <- c(warnings, sprintf("J - q + nu - r - 1 = %s <= 2: the posterior variance of A is infinite", .g17(tail)))
  tol <- .check_real(tol, "tol", FALSE)
  if (is.na(tol) || tol < 0) .fail("the tolerance must be a non-negative number")
  maxit <- .check_int(maxit, "maxit", min = 0)
  draws <- .check_int(draws, "draws")
  if (draws < 1) .fail("the number of draws must be at least 1")
  seed <- .check_int(seed, "seed")

  # 1-2. Prior scale and standardization.
  if (is.null(prior_scale)) {
    M <- matrix(0, r, r)
    for (j in seq_len(J)) M <- M + V[, , j]
    M <- M / J
  } else {
    if (length(prior_scale) != r * r) .fail("the prior scale must have r*r = %d values, got %d", r * r, length(prior_scale))
    M <- matrix(as.double(prior_scale), r, r)
  }
  problem <- .matrix_problem(M)
  if (nzchar(problem)) .fail("the prior scale %s", problem)
  std <- kavrel_standardize(y, V, M)

  # 3. Mode from A~ = I, convergence from one more update, likelihood at the mode.
  first <- kavrel_postmode(diag(r), std$y, X, std$V, std$R, nu, tol, maxit)
  a_std <- first$A
  again <- kavrel_postmode(a_std, std$y, X, std$V, std$R, nu, tol, 1L)
  change <- 0; finite <- TRUE
  for (d in as.vector(abs(again$A - a_std))) {
    if (!is.finite(d)) { finite <- FALSE; change <- d } else if (finite && d > change) change <- d
  }
  lik <- kavrel_calclik(a_std, std$y, X, std$V, std$R_lu, std$R_piv)
  lu <- kavrel_ludcmp(a_std + diag(r))$lu
  logdet <- 0
  for (i in seq_len(r)) logdet <- logdet + log(abs(lu[i, i]))
  p <- r * q
  mode <- list(A = .sandwich(std$R, a_std), A_std = a_std, gamma = lik$gamhat,
               gamma_se = sqrt(.diag_of(lik$gamcov)), gamma_cov = lik$gamcov, loglik = lik$loglik,
               logpost = lik$loglik - (((nu - r) - 1) * logdet) * 0.5, iterations = first$niter,
               final_change = change, converged = finite && change <= tol)

  # 4. Proposal and draws.
  room <- (J - q) + nu
  if (is.null(proposal_df)) {
    f <- max(min(floor(nu), floor(room) - 1), r)
    df <- if (f >= .int_max) .int_max else as.integer(f)
  } else df <- .check_int(proposal_df, "proposal_df")
  if (df < r) .fail("the proposal degrees of freedom (%d) must be at least the number of outcomes (%d)", df, r)
  cap <- kavrel_pchisq(1, df)
  if (!(cap > 0)) .fail("the proposal degrees of freedom (%d) are too large", df)
  qtab <- kavrel_qtab(df)
  twice <- 2 * (J - q) + 2 * nu - r
  if (df > room) warnings <- c(warnings, sprintf("proposal df %d > J - q + nu = %s: the importance weights are unbounded", df, .g17(room)))
  if (df >= twice - 3) warnings <- c(warnings, sprintf("proposal df %d >= 2(J - q) + 2 nu - r - 3 = %s: the weighted estimates of A have infinite variance", df, .g17(twice - 3)))
  else if (df >= twice - 7) warnings <- c(warnings, sprintf("proposal df %d >= 2(J - q) + 2 nu - r - 7 = %s: the weighted estimates of the posterior SDs of A have infinite variance", df, .g17(twice - 7)))
  state <- if (seed == 0L) -1L else if (seed < 0L) seed else -seed
  kavrel_clear_saved_normal()
  W <- array(0, c(r, r, draws)); ntry <- 0; nrowdraw <- 0; nnormal <- 0; nreject <- numeric(r)
  for (first_draw in seq(1, draws, by = 2048)) {
    count <- min(2048L, draws - first_draw + 1L)
    s <- kavrel_rscwish(count, r, df, rep(1, r), rep(cap, r), state, qtab)
    W[, , first_draw:(first_draw + count - 1)] <- s$draws
    state <- s$seed; ntry <- ntry + s$ntry; nrowdraw <- nrowdraw + s$nrowdraw; nnormal <- nnormal + s$nnormal
    nreject <- nreject + s$nreject
  }

  # 5. Weights in two passes.
  psi <- diag(r)
  pass1 <- kavrel_lfb0(W, std$y, std$V, X, std$R, df, psi, nu, 0, 0)
  top <- -Inf
  for (v in pass1$lwdraw) if (!is.na(v) && v > top) top <- v
  offset <- if (is.finite(-top)) -top else 0
  w2 <- kavrel_lfb0(W, std$y, std$V, X, std$R, df, psi, nu, offset, 0)

  # 6. Summaries on the original scale.
  wts <- exp(w2$lwdraw)
  sumw <- 0; sumw2 <- 0
  for (w in wts) { sumw <- sumw + w; sumw2 <- sumw2 + w * w }
  ess <- (sumw * sumw) / sumw2
  a_std_mean <- w2$bgmean
  a_mean <- .sandwich(std$R, a_std_mean)
  amat <- array(0, c(r, r, draws))
  for (m in seq_len(draws)) amat[, , m] <- kavrel_inverse(matrix(W[, , m], r, r))$inv
  for (i in seq_len(r)) amat[i, i, ] <- amat[i, i, ] - 1
  wrep <- rep(wts, each = r * r)
  d <- amat - as.vector(a_std_mean)
  acc_std <- .sum_slabs_in_order(array(wrep * (d * d), dim(amat)))
  e <- .stack_right(.stack_left(std$R, amat), std$R) - as.vector(a_mean)
  acc <- .sum_slabs_in_order(array(wrep * (e * e), dim(amat)))
  theta_mean <- matrix(0, r, J); theta_sd <- matrix(0, r, J); theta_var <- array(0, c(r, r, J))
  for (j in seq_len(J)) {
    theta_mean[, j] <- .matmul_plain(std$R, matrix(w2$thmean[, j], r, 1))
    theta_var[, , j] <- .sandwich(std$R, matrix(w2$thvar[, , j], r, r))
    theta_sd[, j] <- sqrt(.diag_of(matrix(theta_var[, , j], r, r)))
  }
  posterior <- list(A_mean = a_mean, A_sd = sqrt(acc / sumw), A_std_mean = a_std_mean,
                    A_std_sd = sqrt(acc_std / sumw), gamma_mean = w2$gammean,
                    gamma_sd = sqrt(.diag_of(w2$gamvar)), gamma_var = w2$gamvar,
                    theta_mean = theta_mean, theta_sd = theta_sd, theta_var = theta_var, ess = ess)
  if (!(ess >= 0.1 * draws) || !(ess >= 100))
    warnings <- c(warnings, sprintf("effective sample size %.4g of %d draws is small: the posterior summaries are unreliable (try more draws or another proposal_df)", ess, draws))
  if (!mode$converged)
    warnings <- c(warnings, sprintf("the EM iteration did not converge in %d iterations (last change %s)", mode$iterations, .g17(change)))
  outcome_names <- if (is.null(outcome_names)) paste0("y", seq_len(r)) else as.character(outcome_names)
  group_names <- if (is.null(group_names)) as.character(seq_len(J)) else as.character(group_names)
  if (length(outcome_names) != r) .fail("outcome_names must have %d entries", r)
  if (length(group_names) != J) .fail("group_names must have %d entries", J)
  if (is.null(covariate_names))
    covariate_names <- if (q == 1 && all(X == 1)) "(intercept)" else paste0("x", seq_len(q))
  if (length(covariate_names) != q) .fail("covariate_names must have %d entries", q)
  coef_names <- as.vector(t(outer(outcome_names, as.character(covariate_names), paste, sep = ":")))
  named <- function(m) { dimnames(m) <- list(outcome_names, outcome_names); m }
  mode$A <- named(mode$A); mode$A_std <- named(mode$A_std); names(mode$gamma) <- coef_names
  names(mode$gamma_se) <- coef_names
  for (k in c("A_mean", "A_sd", "A_std_mean", "A_std_sd")) posterior[[k]] <- named(posterior[[k]])
  names(posterior$gamma_mean) <- coef_names; names(posterior$gamma_sd) <- coef_names
  dimnames(posterior$theta_mean) <- list(outcome_names, group_names)
  dimnames(posterior$theta_sd) <- list(outcome_names, group_names)
  for (w in warnings) warning(w, call. = FALSE, immediate. = FALSE)
  structure(list(r = r, q = q, J = J, nu = nu, prior_scale = M, prior_root = std$R, y = y, V = V, X = X,
                 mode = mode, posterior = posterior,
                 sampler = list(proposal_df = df, ntry = ntry, nrowdraw = nrowdraw, nnormal = nnormal,
                                nreject = nreject, acceptance_rate = if (ntry > 0) draws / ntry else 0,
                                draws = W),
                 weights = list(offset = offset, logweight = w2$lwdraw, sum = w2$wtsum),
                 warnings = warnings),
            class = "kavrel_fit")
}

print.kavrel_fit <- function(x, ...) {
  cat(sprintf("Two-level normal model: r = %d outcomes, q = %d covariates, J = %d groups, nu = %g\n\n",
              x$r, x$q, x$J, x$nu))
  cat(sprintf("Posterior mode (EM): %d iterations, %s (final change %.3g)\n", x$mode$iterations,
              if (x$mode$converged) "converged" else "NOT converged", x$mode$final_change))
  cat(sprintf("  log likelihood %.10g   log posterior %.10g\n  A at the mode:\n", x$mode$loglik, x$mode$logpost))
  print(x$mode$A)
  cat("  coefficients (GLS) and standard errors:\n")
  print(cbind(estimate = x$mode$gamma, se = x$mode$gamma_se))
  cat(sprintf("\nPosterior (%d draws, proposal df %d): effective sample size %.1f, acceptance rate %.4f\n",
              dim(x$sampler$draws)[3], x$sampler$proposal_df, x$posterior$ess, x$sampler$acceptance_rate))
  cat("  E(A):\n"); print(x$posterior$A_mean)
  cat("  SD of the entries of A:\n"); print(x$posterior$A_sd)
  cat("  coefficients (posterior mean, sd):\n")
  print(cbind(mean = x$posterior$gamma_mean, sd = x$posterior$gamma_sd))
  cat("  group means theta_j (posterior mean; sd):\n"); print(x$posterior$theta_mean); print(x$posterior$theta_sd)
  if (length(x$warnings)) cat("\nWarnings:\n", paste0("  - ", x$warnings, "\n"), sep = "")
  invisible(x)
}

# Decimal strings to doubles by the C library's correctly rounded strtod (R's own parser can
# differ in the last bit for some 17-digit inputs), so a file gives the same doubles as in the
# C++ and Python hosts.
kavrel_parse_numbers <- function(s) {
  s <- as.character(s)
  if (anyNA(s)) stop("missing value where a number is needed", call. = FALSE)
  out <- .C_host("kavrel_host_strtod", s = s, n = length(s), x = double(length(s)), ok = integer(length(s)))
  if (any(out$ok == 0L)) stop(sprintf("not a number: \"%s\"", s[out$ok == 0L][1]), call. = FALSE)
  out$x
}

# Reads the long CSV form of kavrel-fit (group,outcome,estimate,cov:<outcome>...,x:<covariate>...).
kavrel_read_long_csv <- function(path, intercept = TRUE) {
  d <- utils::read.csv(path, comment.char = "#", check.names = FALSE, stringsAsFactors = FALSE,
                       colClasses = "character", strip.white = TRUE)
  for (col in c("group", "outcome", "estimate"))
    if (!col %in% names(d)) .fail("%s: the header has no %s column", path, col)
  covcols <- grep("^cov:", names(d), value = TRUE)
  xcols <- grep("^x:", names(d), value = TRUE)
  if (!length(covcols)) .fail("%s: the header has no cov:<outcome> columns", path)
  for (col in c("estimate", covcols, xcols)) d[[col]] <- kavrel_parse_numbers(d[[col]])
  outcomes <- sub("^cov:", "", covcols)
  groups <- unique(d$group)
  r <- length(outcomes); J <- length(groups); q <- length(xcols) + intercept
  y <- matrix(0, r, J); V <- array(0, c(r, r, J)); X <- matrix(0, q, J)
  for (g in groups) {
    xg <- d[d$group == g, xcols, drop = FALSE]
    if (nrow(unique(xg)) > 1) .fail("covariates of group %s differ between its rows (covariates are per group)", g)
  }
  for (j in seq_len(J)) for (i in seq_len(r)) {
    row <- d[d$group == groups[j] & d$outcome == outcomes[i], , drop = FALSE]
    if (nrow(row) != 1) .fail("group %s needs exactly one row for outcome %s", groups[j], outcomes[i])
    y[i, j] <- row$estimate
    V[i, , j] <- as.numeric(row[1, covcols])
    X[, j] <- c(if (intercept) 1, as.numeric(row[1, xcols]))
  }
  list(y = y, V = V, X = X, outcomes = outcomes, groups = groups,
       covariates = c(if (intercept) "(intercept)", sub("^x:", "", xcols)))
}
