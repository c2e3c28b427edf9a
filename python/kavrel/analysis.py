"""The complete analysis of the two-level multivariate normal model, as the C++ host layer
(kavrel/host/analysis.hpp) and kavrel-fit perform it, step for step and with the same
arithmetic, so that the same data and seed give the same numbers in every host:

1. prior scale M = mean of the V_j (summed in group order) unless given;
2. standardize copies of y and V by R = M^(1/2);
3. posterior mode by EM from A~ = I, convergence established by one more update, likelihood
   and GLS coefficients at the mode;
4. W ~ Wishart(nu_s, I) restricted to I - W >= 0 (all bounds 1, all caps F_nu_s(1)), seeded
   with -|seed|;
5. importance weights in two passes (the second with the offset -max log weight);
6. summaries on the original scale (A = R A~ R, theta_j = R theta~_j, Var = R C_j R) and
   Kish's effective sample size.

Where the order of floating-point operations matters, the loops below are written in the
order of the C++ layer (sums from zero in increasing index, math.exp/math.log as in C).
"""

from __future__ import annotations

import ctypes
import math
from dataclasses import dataclass, field
from typing import List, Optional, Sequence

import numpy as np

from . import _checks as ck
from . import _library
from . import linalg, model
from . import random as krandom
from . import sampler
from ._library import random_lock

SYMMETRY_TOLERANCE = 1e-10
MAX_ORDER = 500
SAMPLER_CHUNK = 2048


class AnalysisError(ValueError):
    """Inputs the analysis cannot use; the message says what and where."""


def _g(x: float) -> str:
    return format(x, ".17g")


# --- input checks (the same rules and messages as the C++ layer) ----------------------------

def _is_positive_definite(a: np.ndarray) -> bool:
    n = a.shape[0]
    lo = np.zeros((n, n))
    for j in range(n):
        d = a[j, j]
        for k in range(j):
            d -= lo[j, k] * lo[j, k]
        if not (d > 0.0) or not math.isfinite(d):
            return False
        ljj = math.sqrt(d)
        lo[j, j] = ljj
        for i in range(j + 1, n):
            s = a[i, j]
            for k in range(j):
                s -= lo[i, k] * lo[j, k]
            lo[i, j] = s / ljj
    return True


def _matrix_problem(a: np.ndarray) -> str:
    r = a.shape[0]
    if not np.all(np.isfinite(a)):
        return "has a value that is not finite"
    for c in range(r):
        for i in range(c + 1, r):
            u, w = a[i, c], a[c, i]
            if abs(u - w) > SYMMETRY_TOLERANCE * max(abs(u), abs(w)):
                return (f"is not symmetric (entry ({i + 1},{c + 1}) = {_g(u)} but "
                        f"({c + 1},{i + 1}) = {_g(w)})")
    if not _is_positive_definite(a):
        return "is not positive definite"
    return ""


def _validate(y, V, X):
    r, J = y.shape
    q = X.shape[0]
    if r < 1:
        raise AnalysisError("the number of outcomes must be at least 1")
    if J < 1:
        raise AnalysisError("the number of groups must be at least 1")
    if r > MAX_ORDER:
        raise AnalysisError(f"at most {MAX_ORDER} outcomes are supported")
    if r * q > MAX_ORDER:
        raise AnalysisError(f"outcomes x covariates must not exceed {MAX_ORDER}")
    for j in range(J):
        for i in range(r):
            if not math.isfinite(y[i, j]):
                raise AnalysisError(f"y of group {j + 1}, outcome {i + 1} is not finite")
        for k in range(q):
            if not math.isfinite(X[k, j]):
                raise AnalysisError(f"covariate {k + 1} of group {j + 1} is not finite")
        problem = _matrix_problem(V[:, :, j])
        if problem:
            raise AnalysisError(f"V of group {j + 1} {problem}")
    if q > 0:
        g = np.zeros((q, q))
        for a in range(q):
            for b in range(q):
                s = 0.0
                for j in range(J):
                    s += X[a, j] * X[b, j]
                g[a, b] = s
        full_rank = all(g[a, a] > 0.0 for a in range(q))
        if full_rank:
            c = np.empty((q, q))
            for a in range(q):
                for b in range(q):
                    c[a, b] = g[a, b] / math.sqrt(g[a, a] * g[b, b])
            for a in range(q):
                c[a, a] -= 1e-10
            full_rank = _is_positive_definite(c)
        if not full_rank:
            raise AnalysisError(
                f"the covariates are linearly dependent across the {J} groups (the coefficients "
                f"are not identifiable); {q} covariates need at least as many groups with "
                f"independent covariate vectors")


# --- arithmetic in the order of the C++ layer -----------------------------------------------

def _matmul_plain(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """a b with every element summed from zero in increasing inner index (no BLAS, no FMA)."""
    out = np.zeros((a.shape[0], b.shape[1]))
    for k in range(a.shape[1]):
        out += a[:, k:k + 1] * b[k:k + 1, :]
    return out


def _sandwich(root: np.ndarray, x: np.ndarray) -> np.ndarray:
    """R X R as (R X) R, each product summed from zero."""
    return _matmul_plain(_matmul_plain(root, x), root)


def default_prior_scale(V: np.ndarray) -> np.ndarray:
    """The mean of the V_j, summed in group order."""
    r, _, J = V.shape
    m = np.zeros((r, r))
    for j in range(J):
        m = m + V[:, :, j]
    return np.asfortranarray(m / float(J))


# --- result types ---------------------------------------------------------------------------

@dataclass
class ModeResult:
    A_std: np.ndarray       # A~ at the mode (standardized scale)
    A: np.ndarray           # R A~ R
    gamma: np.ndarray       # GLS coefficients at the mode
    gamma_cov: np.ndarray
    gamma_se: np.ndarray
    loglik: float
    logpost: float
    iterations: int
    final_change: float
    converged: bool


@dataclass
class Proposal:
    df: int
    cbound: np.ndarray
    pbound: np.ndarray
    qtab: np.ndarray
    warnings: List[str] = field(default_factory=list)


@dataclass
class Sample:
    draws: np.ndarray       # (r, r, M) W_m
    ntry: int
    nrowdraw: int
    nnormal: int
    nreject: np.ndarray     # (r,)

    @property
    def ndraw(self) -> int:
        return self.draws.shape[2]

    @property
    def acceptance_rate(self) -> float:
        return self.ndraw / self.ntry if self.ntry > 0 else 0.0


@dataclass
class WeightsResult:
    offset: float
    logpost: np.ndarray
    logkernel: np.ndarray
    logweight: np.ndarray
    wtsum: float
    bgmean: np.ndarray
    gammean: np.ndarray
    gamvar: np.ndarray
    thmean: np.ndarray
    thvar: np.ndarray


@dataclass
class Posterior:
    A_mean: np.ndarray
    A_sd: np.ndarray
    A_std_mean: np.ndarray
    A_std_sd: np.ndarray
    gamma_mean: np.ndarray
    gamma_sd: np.ndarray
    gamma_var: np.ndarray
    theta_mean: np.ndarray  # (r, J)
    theta_sd: np.ndarray
    theta_var: np.ndarray   # (r, r, J)
    ess: float


@dataclass
class FitResult:
    r: int
    q: int
    J: int
    nu: float
    prior_scale: np.ndarray
    y: np.ndarray
    V: np.ndarray
    X: np.ndarray
    standardized: model.Standardized
    mode: ModeResult
    proposal: Proposal
    sample: Sample
    weights: WeightsResult
    posterior: Posterior
    warnings: List[str]
    outcome_names: List[str]
    covariate_names: List[str]
    group_names: List[str]

    def coefficient_names(self) -> List[str]:
        return [f"{o}:{c}" for o in self.outcome_names for c in self.covariate_names]

    def summary(self) -> str:
        """A plain-text report of the mode, the posterior summaries and the sampler."""
        return format_summary(self)

    def forest_plot(self, path=None, **kwargs):
        """Forest plot of raw and shrunken group estimates (see kavrel.plot.forest_plot)."""
        from .plot import forest_plot
        return forest_plot(self, path=path, **kwargs)

    def __str__(self) -> str:
        return self.summary()


# --- the steps ------------------------------------------------------------------------------

def find_mode(std: model.Standardized, X: np.ndarray, nu: float, tol: float, maxit: int) -> ModeResult:
    r = std.R.shape[0]
    start = np.asfortranarray(np.eye(r))
    first = model.postmode(start, std.y, X, std.V, std.R, nu, tol, maxit)
    a_std = first.A
    # The driver does not return its final change: one more update from the mode measures it.
    again = model.postmode(a_std, std.y, X, std.V, std.R, nu, tol, 1)
    change, finite = 0.0, True
    for d in np.abs(again.A - a_std).ravel(order="F"):
        d = float(d)
        if not math.isfinite(d):
            finite = False
            change = d
        elif finite and d > change:
            change = d
    lik = model.calclik(a_std, std.y, X, std.V, std.R_lu, std.R_piv)
    ia = np.array(a_std, order="F", copy=True)
    for i in range(r):
        ia[i, i] += 1.0
    lu = linalg.ludcmp(ia)
    logdet = 0.0
    for i in range(r):
        logdet += math.log(abs(lu.lu[i, i]))
    logpost = lik.loglik - (((nu - r) - 1.0) * logdet) * 0.5
    p = lik.gamhat.shape[0]
    se = np.array([math.sqrt(lik.gamcov[i, i]) for i in range(p)])
    return ModeResult(a_std, _sandwich(std.R, a_std), lik.gamhat, lik.gamcov, se, lik.loglik,
                      logpost, first.niter, change, finite and change <= tol)


def make_proposal(r: int, q: int, J: int, nu: float, proposal_df: Optional[int]) -> Proposal:
    room = float(J - q) + nu
    if proposal_df is not None:
        df = ck.as_int(proposal_df, "proposal_df")
    else:
        # The proposal follows the prior: with df = floor(nu) <= nu the ratio of prior to
        # proposal is bounded on 0 < W <= I; floor(J - q + nu) - 1 caps it for small datasets,
        # r keeps the Bartlett construction valid.
        f = max(min(float(math.floor(nu)), math.floor(room) - 1.0), float(r))
        df = 2**31 - 1 if f >= float(2**31 - 1) else int(f)
    if df < r:
        raise AnalysisError(f"the proposal degrees of freedom ({df}) must be at least the number "
                            f"of outcomes ({r})")
    cap = krandom.pchisq(1.0, float(df))
    if not cap > 0.0:
        raise AnalysisError(f"the proposal degrees of freedom ({df}) are too large: the chi-square "
                            "probability of [0, 1] underflows")
    prop = Proposal(df, np.ones(r), np.full(r, cap), krandom.quantile_table(float(df)))
    twice = 2.0 * float(J - q) + 2.0 * nu - r
    if df > room:
        prop.warnings.append(f"proposal df {df} > J - q + nu = {_g(room)}: the importance weights "
                             "are unbounded")
    if df >= twice - 3.0:
        prop.warnings.append(f"proposal df {df} >= 2(J - q) + 2 nu - r - 3 = {_g(twice - 3.0)}: "
                             "the weighted estimates of A have infinite variance")
    elif df >= twice - 7.0:
        prop.warnings.append(f"proposal df {df} >= 2(J - q) + 2 nu - r - 7 = {_g(twice - 7.0)}: "
                             "the weighted estimates of the posterior SDs of A have infinite "
                             "variance")
    return prop


def draw_proposal(prop: Proposal, r: int, ndraw: int, seed: int) -> Sample:
    """ndraw matrices from the proposal, seeded with -|seed| (0 taken as 1). A pending polar
    deviate is discarded first, so that the stream is that of a freshly loaded library."""
    seed = ck.as_int(seed, "seed")
    state = -1 if seed == 0 else (seed if seed < 0 else -seed)
    draws = np.zeros((r, r, ndraw), order="F")
    ntry = nrowdraw = nnormal = 0
    nreject = np.zeros(r, dtype=np.int64)
    with random_lock:
        krandom.clear_saved_normal()
        for first in range(0, ndraw, SAMPLER_CHUNK):
            count = min(SAMPLER_CHUNK, ndraw - first)
            out = sampler.rscwish(count, r, float(prop.df), prop.cbound, prop.pbound, state,
                                  qtab=prop.qtab)
            draws[:, :, first:first + count] = out.draws
            state = out.seed
            ntry += out.ntry
            nrowdraw += out.nrowdraw
            nnormal += out.nnormal
            nreject += out.nreject
    return Sample(draws, ntry, nrowdraw, nnormal, nreject)


def weight_draws(std: model.Standardized, X: np.ndarray, prop: Proposal, sample: Sample,
                 nu: float) -> WeightsResult:
    r = std.R.shape[0]
    propinv = np.asfortranarray(np.eye(r))
    df = float(prop.df)
    first_pass = model.lfb0(sample.draws, std.y, std.V, X, std.R, df, propinv, nu, 0.0, 0.0)
    top = -math.inf
    for v in first_pass.lwdraw:
        if v > top:
            top = float(v)
    offset = -top if math.isfinite(-top) else 0.0
    w = model.lfb0(sample.draws, std.y, std.V, X, std.R, df, propinv, nu, offset, 0.0)
    return WeightsResult(offset, w.lpdraw, w.lqdraw, w.lwdraw, w.wtsum, w.bgmean, w.gammean,
                         w.gamvar, w.thmean, w.thvar)


def _stack_left(R: np.ndarray, X: np.ndarray) -> np.ndarray:
    """R X_m for every slab of the stack X, each element summed from zero in increasing k."""
    out = np.zeros(X.shape)
    for k in range(R.shape[1]):
        out += R[:, k][:, None, None] * X[k, :, :][None, :, :]
    return out


def _stack_right(X: np.ndarray, R: np.ndarray) -> np.ndarray:
    """X_m R for every slab of the stack X, each element summed from zero in increasing k."""
    out = np.zeros(X.shape)
    for k in range(R.shape[0]):
        out += X[:, k, :][:, None, :] * R[k, :][None, :, None]
    return out


def _weighted_sum_in_order(w: np.ndarray, terms: np.ndarray) -> np.ndarray:
    """sum_m w_m terms_m accumulated in draw order (one running sum per element)."""
    if terms.shape[2] == 0:
        return np.zeros(terms.shape[:2])
    return np.add.accumulate(w[None, None, :] * terms, axis=2)[:, :, -1]


def _inverse_stack(draws: np.ndarray) -> np.ndarray:
    """W_m^-1 for every draw, each by the library's LU inverse."""
    r, _, M = draws.shape
    lu = np.array(draws, order="F", copy=True)
    inv = np.zeros((r, r, M), order="F")
    piv = np.zeros(max(r, 1), dtype=np.int32)
    n = ctypes.c_int(r)
    logdet = ctypes.c_double()
    fn = _library.raw_function("inverse_")
    step = r * r * 8
    lu_base, inv_base = lu.ctypes.data, inv.ctypes.data
    args = (ctypes.byref(n), ctypes.byref(n))
    for m in range(M):
        fn(lu_base + m * step, args[0], args[1], inv_base + m * step, piv.ctypes.data,
           ctypes.byref(logdet))
    return inv


def summarize(std: model.Standardized, sample: Sample, weights: WeightsResult) -> Posterior:
    R = std.R
    r = R.shape[0]
    wts = [math.exp(float(v)) for v in weights.logweight]
    sumw = sumw2 = 0.0
    for w in wts:
        sumw += w
        sumw2 += w * w
    ess = (sumw * sumw) / sumw2 if sumw2 != 0.0 else math.nan
    w_arr = np.array(wts)

    # A on both scales: means from the weighting routine, SDs from the draws A~_m = W_m^-1 - I.
    a_std_mean = weights.bgmean
    a_mean = _sandwich(R, a_std_mean)
    amat = _inverse_stack(sample.draws)
    for i in range(r):
        amat[i, i, :] -= 1.0
    aorig = _stack_right(_stack_left(R, amat), R)
    d = amat - a_std_mean[:, :, None]
    e = aorig - a_mean[:, :, None]
    a_std_sd = np.sqrt(_weighted_sum_in_order(w_arr, d * d) / sumw)
    a_sd = np.sqrt(_weighted_sum_in_order(w_arr, e * e) / sumw)

    p = weights.gammean.shape[0]
    gamma_sd = np.array([math.sqrt(weights.gamvar[i, i]) for i in range(p)])

    # theta_j = R theta~_j, Var theta_j = R C_j R.
    J = weights.thmean.shape[1]
    theta_mean = _stack_left(R, weights.thmean.reshape(r, 1, J))[:, 0, :]
    theta_var = _stack_right(_stack_left(R, weights.thvar), R)
    theta_sd = np.sqrt(np.array([[theta_var[i, i, j] for j in range(J)] for i in range(r)]).reshape(r, J))
    return Posterior(a_mean, a_sd, a_std_mean, a_std_sd, weights.gammean, gamma_sd, weights.gamvar,
                     theta_mean, theta_sd, theta_var, ess)


def ess_warnings(ess: float, ndraw: int) -> List[str]:
    if not (ess >= 0.1 * ndraw) or not (ess >= 100.0):
        return [f"effective sample size {ess:.4g} of {ndraw} draws is small: the posterior "
                "summaries are unreliable (try more draws or another proposal_df)"]
    return []


def _names(given, count, default):
    if given is None:
        return default
    names = [str(n) for n in given]
    if len(names) != count:
        raise AnalysisError(f"expected {count} names, got {len(names)}")
    return names


def fit(y, V, X=None, *, prior_scale=None, nu=None, tol=1e-10, maxit=5000, draws=10000,
        seed=1, proposal_df=None, outcome_names: Optional[Sequence[str]] = None,
        covariate_names: Optional[Sequence[str]] = None,
        group_names: Optional[Sequence[str]] = None) -> FitResult:
    """Posterior mode and importance-sampling posterior of the two-level model.

    y: (r, J) observed vectors, one column per group (a 1-D y is one outcome, r = 1).
    V: (r, r, J) sampling covariances (a 1-D V holds the variances of a single outcome).
    X: (q, J) covariates; default intercept only (q = 1, x_j = 1).
    prior_scale: M (r, r), default the mean of the V_j. nu: prior parameter, default r + 1.
    tol, maxit: EM tolerance and iteration limit. draws: importance-sampling draws.
    seed: generator seed S (the sampler is re-seeded with -|S|; 0 is taken as 1).
    proposal_df: nu_s, default max(r, min(floor(nu), floor(J - q + nu) - 1)).
    """
    y_arr = np.asarray(y)
    if y_arr.ndim == 1:
        y_arr = y_arr.reshape(1, -1)
        V_arr = np.asarray(V)
        if V_arr.ndim == 1:
            V_arr = V_arr.reshape(1, 1, -1)
    else:
        V_arr = np.asarray(V)
    y_arr = ck.real_array(y_arr, "y", ndim=2, copy=True)
    r, J = y_arr.shape
    V_arr = ck.real_array(V_arr, "V", shape=(r, r, J), copy=True)
    if X is None:
        X_arr = np.ones((1, J), order="F")
    else:
        X_arr = np.asarray(X)
        if X_arr.ndim == 1:
            X_arr = X_arr.reshape(1, -1)
        X_arr = ck.real_array(X_arr, "X", ndim=2, copy=True)
        if X_arr.shape[1] != J:
            raise AnalysisError(f"X must have one column per group ({J}), got shape {X_arr.shape}")
    q = X_arr.shape[0]
    _validate(y_arr, V_arr, X_arr)

    nu = float(r + 1.0) if nu is None else ck.as_real(nu, "nu")
    if not math.isfinite(nu):
        raise AnalysisError("nu must be a finite number")
    warnings: List[str] = []
    tail = float(J - q) + nu - r - 1.0
    if not tail > -2.0:
        raise AnalysisError(f"the posterior is improper: J - q + nu - r + 1 = {_g(tail + 2.0)} "
                            "must be positive (raise nu)")
    if not tail > 0.0:
        warnings.append(f"J - q + nu - r - 1 = {_g(tail)} <= 0: the posterior mean of A is infinite")
    elif not tail > 2.0:
        warnings.append(f"J - q + nu - r - 1 = {_g(tail)} <= 2: the posterior variance of A is infinite")
    tol = ck.as_real(tol, "tol")
    if math.isnan(tol) or tol < 0.0:
        raise AnalysisError("the tolerance must be a non-negative number")
    maxit = ck.as_int(maxit, "maxit")
    if maxit < 0:
        raise AnalysisError("the iteration limit must not be negative")
    draws = ck.as_int(draws, "draws")
    if draws < 1:
        raise AnalysisError("the number of draws must be at least 1")
    seed = ck.as_int(seed, "seed")

    if prior_scale is None:
        M = default_prior_scale(V_arr)
    else:
        M = ck.real_array(prior_scale, "prior_scale", copy=True)
        if M.size != r * r:
            raise AnalysisError(f"the prior scale must have r*r = {r * r} values, got {M.size}")
        M = np.asfortranarray(M.reshape((r, r), order="F"))
    problem = _matrix_problem(M)
    if problem:
        raise AnalysisError(f"the prior scale {problem}")

    std = model.standardize(y_arr, V_arr, M)
    mode = find_mode(std, X_arr, nu, tol, maxit)
    prop = make_proposal(r, q, J, nu, proposal_df)
    warnings += prop.warnings
    sample = draw_proposal(prop, r, draws, seed)
    weights = weight_draws(std, X_arr, prop, sample, nu)
    post = summarize(std, sample, weights)
    warnings += ess_warnings(post.ess, draws)
    if not mode.converged:
        warnings.append(f"the EM iteration did not converge in {mode.iterations} iterations "
                        f"(last change {_g(mode.final_change)})")

    intercept = q == 1 and bool(np.all(X_arr == 1.0))
    return FitResult(
        r, q, J, nu, M, y_arr, V_arr, X_arr, std, mode, prop, sample, weights, post, warnings,
        _names(outcome_names, r, [f"y{i}" for i in range(1, r + 1)]),
        _names(covariate_names, q, ["(intercept)"] if intercept else [f"x{k}" for k in range(1, q + 1)]),
        _names(group_names, J, [str(j) for j in range(1, J + 1)]))


def format_summary(res: FitResult) -> str:
    lines = []
    out = lines.append
    out(f"Two-level normal model: r = {res.r} outcomes, q = {res.q} covariates, J = {res.J} groups, "
        f"nu = {res.nu:g}")
    m = res.mode
    out("")
    out(f"Posterior mode (EM): {m.iterations} iterations, "
        f"{'converged' if m.converged else 'NOT converged'} (final change {m.final_change:.3g})")
    out(f"  log likelihood {m.loglik:.10g}   log posterior {m.logpost:.10g}")
    out("  between-group covariance A at the mode:")
    for i in range(res.r):
        out("    " + " ".join(f"{v:14.6g}" for v in m.A[i]))
    out("  coefficients at the mode (GLS):")
    for name, g, se in zip(res.coefficient_names(), m.gamma, m.gamma_se):
        out(f"    {name:24s} {g:14.6g}  se {se:12.6g}")
    p = res.posterior
    out("")
    out(f"Posterior (importance sampling, {res.sample.ndraw} draws, proposal df {res.proposal.df}):")
    out(f"  effective sample size {p.ess:.1f}; acceptance rate {res.sample.acceptance_rate:.4f} "
        f"({res.sample.ntry} attempts, rejections per row {list(map(int, res.sample.nreject))})")
    out("  E(A) and SD of its entries:")
    for i in range(res.r):
        out("    " + " ".join(f"{v:14.6g}" for v in p.A_mean[i]) + "   |"
            + " ".join(f"{v:12.6g}" for v in p.A_sd[i]))
    out("  coefficients:")
    for name, g, sd in zip(res.coefficient_names(), p.gamma_mean, p.gamma_sd):
        out(f"    {name:24s} {g:14.6g}  sd {sd:12.6g}")
    out("  group means theta_j (posterior mean, sd):")
    for j, gname in enumerate(res.group_names):
        cells = "  ".join(f"{res.outcome_names[i]} {p.theta_mean[i, j]:.6g} ({p.theta_sd[i, j]:.4g})"
                          for i in range(res.r))
        out(f"    {gname:12s} {cells}")
    if res.warnings:
        out("")
        out("Warnings:")
        for w in res.warnings:
            out(f"  - {w}")
    return "\n".join(lines)
