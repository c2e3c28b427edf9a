"""Random streams and distribution functions through the Python host: the library's
documented values (shared with the C++ tests), the quantile table against an independent
chi-square quantile, the saved polar deviate, and the refusals that keep calls from hanging
or reading undefined values."""

import math

import numpy as np
import pytest

from kavrel import random as kr
from conftest import fresh_process


def test_uniform_stream_after_reseeding():
    u, seed = kr.ran2(-1)
    assert (u, seed) == (0.28538092181901786, 1454538876)
    more, _ = kr.uniforms(2, seed)
    assert list(more) == [0.2533582094403421, 0.09346853845191327]
    again, _ = kr.uniforms(3, -1)
    assert list(again) == [0.28538092181901786, 0.2533582094403421, 0.09346853845191327]


def test_first_draw_of_a_fresh_library_without_reseeding():
    out = fresh_process("import kavrel; print(repr(kavrel.random.ran2(1)))")
    assert out.strip() == "(0.6554164005380956, 40014)"


@pytest.mark.parametrize("draw, want", [
    (lambda: kr.gasdev(-1)[0], -0.98337758),
    (lambda: kr.rnorm(-1)[:2], (-0.033412429, 1.5832702)),
    (lambda: kr.gamdev(6, -1)[0], 8.8114891),
    (lambda: kr.gamdev(2, -1)[0], 2.6268814),
    (lambda: kr.rchisq(2.0, -1)[0], 2.5078608),
])
def test_deviates_after_reseeding(draw, want):
    kr.clear_saved_normal()
    got = draw()
    assert np.allclose(got, want, rtol=5e-8, atol=0)


def test_polar_pair_and_clearing_the_saved_deviate():
    kr.clear_saved_normal()
    z1, seed = kr.gasdev(-1)
    z2, seed2 = kr.gasdev(seed)
    assert math.isclose(z2, -0.85570085, rel_tol=5e-8)
    assert seed2 == seed  # the saved deviate draws nothing
    # A pending deviate is discarded, so the re-seeded stream starts a new pair.
    kr.gasdev(-1)
    kr.clear_saved_normal()
    assert kr.gasdev(-1)[0] == z1


def test_quantile_table_against_an_independent_quantile():
    stats = pytest.importorskip("scipy.stats")
    for df in (1.0, 3.0, 6.0, 40.5):
        qtab = kr.quantile_table(df)
        want = stats.chi2.ppf(np.arange(1, 1000) / 1000.0, df)
        assert np.allclose(qtab[:999], want, rtol=1e-12, atol=0), df
        assert qtab[999] >= qtab[998]


@pytest.mark.parametrize("prob, want, rel", [
    (0.5, 2.3659745341960448, 0.0),
    (0.95, 7.81473, 1e-6),
    (0.0005, 0.0152790, 1e-5),
    (0.99999, 25.90175, 1e-6),
])
def test_qchisq_with_three_degrees_of_freedom(prob, want, rel):
    got = kr.qchisq(prob, 3.0)
    assert got == want if rel == 0.0 else math.isclose(got, want, rel_tol=rel)


def test_distribution_functions_against_closed_forms():
    # P(1/2, x/2) for one degree of freedom is erf(sqrt(x/2)); df = 2 gives 1 - exp(-x/2).
    for x in (0.1, 1.0, 4.0, 12.0):
        assert math.isclose(kr.pchisq(x, 1.0), math.erf(math.sqrt(x / 2)), rel_tol=1e-6)
        assert math.isclose(kr.pchisq(x, 2.0), 1 - math.exp(-x / 2), rel_tol=1e-6)
    assert math.isclose(kr.gammln(5.0), math.log(24.0), rel_tol=1e-10)
    p, lg = kr.gser(2.0, 1.0)
    q, lg2 = kr.gcf(2.0, 4.0)
    assert math.isclose(p, kr.gammp(2.0, 1.0), rel_tol=1e-12) and lg == lg2 == kr.gammln(2.0)
    assert math.isclose(q, 5 * math.exp(-4.0), rel_tol=1e-6)


def test_truncated_draws_stay_below_the_cap():
    cap = kr.pchisq(1.0, 5.0)
    qtab = kr.quantile_table(5.0)
    seed = -3
    for _ in range(200):
        chi, seed = kr.rcchisq(5.0, cap, seed, qtab=qtab)
        assert 0.0 < chi <= 1.0 * (1 + 3e-7)


def test_bisection_step_moves_one_end():
    lo, hi = 0.0, 10.0
    step = kr.bisect(0.5, 3.0, lo, hi)
    assert step.mid == 5.0 and step.hi == 5.0 and step.lo == 0.0 and math.isnan(step.plo)
    assert math.isclose(step.phi, kr.pchisq(5.0, 3.0), rel_tol=1e-15)


@pytest.mark.parametrize("call, error, text", [
    (lambda: kr.ran2(0), ValueError, "seed must be nonzero"),
    (lambda: kr.gasdev(1.5), TypeError, "seed must be an integer"),
    (lambda: kr.ran2(2**31), ValueError, "32-bit"),
    (lambda: kr.qchisq(1.5, 3.0), ValueError, "prob must lie in [0, 1]"),
    (lambda: kr.qchisq(math.nan, 3.0), ValueError, "prob must lie in [0, 1]"),
    (lambda: kr.qchisq(0.5, 0.0), ValueError, "df must be a positive finite number"),
    (lambda: kr.qchisq(0.5, 3.0, qtab=np.zeros(999)), ValueError, "qtab must have shape (1000,)"),
    (lambda: kr.rchisq(math.nan, -1), ValueError, "df must be finite"),
    (lambda: kr.rchisq(1e12, -1), ValueError, "below 2**31"),
    (lambda: kr.rcchisq(3.0, 0.0, -1), ValueError, "pcap must be positive"),
    (lambda: kr.rnormal([0.0, 1.0], [1.0], -1), ValueError, "sd must have shape (2,)"),
])
def test_refused_arguments(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_rnormal_uses_means_and_scales():
    kr.clear_saved_normal()
    x, _ = kr.rnormal([1.0, -2.0, 0.5], [2.0, 0.0, -1.0], -1)
    kr.clear_saved_normal()
    z1, s = kr.gasdev(-1)
    z2, s = kr.gasdev(s)
    z3, _ = kr.gasdev(s)
    assert list(x) == [z1 * 2.0 + 1.0, -2.0, z3 * -1.0 + 0.5]


def test_threads_never_interleave_draws():
    import threading
    want = {s: kr.uniforms(3000, s)[0] for s in (-1, -2)}
    got = {}

    def draw(s):
        got[s] = kr.uniforms(3000, s)[0]

    for _ in range(5):
        threads = [threading.Thread(target=draw, args=(s,)) for s in (-1, -2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(np.array_equal(got[s], want[s]) for s in want)
