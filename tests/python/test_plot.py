"""The forest plot: written to a file, with the elements a published forest plot has (group
names, both estimates per group, the pooled diamond, the prediction interval, the zero line,
the estimate column, tau and the diagnostics verdict) placed at the fit's values."""

import json
import os
import subprocess
import warnings
import xml.etree.ElementTree as ET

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


def test_kavrel_fit_plot_writes_the_same_forest_plot_as_svg(tmp_path):
    """kavrel-fit --plot: a well-formed SVG with the trial names, both estimates per trial, the
    pooled diamond, the prediction bar, the zero line, tau and the verdict, whose estimate
    column holds the values of the JSON report of the same run."""
    exe = os.environ.get("KAVREL_FIT")
    if not exe or not os.path.exists(exe):
        pytest.skip("kavrel-fit not built (KAVREL_FIT unset)")
    svg = tmp_path / "forest.svg"
    out = subprocess.run([exe, "--json", "--quiet", "--draws", "3000", "--plot", str(svg), CSV],
                         check=True, capture_output=True, text=True)
    js = json.loads(out.stdout)
    root = ET.parse(svg).getroot()
    ns = "{http://www.w3.org/2000/svg}"

    def by_class(cls):
        return [e for e in root.iter() if e.get("class") == cls]

    labels = [e.text for e in by_class("group-label")]
    assert labels == ["Pihlstrom", "Lindhe", "Knowles", "Ramfjord", "Becker", "Pooled", "Prediction"]
    assert len(by_class("observed")) == 10 and len(by_class("posterior")) == 10
    assert len(by_class("pooled")) == 2 and len(by_class("prediction")) == 2 and len(by_class("zero")) == 2
    assert "reliable" in by_class("verdict")[0].text
    texts = [e.text for e in by_class("estimate-text")]
    post = js["posterior"]
    g = (post["gamma_median"][0], post["gamma_lower"][0], post["gamma_upper"][0])
    assert f"{g[0]:.2f} [{g[1]:.2f}, {g[2]:.2f}]" in texts
    th_m, th_l, th_u = (np.asarray(post[k]) for k in ("theta_median", "theta_lower", "theta_upper"))
    # theta as the report lists it: one row per group, one column per outcome
    first = (np.ravel(th_m)[0], np.ravel(th_l)[0], np.ravel(th_u)[0])
    assert f"{first[0]:.2f} [{first[1]:.2f}, {first[2]:.2f}]" in texts
    tau = by_class("tau")[1].text
    assert f"{post['tau_median'][1]:.2f} [{post['tau_lower'][1]:.2f}, {post['tau_upper'][1]:.2f}]" in tau
    assert root.tag == ns + "svg"


@pytest.mark.parametrize("args,message", [
    (["--plot", "forest.png"], "ending in .svg"),
    (["--plot", "x.svg", "--batch", "."], "cannot be used with --batch"),
])
def test_kavrel_fit_plot_refusals(args, message):
    exe = os.environ.get("KAVREL_FIT")
    if not exe or not os.path.exists(exe):
        pytest.skip("kavrel-fit not built (KAVREL_FIT unset)")
    out = subprocess.run([exe, "--quiet"] + args, capture_output=True, text=True)
    assert out.returncode == 2 and message in out.stderr
