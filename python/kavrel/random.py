"""Random variates and distribution functions.

Uniforms come from the library's combined multiplicative congruential generator with a
Bays-Durham shuffle. Its state is process-wide: the caller's integer ``seed`` carries the first
component (a negative value re-seeds everything), the rest lives in the library, together with
the saved deviate of the polar normal method. Every wrapper here takes ``seed`` and returns the
updated seed with its result, and holds ``random_lock`` for the duration of the call, so Python
threads never interleave draws.

A seed of 0 is refused: on that stream every uniform equals the ceiling and the rejection
loops of the normal and gamma deviates never end.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

from . import _checks as ck
from ._library import host_lib, lib, random_lock

QTAB_SIZE = 1000


def _seed(seed) -> int:
    s = ck.as_int(seed, "seed")
    if s == 0:
        raise ValueError("seed must be nonzero: 0 yields a degenerate stream (every uniform at "
                         "the ceiling); pass a negative value to re-seed")
    return s


def _df_count(df, name="df"):
    """Degrees of freedom that the library truncates to an integer: finite, 32-bit range."""
    df = ck.as_real(df, name)
    if not math.isfinite(df) or abs(df) >= 2.0**31:
        raise ValueError(f"{name} must be finite and below 2**31 in magnitude, got {df}")
    return df


def _df_positive(df, name="df"):
    df = ck.as_real(df, name)
    if not (math.isfinite(df) and df > 0):
        raise ValueError(f"{name} must be a positive finite number, got {df}")
    return df


# --- uniforms and normals ------------------------------------------------------------------

def ran2(seed):
    """One uniform deviate on (0, 1). Returns (u, seed)."""
    s = ck.c_int(_seed(seed))
    with random_lock:
        u = lib.ran2_(ck.ref(s))
    return u, s.value


def uniforms(n, seed):
    """n successive uniform deviates. Returns (array, seed)."""
    n = ck.as_int(n, "n", minimum=0)
    s = ck.c_int(_seed(seed))
    out = np.empty(n)
    with random_lock:
        for i in range(n):
            out[i] = lib.ran2_(ck.ref(s))
    return out, s.value


def gasdev(seed):
    """One standard normal deviate by the polar method. Returns (z, seed)."""
    s = ck.c_int(_seed(seed))
    with random_lock:
        z = lib.gasdev_(ck.ref(s))
    return z, s.value


def rnorm(seed):
    """Two standard normal deviates by the Box-Muller transform. Returns (z1, z2, seed)."""
    s = ck.c_int(_seed(seed))
    z1, z2 = ck.c_double(0.0), ck.c_double(0.0)
    with random_lock:
        lib.rnorm_(ck.ref(z1), ck.ref(z2), ck.ref(s))
    return z1.value, z2.value, s.value


def rnormal(mean, sd, seed):
    """x[i] = z_i sd[i] + mean[i] with polar-method deviates z_i. Returns (x, seed)."""
    mean = ck.real_array(mean, "mean", ndim=1)
    sd = ck.real_array(sd, "sd", shape=mean.shape)
    n = mean.shape[0]
    x = np.zeros(max(n, 1))
    s = ck.c_int(_seed(seed))
    with random_lock:
        lib.rnormal_(x, ck.ref(ck.c_int(n)), mean if n else x, sd if n else x, ck.ref(s))
    return x[:n], s.value


def clear_saved_normal():
    """Discard a pending polar-method deviate, so the next normal draw starts a new pair.

    Re-seeding does not touch the saved deviate; a host that wants a fresh process's stream
    from a given seed (e.g. to repeat an analysis in one session) calls this first. Uses that a
    pending deviate is returned without reading the seed: if the seed comes back unchanged the
    slot was pending and is now empty; otherwise a new pair was drawn and one more request
    empties the slot. The generator is left re-seeded with 1; callers re-seed afterwards.
    """
    with random_lock:
        s = ck.c_int(-1)
        lib.gasdev_(ck.ref(s))
        if s.value != -1:
            lib.gasdev_(ck.ref(s))


def gamdev(order, seed):
    """Gamma deviate of integer shape order, unit scale (-0.0 for order < 1). Returns (g, seed)."""
    order = ck.as_int(order, "order")
    s = ck.c_int(_seed(seed))
    with random_lock:
        g = lib.gamdev_(ck.ref(ck.c_int(order)), ck.ref(s))
    return g, s.value


def rchisq(df, seed):
    """Chi-square deviate with trunc(df) degrees of freedom (0 for df < 1). Returns (chi, seed)."""
    df = _df_count(df)
    s = ck.c_int(_seed(seed))
    chi = ck.c_double(0.0)
    with random_lock:
        lib.rchisq_(ck.ref(chi), ck.ref(ck.c_double(df)), ck.ref(s))
    return chi.value, s.value


# --- distribution functions -----------------------------------------------------------------

def gammln(a) -> float:
    """ln Gamma(a) for a > 0 (Lanczos approximation)."""
    return lib.gammln_(ck.ref(ck.c_double(ck.as_real(a, "a"))))


def gser(a, x):
    """P(a, x) by its series, with ln Gamma(a). Returns (p, lgam)."""
    p, lg = ck.c_double(0.0), ck.c_double(0.0)
    lib.gser_(ck.ref(p), ck.ref(ck.c_double(ck.as_real(a, "a"))), ck.ref(ck.c_double(ck.as_real(x, "x"))), ck.ref(lg))
    return p.value, lg.value


def gcf(a, x):
    """Q(a, x) by its continued fraction, with ln Gamma(a). Returns (q, lgam)."""
    q, lg = ck.c_double(0.0), ck.c_double(0.0)
    lib.gcf_(ck.ref(q), ck.ref(ck.c_double(ck.as_real(a, "a"))), ck.ref(ck.c_double(ck.as_real(x, "x"))), ck.ref(lg))
    return q.value, lg.value


def gammp(a, x) -> float:
    """The regularized lower incomplete gamma function P(a, x)."""
    return lib.gammp_(ck.ref(ck.c_double(ck.as_real(a, "a"))), ck.ref(ck.c_double(ck.as_real(x, "x"))))


def pchisq(x, df) -> float:
    """Chi-square distribution function with df degrees of freedom at x."""
    prob = ck.c_double(0.0)
    lib.pchisq_(ck.ref(ck.c_double(ck.as_real(x, "x"))), ck.ref(ck.c_double(ck.as_real(df, "df"))), ck.ref(prob))
    return prob.value


def quantile_table(df) -> np.ndarray:
    """The 1000-entry chi-square(df) quantile table that qchisq, the truncated draws and the
    sampler bracket from: entry j (1-based, j < 1000) is the quantile at j/1000. Built by the
    host-support library, so every host uses the same table as the C++ tools."""
    df = _df_positive(df)
    qtab = np.zeros(QTAB_SIZE)
    host_lib.kavrel_host_qtab(ck.ref(ck.c_double(df)), qtab)
    return qtab


def _qtab(qtab, df):
    if qtab is None:
        return quantile_table(df)
    return ck.real_array(qtab, "qtab", shape=(QTAB_SIZE,))


def _probability(prob, name="prob"):
    prob = ck.as_real(prob, name)
    if not 0.0 <= prob <= 1.0:  # also refuses NaN; above 1 the upward search never ends
        raise ValueError(f"{name} must lie in [0, 1], got {prob}")
    return prob


def qchisq(prob, df, qtab=None) -> float:
    """Chi-square quantile by bracketing in qtab (built for df when not given) and bisection
    to a relative width of 3e-7."""
    prob = _probability(prob)
    df = _df_positive(df)
    qtab = _qtab(qtab, df)
    quant = ck.c_double(0.0)
    lib.qchisq_(ck.ref(ck.c_double(prob)), ck.ref(ck.c_double(df)), qtab, ck.ref(quant))
    return quant.value


class Bisection(NamedTuple):
    lo: float
    mid: float
    hi: float
    plo: float  # F(mid) when lo moved, else the value passed
    phi: float  # F(mid) when hi moved, else the value passed


def bisect(prob, df, lo, hi, plo=math.nan, phi=math.nan) -> Bisection:
    """One bisection step of the quantile search on F(x) = prob."""
    vals = [ck.c_double(ck.as_real(v, n)) for v, n in ((lo, "lo"), (hi, "hi"), (plo, "plo"), (phi, "phi"))]
    lo_, hi_, plo_, phi_ = vals
    mid = ck.c_double(0.0)
    lib.bisect_(ck.ref(ck.c_double(ck.as_real(prob, "prob"))), ck.ref(ck.c_double(ck.as_real(df, "df"))),
                ck.ref(lo_), ck.ref(mid), ck.ref(hi_), ck.ref(plo_), ck.ref(phi_))
    return Bisection(lo_.value, mid.value, hi_.value, plo_.value, phi_.value)


def rcchisq(df, pcap, seed, qtab=None):
    """Chi-square(df) deviate truncated above at the quantile of pcap. Returns (chi, seed)."""
    df = _df_positive(df)
    pcap = _probability(pcap, "pcap")
    if pcap == 0.0:
        raise ValueError("pcap must be positive")
    qtab = _qtab(qtab, df)
    s = ck.c_int(_seed(seed))
    chi = ck.c_double(0.0)
    with random_lock:
        lib.rcchisq_(ck.ref(chi), ck.ref(ck.c_double(df)), ck.ref(ck.c_double(pcap)), qtab, ck.ref(s))
    return chi.value, s.value
