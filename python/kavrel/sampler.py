"""The restricted Wishart-type sampler: Bartlett rows with a capped diagonal (augment), the
Schur-complement test with the bordering update of the running inverse (checkcon), and the
driver that fills a stack of accepted matrices (rscwish).

These calls draw random numbers and hold the package's random lock.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from . import _checks as ck
from ._library import lib, random_lock
from .random import QTAB_SIZE, _df_count, _probability, _seed, quantile_table


def _b(x):
    return x if x.size else np.zeros(1, order="F", dtype=x.dtype)


def _dfprop(dfprop):
    dfprop = _df_count(dfprop, "dfprop")
    if not dfprop > 0:
        raise ValueError(f"dfprop must be positive, got {dfprop}")
    return dfprop


def _qtab(qtab, df):
    return quantile_table(df) if qtab is None else ck.real_array(qtab, "qtab", shape=(QTAB_SIZE,))


class Row(NamedTuple):
    wfac: np.ndarray   # the factor with row krow, columns 1..krow, written
    wrow: np.ndarray   # elements 1..krow-1: T(krow, 1..krow-1)
    wz: np.ndarray     # elements 1..krow-1: the normal deviates
    chirow: float
    rowsq: float
    rowtot: float
    seed: int


def augment(wfac, krow, dfprop, pcap, seed, qtab=None) -> Row:
    """Draw row krow (1-based) of the triangular factor T (a copy of wfac is written)."""
    wfac = ck.real_array(wfac, "wfac", ndim=2, copy=True)
    ck.check_square(wfac.shape, "wfac")
    r = wfac.shape[0]
    krow = ck.as_int(krow, "krow", minimum=1, maximum=max(r, 1))
    if r < 1:
        raise ValueError("wfac must have at least one row")
    dfprop = _dfprop(dfprop)
    pcap = _probability(pcap, "pcap")
    if pcap == 0.0:
        raise ValueError("pcap must be positive")
    qtab = _qtab(qtab, dfprop)
    s = ck.c_int(_seed(seed))
    wrow, wz = np.zeros(r), np.zeros(r)
    chirow, rowsq, rowtot = ck.c_double(0.0), ck.c_double(0.0), ck.c_double(0.0)
    with random_lock:
        lib.augment_(wfac, ck.ref(ck.c_int(krow)), ck.ref(ck.c_int(r)), ck.ref(ck.c_double(dfprop)),
                     ck.ref(ck.c_double(pcap)), qtab, wrow, wz, ck.ref(chirow), ck.ref(rowsq),
                     ck.ref(rowtot), ck.ref(s))
    return Row(wfac, wrow, wz, chirow.value, rowsq.value, rowtot.value, s.value)


class Check(NamedTuple):
    ok: bool
    wbinv: np.ndarray  # the running inverse, extended when the row passed and krow < r
    wbv: np.ndarray
    schur: float
    wcol: np.ndarray


def checkcon(wfac, krow, cbk, wrow, rowsq, wbinv) -> Check:
    """Schur-complement test of row krow of diag(c) - T T' with the bordering update of the
    running inverse (a copy of wbinv is updated)."""
    wfac = ck.real_array(wfac, "wfac", ndim=2)
    ck.check_square(wfac.shape, "wfac")
    r = wfac.shape[0]
    if r < 1:
        raise ValueError("wfac must have at least one row")
    krow = ck.as_int(krow, "krow", minimum=1, maximum=r)
    wrow = ck.real_array(wrow, "wrow", shape=(r,))
    wbinv = ck.real_array(wbinv, "wbinv", shape=(r, r), copy=True)
    ok = ck.c_int(1)
    schur = ck.c_double(0.0)
    wbv, wcol = np.zeros(r), np.zeros(r)
    lib.checkcon_(wfac, ck.ref(ck.c_int(krow)), ck.ref(ck.c_int(r)), ck.ref(ck.c_double(ck.as_real(cbk, "cbk"))),
                  wrow, ck.ref(ck.c_double(ck.as_real(rowsq, "rowsq"))), ck.ref(ok), wbinv,
                  np.zeros((r, r), order="F"), wbv, ck.ref(schur), wcol)
    return Check(ok.value == 1, wbinv, wbv, schur.value, wcol)


class Draws(NamedTuple):
    draws: np.ndarray    # (r, r, M) accepted matrices W = T T'
    seed: int
    ntry: int            # attempts started
    nrowdraw: int        # rows drawn
    nnormal: int         # normal deviates used
    nreject: np.ndarray  # (r,) attempts abandoned at each row (added to the value passed)
    wfac: np.ndarray     # factor of the last accepted matrix


def rscwish(ndraw, r, dfprop, cbound, pbound, seed, qtab=None, nreject=None) -> Draws:
    """M = ndraw matrices from the restricted Wishart-type proposal with identity scale.

    cbound (r,): Schur bounds (row k >= 2 is tested only when positive); pbound (r,): caps
    0 < P(k) <= 1 of the diagonal. The call returns only once M candidates were accepted: a
    restriction that no candidate can meet never returns.
    """
    M = ck.as_int(ndraw, "ndraw", minimum=0)
    r = ck.as_int(r, "r", minimum=1)
    dfprop = _dfprop(dfprop)
    cbound = ck.real_array(cbound, "cbound", shape=(r,))
    pbound = ck.real_array(pbound, "pbound", shape=(r,))
    if not np.all((pbound > 0.0) & (pbound <= 1.0)):
        raise ValueError("pbound must hold probabilities in (0, 1]")
    ck.as_int(r * r * max(M, 1), "r*r*ndraw")
    qtab = _qtab(qtab, dfprop)
    nrej = (np.zeros(r, dtype=np.int32) if nreject is None
            else ck.int_array(nreject, "nreject", shape=(r,), copy=True))
    s = ck.c_int(_seed(seed))
    draws = np.zeros((r, r, M), order="F")
    wfac = np.zeros((r, r), order="F")
    ntry, nrowdraw, nnormal = ck.c_int(0), ck.c_int(0), ck.c_int(0)
    z = lambda *shape: np.zeros(shape, order="F")
    with random_lock:
        lib.rscwish_(_b(draws), ck.ref(ck.c_int(M)), ck.ref(ck.c_int(r)), ck.ref(ck.c_double(dfprop)),
                     cbound, pbound, qtab, ck.ref(s), wfac, z(r, r), z(r, r), z(r), z(r), z(r), z(r),
                     ck.ref(ntry), ck.ref(nrowdraw), ck.ref(nnormal), nrej)
    return Draws(draws, s.value, ntry.value, nrowdraw.value, nnormal.value, nrej, wfac)
