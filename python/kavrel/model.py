"""Estimation routines of the two-level model: standardization, the restricted likelihood with
its GLS by-products, the EM steps and driver for the posterior mode, and the importance
weights with weighted posterior moments.

Shapes (r outcomes, q covariates, p = r q coefficients, J groups): y (r, J), V (r, r, J),
X (q, J), every matrix (r, r). All wrappers allocate the library's scratch space themselves and
leave their arguments unchanged.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

from . import _checks as ck
from ._library import lib


class Data(NamedTuple):
    y: np.ndarray
    V: np.ndarray
    X: np.ndarray
    r: int
    q: int
    p: int
    J: int


def check_data(y, V, X, copy=False) -> Data:
    """y (r, J), V (r, r, J) and X (q, J) as float64 Fortran arrays, with the dimensions."""
    y = ck.real_array(y, "y", ndim=2, copy=copy)
    r, J = y.shape
    V = ck.real_array(V, "V", shape=(r, r, J), copy=copy)
    X = ck.real_array(X, "X", ndim=2, copy=copy)
    if X.shape[1] != J:
        raise ValueError(f"X must have one column per group ({J}), got shape {X.shape}")
    q = X.shape[0]
    p = r * q
    ck.as_int(r * r * max(J, 1), "r*r*J")
    ck.as_int(p * p, "p*p")
    return Data(y, V, X, r, q, p, J)


def _nu(nu):
    nu = ck.as_real(nu, "nu")
    if not math.isfinite(nu) or abs(nu) >= 2.0**31:
        raise ValueError(f"nu must be finite (the M-step truncates it to an integer), got {nu}")
    return nu


def _b(x):
    return x if x.size else np.zeros(1, order="F", dtype=x.dtype)


def _i(v):
    return ck.ref(ck.c_int(v))


def _z(*shape, dtype=np.float64):
    return np.zeros(shape, order="F", dtype=dtype)


class Standardized(NamedTuple):
    y: np.ndarray      # R^-1 y_j
    V: np.ndarray      # R^-1 V_j' R^-1
    R: np.ndarray      # symmetric square root of M
    R_lu: np.ndarray   # LU factors of R
    R_piv: np.ndarray


def standardize(y, V, M) -> Standardized:
    """Data on the scale of R = M^(1/2): y_j <- R^-1 y_j, V_j <- R^-1 V_j' R^-1."""
    y = ck.real_array(y, "y", ndim=2, copy=True)
    r, J = y.shape
    V = ck.real_array(V, "V", shape=(r, r, J), copy=True)
    M = ck.real_array(M, "M", shape=(r, r), copy=True)
    R = _z(r, r)
    piv = _z(r, dtype=np.int32)
    lib.standardize_(_b(y), _b(V), _b(M), _i(r), _i(J), _b(_z(r)), _b(_z(r, r)), _b(R), _b(piv))
    return Standardized(y, V, R, M, piv)


class Likelihood(NamedTuple):
    loglik: float
    gamhat: np.ndarray   # (p,)
    resid: np.ndarray    # (r, J)
    gamcov: np.ndarray   # (p, p) = H^-1
    xsxlu: np.ndarray    # (p, p) LU of H
    xsxpiv: np.ndarray
    siglu: np.ndarray    # (r, r, J) LU of every Sigma_j
    sigpiv: np.ndarray   # (r, J)
    ldxsx: float
    ldsig: float
    qform: float


def _lu_of_R(R_lu, R_piv, r):
    R_lu = ck.real_array(R_lu, "R_lu", shape=(r, r))
    R_piv = ck.int_array(R_piv, "R_piv", shape=(r,))
    ck.check_pivots(R_piv, "R_piv", r)
    return R_lu, R_piv


def calclik(A, y, X, V, R_lu, R_piv) -> Likelihood:
    """Restricted log likelihood of A with gamma integrated out, and its GLS by-products.
    R_lu, R_piv: LU factors of the standardizing matrix (standardize(...).R_lu, .R_piv)."""
    d = check_data(y, V, X)
    r, q, p, J = d.r, d.q, d.p, d.J
    A = ck.real_array(A, "A", shape=(r, r))
    R_lu, R_piv = _lu_of_R(R_lu, R_piv, r)
    out = dict(gamhat=_z(p), resid=_z(r, J), gamcov=_z(p, p), xsxlu=_z(p, p), siglu=_z(r, r, J),
               sigpiv=_z(r, J, dtype=np.int32), xsxpiv=_z(p, dtype=np.int32))
    loglik, ldxsx, ldsig, qform = (ck.c_double(0.0) for _ in range(4))
    lib.calclik_(_b(A), _b(d.y), _b(d.X), _b(d.V), _b(R_lu), _i(r), _i(q), _i(p), _i(J),
                 ck.ref(loglik), _b(out["gamhat"]), _b(out["resid"]), _b(out["gamcov"]),
                 _b(out["xsxlu"]), _b(out["siglu"]), ck.ref(ldxsx), ck.ref(ldsig), ck.ref(qform),
                 _b(_z(r)), _b(_z(r, p)), _b(_z(p, r)), _b(_z(r, r)), _b(R_piv),
                 _b(_z(r, dtype=np.int32)), _b(out["sigpiv"]), _b(out["xsxpiv"]))
    return Likelihood(loglik.value, out["gamhat"], out["resid"], out["gamcov"], out["xsxlu"],
                      out["xsxpiv"], out["siglu"], out["sigpiv"], ldxsx.value, ldsig.value, qform.value)


def estep(A, lik: Likelihood, X, V, R_lu, R_piv) -> np.ndarray:
    """E-step sum S for the A at which lik = calclik(A, ...) was evaluated."""
    A = ck.real_array(A, "A", ndim=2)
    ck.check_square(A.shape, "A")
    r = A.shape[0]
    resid = ck.real_array(lik.resid, "lik.resid", ndim=2)
    if resid.shape[0] != r:
        raise ValueError(f"lik.resid must have {r} rows like A, got {resid.shape[0]}")
    J = resid.shape[1]
    X = ck.real_array(X, "X", ndim=2)
    if X.shape[1] != J:
        raise ValueError(f"X must have {J} columns (the groups of lik), got {X.shape[1]}")
    q = X.shape[0]
    p = r * q
    V = ck.real_array(V, "V", shape=(r, r, J))
    R_lu, R_piv = _lu_of_R(R_lu, R_piv, r)
    xsxlu = ck.real_array(lik.xsxlu, "lik.xsxlu", shape=(p, p))
    siglu = ck.real_array(lik.siglu, "lik.siglu", shape=(r, r, J))
    sigpiv = ck.int_array(lik.sigpiv, "lik.sigpiv", shape=(r, J))
    xsxpiv = ck.int_array(lik.xsxpiv, "lik.xsxpiv", shape=(p,))
    ck.check_pivots(sigpiv, "lik.sigpiv", r)
    ck.check_pivots(xsxpiv, "lik.xsxpiv", p)
    esum = _z(r, r)
    lib.estep_(_b(A), _b(resid), _b(xsxlu), _b(siglu), _b(X), _b(V), _b(R_lu), _i(r), _i(q), _i(p),
               _i(J), _b(esum), _b(_z(r, r)), _b(_z(r, r)), _b(_z(r, r)), _b(_z(r, p)), _b(_z(p, r)),
               _b(R_piv), _b(_z(r, dtype=np.int32)), _b(sigpiv), _b(xsxpiv))
    return esum


def mstep(S, nu, J) -> np.ndarray:
    """M-step: S/J when trunc(nu) = r + 1, else the root of the matrix quadratic."""
    S = ck.real_array(S, "S", ndim=2)
    ck.check_square(S.shape, "S")
    r = S.shape[0]
    nu = _nu(nu)
    J = ck.as_int(J, "J", minimum=0)
    bgnew = _z(r, r)
    lib.mstep_(_b(S), ck.ref(ck.c_double(nu)), _i(r), _i(J), _b(bgnew), _b(_z(r)), _b(_z(r, r)),
               _b(_z(r, r)), _b(_z(r, r)))
    return bgnew


class Mode(NamedTuple):
    A: np.ndarray        # the last update
    niter: int
    logpost: float       # at the A that entered the last iteration
    loglik: float
    gamhat: np.ndarray
    gamcov: np.ndarray
    resid: np.ndarray
    xsxlu: np.ndarray
    xsxpiv: np.ndarray
    siglu: np.ndarray
    sigpiv: np.ndarray
    esum: np.ndarray
    R_lu: np.ndarray
    R_piv: np.ndarray


def postmode(A0, y, X, V, R, nu, tol=1e-10, maxit=5000) -> Mode:
    """Posterior mode of A by EM from A0, on the standardized data with root R."""
    d = check_data(y, V, X)
    r, q, p, J = d.r, d.q, d.p, d.J
    A = ck.real_array(A0, "A0", shape=(r, r), copy=True)
    R = ck.real_array(R, "R", shape=(r, r), copy=True)
    nu = _nu(nu)
    tol = ck.as_real(tol, "tol")
    maxit = ck.as_int(maxit, "maxit")
    bgnew, gamhat, resid, gamcov = _z(r, r), _z(p), _z(r, J), _z(p, p)
    xsxlu, siglu, esum = _z(p, p), _z(r, r, J), _z(r, r)
    stdpiv, sigpiv, xsxpiv = _z(r, dtype=np.int32), _z(r, J, dtype=np.int32), _z(p, dtype=np.int32)
    logpost, loglik, niter = ck.c_double(math.nan), ck.c_double(math.nan), ck.c_int(0)
    lib.postmode_(_b(A), _b(d.y), _b(d.X), _b(d.V), _b(R), ck.ref(ck.c_double(nu)), _i(r), _i(q), _i(p),
                  _i(J), ck.ref(ck.c_double(tol)), _i(maxit), _b(bgnew), ck.ref(logpost), ck.ref(loglik),
                  ck.ref(niter), _b(gamhat), _b(resid), _b(gamcov), _b(xsxlu), _b(siglu), _b(_z(r)),
                  _b(_z(r, p)), _b(_z(p, r)), _b(_z(r, r)), _b(_z(r, r)), _b(esum), _b(_z(r, r)),
                  _b(stdpiv), _b(_z(r, dtype=np.int32)), _b(sigpiv), _b(xsxpiv))
    return Mode(A, niter.value, logpost.value, loglik.value, gamhat, gamcov, resid, xsxlu, xsxpiv,
                siglu, sigpiv, esum, R, stdpiv)


class Weights(NamedTuple):
    lpdraw: np.ndarray   # (M,) log posterior of each draw
    lqdraw: np.ndarray   # (M,) log proposal kernel
    lwdraw: np.ndarray   # (M,) log weight
    gammean: np.ndarray
    gamvar: np.ndarray
    thmean: np.ndarray   # (r, J)
    thvar: np.ndarray    # (r, r, J)
    bgmean: np.ndarray   # (r, r)
    wtsum: float
    gamouter: np.ndarray
    thouter: np.ndarray
    R_lu: np.ndarray
    R_piv: np.ndarray


def lfb0(draws, y, V, X, R, dfprop, propinv, nu, lwoffset=0.0, wtsum=0.0) -> Weights:
    """Importance weights of drawn W_m = (I + A_m)^-1 and the weighted posterior moments.

    draws (r, r, M); propinv (r, r) the proposal kernel's inverse scale; wtsum is added to.
    """
    d = check_data(y, V, X)
    r, q, p, J = d.r, d.q, d.p, d.J
    draws = ck.real_array(draws, "draws", ndim=3)
    if draws.shape[:2] != (r, r):
        raise ValueError(f"draws must be a stack of {r} x {r} matrices, got shape {draws.shape}")
    M = draws.shape[2]
    R = ck.real_array(R, "R", shape=(r, r), copy=True)
    propinv = ck.real_array(propinv, "propinv", shape=(r, r))
    dfprop, nu = ck.as_real(dfprop, "dfprop"), ck.as_real(nu, "nu")
    lw = ck.c_double(ck.as_real(lwoffset, "lwoffset"))
    total = ck.c_double(ck.as_real(wtsum, "wtsum"))
    lp, lq, lwd = _z(M), _z(M), _z(M)
    gammean, gamvar, gamouter = _z(p), _z(p, p), _z(p, p)
    thmean, thvar, thouter, bgmean = _z(r, J), _z(r, r, J), _z(r, r, J), _z(r, r)
    stdpiv = _z(r, dtype=np.int32)
    lib.lfb0_(_b(draws), _b(d.y), _b(d.V), _b(d.X), _b(R), _i(M), _i(r), _i(q), _i(p), _i(J),
              ck.ref(ck.c_double(dfprop)), _b(propinv), ck.ref(ck.c_double(nu)), ck.ref(lw),
              _b(lp), _b(lq), _b(lwd), _b(gammean), _b(gamvar), _b(thmean), _b(thvar), _b(bgmean),
              ck.ref(total), _b(_z(p)), _b(_z(p, p)), _b(gamouter), _b(_z(r)), _b(thouter),
              _b(_z(r, J)), _b(_z(r, r)), _b(_z(r, r)), _b(_z(r, r)), _b(_z(p, p)), _b(_z(r, r, J)),
              _b(_z(r)), _b(_z(r, r)), _b(_z(r, p)), _b(_z(p, r)), _b(_z(r, r)), _b(stdpiv),
              _b(_z(r, dtype=np.int32)), _b(_z(r, J, dtype=np.int32)), _b(_z(p, dtype=np.int32)))
    return Weights(lp, lq, lwd, gammean, gamvar, thmean, thvar, bgmean, total.value, gamouter,
                   thouter, R, stdpiv)
