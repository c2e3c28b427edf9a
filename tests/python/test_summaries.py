"""The analyst's tables of kavrel.fit (coefficients, heterogeneity, groups, prediction,
diagnostics, Q test) and the draws: each column is the engine's value under its name, the
level reaches every interval, and the draws and resampled draws reproduce the posterior."""

import numpy as np
import pytest

import kavrel

from conftest import SOURCE_DIR, run_kavrel_fit

CSV = f"{SOURCE_DIR}/data/periodontal.csv"


@pytest.fixture(scope="module")
def fit90():
    return kavrel.fit(CSV, draws=4000, seed=5, level=0.9, options={"draw-gamma": True})


# (table, column, engine array, how the array runs along the table's rows)
COLUMNS = [
    ("coefficients", "median", "intervals.gamma.median", "F"),
    ("coefficients", "lower", "intervals.gamma.lower", "F"),
    ("coefficients", "mcse", "posterior.gamma_mean_mcse", "F"),
    ("coefficients", "mode_upper", "mode_inference.gamma_upper", "F"),
    ("coefficients", "p", "mode_inference.gamma_pvalue", "F"),
    ("groups", "theta_upper", "intervals.theta.upper", "F"),
    ("groups", "theta_mcse", "posterior.theta_mean_mcse", "F"),
    ("between_covariance", "lower", "intervals.bgvar.lower", "C"),
    ("prediction", "upper", "prediction.posterior.upper", "F"),
    ("prediction", "mode_pi_lower", "prediction.mode_pi_lower", "F"),
]


@pytest.mark.parametrize("table,column,array,order", COLUMNS)
def test_table_columns_are_the_engines_values(fit90, table, column, array, order):
    values = getattr(fit90, table)()[column].to_numpy()
    np.testing.assert_array_equal(values, np.asarray(fit90.arrays[array]).ravel(order=order))


def test_level_reaches_every_interval_and_matches_the_cli(fit90):
    assert fit90.level == 0.9
    js = run_kavrel_fit(["--draws", "4000", "--seed", "5", "--level", "0.9", CSV])
    coef = fit90.coefficients()
    assert js["posterior"]["level"] == 0.9
    np.testing.assert_allclose(coef["lower"], np.ravel(js["posterior"]["gamma_lower"]), rtol=1e-14)
    np.testing.assert_allclose(fit90.heterogeneity()["upper"][:2], np.ravel(js["posterior"]["tau_upper"]),
                               rtol=1e-14)
    # the Wald interval has the 90% quantile, and lies inside the 95% one of the same fit
    z = (coef["mode_upper"] - coef["mode"]) / coef["mode_se"]
    np.testing.assert_allclose(z, 1.6448536269514722, rtol=1e-12)
    wide = kavrel.fit(CSV, draws=4000, seed=5).coefficients()
    assert (wide["lower"] < coef["lower"]).all() and (coef["upper"] < wide["upper"]).all()
    # the observed intervals of groups() use the same level
    g = fit90.groups()
    np.testing.assert_allclose((g["upper"] - g["estimate"]) / g["se"], 1.6448536269514722, rtol=1e-12)


def test_heterogeneity_rows_and_values(fit90):
    h = fit90.heterogeneity()
    assert list(h.index) == ["tau[PD]", "tau[AL]", "rho[PD,AL]"]
    np.testing.assert_array_equal(h["mode"][:2], fit90.arrays["mode_inference.tau"])
    assert h.loc["rho[PD,AL]", "mode"] == fit90.arrays["mode_inference.corr"][0, 1]
    np.testing.assert_allclose(h.loc["tau[PD]", "mode"], np.sqrt(fit90.mode.bgvar[0, 0]), rtol=1e-12)
    assert ((h["lower"] <= h["median"]) & (h["median"] <= h["upper"])).all()
    assert -1 <= h.loc["rho[PD,AL]", "lower"] and h.loc["rho[PD,AL]", "upper"] <= 1


def test_q_test_and_diagnostics_against_metafor(fit90):
    q = fit90.q_test()
    # metafor rma.mv on dat.berkey1998: QE = 128.2267 on 8 df
    assert q["df"] == 8 and q["Q"] == pytest.approx(128.2267, abs=1e-4)
    d = fit90.diagnostics()
    assert d["reliable"] is True and d["ess"] == fit90.posterior.ess
    assert 0 < d["max_weight_share"] < 1 and d["pareto_k"] < 0.7


def test_draws_reproduce_the_posterior_and_resampling_is_the_engines(fit90):
    d = fit90.draws(frame=False)
    M = fit90.sample.ndraw
    assert d["A"].shape == (M, 2, 2) and d["gamma"].shape == (M, 2) and d["weight"].shape == (M,)
    w = d["weight"]
    assert w.sum() == pytest.approx(1.0, abs=1e-12)
    np.testing.assert_allclose(np.einsum("m,mkl->kl", w, d["A"]), fit90.posterior.bgvar_mean, rtol=1e-10)
    frame = fit90.draws()
    assert list(frame.columns) == ["A[PD,PD]", "A[AL,PD]", "A[AL,AL]", "tau[PD]", "tau[AL]",
                                   "rho[PD,AL]", "PD:(intercept)", "AL:(intercept)", "weight"]
    np.testing.assert_allclose((frame["tau[AL]"] * w).sum(), fit90.arrays["posterior.tau_mean"][1], rtol=1e-10)
    np.testing.assert_allclose((frame["rho[PD,AL]"] * w).sum(),
                               fit90.arrays["posterior.corr_mean"][0, 1], rtol=1e-10)

    eq = fit90.resample(20000, seed=2, frame=False)
    assert eq["A"].shape == (20000, 2, 2) and "weight" not in eq
    # systematic resampling: every draw taken floor or ceil of count * weight times
    idx = kavrel.engine.resample_draws(w, 20000, seed=2)
    counts = np.bincount(idx, minlength=M)
    assert np.all(np.abs(counts - 20000 * w) < 1.0 + 1e-9)
    np.testing.assert_array_equal(eq["A"], d["A"][idx])
    again = fit90.resample(20000, seed=2)
    np.testing.assert_array_equal(again["A[AL,AL]"], eq["A"][:, 1, 1])
    multi = kavrel.engine.resample_draws(w, 500, seed=2, systematic=False)
    assert np.all(np.diff(multi) >= 0) and not np.array_equal(multi, kavrel.engine.resample_draws(w, 500, seed=2))


BAD_WEIGHTS = [
    ([0.0, 0.0], 10, kavrel.AnalysisError),
    ([0.5, -0.1], 10, kavrel.AnalysisError),
    ([0.5, float("nan")], 10, kavrel.AnalysisError),
    ([0.5, 0.5], 0, kavrel.OptionError),
]


@pytest.mark.parametrize("weights,count,error", BAD_WEIGHTS)
def test_resampling_refuses_bad_weights(weights, count, error):
    with pytest.raises(error):
        kavrel.engine.resample_draws(weights, count)


def test_draws_without_draw_gamma_have_only_A():
    res = kavrel.fit(CSV, draws=500, seed=1)
    assert "gamma" not in res.draws(frame=False)
    assert "PD:(intercept)" not in res.draws().columns


def test_tables_survive_pickling(fit90):
    import pickle
    back = pickle.loads(pickle.dumps(fit90))
    assert back.heterogeneity().equals(fit90.heterogeneity())
    assert back.draws().equals(fit90.draws())


def test_unreported_outcome_has_the_intervals_of_an_uninformative_estimate():
    """A group that does not report an outcome: its theta intervals (once NaN) equal those of
    the same data where that estimate is present with a huge sampling variance, which carries
    no information (the complete-data path of the engine)."""
    d = kavrel.engine.Dataset.from_file(CSV)
    y, V = d.array("y"), d.array("v")
    names = dict(group_names=d.names("group"), outcome_names=d.names("outcome"))
    settings = dict(draws=3000, seed=11, prior_scale=[[0.0066, 0.003], [0.003, 0.0101]])
    y_missing, V_missing = y.copy(), V.copy()
    y_missing[1, 2] = np.nan
    V_missing[1, :, 2] = V_missing[:, 1, 2] = 0.0
    y_vague, V_vague = y.copy(), V.copy()
    y_vague[1, 2] = -0.3
    V_vague[1, :, 2] = V_vague[:, 1, 2] = 0.0
    V_vague[1, 1, 2] = 1e7
    missing = kavrel.fit(y_missing, V_missing, **names, **settings).groups()
    vague = kavrel.fit(y_vague, V_vague, **names, **settings).groups()
    cols = ["theta_mean", "theta_sd", "theta_median", "theta_lower", "theta_upper", "theta_mcse"]
    assert np.isfinite(missing[cols].to_numpy()).all()
    np.testing.assert_allclose(missing[cols].to_numpy(), vague[cols].to_numpy(), rtol=1e-4, atol=1e-7)
    assert np.isnan(missing.loc[("Knowles", "AL"), "lower"])  # no observed interval
