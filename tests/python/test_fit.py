"""kavrel.fit against the C++ kavrel-fit of the same build: the same data, settings and seed
give bit-identical results whatever the input form (CSV path, DataFrame, arrays); the
conventions of the arguments (layout, intercept, options); results as arrays, tables, the text
report and warnings; errors with their classes; interrupts (callback, Ctrl-C) and fork."""

import os
import signal
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

import kavrel
from conftest import SOURCE_DIR, run_kavrel_fit

DATA = os.path.join(SOURCE_DIR, "data", "periodontal.csv")

SETTINGS = [
    dict(cli=["--draws", "2000", "--seed", "7"], kw=dict(draws=2000, seed=7)),
    dict(cli=["--draws", "1500", "--seed", "-3", "--nu", "4.5", "--proposal-df", "5",
              "--prior-scale", "0.01,0.02"],
         kw=dict(draws=1500, seed=-3, nu=4.5, proposal_df=5, prior_scale=np.diag([0.01, 0.02]))),
    dict(cli=["--draws", "1500", "--proposal", "posterior-wishart"],
         kw=dict(draws=1500, options={"proposal": "posterior-wishart"})),
    dict(cli=["--draws", "1500", "--proposal", "posterior-mirrored"],
         kw=dict(draws=1500, options={"proposal": "posterior-mirrored"})),
]


def same(a, b):
    a = np.asarray(a, dtype=float)
    b = np.asarray([np.nan if v is None else v for v in np.ravel(b)], dtype=float).reshape(a.shape)
    return np.array_equal(a, b, equal_nan=True)


def synthetic_csv(path, r=3, J=12, seed=4):
    """A dataset with a covariate (r outcomes, J groups), written with round-trip digits."""
    rng = np.random.default_rng(seed)
    names = [f"o{i}" for i in range(1, r + 1)]
    lines = ["group,outcome,estimate," + ",".join("cov:" + n for n in names) + ",x:dose"]
    for j in range(J):
        b = rng.standard_normal((r, r)) * 0.3
        v = b @ b.T + 0.05 * np.eye(r)
        dose = float(rng.uniform(0, 2))
        y = rng.standard_normal(r) * 0.5 + 0.4 * dose
        for i in range(r):
            cells = [f"g{j + 1}", names[i], repr(float(y[i]))] + [repr(float(v[i, k])) for k in range(r)]
            lines.append(",".join(cells + [repr(dose)]))
    path.write_text("\n".join(lines) + "\n")
    return path


def check_against_kavrel_fit(res, want):
    m, p, s = res.mode, res.posterior, res.sample
    assert res.proposal.df == want["settings"]["proposal_df"]
    assert m.iterations == want["mode"]["iterations"]
    assert m.converged == want["mode"]["converged"]
    checks = {
        "prior_scale": (res.prior_scale, want["prior_scale"]),
        "prior_root": (res.data.root, want["prior_root"]),
        "final_change": (m.final_change, want["mode"]["final_change"]),
        "loglik": (m.loglik, want["mode"]["loglik"]),
        "logpost": (m.logpost, want["mode"]["logpost"]),
        "A": (m.bgvar, want["mode"]["A"]),
        "A_standardized": (m.bgvar_std, want["mode"]["A_standardized"]),
        "gamma": (m.gamma, want["mode"]["gamma"]),
        "gamma_se": (m.gamma_se, want["mode"]["gamma_se"]),
        "gamma_cov": (m.gamma_cov, want["mode"]["gamma_cov"]),
        "offset": (res.weights.offset, want["weights"]["offset"]),
        "wtsum": (res.weights.wtsum, want["weights"]["sum"]),
        "ess": (p.ess, want["weights"]["ess"]),
        "acceptance_rate": (s.acceptance_rate, want["sampler"]["acceptance_rate"]),
        "A_mean": (p.bgvar_mean, want["posterior"]["A_mean"]),
        "A_sd": (p.bgvar_sd, want["posterior"]["A_sd"]),
        "A_standardized_mean": (p.bgvar_std_mean, want["posterior"]["A_standardized_mean"]),
        "A_standardized_sd": (p.bgvar_std_sd, want["posterior"]["A_standardized_sd"]),
        "gamma_mean": (p.gamma_mean, want["posterior"]["gamma_mean"]),
        "gamma_sd": (p.gamma_sd, want["posterior"]["gamma_sd"]),
        "gamma_var": (p.gamma_var, want["posterior"]["gamma_var"]),
        "theta_mean": (p.theta_mean, want["posterior"]["theta_mean"]),
        "theta_sd": (p.theta_sd, want["posterior"]["theta_sd"]),
    }
    differ = [k for k, (got, ref) in checks.items() if not same(got, ref)]
    assert differ == []
    assert (s.ntry, s.nrowdraw, s.nnormal) == (want["sampler"]["ntry"], want["sampler"]["nrowdraw"],
                                               want["sampler"]["nnormal"])
    assert list(s.nreject) == want["sampler"]["nreject"]
    assert res.warnings == want["warnings"]


def input_forms(path):
    """The same dataset as a path, a DataFrame and arrays (with the covariates, if any)."""
    import pandas as pd
    data = kavrel.io.read_long_csv(path)
    # round_trip: pandas' default float parser may miss the nearest double by an ulp.
    frame = pd.read_csv(path, comment="#", dtype={"group": str}, float_precision="round_trip")
    covariates = data["X"][1:] if data["X"].shape[0] > 1 else None
    return {
        "path": lambda **kw: kavrel.fit(path, **kw),
        "dataframe": lambda **kw: kavrel.fit(frame, **kw),
        "arrays": lambda **kw: kavrel.fit(data["y"], data["V"], covariates,
                                          covariate_names=data["covariate_names"][1:] or None, **kw),
    }


@pytest.mark.parametrize("setting", SETTINGS, ids=["defaults", "options", "2026-12 default proposal", "default before matrix Beta"])
@pytest.mark.parametrize("form", ["path", "dataframe", "arrays"])
def test_fit_matches_kavrel_fit_bit_for_bit(setting, form):
    want = run_kavrel_fit(setting["cli"] + [DATA])
    check_against_kavrel_fit(input_forms(DATA)[form](**setting["kw"]), want)


@pytest.mark.parametrize("form", ["path", "dataframe", "arrays"])
def test_fit_with_a_covariate_matches_kavrel_fit_bit_for_bit(tmp_path, form):
    path = str(synthetic_csv(tmp_path / "dose.csv"))
    want = run_kavrel_fit(["--draws", "1200", "--seed", "21", path])
    res = input_forms(path)[form](draws=1200, seed=21)
    assert res.covariate_names == ["(intercept)", "dose"]
    check_against_kavrel_fit(res, want)


def test_summary_is_kavrel_fits_text_report():
    exe = os.environ.get("KAVREL_FIT")
    if not exe:
        pytest.skip("kavrel-fit not built (KAVREL_FIT unset)")
    out = subprocess.run([exe, "--quiet", "--draws", "800", DATA], check=True, capture_output=True, text=True)
    res = kavrel.fit(DATA, draws=800)
    assert res.summary() == out.stdout
    assert res.to_dict()["posterior"]["gamma_mean"] == list(res.posterior.gamma_mean)


@pytest.fixture(scope="module")
def small():
    """Four groups, two outcomes, and a covariate: the arrays of the argument tests."""
    y = np.array([[0.5, 0.1, 0.3, 0.2, 0.4], [0.4, 0.0, -0.2, 0.6, 0.1]])
    V = np.stack([np.array([[0.1, 0.02], [0.02, 0.2]])] * 5, axis=2)
    x = np.array([1.0, 2.0, 0.5, 3.0, 1.5])
    return y, V, x


def test_a_one_dimensional_covariate_comes_with_an_intercept(small):
    y, V, x = small
    with_intercept = kavrel.fit(y, V, x, draws=300)
    assert with_intercept.q == 2 and with_intercept.covariate_names == ["(intercept)", "x1"]
    assert np.array_equal(with_intercept.X, np.vstack([np.ones(5), x]))
    explicit = kavrel.fit(y, V, np.vstack([np.ones(5), x]), intercept=False, draws=300)
    assert np.array_equal(explicit.posterior.gamma_mean, with_intercept.posterior.gamma_mean)
    alone = kavrel.fit(y, V, x, intercept=False, draws=300, covariate_names=["dose"])
    assert alone.q == 1 and alone.coefficient_names() == ["y1:dose", "y2:dose"]
    # An intercept row given while the intercept is also added is refused, not fitted twice.
    with pytest.raises(kavrel.InputError, match="row 1 of X is all ones"):
        kavrel.fit(y, V, np.vstack([np.ones(5), x]), draws=300)


def test_tables_hold_the_named_arrays(small):
    y, V, x = small
    res = kavrel.fit(y, V, x, draws=400, outcome_names=["PD", "AL"], covariate_names=["dose"],
                     group_names=list("abcde"))
    coef = res.coefficients()
    assert list(coef.index) == ["PD:(intercept)", "PD:dose", "AL:(intercept)", "AL:dose"]
    assert np.array_equal(coef["mean"].to_numpy(), res.arrays["posterior.gamma_mean"])
    assert np.array_equal(coef["mode_se"].to_numpy(), res.mode.gamma_se)
    assert np.array_equal(coef["lower"].to_numpy(), res.intervals.gamma.lower)
    assert np.array_equal(res.intervals.gamma.lower, res.arrays["intervals.gamma.lower"])
    assert np.all(coef["lower"] < coef["median"]) and np.all(coef["median"] < coef["upper"])
    groups = res.groups()
    assert groups.loc[("c", "AL"), "theta_mean"] == res.posterior.theta_mean[1, 2]
    assert groups.loc[("c", "AL"), "se"] == np.sqrt(V[1, 1, 2])
    assert groups.loc[("c", "AL"), "theta_upper"] == res.intervals.theta.upper[1, 2]
    between = res.between_covariance()
    assert between.loc[("PD", "AL"), "sd"] == res.posterior.bgvar_sd[0, 1]
    assert between.loc[("AL", "PD"), "median"] == res.intervals.bgvar.median[1, 0]
    assert res.arrays["sample.draws"].shape == (2, 2, 400)
    assert isinstance(res.sample.ntry, int) and isinstance(res.mode.converged, bool)


def test_warnings_are_issued_and_kept():
    y = np.array([0.3, -0.2, 1.1])
    v = np.array([0.2, 0.5, 0.3])
    with pytest.warns(kavrel.KavrelWarning) as caught:
        res = kavrel.fit(y, v, draws=40)
    assert res.warnings and [str(w.message) for w in caught] == res.warnings
    assert any("effective sample size" in w for w in res.warnings)


def test_repeated_fit_in_one_session_is_reproducible():
    a = kavrel.fit(DATA, draws=600, seed=11)
    kavrel.random.gasdev(-1)  # leaves a polar deviate pending, as user code may
    b = kavrel.fit(DATA, draws=600, seed=11)
    c = kavrel.fit(DATA, draws=600, seed=12)
    assert np.array_equal(a.sample.draws, b.sample.draws)
    assert np.array_equal(a.posterior.theta_mean, b.posterior.theta_mean)
    assert not np.array_equal(a.sample.draws, c.sample.draws)


def test_forest_plot_is_written(tmp_path):
    res = kavrel.fit(DATA, draws=500, seed=3)
    path = tmp_path / "forest.png"
    fig = res.forest_plot(path)
    assert path.exists() and path.stat().st_size > 10_000
    assert len(fig.axes) == 2 and fig.axes[0].get_title() == "PD"
    import matplotlib.pyplot as plt
    plt.close(fig)


V_ASYM = np.stack([np.array([[0.1, 0.02], [0.03, 0.2]])] * 4, axis=2)


def args(**change):
    a = dict(data=np.array([[0.5, 0.1, 0.3, 0.2], [0.4, 0.0, -0.2, 0.6]]),
             V=np.stack([np.array([[0.1, 0.02], [0.02, 0.2]])] * 4, axis=2))
    a.update(change)
    return a


@pytest.mark.parametrize("kw, error, text", [
    (args(V=V_ASYM), kavrel.InputError, "V of group 1 is not symmetric"),
    (args(V=np.zeros((2, 2, 3))), kavrel.InputError, "V must have shape (2, 2, 4)"),
    (args(X=np.ones((1, 3))), kavrel.InputError, "X must have one column per group (4)"),
    (args(X=np.vstack([np.arange(4.0), 2 * np.arange(4.0)])), kavrel.InputError, "linearly dependent"),
    (args(nu=-3.0), kavrel.AnalysisError, "the posterior is improper"),
    (args(proposal_df=1), kavrel.AnalysisError, "must be at least the number of outcomes (2)"),
    (args(draws=0), kavrel.OptionError, "draws: must be at least 1"),
    (args(seed=2**40), kavrel.OptionError, "seed: value 1099511627776 is out of range"),
    (args(prior_scale=np.eye(3)), kavrel.OptionError, "prior-scale: needs 4 values"),
    (args(options={"frobnicate": 1}), kavrel.OptionError, "frobnicate: unknown option"),
    (args(draws=5000, options={"max-attempts": 10}), kavrel.LimitError, "the sampling budget was reached"),
    (args(options={"no-intercept": True}), kavrel.OptionError, "pass intercept= to kavrel.fit"),
])
def test_input_errors(kw, error, text):
    with pytest.raises(error) as info:
        kavrel.fit(**kw)
    assert text in str(info.value)
    assert isinstance(info.value, (kavrel.AnalysisError, kavrel.LimitError))


def test_the_callback_can_stop_a_fit():
    seen = []
    with pytest.raises(kavrel.FitInterrupted):
        kavrel.fit(DATA, draws=20000, progress=lambda stage, f: seen.append(stage) or stage == "weighting")
    assert seen[0] == "sampling" and seen[-1] == "weighting"


def test_ctrl_c_stops_a_fit_and_the_next_fit_is_unchanged():
    before = kavrel.fit(DATA, draws=3000, seed=5)
    calls = []

    def press_ctrl_c(stage, fraction):
        calls.append(stage)
        if len(calls) == 1:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        kavrel.fit(DATA, draws=50000, progress=press_ctrl_c)
    assert len(calls) == 1  # the next report stopped it, without calling back again
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    after = kavrel.fit(DATA, draws=3000, seed=5)
    assert np.array_equal(before.sample.draws, after.sample.draws)
    assert np.array_equal(before.posterior.bgvar_mean, after.posterior.bgvar_mean)


def test_a_child_forked_during_a_fit_can_fit():
    inside, done = threading.Event(), threading.Event()

    def long_fit():
        try:
            kavrel.fit(DATA, draws=2_000_000, progress=lambda s, f: inside.set() or done.is_set())
        except kavrel.FitInterrupted:
            pass

    worker = threading.Thread(target=long_fit)
    worker.start()
    assert inside.wait(60)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, on purpose
        pid = os.fork()
    if pid == 0:
        try:
            res = kavrel.fit(DATA, draws=300, seed=2)
            os._exit(0 if res.sample.ndraw == 300 else 3)
        except BaseException:
            os._exit(4)
    done.set()
    worker.join()
    # The child must finish; a deadlock on a lock held by the parent's thread would not.
    for _ in range(600):
        finished, status = os.waitpid(pid, os.WNOHANG)
        if finished:
            break
        threading.Event().wait(0.1)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child did not finish its fit (deadlock)")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_dataframe_errors_name_the_line_and_the_row():
    import pandas as pd
    frame = pd.read_csv(DATA, comment="#", dtype={"group": str})
    frame.index = [f"r{i}" for i in range(len(frame))]
    frame["estimate"] = frame["estimate"].astype(object)
    frame.loc["r2", "estimate"] = "0.2o"
    with pytest.raises(kavrel.InputError) as info:
        kavrel.fit(frame)
    assert str(info.value).startswith('<DataFrame>:4: field 3 (estimate): not a number: "0.2o"')
    assert "(DataFrame row 'r2')" in str(info.value)
    assert (info.value.line, info.value.field) == (4, 3)


def test_latin1_names_never_raise_a_decoding_error(tmp_path):
    path = tmp_path / "latin1.csv"
    rows = [b"group,outcome,estimate,cov:a"] + [b"Montr\xe9al %d,a,%.2f,0.0%d" % (j, 0.1 * j, j + 1) for j in range(4)]
    path.write_bytes(b"\n".join(rows) + b"\n")
    try:
        res = kavrel.fit(str(path), draws=200)
    except kavrel.InputError as e:  # a reader may refuse bytes that are not UTF-8, with a message
        assert str(path) in str(e)
    else:
        assert all(isinstance(n, str) and n.startswith("Montr") for n in res.group_names)
        assert isinstance(res.summary(), str)


def test_an_unreported_outcome_is_missing_in_every_form():
    """NaN in y (arrays), NA or an absent row (files and frames): the same fit, shown missing."""
    import pandas as pd
    data = kavrel.io.read_long_csv(DATA)
    y = data["y"].copy()
    y[1, 2] = np.nan
    from_arrays = kavrel.fit(y, data["V"], draws=500, group_names=data["group_names"],
                             outcome_names=data["outcome_names"])
    frame = pd.read_csv(DATA, comment="#", dtype={"group": str}, float_precision="round_trip")
    third = data["group_names"][2]
    frame = frame[~((frame["group"] == third) & (frame["outcome"] == "AL"))]
    from_frame = kavrel.fit(frame, draws=500)
    assert np.isnan(from_frame.y[1, 2]) and np.isnan(from_arrays.y[1, 2])
    assert np.array_equal(from_arrays.posterior.theta_mean, from_frame.posterior.theta_mean)
    groups = from_frame.groups()
    assert np.isnan(groups.loc[(third, "AL"), "estimate"]) and np.isnan(groups.loc[(third, "AL"), "se"])
    assert np.isfinite(groups.loc[(third, "AL"), "theta_mean"])
