/*
 * kavrel: numerical routines for the two-level multivariate normal model
 *
 *     y_j ~ N(X~_j gamma, V_j + A),   j = 1..J,
 *
 * with y_j an r-vector, V_j its known r x r sampling covariance, X~_j = R^-1 (I_r (x) x_j')
 * the standardized design of the q covariates x_j, gamma the p = r*q coefficients and A the
 * between-group covariance to be estimated.
 *
 * Calling convention (shared by every entry point)
 * -------------------------------------------------
 * - Every argument is passed by address: scalars too. Integers are 32-bit signed (int),
 *   reals are IEEE 754 doubles. Arguments marked const are only read.
 * - Arrays are column-major and described 1-based: element (i, j) of a matrix with leading
 *   dimension ld is at offset (i-1) + (j-1)*ld; a stack of K matrices (rows, cols, K) holds
 *   slab k at offset (k-1)*rows*cols. Where no leading-dimension argument exists, the leading
 *   dimension is the array's row count as documented.
 * - The caller provides every array, scratch space included (names beginning with w). No
 *   routine allocates heap memory for orders up to 500.
 * - Arguments are not validated. A count below 1 makes its loops do nothing. Degenerate
 *   numerical cases are absorbed, not reported (a zero LU pivot becomes 9.999999682655225e-21,
 *   the Jacobi iteration stops after 50 sweeps, the square root of a negative number is NaN).
 * - Distinct array arguments must not overlap, except where a routine says so.
 *
 * Threads: the library starts no threads and takes no locks. Routines that draw no random
 * numbers touch only their arguments and may run concurrently on disjoint arrays. The uniform
 * generator's state and the saved normal deviate are process-wide and unguarded: the caller
 * must serialize every call of ran2_, gasdev_, rnorm_, rnormal_, gamdev_, rchisq_, rcchisq_,
 * augment_ and rscwish_.
 */
#ifndef KAVREL_KAVREL_H
#define KAVREL_KAVREL_H

#if defined(KAVREL_BUILDING_LIBRARY) && defined(__GNUC__)
#define KAVREL_API __attribute__((visibility("default")))
#else
#define KAVREL_API
#endif

#define KAVREL_VERSION_MAJOR 0
#define KAVREL_VERSION_MINOR 1
#define KAVREL_VERSION_PATCH 0

/* Orders up to this value run without any heap allocation. */
#define KAVREL_MAX_STACK_ORDER 500

/* Entries of the chi-square quantile table qtab used by qchisq_, rcchisq_, augment_, rscwish_. */
#define KAVREL_QTAB_SIZE 1000

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================================
 * Dense linear algebra: LU factorization, solves, inverse
 * ====================================================================================== */

/* ludcmp_: factor A in place by Crout's method with implicit (scaled) partial pivoting.
 *   a      (in/out) matrix(ld, n). On entry A; on exit the LU form of P*A: U on and above the
 *          diagonal, the multipliers of the unit lower triangle L below it. Only rows and
 *          columns 1..n are read or written.
 *   n      (in)  order of A. Orders above 500 are accepted; only they take a heap table.
 *   ld     (in)  leading dimension of a, ld >= n.
 *   piv    (out) vector(n). Row j was interchanged with row piv(j) at step j (j <= piv(j) <= n);
 *          the interchanges are applied in the order j = 1..n.
 *   parity (out) +1 or -1: (-1)^(number of interchanges). Set to 1 also when n < 1.
 * An exactly zero pivot is replaced by 9.999999682655225e-21. A column in which no candidate
 * row has a comparable score (rows that were zero on entry, NaN entries) takes no interchange. */
KAVREL_API void ludcmp_(double *a, const int *n, const int *ld, int *piv, double *parity);

/* lubksb_: solve A*x = b with the factors left by ludcmp_.
 *   a   (in)     matrix(ld, n), LU form from ludcmp_.
 *   n   (in)     order.   ld (in) leading dimension of a.
 *   piv (in)     vector(n), pivots from the same ludcmp_ call.
 *   b   (in/out) vector(n): the right-hand side on entry, the solution on exit.
 * Leading zeros of the permuted right-hand side are skipped in the forward pass. */
KAVREL_API void lubksb_(const double *a, const int *n, const int *ld, const int *piv, double *b);

/* solve_: factor A (as ludcmp_) and solve A*X = B for nrhs right-hand sides.
 *   a     (in/out) matrix(ld, n): A on entry, its LU form on exit.
 *   b     (in/out) matrix(ld, nrhs): right-hand sides in rows 1..n; the solutions on exit.
 *   n     (in)  order.  ld (in) leading dimension of a and b.  nrhs (in) columns of b.
 *   ncolb (in)  never read (column capacity of b); pass any valid address.
 *   piv   (out) vector(n), the pivots of the factors. */
KAVREL_API void solve_(double *a, double *b, const int *n, const int *ld, const int *nrhs,
                       const int *ncolb, int *piv);

/* inverse_: factor A (as ludcmp_), invert it and return ln|det A|.
 *   a      (in/out) matrix(ld, n): A on entry, its LU form on exit.
 *   n      (in)  order.  ld (in) leading dimension of a and ainv.
 *   ainv   (out) matrix(ld, n): A^-1 in rows and columns 1..n.
 *   piv    (out) vector(n), pivots of the factors.
 *   logdet (out) sum of ln|u_jj|; 0 when n < 1. */
KAVREL_API void inverse_(double *a, const int *n, const int *ld, double *ainv, int *piv,
                         double *logdet);

/* ======================================================================================
 * Dense linear algebra: symmetric eigen-decomposition and square root
 * ====================================================================================== */

/* jacobid_: eigenvalues and eigenvectors of a symmetric matrix by the cyclic Jacobi method
 * with threshold sweeps (at most 50 sweeps; nothing signals that the limit was reached).
 *   a    (in/out) matrix(ld, n). Only the diagonal and the strict upper triangle are read; on
 *        exit the strict upper triangle is reduced (zeros, or what remains after the last
 *        sweep), the diagonal and lower triangle unchanged.
 *   n    (in)  order. Orders above 500 are accepted; only they take heap tables.
 *   ld   (in)  leading dimension of a and evec, ld >= n.
 *   eval (out) vector(n): eigenvalues, unsorted; eval(k) belongs to column k of evec.
 *   evec (out) matrix(ld, n): orthonormal eigenvectors, one per column.
 *   nrot (out) number of rotations performed (0 when n < 1). */
KAVREL_API void jacobid_(double *a, const int *n, const int *ld, double *eval, double *evec,
                         int *nrot);

/* rtmat_: replace a symmetric matrix by its symmetric square root V*diag(sqrt(lambda))*V',
 * with V and lambda from jacobid_. Every array has leading dimension n.
 *   a    (in/out) matrix(n, n): A on entry (diagonal and upper triangle read), its square root
 *        on exit, both triangles (all NaN when an eigenvalue is negative).
 *   n    (in)  order.
 *   eval (out) vector(n): eigenvalues as jacobid_ returns them.
 *   evec (out) matrix(n, n): transpose of jacobid_'s eigenvector matrix.
 *   work (out) matrix(n, n): V*diag(sqrt(eval)). Nothing is written when n < 1. */
KAVREL_API void rtmat_(double *a, const int *n, double *eval, double *evec, double *work);

/* ======================================================================================
 * Dense linear algebra: matrix products, sums and copies
 * Each product element is one inner product formed from 0 in increasing index order.
 * ====================================================================================== */

/* mmult_: C = A*B.  a matrix(lda, ninner), rows 1..nrow used; b matrix(ldb, ncol), rows
 * 1..ninner used; c matrix(lda, ncol) (note: leading dimension lda), rows 1..nrow written,
 * rows nrow+1..lda untouched. nspare is never read. ninner < 1 gives a zero product. */
KAVREL_API void mmult_(const double *a, const double *b, const int *lda, const int *ldb,
                       const int *nspare, double *c, const int *nrow, const int *ninner,
                       const int *ncol);

/* mammult_: OUT_k = A*C_k*B for k = 1..nmat. a, b matrix(n, n); c, out stack(n, n, nmat);
 * wslab, wtmp scratch matrix(n, n) (on exit OUT_nmat and A*C_nmat). out may be the same
 * array as c. */
KAVREL_API void mammult_(const double *a, const double *b, const double *c, const int *n,
                         const int *nmat, double *wslab, double *wtmp, double *out);

/* aaprod_: C_k = A_k*B_k. a stack(nrow, ninner, nmat); b stack(ninner, ncol, nmat);
 * c stack(nrow, ncol, nmat) overwritten. */
KAVREL_API void aaprod_(const double *a, const double *b, const int *nrow, const int *ninner,
                        const int *ncol, const int *nmat, double *c);

/* amprod_: C_k = A_k*B. a stack(nrow, ninner, nmat); b matrix(ninner, ncol);
 * c stack(nrow, ncol, nmat) overwritten. */
KAVREL_API void amprod_(const double *a, const double *b, const int *nrow, const int *ninner,
                        const int *ncol, const int *nmat, double *c);

/* maprod_: C_k = A*B_k. a matrix(nrow, ninner); b stack(ninner, ncol, nmat);
 * c stack(nrow, ncol, nmat) overwritten. */
KAVREL_API void maprod_(const double *a, const double *b, const int *nrow, const int *ninner,
                        const int *ncol, const int *nmat, double *c);

/* mmmsum_: OUT = OUT + sum_k A_k*B_k*C_k, slabs added in order k = 1..nmat; each element
 * of A_k*B_k*C_k is formed from 0 and then added to out in one addition.
 * a stack(nrow, ninner1, nmat); b stack(ninner1, ninner2, nmat); c stack(ninner2, ncol, nmat);
 * wab scratch matrix(nrow, ninner2), A_nmat*B_nmat on exit; out matrix(nrow, ncol),
 * accumulated (never cleared: the caller sets its starting value). */
KAVREL_API void mmmsum_(const double *a, const double *b, const double *c, const int *nrow,
                        const int *ninner1, const int *ninner2, const int *ncol,
                        const int *nmat, double *wab, double *out);

/* load_: slab islab of stack = L*L', L the lower triangle of fac (strict upper never read).
 * stack stack(n, n, nmat), slab islab written in full (both triangles), other slabs
 * untouched; fac matrix(n, n); nmat is never read; 1 <= islab <= nmat. With n < 1 the slab
 * has no elements and nothing is written. */
KAVREL_API void load_(double *stack, const double *fac, const int *n, const int *nmat,
                      const int *islab);

/* ======================================================================================
 * Random variates (process-wide state: serialize these calls)
 * ====================================================================================== */

/* ran2_: next uniform deviate in [4.656613428188905e-10, 0.9999998800000043] (never 0 or 1)
 * from L'Ecuyer's combined multiplicative congruential generator with a 32-entry Bays-Durham
 * shuffle.
 *   seed (in/out) state of the first component. >= 1 continues the stream; a negative value
 *        re-seeds the whole process-wide state (second component, shuffle table, last output)
 *        from its magnitude, so re-seeding with the same value restarts the same stream
 *        (-2147483648 included). 0, 2147483563 and -2147483563 are the generator's degenerate
 *        state (a stream stuck at the ceiling, on which every rejection method spins): they
 *        re-seed exactly as -1 does. On exit seed is in 1..2147483562.
 * The rest of the state is shared by every seed variable of the process and is not guarded:
 * serialize every call that draws random numbers (see the top of this file). */
KAVREL_API double ran2_(int *seed);

/* gasdev_: one standard normal deviate by Marsaglia's polar method. Each accepted pair of
 * uniforms gives two deviates: the second is returned now, the first is saved process-wide
 * and returned (with no draw, seed not read) by the next gasdev_, rnormal_ or rchisq_ request.
 * Re-seeding does not clear the saved deviate.   seed (in/out) as for ran2_. */
KAVREL_API double gasdev_(int *seed);

/* rnorm_: two independent standard normal deviates by the Box-Muller transform.
 *   z1 (out) sqrt(-2 ln u1) cos(2 pi u2);  z2 (out) sqrt(-2 ln u1) sin(2 pi u2), with 2 pi in
 *   single precision (6.2831854820251465). Exactly two uniforms, u1 first; the saved deviate
 *   of gasdev_ is neither read nor written.   seed (in/out) as for ran2_. */
KAVREL_API void rnorm_(double *z1, double *z2, int *seed);

/* rnormal_: x(i) = z_i*sd(i) + mean(i) for i = 1..n in order, z_i by the polar method of
 * gasdev_ (sharing its saved deviate).
 *   x (out) vector(n);  n (in);  mean, sd (in) vector(n) (sd is applied with its sign; sd(i) = 0
 *   still consumes a deviate);  seed (in/out) as for ran2_.
 * n < 1 draws nothing and leaves x and the saved deviate untouched. */
KAVREL_API void rnormal_(double *x, const int *n, const double *mean, const double *sd,
                         int *seed);

/* gamdev_: gamma deviate of integer shape order, unit scale. Orders 1..5: -ln of the product
 * of order uniforms; orders >= 6: rejection from a Cauchy-type (tangent) envelope.
 *   order (in) shape; order < 1 returns -0.0 and draws nothing.   seed (in/out) as for ran2_. */
KAVREL_API double gamdev_(const int *order, int *seed);

/* rchisq_: chi-square deviate with m = trunc(df) degrees of freedom: 2*gamdev_(m div 2), plus
 * the square of one polar-method normal deviate (the saved one when pending) when m is odd.
 *   chi (out);  df (in): only its integer part counts; df < 1 (also negative) and NaN give 0
 *   with nothing drawn; df above 2147483647 (also +inf) is drawn with 2147483647 degrees of
 *   freedom.   seed (in/out) as for ran2_. */
KAVREL_API void rchisq_(double *chi, const double *df, int *seed);

/* ======================================================================================
 * Distribution functions
 * ====================================================================================== */

/* gammln_: ln Gamma(a), a > 0, by the Lanczos approximation (absolute error below 2e-10). */
KAVREL_API double gammln_(const double *a);

/* gser_: plow (out) = P(a, x), the regularized lower incomplete gamma function, by its power
 * series (meant for x < a + 1); lgam (out) = ln Gamma(a).   a > 0, x >= 0 (in).
 * Stops at a relative term below 3e-7 or after 100 terms, with no signal. */
KAVREL_API void gser_(double *plow, const double *a, const double *x, double *lgam);

/* gcf_: qupp (out) = Q(a, x) = 1 - P(a, x) by its continued fraction, modified Lentz method
 * (meant for x >= a + 1); lgam (out) = ln Gamma(a).   a > 0, x >= 0 (in).
 * Stops at a relative change below 3e-7 or after 100 steps, with no signal. */
KAVREL_API void gcf_(double *qupp, const double *a, const double *x, double *lgam);

/* gammp_: the regularized lower incomplete gamma function P(a, x), a > 0, x >= 0: the series
 * for x < a + 1, else 1 minus the continued fraction. About 3e-7 relative accuracy (less for
 * a above about 400, where the 100-term limit binds). */
KAVREL_API double gammp_(const double *a, const double *x);

/* pchisq_: prob (out) = P(df/2, x/2), the chi-square distribution function with df > 0
 * (in, need not be an integer) degrees of freedom at x >= 0 (in), computed as gammp_. */
KAVREL_API void pchisq_(const double *x, const double *df, double *prob);

/* qchisq_: chi-square quantile by bracketing in the caller's table and bisection of pchisq_
 * to a relative width of 3e-7 (at most 1000 steps).
 *   prob  (in)  probability, 0 <= prob <= 1. Below 0.001 (single precision) the bracket is
 *               [3.000000106112566e-07, qtab(1)]; from 0.999 on it is found by stepping up from
 *               qtab(999) in steps of sqrt(2*df) until pchisq_ reaches prob (ending also when a
 *               step no longer moves the end, and after 1e6 steps, which only df below about
 *               1e-9 or absurdly large df come near). prob = 1 gives the point where pchisq_
 *               rounds to 1. A NaN prob or one above 1 gives NaN.
 *   df    (in)  degrees of freedom, df > 0.
 *   qtab  (in)  vector(1000): entry j (1..999) the quantile at probability j/1000 for df
 *               (kavrel_host_qtab in kavrel/host/quantile_table.h builds it). Entry 1000 is
 *               never read.
 *   quant (out) the quantile: the last midpoint evaluated. */
KAVREL_API void qchisq_(const double *prob, const double *df, const double *qtab,
                        double *quant);

/* bisect_: one bisection step on F(x) = prob. mid (out) = (lo + hi)*0.5; if F(mid) < prob
 * then lo = mid and plo = F(mid), otherwise hi = mid and phi = F(mid). */
KAVREL_API void bisect_(const double *prob, const double *df, double *lo, double *mid,
                        double *hi, double *plo, double *phi);

/* rcchisq_: chi-square(df) deviate truncated above at the quantile c of pcap = F(c),
 * 0 < pcap <= 1, by inversion: one uniform u (ran2_), then chi = qchisq_(u*pcap, df, qtab).
 * chi never exceeds c by more than the bisection tolerance (3e-7 relative).
 *   chi (out);  df, pcap (in);  qtab (in) vector(1000) as for qchisq_;  seed (in/out) as for
 *   ran2_. */
KAVREL_API void rcchisq_(double *chi, const double *df, const double *pcap, const double *qtab,
                         int *seed);

/* ======================================================================================
 * Posterior-mode estimation
 * Shapes: r = nresp, q = ncov, p = ncoef = r*q, J = ngroup. yobs r x J, vsamp r x r x J,
 * xcov q x J, stdroot r x r, stdpiv r, bgvar r x r, resid r x J, siglu r x r x J,
 * sigpiv r x J, gamhat p, gamcov p x p, xsxlu p x p, xsxpiv p.
 * ====================================================================================== */

/* calclik_: restricted log likelihood of A (gamma integrated out) with the GLS by-products,
 *     loglik = -1/2 [ sum_j log|Sigma_j| + log|H| + sum_j (Sigma_j^-1 y_j)' e_j ],
 * Sigma_j = V_j + A, H = sum_j X~_j' Sigma_j^-1 X~_j, e_j = y_j - X~_j gamhat. No 2 pi term.
 *   bgvar   (in)  r x r, A.
 *   yobs    (in)  r x J, column j is y_j.   xcov (in) q x J.   vsamp (in) r x r x J, V_j.
 *   stdroot (in)  r x r, LU factors of R (ludcmp_); stdpiv (in) r, their pivots.
 *   nresp, ncov, ncoef, ngroup (in) r, q, p = r*q (required), J.
 *   loglik  (out) -(qform + (ldsig + ldxsx)) * 0.5.
 *   gamhat  (out) p, GLS coefficients (holds the right-hand side while it is formed).
 *   resid   (out) r x J, residuals e_j.     gamcov (out) p x p, H^-1.
 *   xsxlu   (out) p x p, LU factors of H;   xsxpiv (out) p, their pivots.
 *   siglu   (out) r x r x J, LU factors of every Sigma_j; sigpiv (out) r x J, their pivots.
 *           resid, xsxlu/xsxpiv and siglu/sigpiv are what estep_ and lfb0_ read back.
 *   ldxsx, ldsig, qform (out) log|det H|, sum_j log|det Sigma_j|, the quadratic form.
 *   wvec r, wdes r x p, wdest p x r, wsig r x r, wpiv r: scratch (left holding the last
 *   group's y_J solve, X~_J, Sigma_J's factors and pivots).
 * No groups (J < 1) with p >= 1: H = 0 and nothing is identified, so loglik, ldxsx, gamhat
 * and gamcov are NaN, xsxlu = 0 with xsxpiv(c) = c, ldsig = qform = 0. With p = 0 and no
 * groups loglik = 0. Singular Sigma_j or H otherwise follow ludcmp_'s substitute pivot. */
KAVREL_API void calclik_(const double *bgvar, const double *yobs, const double *xcov,
                         const double *vsamp, const double *stdroot, const int *nresp,
                         const int *ncov, const int *ncoef, const int *ngroup, double *loglik,
                         double *gamhat, double *resid, double *gamcov, double *xsxlu,
                         double *siglu, double *ldxsx, double *ldsig, double *qform,
                         double *wvec, double *wdes, double *wdest, double *wsig,
                         const int *stdpiv, int *wpiv, int *sigpiv, int *xsxpiv);

/* estep_: E-step of the EM iteration for A,
 *     S = sum_j sym( A Sigma_j^-1 E_j Sigma_j^-1 A + V_j Sigma_j^-1 A ),  sym(M) = (M + M')/2,
 *     E_j = e_j e_j' + X~_j H^-1 X~_j'.
 * Must follow calclik_ at the same A, data and R: it reads back calclik_'s
 *   resid (in) r x J, xsxlu/xsxpiv (in) LU of H, siglu/sigpiv (in) LU of every Sigma_j,
 * and factors nothing itself. Note xcov (q x J) comes before vsamp (r x r x J) here.
 *   bgvar (in) r x r, A.  stdroot, stdpiv (in) LU factors of R and their pivots.
 *   nresp, ncov, ncoef, ngroup (in) r, q, p = r*q, J.
 *   esum (out) r x r, S; S = 0 when J < 1 (no other array is then touched).
 *   wgain, wprod, wouter r x r, wdes r x p, wdest p x r, wpiv r: scratch. */
KAVREL_API void estep_(const double *bgvar, const double *resid, const double *xsxlu,
                       const double *siglu, const double *xcov, const double *vsamp,
                       const double *stdroot, const int *nresp, const int *ncov,
                       const int *ncoef, const int *ngroup, double *esum, double *wgain,
                       double *wprod, double *wouter, double *wdes, double *wdest,
                       const int *stdpiv, int *wpiv, const int *sigpiv, const int *xsxpiv);

/* mstep_: M-step of the EM iteration under the prior term -(d/2) log|I + A|, d = nu - r - 1.
 *   esum (in) r x r, S from estep_.  nu (in) prior parameter.  nresp, ngroup (in) r, J.
 *   bgnew (out) r x r, the next A:
 *     flat branch, r + 1 <= nu < r + 2 (the integer part of nu is r + 1):  S / J;
 *     otherwise  [(S - J I) + ((S - J I)^2 + 4 (J + d) S)^(1/2)] / (2 (J + d)),
 *     the square root by rtmat_; each eigenvalue s of S maps to the plus root of
 *     (J + d) a^2 - (s - J) a - s = 0. A NaN or infinite nu takes the second branch.
 *   weval r, wevec r x r, wsq r x r: scratch.  wshift r x r: scratch, left holding S - J I.
 *   The flat branch touches no scratch array. J + d = 0 or an indefinite radicand give
 *   non-finite values, unreported. */
KAVREL_API void mstep_(const double *esum, const double *nu, const int *nresp,
                       const int *ngroup, double *bgnew, double *weval, double *wevec,
                       double *wshift, double *wsq);

/* postmode_: posterior mode of A by EM for  loglik(A) - (nu - r - 1)/2 log|det(I + A)|.
 * Each iteration: log|det(I + A)| by ludcmp_, calclik_, estep_, the M-step of mstep_; then
 * A is replaced by the update and the change is the largest |bgnew(i,k) - A(i,k)|.
 *   bgvar   (in/out) r x r, start value of A; on exit the last update (unchanged if no
 *           iteration ran).
 *   yobs, xcov, vsamp (in) data, as for calclik_.
 *   stdroot (in/out) r x r, R itself on entry, its LU factors on exit (also when no
 *           iteration runs: pass R again on every call); stdpiv (out) r, their pivots.
 *   nu (in) prior parameter.  nresp, ncov, ncoef, ngroup (in) r, q, p = r*q, J.
 *   tol, maxit (in) iterate while change > tol and niter < maxit (change starts at 1, so
 *           tol >= 1, a NaN tol or maxit <= 0 run no iteration).
 *   niter   (out) iterations performed. niter < maxit means converged (change <= tol). A
 *           change that is not a number (NaNs in the update) never counts as converged:
 *           the run then ends at niter = maxit with the NaNs in bgvar.
 *   bgnew   (out) r x r, the last update (= bgvar on exit once an iteration has run).
 *   logpost, loglik, gamhat, resid, gamcov, xsxlu/xsxpiv, siglu/sigpiv, esum (out): the
 *           calclik_ and estep_ results for the A that entered the last iteration, one
 *           update behind bgvar; left as passed if no iteration ran.
 *   wvec r, wdes r x p, wdest p x r, wsig, wsq, wevec r x r, wpiv r: scratch. */
KAVREL_API void postmode_(double *bgvar, const double *yobs, const double *xcov,
                          const double *vsamp, double *stdroot, const double *nu,
                          const int *nresp, const int *ncov, const int *ncoef,
                          const int *ngroup, const double *tol, const int *maxit,
                          double *bgnew, double *logpost, double *loglik, int *niter,
                          double *gamhat, double *resid, double *gamcov, double *xsxlu,
                          double *siglu, double *wvec, double *wdes, double *wdest,
                          double *wsig, double *wsq, double *esum, double *wevec,
                          int *stdpiv, int *wpiv, int *sigpiv, int *xsxpiv);

/* ======================================================================================
 * Restricted Wishart-type sampler (draws random numbers: serialize these calls)
 * ====================================================================================== */

/* augment_: draw row k of the lower-triangular Bartlett factor T, rescaled to a capped
 * chi-square(nu) squared norm q = W(k, k) (row k of a Wishart(nu, I) factor, conditioned on
 * W(k, k) <= F_nu^-1(pcap)).
 *   wfac   (in/out) matrix(nresp, nresp), T. Row k, columns 1..k, is written; no other element
 *          is read or written.
 *   krow   (in)  k, 1 <= k <= nresp. Outside that range nothing is drawn or written.
 *   nresp  (in)  r, the leading dimension of wfac.
 *   dfprop (in)  nu, the degrees of freedom (nu >= k keeps the diagonal positive).
 *   pcap   (in)  P, 0 < P <= 1: q = chi-square(nu) quantile at u*P for one uniform u.
 *   qtab   (in)  vector(1000), the chi-square(nu) quantile table of qchisq_.
 *   wrow   (out) vector(r): wrow(1..k-1) = T(k, 1..k-1). Untouched for k = 1.
 *   wz     (out) vector(r): wz(1..k-1), the standard normal deviates of the row.
 *   chirow (out) chi, a chi-square deviate (rchisq_) with (nu - k) + 1 degrees of freedom.
 *   rowsq  (out) q.      rowtot (out) s + chi, s the sum of the squared deviates.
 *   seed   (in/out) generator seed (ran2_).
 * T(k, i) = z_i*sqrt(q/(s + chi)) and T(k, k) = sqrt((q*chi)/(s + chi)). Generator order: one
 * uniform for q; ceil((k-1)/2) Box-Muller pairs as rnorm_ draws them (the partner of an odd
 * last deviate is discarded); then rchisq_. */
KAVREL_API void augment_(double *wfac, const int *krow, const int *nresp, const double *dfprop,
                         const double *pcap, const double *qtab, double *wrow, double *wz,
                         double *chirow, double *rowsq, double *rowtot, int *seed);

/* checkcon_: Schur-complement test of row k of D - W, D = diag(c), W = T T', and bordering
 * update of the running inverse B = (D_{k-1} - W_{k-1})^-1 of the leading block.
 *   wfac   (in)  matrix(nresp, nresp), T. The whole leading (k-1) x (k-1) block is read: its
 *          strict upper triangle must be zero.
 *   krow   (in)  k, 1 <= k <= nresp. Outside that range nothing is read or written.
 *   nresp  (in)  r, the leading dimension of every matrix; B is extended only when k < r.
 *   cbk    (in)  c(k).   wrow (in) vector(r): t_k = T(k, 1..k-1).   rowsq (in) W(k, k).
 *   okflag (out) set to 0 when the row fails; never set otherwise (the caller sets it to 1).
 *   wbinv  (in/out) matrix(r, r), B: leading (k-1) x (k-1) block on entry; on a pass with
 *          k < r the leading k x k block holds (D_k - W_k)^-1, symmetric. Untouched on failure.
 *   wbtmp  (scratch) matrix(r, r): the updated lower triangle of the old block.
 *   wbv    (out) vector(r): w = B y, divided by d after an update.
 *   schur  (out) d = (c(k) - W(k, k)) - y' B y.
 *   wcol   (out) vector(r): y = T_{k-1} t_k = W(1..k-1, k).
 * The row fails when d < 0 or d is not a number; d = 0 passes. An infinite d (an infinite
 * bound) passes and borders B with a zero row and column, the limit of the update. */
KAVREL_API void checkcon_(const double *wfac, const int *krow, const int *nresp,
                          const double *cbk, const double *wrow, const double *rowsq,
                          int *okflag, double *wbinv, double *wbtmp, double *wbv,
                          double *schur, double *wcol);

/* rscwish_: draw ndraw matrices W = T T' from a Wishart(dfprop, I)-type proposal by the
 * Bartlett decomposition, with W(k, k) capped at the chi-square quantile of pbound(k) and,
 * for every row k >= 2 with cbound(k) > 0, the Schur complement of row k in diag(c) - W
 * required to be >= 0. A candidate is abandoned at its first failing row, before any later
 * row is drawn, and a new one is started.
 *   b0draw  (out) array(nresp, nresp, ndraw): the accepted matrices, both triangles written.
 *   ndraw   (in)  M. M < 1: only the three counters are written (0).
 *   nresp   (in)  r, the order and leading dimension. r < 1: nothing is drawn, ntry = M.
 *   dfprop  (in)  nu.   qtab (in) vector(1000), chi-square(nu) quantile table (qchisq_).
 *   cbound  (in)  vector(r), c. Row k >= 2 is tested when c(k) > 0 (NaN is not > 0); c(1)
 *           enters only B(1, 1) = 1/(c(1) - W(1, 1)). Rows that are not tested take no part
 *           in later tests, which concern the block of row 1 and the tested rows only.
 *   pbound  (in)  vector(r), P(k) in (0, 1]; P(k) <= F_nu(c(k)) gives W(k, k) < c(k).
 *   seed    (in/out) generator seed (ran2_).
 *   wfac    (scratch) matrix(r, r), T; its strict upper triangle is set to zero; on exit it
 *           holds the factor of the last accepted matrix.
 *   wbinv, wbtmp (scratch) matrix(r, r).   wbv, wrow, wz, wcol (scratch) vector(r).
 *   ntry    (out) attempts started.   nrowdraw (out) rows drawn, row 1 included.
 *   nnormal (out) normal deviates used, the sum of k - 1 over the rows k >= 2 drawn.
 *   nreject (in/out) vector(r): element k is increased by 1 for each attempt abandoned at
 *           row k; never cleared.
 * The counters saturate at 2147483647 rather than overflow. After 2147483647 attempts the call
 * returns even if fewer than M matrices were accepted; blocks after the last accepted one are
 * then untouched, and the number accepted is ntry minus the increases of nreject. */
KAVREL_API void rscwish_(double *b0draw, const int *ndraw, const int *nresp,
                         const double *dfprop, const double *cbound, const double *pbound,
                         const double *qtab, int *seed, double *wfac, double *wbinv,
                         double *wbtmp, double *wbv, double *wrow, double *wz, double *wcol,
                         int *ntry, int *nrowdraw, int *nnormal, int *nreject);

/* ======================================================================================
 * Standardization and importance weighting
 * ====================================================================================== */

/* standardize_: put the data on the scale of R = M^(1/2), the symmetric square root of a
 * symmetric positive-definite M (by rtmat_): y_j <- R^-1 y_j and V_j <- R^-1 V_j' R^-1 in
 * place, for j = 1..J. The products by R^-1 are LU solves with R's factors; no inverse is
 * formed. Covariates are not touched: the likelihood routines apply R^-1 to the design.
 *   yobs    (in/out) matrix(r, J). On entry y_j in column j; on exit R^-1 y_j.
 *   vsamp   (in/out) stack(r, r, J). On entry V_j in slab j; on exit R^-1 V_j' R^-1 (which
 *           is R^-1 V_j R^-1 for symmetric V_j).
 *   stdmat  (in/out) matrix(r, r). On entry M (only its diagonal and upper triangle are
 *           read); on exit the LU form of R, as ludcmp_ leaves it: the stdroot/stdpiv pair
 *           that calclik_ and estep_ take.
 *   nresp   (in)  r, at most 500.   ngroup (in) J.
 *   wvec    (scratch) vector(r).    wmat (scratch) matrix(r, r).
 *   stdroot (out) matrix(r, r): R itself, as postmode_ and lfb0_ take it.
 *   stdpiv  (out) vector(r): pivots of R's LU form in stdmat.
 * J = 0 leaves yobs and vsamp untouched; r = 0 writes nothing. A second call standardizes
 * again. Not checked: an M with a negative eigenvalue makes R, and every standardized value,
 * NaN; a singular R is factored with the substitute pivot and the results are meaningless.
 * For the standardized data A is R^-1 A_0 R^-1 for a variance A_0 on the original scale. */
KAVREL_API void standardize_(double *yobs, double *vsamp, double *stdmat, const int *nresp,
                             const int *ngroup, double *wvec, double *wmat, double *stdroot,
                             int *stdpiv);

/* lfb0_: importance weights of M drawn matrices W_m = (I + A_m)^-1 (A_m = W_m^-1 - I) and the
 * weighted posterior moments of A, gamma and every group's true mean theta_j. Data on the
 * standardized scale (standardize_); r = nresp, q = ncov, p = ncoef = r*q, J = ngroup.
 * Per draw, with L = log|det W_m| and loglik the calclik_ value at A_m:
 *   lqdraw(m) = ((((dfprop - r) - 1) L) - tr(W_m propinv)) * 0.5  (Wishart kernel)
 *   lpdraw(m) = (((nu - r) - 1) L) * 0.5 + loglik                     (log posterior)
 *   lwdraw(m) = (lpdraw(m) - lqdraw(m)) + lwoffset,   w_m = exp(lwdraw(m)).
 * Given A_m, with Sigma_j = V_j + A_m, G_j = Sigma_j^-1 V_j, B_j = G_j', mu_j = X~_j gamhat:
 *   theta^_j = B_j mu_j + (I - B_j) y_j,  C_j = (I - B_j) V_j + B_j X~_j Gamma' X~_j' G_j.
 * On exit, S = wtsum (entry value plus every w_m):
 *   bgmean = sum w_m A_m / S;  gammean = sum w_m gamhat_m / S;
 *   gamvar = sum w_m (Gamma_m + gamhat_m gamhat_m') / S - gammean gammean';
 *   thmean(., j) = sum w_m theta^_j / S;
 *   thvar(., ., j) = sum w_m (C_j + theta^_j theta^_j') / S - thmean(., j) thmean(., j)'.
 *
 * OVERFLOW IS THE CALLER'S: the log weights are exponentiated as they are, with no maximum
 * subtracted. A log weight above about 709.78 gives an infinite weight and infinite or NaN
 * moments; one far below about -745 gives a zero weight. Choose lwoffset so that the largest
 * log weight is 0: a first pass over the draws with lwoffset = 0 (its moments and wtsum may
 * be infinite or NaN; discard them), then lwoffset = -max_m lwdraw(m) of that pass, and the
 * real pass with wtsum reset to 0 (R passed again, since stdroot is overwritten). Every
 * weight is then at most 1 and the largest exactly 1. Shifting lwoffset scales every weight
 * alike: lpdraw and lqdraw are unchanged, the moments only by rounding.
 *
 *   b0draw   (in)  stack(r, r, M): the drawn W_m (rscwish_'s output).
 *   yobs     (in)  matrix(r, J).  vsamp (in) stack(r, r, J).  xcov (in) matrix(q, J).
 *            Note the order: yobs, vsamp, xcov (calclik_ takes yobs, xcov, vsamp).
 *   stdroot  (in/out) matrix(r, r): R itself on entry (not its factors); its LU form on exit,
 *            so a second call needs R again.
 *   ndraw    (in)  M.  nresp, ncov, ncoef, ngroup (in) r, q, p = r*q, J.
 *   dfprop   (in)  degrees of freedom of the proposal kernel.
 *   propinv  (in)  matrix(r, r): inverse scale Psi of the proposal kernel (the identity for
 *            rscwish_'s draws, with dfprop its degrees of freedom).
 *   nu       (in)  prior parameter, as for postmode_.   lwoffset (in) added to every log weight.
 *   lpdraw, lqdraw, lwdraw (out) vector(M); nothing beyond element M is written.
 *   gammean  (out) vector(p).  gamvar (out) matrix(p, p).
 *   thmean   (out) matrix(r, J).  thvar (out) stack(r, r, J).  bgmean (out) matrix(r, r).
 *   wtsum    (in/out) added to, never cleared: pass 0 for the moments of this call's draws
 *            alone. The accumulators above are cleared on entry whatever wtsum holds.
 *   gamouter (out) matrix(p, p): sum w_m gamhat gamhat', not divided.
 *   thouter  (out) stack(r, r, J): slab j sum w_m theta^_j theta^_j', not divided.
 *   Scratch (values of the last draw and group on exit): gamhat p, gamcov p x p, thhat r,
 *   resid r x J, wdraw, wshr, bgvar, wthv, wsig r x r, xsxlu p x p, siglu r x r x J, wvec r,
 *   wdes r x p, wdest p x r; integer wpiv r, sigpiv r x J, xsxpiv p.
 *   stdpiv   (out) vector(r): pivots of R's LU form.
 * M = 0 with wtsum = 0 on entry divides 0 by 0: every moment is NaN (with wtsum > 0, every
 * moment is 0). gamouter and thouter are 0 then. Not checked: a singular
 * W_m is inverted with the substitute pivot (huge A_m, no report); calclik_'s own behaviour
 * for a given A_m passes through. */
KAVREL_API void lfb0_(const double *b0draw, const double *yobs, const double *vsamp,
                      const double *xcov, double *stdroot, const int *ndraw, const int *nresp,
                      const int *ncov, const int *ncoef, const int *ngroup,
                      const double *dfprop, const double *propinv, const double *nu,
                      const double *lwoffset, double *lpdraw, double *lqdraw, double *lwdraw,
                      double *gammean, double *gamvar, double *thmean, double *thvar,
                      double *bgmean, double *wtsum, double *gamhat, double *gamcov,
                      double *gamouter, double *thhat, double *thouter, double *resid,
                      double *wdraw, double *wshr, double *bgvar, double *xsxlu,
                      double *siglu, double *wvec, double *wthv, double *wdes, double *wdest,
                      double *wsig, int *stdpiv, int *wpiv, int *sigpiv, int *xsxpiv);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_KAVREL_H */
