"""Reading a dataset file with the engine's reader (the layouts of kavrel-fit, see
docs/kavrel-fit.md): in short, one row per group and outcome,

    group,outcome,estimate,cov:PD,cov:AL[,x:year...]

with '#' comment lines; an intercept is put first unless intercept=False. Errors are
``kavrel.InputError`` with kavrel-fit's message (file, line and field).
"""

from __future__ import annotations

import os
from typing import Any, Dict, Union

from . import engine


def read_long_csv(path: Union[str, os.PathLike], intercept: bool = True) -> Dict[str, Any]:
    """Returns dict(y, V, X, outcome_names, covariate_names, group_names): y (r, J), V
    (r, r, J) and the design X (q, J), its first row the intercept when intercept=True. Pass
    the arrays to ``kavrel.fit(y, V, X[1:])`` or, simpler, the path itself to ``kavrel.fit``."""
    data = engine.Dataset.from_file(path, intercept)
    return dict(y=data.array("y"), V=data.array("v"), X=data.array("x"),
                outcome_names=data.names("outcome"), covariate_names=data.names("covariate"),
                group_names=data.names("group"))
