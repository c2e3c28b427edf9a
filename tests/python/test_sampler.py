"""The restricted Wishart sampler through the Python host: the counter identities, exact
symmetry, the restriction I - W >= 0 (to the quantile's bisection tolerance), the unrestricted
mean df*I as a statistical check, and the refused arguments."""

import numpy as np
import pytest

from kavrel import random as kr
from kavrel import sampler


def test_restricted_draws_and_counters():
    r, df, M = 3, 7.0, 400
    cap = kr.pchisq(1.0, df)
    out = sampler.rscwish(M, r, df, np.ones(r), np.full(r, cap), -11)
    w = out.draws
    assert w.shape == (r, r, M)
    assert np.array_equal(w, w.transpose(1, 0, 2))
    assert int(out.nreject.sum()) == out.ntry - M
    assert out.nreject[0] == 0  # row 1 is never tested
    assert out.nrowdraw <= r * out.ntry
    for m in range(M):
        assert np.max(np.linalg.eigvalsh(w[:, :, m])) <= 1.0 + 1e-6


def test_unrestricted_draws_have_the_wishart_mean():
    r, df, M = 2, 5.0, 4000
    out = sampler.rscwish(M, r, df, np.zeros(r), np.ones(r), -5)
    assert out.ntry == M and out.nrowdraw == M * r and out.nnormal == M * r * (r - 1) // 2
    mean = out.draws.mean(axis=2)
    # Var W_ii = 2 df, Var W_12 = df: five standard errors.
    se = np.sqrt(np.array([[2 * df, df], [df, 2 * df]]) / M)
    assert np.all(np.abs(mean - df * np.eye(2)) < 5 * se)


def test_single_row_accepts_every_attempt():
    out = sampler.rscwish(50, 1, 4.0, np.ones(1), np.array([kr.pchisq(1.0, 4.0)]), -2)
    assert out.ntry == 50 and out.nnormal == 0 and np.all(out.draws <= 1.0 + 1e-6)


def test_same_seed_same_draws_once_the_saved_deviate_is_cleared():
    # Row 2 takes a chi-square(5) deviate, whose odd degree uses the polar method; its saved
    # second deviate survives re-seeding, so a repeated stream needs it cleared first.
    args = (20, 2, 6.0, np.ones(2), np.full(2, kr.pchisq(1.0, 6.0)))
    kr.clear_saved_normal()
    a = sampler.rscwish(*args, -9)
    kr.clear_saved_normal()
    b = sampler.rscwish(*args, -9)
    assert np.array_equal(a.draws, b.draws) and a.ntry == b.ntry and a.seed == b.seed


def test_row_draw_and_constraint_check():
    qtab = kr.quantile_table(6.0)
    wfac = np.zeros((3, 3))
    row1 = sampler.augment(wfac, 1, 6.0, 1.0, -4, qtab=qtab)
    row2 = sampler.augment(row1.wfac, 2, 6.0, 1.0, row1.seed, qtab=qtab)
    t = row2.wfac
    assert np.isclose(t[1, 0] ** 2 + t[1, 1] ** 2, row2.rowsq, rtol=1e-12)
    assert t[0, 1] == 0.0 and np.all(t[2] == 0.0)
    first = sampler.checkcon(t, 1, 100.0, np.zeros(3), t[0, 0] ** 2, np.zeros((3, 3)))
    assert first.ok and first.wbinv[0, 0] == 1.0 / (100.0 - t[0, 0] ** 2)
    fail = sampler.checkcon(t, 2, 1e-9, row2.wrow, row2.rowsq, first.wbinv)
    assert not fail.ok and fail.schur < 0 and np.array_equal(fail.wbinv, first.wbinv)


@pytest.mark.parametrize("kwargs, text", [
    (dict(pbound=np.zeros(2)), "pbound must hold probabilities in (0, 1]"),
    (dict(pbound=np.full(2, np.nan)), "pbound must hold probabilities in (0, 1]"),
    (dict(dfprop=np.nan), "dfprop must be finite"),
    (dict(cbound=np.ones(3)), "cbound must have shape (2,)"),
    (dict(seed=0), "seed must be nonzero"),
    (dict(ndraw=-1), "ndraw must be at least 0"),
])
def test_refused_arguments(kwargs, text):
    args = dict(ndraw=5, r=2, dfprop=4.0, cbound=np.ones(2), pbound=np.full(2, 0.5), seed=-1)
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        sampler.rscwish(**args)
    assert text in str(info.value)


def test_augment_refuses_a_row_outside_the_factor():
    with pytest.raises(ValueError, match="krow must be at most 3"):
        sampler.augment(np.zeros((3, 3)), 4, 6.0, 1.0, -1)


def test_first_draws_after_reseeding():
    # The same values are checked by the R host's tests.
    kr.clear_saved_normal()
    cap = kr.pchisq(1.0, 6.0)
    assert cap == 0.014387677796003704
    out = sampler.rscwish(3, 2, 6.0, np.ones(2), np.full(2, cap), -1)
    assert list(out.draws[:, :, 0].ravel(order="F")) == [
        0.4713686249131422, 0.2741145797019293, 0.2741145797019293, 0.7214798780690437]
    assert list(out.draws[:, :, 2].ravel(order="F")) == [
        0.5043531560049931, -0.13939339310433926, -0.13939339310433926, 0.8392239402845709]
    assert (out.ntry, list(out.nreject), out.seed) == (5, [0, 2], 1940567779)
