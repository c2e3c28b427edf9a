"""The forest plot: written to a file, with the elements a published forest plot has (group
names, both estimates per group, the pooled diamond, the prediction interval, the zero line,
the estimate column, tau and the diagnostics verdict) placed at the fit's values."""

import warnings

import numpy as np
import pytest

import kavrel

from conftest import SOURCE_DIR

CSV = f"{SOURCE_DIR}/data/periodontal.csv"


@pytest.fixture(scope="module")
def res():
    return kavrel.fit(CSV, draws=3000, seed=4)


def texts(fig):
    out = []
    for ax in fig.axes:
        out += [t.get_text() for t in ax.texts] + [ax.get_title()]
        out += [t.get_text() for t in ax.get_yticklabels()]
    return out + [t.get_text() for t in fig.texts]


def test_forest_plot_has_the_published_elements(res, tmp_path):
    path = tmp_path / "forest.png"
    fig = res.forest_plot(path)
    assert path.stat().st_size > 10000
    labels = texts(fig)
    for name in ["Pihlstrom", "Lindhe", "Knowles", "Ramfjord", "Becker", "Pooled", "Prediction"]:
        assert name in labels
    assert any("reliable" in t and "ESS" in t for t in labels)
    g, coef, pred = res.groups(), res.coefficients(), res.prediction()
    for ax, outcome in zip(fig.axes[:2], res.outcome_names):
        assert ax.get_title() == outcome
        tau = next(t.get_text() for t in ax.texts if t.get_gid() == "tau")
        h = res.heterogeneity().loc[f"tau[{outcome}]"]
        assert f"{h['median']:.2f} [{h['lower']:.2f}, {h['upper']:.2f}]" in tau
        assert any(np.allclose(line.get_xdata(), 0.0) for line in ax.get_lines()), "no line at zero"
        observed = next(l for l in ax.get_lines() if l.get_gid() == "observed")
        posterior = next(l for l in ax.get_lines() if l.get_gid() == "posterior")
        sub = g.xs(outcome, level="outcome")
        np.testing.assert_array_equal(observed.get_xdata(), sub["estimate"])
        np.testing.assert_array_equal(posterior.get_xdata(), sub["theta_median"])
        diamond = next(p for p in ax.patches if p.get_gid() == "pooled")
        xs = diamond.get_xy()[:, 0]
        row = coef.loc[f"{outcome}:(intercept)"]
        assert xs.min() == pytest.approx(row["lower"]) and xs.max() == pytest.approx(row["upper"])
        bar = next(c for c in ax.collections if c.get_gid() == "prediction")
        seg = bar.get_segments()[0][:, 0]
        assert seg.min() == pytest.approx(pred.loc[outcome, "lower"])
        assert seg.max() == pytest.approx(pred.loc[outcome, "upper"])
        column = [t.get_text() for t in ax.texts if t.get_gid() == "estimate-text"]
        first = sub.iloc[0]
        assert f"{first['estimate']:.2f} [{first['lower']:.2f}, {first['upper']:.2f}]" in column
        assert len(column) == 2 * res.J + 2


def test_forest_plot_of_a_meta_regression_names_the_pattern(tmp_path):
    d = kavrel.engine.Dataset.from_file(CSV)
    year = np.array([[1983, 1982, 1979, 1987, 1988]], float) - 1983
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kavrel.KavrelWarning)  # five trials, two slopes
        res = kavrel.fit(d.array("y"), d.array("v"), year, covariate_names=["year"],
                         group_names=d.names("group"), outcome_names=d.names("outcome"),
                         draws=2000, options={"predict-at": "1,2"})
    fig = res.forest_plot(tmp_path / "reg.svg", outcomes=[1])
    assert (tmp_path / "reg.svg").read_text().startswith("<?xml")
    assert "At year = 2" in texts(fig)
    diamond = next(p for p in fig.axes[0].patches if p.get_gid() == "pooled")
    p = res.prediction().loc["AL"]
    assert diamond.get_xy()[:, 0].min() == pytest.approx(p["mode_ci_lower"])


@pytest.mark.parametrize("kwargs,message", [
    ({"outcomes": [2]}, "out of range"),
    ({"level": 0.8}, "level 0.95"),
])
def test_forest_plot_refuses(res, kwargs, message):
    with pytest.raises(ValueError, match=message):
        res.forest_plot(**kwargs)


def test_forest_plot_marks_an_unreported_outcome(tmp_path):
    d = kavrel.engine.Dataset.from_file(CSV)
    y, V = d.array("y"), d.array("v")
    y[1, 2] = np.nan
    V[1, :, 2] = V[:, 1, 2] = 0.0
    res = kavrel.fit(y, V, group_names=d.names("group"), outcome_names=d.names("outcome"), draws=2000)
    fig = res.forest_plot(tmp_path / "missing.png")
    al = fig.axes[1]
    column = [t.get_text() for t in al.texts if t.get_gid() == "estimate-text"]
    assert column[4] == "not reported"  # Knowles' observed AL
    posterior = next(l for l in al.get_lines() if l.get_gid() == "posterior")
    assert np.isfinite(posterior.get_xdata()).all()
    observed = next(l for l in al.get_lines() if l.get_gid() == "observed")
    assert len(observed.get_xdata()) == res.J - 1
