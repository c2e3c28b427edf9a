"""Estimation routines through the Python host: closed forms of the scalar model, the
identities of standardization and weighting that the library documents, the EM fixed point,
and the shape checks that keep every call inside its arrays."""

import math

import numpy as np
import pytest

from kavrel import linalg, model

# r = 1, q = 1, R = 1: six groups.
Y1 = np.array([[0.3, -0.2, 1.1, 0.5, 0.0, 0.8]])
V1 = np.array([0.2, 0.5, 0.3, 0.4, 0.25, 0.6]).reshape(1, 1, 6)
X1 = np.array([[1.0, 2.0, 0.5, 1.5, 1.0, -1.0]])


def identity_factors(r):
    lu = linalg.ludcmp(np.eye(r))
    return lu.lu, lu.piv


def bivariate(seed=3, J=8):
    rng = np.random.default_rng(seed)
    y = rng.standard_normal((2, J))
    V = np.empty((2, 2, J))
    for j in range(J):
        b = rng.standard_normal((2, 2)) * 0.5
        V[:, :, j] = b @ b.T + 0.2 * np.eye(2)
    X = np.vstack([np.ones(J), rng.standard_normal(J)])
    return y, V, X


def test_scalar_likelihood_closed_form():
    a = 0.7
    lu, piv = identity_factors(1)
    lik = model.calclik([[a]], Y1, X1, V1, lu, piv)
    s = V1[0, 0] + a
    h = np.sum(X1[0] ** 2 / s)
    g = np.sum(X1[0] * Y1[0] / s) / h
    want = -0.5 * (np.sum(np.log(s)) + math.log(h) + np.sum(Y1[0] * (Y1[0] - X1[0] * g) / s))
    assert math.isclose(lik.loglik, want, rel_tol=1e-12)
    assert math.isclose(lik.gamhat[0], g, rel_tol=1e-12)
    assert math.isclose(lik.gamcov[0, 0], 1 / h, rel_tol=1e-12)
    assert lik.loglik == -(lik.qform + (lik.ldsig + lik.ldxsx)) * 0.5


def test_standardize_by_a_multiple_of_the_identity():
    y, V, _ = bivariate()
    std = model.standardize(y, V, 4.0 * np.eye(2))
    assert np.allclose(std.R, 2.0 * np.eye(2), rtol=1e-15)
    assert np.allclose(std.y, y / 2.0, rtol=1e-15)
    assert np.allclose(std.V, V / 4.0, rtol=1e-15)
    same = model.standardize(y, V, np.eye(2))
    assert np.array_equal(same.y, y) and np.array_equal(same.V, V)


def test_mode_is_a_fixed_point_of_the_em_update():
    y, V, X = bivariate()
    mode = model.postmode(np.eye(2), y, X, V, np.eye(2), 3.0, tol=1e-12, maxit=5000)
    assert 1 <= mode.niter < 5000
    again = model.postmode(mode.A, y, X, V, np.eye(2), 3.0, tol=1e-12, maxit=1)
    assert again.niter == 1
    assert np.max(np.abs(again.A - mode.A)) <= 1e-12
    # The same update from the exported steps: E-step at the mode, then the flat M-step.
    lu, piv = identity_factors(2)
    lik = model.calclik(mode.A, y, X, V, lu, piv)
    s = model.estep(mode.A, lik, X, V, lu, piv)
    assert np.array_equal(model.mstep(s, 3.0, y.shape[1]), again.A)
    assert np.array_equal(s, again.esum)


def test_weighting_identities():
    y, V, X = bivariate(J=6)
    lu, piv = identity_factors(2)
    psi = np.array([[2.0, 0.3], [0.3, 1.0]])
    # W = I: A = 0, log kernel -tr(psi)/2, log posterior = loglik(0).
    w = model.lfb0(np.eye(2).reshape(2, 2, 1), y, V, X, np.eye(2), 5.0, psi, 3.0)
    assert w.lqdraw[0] == -3.0 * 0.5
    assert w.lpdraw[0] == model.calclik(np.zeros((2, 2)), y, X, V, lu, piv).loglik
    # One draw: the moments are those given A_1.
    a1 = np.array([[0.5, 0.1], [0.1, 0.8]])
    draw = np.linalg.inv(np.eye(2) + a1).reshape(2, 2, 1)
    one = model.lfb0(draw, y, V, X, np.eye(2), 5.0, psi, 3.0)
    lik = model.calclik(np.linalg.inv(draw[:, :, 0]) - np.eye(2), y, X, V, lu, piv)
    assert np.allclose(one.bgmean, a1, rtol=1e-12)
    assert np.allclose(one.gammean, lik.gamhat, rtol=1e-12)
    assert np.allclose(one.gamvar, lik.gamcov, rtol=1e-10, atol=1e-14)
    # An offset scales every weight alike: the normalised moments move only by rounding.
    shifted = model.lfb0(np.concatenate([draw, np.eye(2).reshape(2, 2, 1)], axis=2), y, V, X,
                         np.eye(2), 5.0, psi, 3.0, lwoffset=-7.0)
    plain = model.lfb0(np.concatenate([draw, np.eye(2).reshape(2, 2, 1)], axis=2), y, V, X,
                       np.eye(2), 5.0, psi, 3.0)
    assert np.allclose(shifted.thmean, plain.thmean, rtol=1e-12)
    assert math.isclose(shifted.wtsum, plain.wtsum * math.exp(-7.0), rel_tol=1e-12)


def test_no_covariates():
    y, V, _ = bivariate()
    lu, piv = identity_factors(2)
    lik = model.calclik(np.eye(2), y, np.zeros((0, y.shape[1])), V, lu, piv)
    assert lik.gamhat.shape == (0,) and lik.ldxsx == 0.0
    assert np.array_equal(lik.resid, y)


@pytest.mark.parametrize("call, text", [
    (lambda: model.calclik(np.eye(2), np.zeros((2, 4)), np.ones((1, 4)), np.zeros((2, 2, 3)),
                           np.eye(2), [1, 2]), "V must have shape (2, 2, 4)"),
    (lambda: model.calclik(np.eye(2), np.zeros((2, 4)), np.ones((1, 5)), np.zeros((2, 2, 4)),
                           np.eye(2), [1, 2]), "X must have one column per group (4)"),
    (lambda: model.calclik(np.eye(2), np.zeros((2, 4)), np.ones((1, 4)), np.zeros((2, 2, 4)),
                           np.eye(2), [0, 2]), "R_piv must hold row numbers 1..2"),
    (lambda: model.calclik(np.eye(3), np.zeros((2, 4)), np.ones((1, 4)), np.zeros((2, 2, 4)),
                           np.eye(2), [1, 2]), "A must have shape (2, 2)"),
    (lambda: model.mstep(np.eye(2), math.nan, 3), "nu must be finite"),
    (lambda: model.postmode(np.eye(2), np.zeros((2, 4)), np.ones((1, 4)), np.zeros((2, 2, 4)),
                            np.eye(2), 1e300), "nu must be finite"),
    (lambda: model.lfb0(np.zeros((3, 3, 2)), np.zeros((2, 4)), np.zeros((2, 2, 4)), np.ones((1, 4)),
                        np.eye(2), 3.0, np.eye(2), 3.0), "draws must be a stack of 2 x 2"),
])
def test_bad_shapes_are_clear_errors(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert text in str(info.value)


def test_estep_checks_the_pivots_it_reads_back():
    y, V, X = bivariate()
    lu, piv = identity_factors(2)
    lik = model.calclik(np.eye(2), y, X, V, lu, piv)
    broken = lik._replace(sigpiv=np.full_like(lik.sigpiv, 9))
    with pytest.raises(ValueError, match="lik.sigpiv must hold row numbers 1..2"):
        model.estep(np.eye(2), broken, X, V, lu, piv)
