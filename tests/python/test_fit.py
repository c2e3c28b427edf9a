"""The complete analysis in Python against the C++ kavrel-fit of the same build: the same
data, settings and seed give bit-identical summaries (mode, sampler counters, weights,
posterior moments). Also: repeated fits in one session, the forest plot, and input errors."""

import os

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


@pytest.mark.parametrize("setting", SETTINGS, ids=["defaults", "options"])
def test_fit_matches_kavrel_fit_bit_for_bit(periodontal, setting):
    check_against_kavrel_fit(DATA, periodontal, setting)


def test_fit_with_a_covariate_matches_kavrel_fit_bit_for_bit(tmp_path):
    path = synthetic_csv(tmp_path / "dose.csv")
    data = kavrel.io.read_long_csv(str(path))
    assert data["X"].shape == (2, 12)
    check_against_kavrel_fit(str(path), data, dict(cli=["--draws", "1200", "--seed", "21"],
                                                   kw=dict(draws=1200, seed=21)))


def check_against_kavrel_fit(path, data, setting):
    # the Python host runs the classic EM driver; the CLI defaults to the accelerated one
    want = run_kavrel_fit(["--mode-method", "em"] + setting["cli"] + [path])
    res = kavrel.fit(data["y"], data["V"], data["X"], **setting["kw"])
    m, p, s = res.mode, res.posterior, res.sample
    assert res.proposal.df == want["settings"]["proposal_df"]
    assert m.iterations == want["mode"]["iterations"]
    assert m.converged == want["mode"]["converged"]
    checks = {
        "prior_scale": (res.prior_scale, want["prior_scale"]),
        "prior_root": (res.standardized.R, want["prior_root"]),
        "final_change": (m.final_change, want["mode"]["final_change"]),
        "loglik": (m.loglik, want["mode"]["loglik"]),
        "logpost": (m.logpost, want["mode"]["logpost"]),
        "A": (m.A, want["mode"]["A"]),
        "A_standardized": (m.A_std, want["mode"]["A_standardized"]),
        "gamma": (m.gamma, want["mode"]["gamma"]),
        "gamma_se": (m.gamma_se, want["mode"]["gamma_se"]),
        "gamma_cov": (m.gamma_cov, want["mode"]["gamma_cov"]),
        "offset": (res.weights.offset, want["weights"]["offset"]),
        "wtsum": (res.weights.wtsum, want["weights"]["sum"]),
        "ess": (p.ess, want["weights"]["ess"]),
        "acceptance_rate": (s.acceptance_rate, want["sampler"]["acceptance_rate"]),
        "A_mean": (p.A_mean, want["posterior"]["A_mean"]),
        "A_sd": (p.A_sd, want["posterior"]["A_sd"]),
        "A_standardized_mean": (p.A_std_mean, want["posterior"]["A_standardized_mean"]),
        "A_standardized_sd": (p.A_std_sd, want["posterior"]["A_standardized_sd"]),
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
    assert len(res.warnings) == len(want["warnings"])


def test_repeated_fit_in_one_session_is_reproducible(periodontal):
    a = kavrel.fit(periodontal["y"], periodontal["V"], draws=600, seed=11)
    # Draw something that leaves a polar deviate pending, as user code may.
    kavrel.random.gasdev(-1)
    b = kavrel.fit(periodontal["y"], periodontal["V"], draws=600, seed=11)
    c = kavrel.fit(periodontal["y"], periodontal["V"], draws=600, seed=12)
    assert np.array_equal(a.sample.draws, b.sample.draws)
    assert np.array_equal(a.posterior.theta_mean, b.posterior.theta_mean)
    assert not np.array_equal(a.sample.draws, c.sample.draws)


def test_scalar_outcome_with_vector_inputs():
    y = np.array([0.3, -0.2, 1.1, 0.5, 0.0, 0.8, 0.4])
    v = np.array([0.2, 0.5, 0.3, 0.4, 0.25, 0.6, 0.3])
    res = kavrel.fit(y, v, draws=500, seed=2)
    assert res.r == 1 and res.q == 1 and res.J == 7
    assert res.posterior.theta_mean.shape == (1, 7)
    # Shrinkage: every posterior mean lies between its observation and the pooled mean.
    g = res.posterior.gamma_mean[0]
    t = res.posterior.theta_mean[0]
    assert np.all((t - y) * (t - g) <= 1e-12)
    text = res.summary()
    assert "Posterior mode (EM)" in text and "effective sample size" in text


def test_forest_plot_is_written(periodontal, tmp_path):
    res = kavrel.fit(periodontal["y"], periodontal["V"], draws=500, seed=3,
                     outcome_names=periodontal["outcome_names"], group_names=periodontal["group_names"])
    path = tmp_path / "forest.png"
    fig = res.forest_plot(path)
    assert path.exists() and path.stat().st_size > 10_000
    assert len(fig.axes) == 2 and fig.axes[0].get_title() == "PD"
    import matplotlib.pyplot as plt
    plt.close(fig)


def bad(**change):
    y = np.array([[0.5, 0.1, 0.3, 0.2], [0.4, 0.0, -0.2, 0.6]])
    V = np.stack([np.array([[0.1, 0.02], [0.02, 0.2]])] * 4, axis=2)
    args = dict(y=y, V=V)
    args.update(change)
    return args


V_ASYM = np.stack([np.array([[0.1, 0.02], [0.03, 0.2]])] * 4, axis=2)
V_NOTPD = np.stack([np.array([[0.1, 0.5], [0.5, 0.2]])] * 4, axis=2)


@pytest.mark.parametrize("args, error, text", [
    (bad(V=V_ASYM), kavrel.AnalysisError, "V of group 1 is not symmetric"),
    (bad(V=V_NOTPD), kavrel.AnalysisError, "V of group 1 is not positive definite"),
    (bad(y=np.array([[0.5, np.nan, 0.3, 0.2], [0.4, 0.0, -0.2, 0.6]])), kavrel.AnalysisError,
     "y of group 2, outcome 1 is not finite"),
    (bad(X=np.ones((1, 3))), kavrel.AnalysisError, "X must have one column per group (4)"),
    (bad(X=np.vstack([np.ones(4), 2 * np.ones(4)])), kavrel.AnalysisError, "linearly dependent"),
    (bad(nu=-3.0), kavrel.AnalysisError, "the posterior is improper"),
    (bad(draws=0), kavrel.AnalysisError, "the number of draws must be at least 1"),
    (bad(proposal_df=1), kavrel.AnalysisError, "must be at least the number of outcomes (2)"),
    (bad(prior_scale=np.eye(3)), kavrel.AnalysisError, "the prior scale must have r*r = 4 values"),
    (bad(V=np.zeros((2, 2, 3))), ValueError, "V must have shape (2, 2, 4)"),
    (bad(seed=2**40), ValueError, "does not fit a 32-bit signed integer"),
])
def test_input_errors(args, error, text):
    with pytest.raises(error) as info:
        kavrel.fit(**args)
    assert text in str(info.value)


@pytest.mark.parametrize("body, text", [
    ("g1,a,0.1,0.2,0.0,1\ng1,b,0.2,0.0,0.3,2\n", "covariates of group 'g1' differ"),
    ("g1,a,0.1,0.2,0.0,1\ng1,a,0.2,0.3,0.0,1\n", "duplicate row for group 'g1' and outcome 'a'"),
    ("g1,c,0.1,0.2,0.0,1\n", "unknown outcome 'c'"),
    ("g1,a,0.1,x,0.0,1\n", ":2: field 4: not a number: 'x'"),
    ("g1,a,0.1,0.2,0.0,1\n", "group 'g1' has no row for outcome 'b'"),
])
def test_csv_reader_errors(tmp_path, body, text):
    path = tmp_path / "bad.csv"
    path.write_text("group,outcome,estimate,cov:a,cov:b,x:dose\n" + body)
    with pytest.raises(ValueError) as info:
        kavrel.io.read_long_csv(str(path))
    assert text in str(info.value)
