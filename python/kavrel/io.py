"""Reading a dataset in the long CSV form that kavrel-fit reads: one row per group and outcome,

    group,outcome,estimate,cov:PD,cov:AL[,x:year...]

with '#' comment lines. The cov: columns name the outcomes in their order and hold the row
of the group's sampling covariance matrix; x: columns are covariates, constant within a group;
an intercept is put first unless intercept=False. Groups keep the order of first appearance.
"""

from __future__ import annotations

import csv
import math

import numpy as np


def read_long_csv(path, intercept=True):
    """Returns dict(y, V, X, outcome_names, covariate_names, group_names) for kavrel.fit."""
    with open(path, newline="", encoding="utf-8-sig") as f:
        lines = [(n, line) for n, line in enumerate(f, start=1)
                 if line.strip() and not line.lstrip().startswith("#")]
    if not lines:
        raise ValueError(f"{path}: no header line")
    rows = list(csv.reader([line for _, line in lines]))
    header = [h.strip() for h in rows[0]]
    try:
        gcol, ocol, ecol = header.index("group"), header.index("outcome"), header.index("estimate")
    except ValueError as e:
        raise ValueError(f"{path}:{lines[0][0]}: the header needs group, outcome and estimate columns") from e
    outcomes = [h[4:].strip() for h in header if h.startswith("cov:")]
    ccols = [i for i, h in enumerate(header) if h.startswith("cov:")]
    covariates = [h[2:].strip() for h in header if h.startswith("x:")]
    xcols = [i for i, h in enumerate(header) if h.startswith("x:")]
    if not outcomes:
        raise ValueError(f"{path}:{lines[0][0]}: the header has no cov:<outcome> columns")
    r = len(outcomes)
    groups, data = [], {}
    for (lineno, _), fields in zip(lines[1:], rows[1:]):
        if len(fields) != len(header):
            raise ValueError(f"{path}:{lineno}: expected {len(header)} fields, found {len(fields)}")

        def num(i):
            try:
                v = float(fields[i].strip())
            except ValueError:
                raise ValueError(f"{path}:{lineno}: field {i + 1}: not a number: {fields[i]!r}") from None
            if not math.isfinite(v):
                raise ValueError(f"{path}:{lineno}: field {i + 1}: not a finite number")
            return v
        g, o = fields[gcol].strip(), fields[ocol].strip()
        if o not in outcomes:
            raise ValueError(f"{path}:{lineno}: unknown outcome {o!r}")
        if g not in data:
            groups.append(g)
            data[g] = {}
        if o in data[g]:
            raise ValueError(f"{path}:{lineno}: duplicate row for group {g!r} and outcome {o!r}")
        xs = [num(i) for i in xcols]
        for _, _, other in list(data[g].values())[:1]:
            if other != xs:
                raise ValueError(f"{path}:{lineno}: covariates of group {g!r} differ between its rows "
                                 "(covariates are per group)")
        data[g][o] = (num(ecol), [num(i) for i in ccols], xs)
    J = len(groups)
    q = len(covariates) + (1 if intercept else 0)
    y = np.zeros((r, J), order="F")
    V = np.zeros((r, r, J), order="F")
    X = np.zeros((q, J), order="F")
    for j, g in enumerate(groups):
        for i, o in enumerate(outcomes):
            if o not in data[g]:
                raise ValueError(f"{path}: group {g!r} has no row for outcome {o!r}")
            est, cov, xs = data[g][o]
            y[i, j] = est
            V[i, :, j] = cov
            X[:, j] = ([1.0] if intercept else []) + xs
    return dict(y=y, V=V, X=X, outcome_names=outcomes,
                covariate_names=(["(intercept)"] if intercept else []) + covariates,
                group_names=groups)
