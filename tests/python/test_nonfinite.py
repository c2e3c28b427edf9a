"""Extreme but finite inputs: Python never returns a result with NaN where kavrel-fit would
exit with status 3; it raises NonFiniteError naming the quantities, with the fit attached."""

import os
import subprocess

import numpy as np
import pytest

import kavrel


def trials(estimate, scale=1.0, c=0.003):
    """Five trials, two outcomes: estimates estimate(j), V_j = scale * [[0.0075, c], [c, 0.0077]]."""
    y = np.array([[estimate(j)[0] for j in range(1, 6)], [estimate(j)[1] for j in range(1, 6)]])
    v = np.repeat((scale * np.array([[0.0075, c], [c, 0.0077]]))[:, :, None], 5, axis=2)
    return y, v


CASES = {
    "outlier_1e10": trials(lambda j: (1e10 if j == 5 else -0.2, -0.2)),
    "ordinary": trials(lambda j: (0.1 * j, -0.2 * j)),
}


def cli_status(tmp_path, y, v):
    exe = os.environ.get("KAVREL_FIT")
    if not exe or not os.path.exists(exe):
        pytest.skip("kavrel-fit not built (KAVREL_FIT unset)")
    path = tmp_path / "data.csv"
    rows = ["group,outcome,estimate,cov:PD,cov:AL"]
    for j in range(y.shape[1]):
        for i, name in enumerate(("PD", "AL")):
            rows.append(f"{j + 1},{name},{y[i, j]!r},{v[i, 0, j]!r},{v[i, 1, j]!r}")
    path.write_text("\n".join(rows) + "\n")
    return subprocess.run([exe, "--quiet", "--draws", "300", str(path)], capture_output=True).returncode


@pytest.mark.parametrize("name", sorted(CASES))
def test_python_fails_exactly_where_kavrel_fit_exits_3(tmp_path, name):
    y, v = CASES[name]
    status = cli_status(tmp_path, y, v)
    try:
        res = kavrel.fit(y, v, draws=300, progress=False)
    except kavrel.NonFiniteError as e:
        assert status == 3, f"kavrel-fit exited {status}"
        assert "not finite" in str(e) or "NaN" in str(e)
        assert isinstance(e.result, kavrel.FitResult)
        assert isinstance(e, kavrel.AnalysisError)
    else:
        assert status == 0, f"kavrel-fit exited {status}, Python returned a result"
        assert np.all(np.isfinite(res.posterior.gamma_mean)) and np.all(np.isfinite(res.mode.gamma_se))
