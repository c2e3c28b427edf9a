"""``kavrel.fit``: the complete analysis of the two-level multivariate normal model,

    y_j ~ N(X_j gamma, V_j + A),  j = 1..J,

run by the engine of libkavrel_host.so (the same code as kavrel-fit and the R package), with
Python's inputs and outputs: numpy arrays, a pandas DataFrame or a CSV path in; named numpy
arrays, pandas tables, the text report and Python warnings out.
"""

from __future__ import annotations

import csv
import io as _io
import json
import os
import sys
import time
import warnings as _warnings
from types import SimpleNamespace
from typing import Any, Dict, List, Mapping, Optional, Sequence, Union

import numpy as np

from . import engine
from .engine import (AnalysisError, FitInterrupted, InputError, KavrelError, LimitError,
                     NonFiniteError, OptionError)

__all__ = ["fit", "FitResult", "KavrelWarning", "AnalysisError", "InputError", "OptionError",
           "LimitError", "FitInterrupted", "NonFiniteError", "KavrelError"]


class KavrelWarning(UserWarning):
    """A warning of the analysis (unreliable summaries, an infinite moment, ...)."""


# Python keyword -> engine option name, where they differ by more than "_" -> "-".
_OPTION_ALIASES = {"proposal_df": "proposal-df", "prior_scale": "prior-scale"}

# Older attribute names of the result sections, kept for existing code.
_LEGACY = {
    "mode": {"A": "bgvar", "A_std": "bgvar_std"},
    "posterior": {"A_mean": "bgvar_mean", "A_sd": "bgvar_sd", "A_std_mean": "bgvar_std_mean",
                  "A_std_sd": "bgvar_std_sd"},
    "data": {"R": "root"},
}
_INTEGER_SCALARS = {"mode.iterations", "proposal.df", "sample.ndraw", "sample.ntry",
                    "sample.nrowdraw", "sample.nnormal", "dims.r", "dims.q", "dims.J", "dims.p"}


def _engine_option(name: str) -> str:
    return _OPTION_ALIASES.get(name, name.replace("_", "-"))


class _Section(SimpleNamespace):
    """Results of one step (mode, proposal, sample, weights, posterior, data) as attributes."""

    def __repr__(self):
        return f"<{type(self).__name__} {', '.join(sorted(vars(self)))}>"


class FitResult:
    """The result of ``kavrel.fit``.

    Dimensions ``r``, ``q``, ``J``; inputs ``y`` (r, J), ``V`` (r, r, J), ``X`` (q, J) and the
    names; ``nu``, ``prior_scale``. Every result of the engine by name in ``arrays`` and
    ``scalars`` ("mode.bgvar", "posterior.theta_mean", "sample.ntry", ...; see
    ``kavrel.engine``) and by section as attributes: ``mode.bgvar``, ``posterior.gamma_mean``,
    ``sample.draws``, ``weights.logweight``, ... Arrays are numpy arrays on the original scale
    (``_std``: the standardized scale), column-major as in the C interface. ``warnings`` holds
    the analysis' warnings (also issued with ``warnings.warn``).
    """

    def __init__(self, data: engine.Dataset, fitted: engine.EngineFit):
        self._fit = fitted
        self.r, self.q, self.J = data.dims
        self.y, self.V, self.X = data.array("y"), data.array("v"), data.array("x")
        self.outcome_names = data.names("outcome")
        self.covariate_names = data.names("covariate")
        self.group_names = data.names("group")
        self.arrays: Dict[str, np.ndarray] = {n: fitted.array(n) for n in fitted.array_names()}
        self.scalars: Dict[str, float] = {n: fitted.scalar(n) for n in fitted.scalar_names()}
        self.warnings: List[str] = fitted.warnings()
        sections: Dict[str, _Section] = {}
        for name, value in list(self.arrays.items()) + list(self._typed_scalars().items()):
            if "." in name:  # "intervals.gamma.lower" -> self.intervals.gamma.lower
                head, *path, field = name.split(".")
                node = sections.setdefault(head, _Section())
                for part in path:
                    if not isinstance(getattr(node, part, None), _Section):
                        setattr(node, part, _Section())
                    node = getattr(node, part)
                setattr(node, field, value)
        for head, aliases in _LEGACY.items():
            for old, new in aliases.items():
                if head in sections and hasattr(sections[head], new):
                    setattr(sections[head], old, getattr(sections[head], new))
        if "sample" in sections and hasattr(sections["sample"], "nreject"):
            sections["sample"].nreject = sections["sample"].nreject.astype(np.int64)
        for head, section in sections.items():
            if not callable(getattr(type(self), head, None)):  # the tables prediction(), draws(), ... win
                setattr(self, head, section)
        self.standardized = sections.get("data")  # older name of the standardized data
        self.nu = self.scalars["nu"]
        self.prior_scale = self.arrays["prior_scale"]

    def _typed_scalars(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {}
        for name, value in self.scalars.items():
            if name in _INTEGER_SCALARS:
                out[name] = int(value)
            elif name == "mode.converged":
                out[name] = bool(value)
            else:
                out[name] = value
        return out

    def coefficient_names(self) -> List[str]:
        """"outcome:covariate" for every coefficient, in the order of gamma."""
        return [f"{o}:{c}" for o in self.outcome_names for c in self.covariate_names]

    def summary(self) -> str:
        """The text report, as kavrel-fit prints it."""
        return self.report("text")

    def report(self, fmt: str = "text") -> str:
        """The report as text ("text") or as kavrel-fit's JSON document ("json")."""
        if self._fit is None:  # unpickled: the reports travelled with the result
            if fmt not in self._reports:
                raise ValueError(f"unknown report format {fmt!r} (text or json)")
            return self._reports[fmt]
        return self._fit.report(fmt)

    def to_dict(self) -> Dict[str, Any]:
        """kavrel-fit's JSON report as a dict."""
        return json.loads(self.report("json"))

    # A result travels between processes (kavrel.fit_many's workers) without the engine's
    # object: its arrays and scalars are plain numpy values, and the reports go along as text.
    def __getstate__(self) -> Dict[str, Any]:
        state = self.__dict__.copy()
        fitted = state.pop("_fit", None)
        if fitted is not None:
            state["_reports"] = {"text": fitted.report("text"), "json": fitted.report("json")}
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._fit = None

    # ---- pandas tables ----------------------------------------------------------------------

    def _a(self, name: str) -> np.ndarray:
        """The engine's array `name`."""
        return self.arrays[name]

    @property
    def level(self) -> float:
        """The level of every interval of the result (the fit's ``level``, default 0.95)."""
        return float(self.scalars["intervals.level"])

    def coefficients(self):
        """pandas DataFrame, one row per coefficient ("outcome:covariate"), as the engine
        computed them:

        * at the mode (REML when nu = r + 1): ``mode`` (the GLS estimate), ``mode_se``,
          ``mode_lower``/``mode_upper`` (Wald interval at ``level``), ``z`` and ``p``
          (two-sided);
        * posterior: ``mean``, ``sd``, ``mcse`` (Monte Carlo SE of the mean), ``median``,
          ``lower``/``upper`` (central interval at ``level``, from the exact mixture of
          conditional normals).
        """
        import pandas as pd
        return pd.DataFrame({
            "mode": self.mode.gamma, "mode_se": self.mode.gamma_se,
            "mean": self.posterior.gamma_mean, "sd": self.posterior.gamma_sd,
            "mcse": self._a("posterior.gamma_mean_mcse"),
            "median": self._a("intervals.gamma.median"),
            "lower": self._a("intervals.gamma.lower"), "upper": self._a("intervals.gamma.upper"),
            "mode_lower": self._a("mode_inference.gamma_lower"),
            "mode_upper": self._a("mode_inference.gamma_upper"),
            "z": self._a("mode_inference.gamma_zstat"), "p": self._a("mode_inference.gamma_pvalue"),
        }, index=pd.Index(self.coefficient_names(), name="coefficient"))

    def between_covariance(self):
        """pandas DataFrame, one row per entry (row, column) of A: mode, posterior mean, SD,
        MCSE of the mean, median and central interval at ``level``."""
        import pandas as pd
        names = self.outcome_names
        index = pd.MultiIndex.from_product([names, names], names=["row", "column"])
        def flat(a):
            return np.asarray(a).ravel(order="C")  # row by row, as the index runs
        return pd.DataFrame({"mode": flat(self.mode.bgvar), "mean": flat(self.posterior.bgvar_mean),
                             "sd": flat(self.posterior.bgvar_sd),
                             "mcse": flat(self._a("posterior.bgvar_mean_mcse")),
                             "median": flat(self._a("intervals.bgvar.median")),
                             "lower": flat(self._a("intervals.bgvar.lower")),
                             "upper": flat(self._a("intervals.bgvar.upper"))}, index=index)

    def heterogeneity(self):
        """pandas DataFrame of the between-group SDs tau_k = sqrt(A_kk) (rows "tau[PD]") and
        correlations rho_kl, k < l (rows "rho[PD,AL]"): ``mode`` (at the posterior mode of A),
        posterior ``mean``, ``sd``, ``mcse``, ``median``, ``lower``/``upper`` at ``level``."""
        import pandas as pd
        names, r = self.outcome_names, self.r
        rows, data = [], []
        for k in range(r):
            rows.append(f"tau[{names[k]}]")
            data.append([self._a("mode_inference.tau")[k]]
                        + [self._a(n)[k] for n in ("posterior.tau_mean", "posterior.tau_sd",
                                                   "posterior.tau_mean_mcse", "intervals.tau.median",
                                                   "intervals.tau.lower", "intervals.tau.upper")])
        for k in range(r):
            for l in range(k + 1, r):
                rows.append(f"rho[{names[k]},{names[l]}]")
                data.append([self._a("mode_inference.corr")[k, l]]
                            + [self._a(n)[k, l] for n in ("posterior.corr_mean", "posterior.corr_sd",
                                                          "posterior.corr_mean_mcse",
                                                          "intervals.corr.median",
                                                          "intervals.corr.lower",
                                                          "intervals.corr.upper")])
        return pd.DataFrame(data, columns=["mode", "mean", "sd", "mcse", "median", "lower", "upper"],
                            index=pd.Index(rows, name="parameter"))

    def groups(self):
        """pandas DataFrame, one row per group and outcome: the observed estimate y_j with its
        standard error sqrt(V_j) and its interval at ``level`` (``lower``/``upper``); the
        posterior of the true effect theta_j: ``theta_mean``, ``theta_sd``, ``theta_mcse``,
        ``theta_median``, ``theta_lower``/``theta_upper``. An outcome a group does not report
        has NaN estimate, se and interval (its theta_j is still estimated)."""
        import pandas as pd
        index = pd.MultiIndex.from_product([self.group_names, self.outcome_names],
                                           names=["group", "outcome"])
        def flat(a):
            return np.asarray(a).ravel(order="F")  # outcome fastest, as the index runs
        y = flat(self.y)
        se = flat(np.sqrt(np.stack([np.diag(self.V[:, :, j]) for j in range(self.J)], axis=1)))
        se = np.where(np.isnan(y), np.nan, se)
        z = self.scalars["mode_inference.z"]  # the normal quantile of the level
        return pd.DataFrame({"estimate": y, "se": se, "lower": y - z * se, "upper": y + z * se,
                             "theta_mean": flat(self.posterior.theta_mean),
                             "theta_sd": flat(self.posterior.theta_sd),
                             "theta_mcse": flat(self._a("posterior.theta_mean_mcse")),
                             "theta_median": flat(self._a("intervals.theta.median")),
                             "theta_lower": flat(self._a("intervals.theta.lower")),
                             "theta_upper": flat(self._a("intervals.theta.upper"))}, index=index)

    def prediction(self):
        """pandas DataFrame, one row per outcome: the effect of a new group with the
        covariates ``prediction_covariates()`` (the fit's ``predict_at`` option; default the
        mean of the groups' covariates). Posterior: ``mean``, ``mcse``, ``median``,
        ``lower``/``upper`` (the new group's true effect, at ``level``). At the mode (as a
        REML fit reports it): ``mode_mean``, ``mode_se`` and ``mode_ci_lower``/``mode_ci_upper``
        (the mean effect), ``mode_pi_sd`` and ``mode_pi_lower``/``mode_pi_upper`` (the
        prediction interval of the new group's true effect)."""
        import pandas as pd
        cols = {"mean": "prediction.mean", "mcse": "prediction.mean_mcse",
                "median": "prediction.posterior.median", "lower": "prediction.posterior.lower",
                "upper": "prediction.posterior.upper", "mode_mean": "prediction.mode_mean",
                "mode_se": "prediction.mode_se", "mode_ci_lower": "prediction.mode_ci_lower",
                "mode_ci_upper": "prediction.mode_ci_upper", "mode_pi_sd": "prediction.mode_pi_sd",
                "mode_pi_lower": "prediction.mode_pi_lower",
                "mode_pi_upper": "prediction.mode_pi_upper"}
        return pd.DataFrame({c: self._a(n) for c, n in cols.items()},
                            index=pd.Index(self.outcome_names, name="outcome"))

    def prediction_covariates(self):
        """pandas Series: the covariates of the predicted new group, by covariate name."""
        import pandas as pd
        return pd.Series(self._a("prediction.covariates"), index=self.covariate_names,
                         name="covariates")

    def diagnostics(self):
        """pandas Series of the importance-sampling diagnostics: ``ess`` and ``ess_fraction``
        (effective sample size, and its share of the draws), ``pareto_k`` (k-hat of the
        weights' tail) and ``pareto_tail`` (draws in the tail fit), ``max_weight_share``
        (the largest normalised weight), ``bgvar_mean_min_eigenvalue``, and ``reliable``
        (the engine's verdict: True when the summaries can be trusted)."""
        import pandas as pd
        sc = self.scalars
        return pd.Series({"ess": self.posterior.ess, "ess_fraction": sc["diagnostics.ess_fraction"],
                          "pareto_k": sc["diagnostics.pareto_k"],
                          "pareto_tail": int(sc["diagnostics.pareto_tail"]),
                          "max_weight_share": sc["diagnostics.max_weight_share"],
                          "bgvar_mean_min_eigenvalue": sc["diagnostics.bgvar_mean_min_eigenvalue"],
                          "reliable": bool(sc["diagnostics.reliable"])}, name="diagnostics",
                         dtype=object)

    def q_test(self):
        """pandas Series: the Q test for residual heterogeneity of the fixed-effects fit,
        ``Q``, ``df`` and its chi-square ``p`` value (as metafor's QE)."""
        import pandas as pd
        sc = self.scalars
        return pd.Series({"Q": sc["mode_inference.q_stat"], "df": sc["mode_inference.q_df"],
                          "p": sc["mode_inference.q_pvalue"]}, name="Q test")

    def draws(self, frame: bool = True):
        """The accepted draws of A on the original scale with their normalised importance
        weights (and the draws of gamma when the fit had ``options={"draw-gamma": True}``).

        frame=True (default): a pandas DataFrame, one row per draw, columns "A[PD,PD]",
        "A[PD,AL]", ... (the lower triangle, k >= l), "tau[PD]", ..., "rho[PD,AL]", ...,
        the coefficients by name (with draw-gamma) and "weight". frame=False: a dict of
        numpy arrays, "A" (M, r, r), "gamma" (M, p) with draw-gamma, "weight" (M,).

        The weights make these draws a weighted sample of the posterior: weighted means
        reproduce the posterior means. For tools that take equally weighted draws (ArviZ and
        the like) use ``resample``::

            eq = result.resample(4000, seed=1, frame=False)
            import arviz as az                     # not needed by kavrel
            idata = az.from_dict(posterior={
                "A": eq["A"][None],                # (chain=1, draw, r, r)
                "gamma": eq["gamma"][None]})       # with draw-gamma
            az.summary(idata)
        """
        A = np.moveaxis(self._a("draws.bgvar"), 2, 0)  # (M, r, r)
        w = np.asarray(self._a("draws.weight"))
        out: Dict[str, np.ndarray] = {"A": A, "weight": w}
        if "draws.gamma" in self.arrays:
            out["gamma"] = np.asarray(self.arrays["draws.gamma"]).T  # (M, p)
        return self._draws_frame(out) if frame else out

    def _draws_frame(self, d: Dict[str, np.ndarray]):
        import pandas as pd
        names, r = self.outcome_names, self.r
        A = d["A"]
        cols: Dict[str, np.ndarray] = {}
        for k in range(r):
            for l in range(k + 1):
                cols[f"A[{names[k]},{names[l]}]"] = A[:, k, l]
        tau = np.sqrt(np.einsum("mkk->mk", A))
        for k in range(r):
            cols[f"tau[{names[k]}]"] = tau[:, k]
        for k in range(r):
            for l in range(k + 1, r):
                cols[f"rho[{names[k]},{names[l]}]"] = A[:, k, l] / (tau[:, k] * tau[:, l])
        if "gamma" in d:
            for i, n in enumerate(self.coefficient_names()):
                cols[n] = d["gamma"][:, i]
        if "weight" in d:
            cols["weight"] = d["weight"]
        return pd.DataFrame(cols)

    def resample(self, n: int, seed: int = 1, systematic: bool = True, frame: bool = True):
        """``n`` equally weighted draws of A (and gamma), resampled from the weighted draws by
        the engine's rule (``kavrel.engine.resample_draws``: systematic by default, multinomial
        with ``systematic=False``; the same seed gives the same draws). Returns what
        ``draws(frame)`` returns, without the weights. See ``draws`` for an ArviZ recipe."""
        d = self.draws(frame=False)
        idx = engine.resample_draws(d["weight"], n, seed, systematic)
        out = {k: v[idx] for k, v in d.items() if k != "weight"}
        return self._draws_frame(out) if frame else out

    def forest_plot(self, path=None, **kwargs):
        """Forest plot of raw and shrunken group estimates (see kavrel.plot.forest_plot)."""
        from .plot import forest_plot
        return forest_plot(self, path=path, **kwargs)

    def __str__(self) -> str:
        return self.summary()

    def __repr__(self) -> str:
        return (f"<kavrel.FitResult r={self.r} q={self.q} J={self.J} draws={self.sample.ndraw} "
                f"ess={self.posterior.ess:.1f} warnings={len(self.warnings)}>")


# ---- inputs ---------------------------------------------------------------------------------

def _is_dataframe(obj) -> bool:
    return type(obj).__name__ == "DataFrame" and hasattr(obj, "columns") and hasattr(obj, "to_numpy")


def _csv_cell(v) -> str:
    if v is None:
        return "NA"
    if isinstance(v, (float, np.floating)):
        return "NA" if np.isnan(v) else repr(float(v))
    if isinstance(v, (bool, np.bool_)):
        return "1" if v else "0"
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    return str(v)


def _dataframe_text(frame) -> str:
    """The frame as the CSV text the engine reads (column names as headers, numbers with
    round-trip digits, missing values as NA)."""
    out = _io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([str(c) for c in frame.columns])
    for row in frame.itertuples(index=False, name=None):
        writer.writerow([_csv_cell(v) for v in row])
    return out.getvalue()


def _from_dataframe(frame, intercept: bool) -> engine.Dataset:
    try:
        return engine.Dataset.from_text(_dataframe_text(frame), "<DataFrame>", intercept)
    except InputError as e:
        if e.line >= 2 and e.line - 2 < len(frame.index):
            label = frame.index[e.line - 2]
            raise InputError(f"{e} (DataFrame row {label!r})", e.code, e.line, e.field) from None
        raise


def _real(a, name):
    arr = np.asarray(a)
    if arr.dtype.kind not in "fiu":
        raise InputError(f"{name} must hold real numbers, got dtype {arr.dtype}", 1)
    return np.array(arr, dtype=np.float64, order="F", copy=True)


def _from_arrays(y, V, X, intercept, outcome_names, covariate_names, group_names) -> engine.Dataset:
    y = _real(y, "y")
    V = _real(V, "V")
    if y.ndim == 1:
        y = y.reshape(1, -1)
        if V.ndim == 1:
            V = V.reshape(1, 1, -1)
    if y.ndim != 2:
        raise InputError(f"y must be (r, J) or (J,), got shape {y.shape}", 1)
    r, J = y.shape
    if V.shape != (r, r, J):
        raise InputError(f"V must have shape {(r, r, J)} for y of shape {(r, J)}, got {V.shape}", 1)
    rows = []
    if X is not None:
        X = _real(X, "X")
        if X.ndim == 1:
            X = X.reshape(1, -1)
        if X.ndim != 2 or X.shape[1] != J:
            raise InputError(f"X must have one column per group ({J}): shape (k, {J}) or ({J},), "
                             f"got {X.shape}", 1)
        if intercept:
            for k in range(X.shape[0]):
                if np.all(X[k] == 1.0):
                    raise InputError(
                        f"row {k + 1} of X is all ones and intercept=True adds an intercept too: "
                        "pass intercept=False to give X with its own intercept row", 1)
        rows = [X]
    design = np.vstack(([np.ones((1, J))] if intercept else []) + rows) if (intercept or rows) else None
    names = None
    if covariate_names is not None:
        names = (["(intercept)"] if intercept else []) + [str(n) for n in covariate_names]
    elif design is not None and X is not None and X.shape[0] > 0:
        names = (["(intercept)"] if intercept else []) + [f"x{k}" for k in range(1, X.shape[0] + 1)]
    return engine.Dataset.from_arrays(y, V, design, outcome_names, names, group_names)


Data = Union[str, os.PathLike, np.ndarray, Sequence[float], Any]


def fit(data: Data, V: Optional[np.ndarray] = None, X: Optional[np.ndarray] = None, *,
        intercept: bool = True, draws: Optional[int] = None, seed: Optional[int] = None,
        nu: Optional[float] = None, proposal_df: Optional[int] = None,
        prior_scale: Optional[Union[np.ndarray, Sequence[float]]] = None,
        tol: Optional[float] = None, maxit: Optional[int] = None, threads: Optional[int] = None,
        level: Optional[float] = None,
        outcome_names: Optional[Sequence[str]] = None,
        covariate_names: Optional[Sequence[str]] = None,
        group_names: Optional[Sequence[str]] = None,
        progress: Union[bool, engine.ProgressCallback, None] = None,
        options: Optional[Mapping[str, engine.OptionValue]] = None) -> FitResult:
    """Posterior mode by EM and posterior summaries by importance sampling, in the engine.

    data, one of:

    * a path to a CSV file in kavrel-fit's long layout (read by the engine's reader: errors
      name file, line and field exactly as kavrel-fit does);
    * a pandas DataFrame with the same columns (group, outcome, estimate, cov:<outcome>...,
      x:<covariate>...; one row per group and outcome);
    * numpy arrays: ``data`` is y, shape (r, J) with one column per group (a 1-D y is one
      outcome, r = 1); ``V`` the sampling covariances, shape (r, r, J) (1-D: the variances of a
      single outcome); ``X`` the covariates, shape (k, J) with one column per group, or (J,)
      for one covariate.

    intercept: add an intercept before the covariates (default True; for arrays, X then
    holds the covariates without it, and intercept=False fits X as the whole design).

    Settings (None: the engine's default, as in kavrel-fit): draws (10000), seed (1),
    nu (r + 1), proposal_df, prior_scale (r x r, or its r diagonal values; default the mean
    of the V_j), tol (1e-10), maxit (5000), threads (1), level (0.95: the level of every
    interval, posterior and Wald, of the tables and the report). ``options`` passes any other engine
    option by its kavrel-fit name, e.g. ``options={"proposal-df": 4}``.

    progress: None (default) shows a progress line on standard error when it is a terminal
    and the fit takes more than half a second; True always shows it, False never; a
    callable(stage, fraction) is called instead and stops the fit by returning True
    (FitInterrupted). Ctrl-C stops a fit at the next chunk (KeyboardInterrupt).

    Errors: InputError (the data), OptionError (a setting), AnalysisError (data and settings
    the analysis cannot use; the base class of the other two), LimitError (a budget reached),
    FitInterrupted, NonFiniteError (the analysis ran, but a number that the report shows is NaN
    or infinite; the message says which and why, and the error's ``result`` holds the fit, as
    kavrel-fit prints its report and exits with status 3). Warnings of the analysis are issued
    as KavrelWarning and kept in
    ``result.warnings``.
    """
    settings: Dict[str, engine.OptionValue] = {}
    for name, value in (options or {}).items():
        settings[_engine_option(name)] = value
    for name in ("intercept", "no-intercept"):
        if name in settings:  # read with the data, before the options of the run
            raise OptionError(f"{name}: pass intercept= to kavrel.fit, not options", 2)

    if isinstance(data, engine.Dataset):
        if V is not None or X is not None:
            raise InputError("V and X are part of the dataset: pass only the dataset", 1)
        dataset = data
    elif isinstance(data, (str, os.PathLike)):
        if V is not None or X is not None:
            raise InputError("V and X are read from the file: pass only its path", 1)
        dataset = engine.Dataset.from_file(data, intercept)
    elif _is_dataframe(data):
        if V is not None or X is not None:
            raise InputError("V and X are read from the DataFrame: pass only the frame", 1)
        dataset = _from_dataframe(data, intercept)
    else:
        if V is None:
            raise InputError("V (the sampling covariances) is needed with an array y", 1)
        dataset = _from_arrays(data, V, X, intercept, outcome_names, covariate_names, group_names)

    for name, value in (("draws", draws), ("seed", seed), ("nu", nu), ("proposal_df", proposal_df),
                        ("prior_scale", prior_scale), ("tol", tol), ("maxit", maxit),
                        ("threads", threads), ("level", level)):
        if value is not None:
            settings[_engine_option(name)] = value

    line = None
    if progress is True or (progress is None and _interactive()):
        line = _ProgressLine(delay=0.0 if progress is True else 0.5)
        callback = line
    else:
        callback = progress or None
    try:
        fitted = engine.run(dataset, settings, callback)
    finally:
        if line is not None:
            line.clear()
    result = FitResult(dataset, fitted)
    for w in result.warnings:
        _warnings.warn(w, KavrelWarning, stacklevel=2)
    problem = fitted.nonfinite()
    if problem is not None:  # where kavrel-fit exits with status 3
        raise NonFiniteError(problem, result=result)
    return result


def _interactive() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


class _ProgressLine:
    """A progress line on standard error, shown once a fit has run for `delay` seconds."""

    def __init__(self, delay: float):
        self.start = time.monotonic()
        self.delay = delay
        self.shown = False

    def __call__(self, stage: str, fraction: float) -> None:
        if not self.shown and time.monotonic() - self.start < self.delay:
            return
        self.shown = True
        sys.stderr.write(f"\r{stage:<10} {int(fraction * 100 + 0.5):3d}%")
        sys.stderr.flush()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r" + " " * 24 + "\r")
            sys.stderr.flush()
