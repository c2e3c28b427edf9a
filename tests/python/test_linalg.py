"""Dense linear algebra through the Python host, against numpy.linalg as an independent
reference, with the leading-dimension form, the empty order and the shape checks."""

import numpy as np
import pytest

from kavrel import linalg


def spd(n, seed):
    rng = np.random.default_rng(seed)
    b = rng.standard_normal((n, n))
    return np.asfortranarray(b @ b.T / n + np.eye(n))


@pytest.mark.parametrize("n", [1, 2, 5, 30])
def test_solve_inverse_and_logdet_agree_with_numpy(n):
    rng = np.random.default_rng(n)
    a = rng.standard_normal((n, n)) + n * np.eye(n)
    b = rng.standard_normal((n, 3))
    before = a.copy()
    sol = linalg.solve(a, b)
    assert np.array_equal(a, before)  # arguments are never modified
    assert np.allclose(sol.x, np.linalg.solve(a, b), rtol=1e-10, atol=1e-12)
    inv = linalg.inverse(a)
    assert np.allclose(inv.inv, np.linalg.inv(a), rtol=1e-10, atol=1e-12)
    assert np.isclose(inv.logdet, np.linalg.slogdet(a)[1], rtol=1e-12)
    x = linalg.lubksb(sol.lu, sol.piv, b[:, 0])
    assert np.array_equal(x, sol.x[:, 0])
    lu = linalg.ludcmp(a)
    assert np.array_equal(lu.lu, sol.lu) and np.array_equal(lu.piv, sol.piv)
    assert lu.parity in (1.0, -1.0)


def test_leading_dimension_larger_than_the_order():
    a = spd(3, 1)
    big = np.full((5, 3), 7.0)
    big[:3, :] = a
    lu_big = linalg.ludcmp(big, n=3)
    lu = linalg.ludcmp(a)
    assert np.array_equal(lu_big.lu[:3], lu.lu)
    assert np.all(lu_big.lu[3:] == 7.0)  # rows past the order are never touched
    assert np.array_equal(linalg.lubksb(lu_big.lu, lu_big.piv, [1.0, 2.0, 3.0]),
                          linalg.lubksb(lu.lu, lu.piv, [1.0, 2.0, 3.0]))


def test_order_zero():
    lu = linalg.ludcmp(np.zeros((0, 0)))
    assert lu.parity == 1.0 and lu.piv.shape == (0,)
    assert linalg.inverse(np.zeros((0, 0))).logdet == 0.0


def test_eigen_decomposition_and_square_root():
    a = spd(6, 3)
    eig = linalg.jacobid(a)
    order = np.argsort(eig.values)
    assert np.allclose(eig.values[order], np.linalg.eigvalsh(a), rtol=1e-12)
    assert np.allclose(eig.vectors @ np.diag(eig.values) @ eig.vectors.T, a, atol=1e-12)
    root = linalg.rtmat(a).root
    assert np.allclose(root @ root, a, atol=1e-12)
    assert np.all(np.isnan(linalg.rtmat(-np.eye(2)).root))


def test_products():
    rng = np.random.default_rng(5)
    a, b, c = (rng.standard_normal((3, 3, 4)) for _ in range(3))
    m, n = rng.standard_normal((3, 3)), rng.standard_normal((3, 2))
    assert np.allclose(linalg.aaprod(a, b), np.einsum("ijk,jlk->ilk", a, b))
    assert np.allclose(linalg.amprod(a, n), np.einsum("ijk,jl->ilk", a, n))
    assert np.allclose(linalg.maprod(m, b), np.einsum("ij,jlk->ilk", m, b))
    assert np.allclose(linalg.mammult(m, m.T, c), np.einsum("ij,jlk,lm->imk", m, c, m.T))
    assert np.allclose(linalg.mmmsum(a, b, c, initial=np.ones((3, 3))),
                       1 + np.einsum("ijk,jlk,lmk->im", a, b, c))
    assert np.allclose(linalg.mmult(m, n), m @ n)
    # Rows below nrow keep the values of c.
    part = linalg.mmult(m, n, nrow=2, c=np.full((3, 2), 9.0))
    assert np.allclose(part[:2], (m @ n)[:2]) and np.all(part[2] == 9.0)
    f = np.tril(rng.standard_normal((3, 3))) + np.triu(np.full((3, 3), 5.0), 1)
    stack = linalg.load(np.zeros((3, 3, 2)), f, 2)
    low = np.tril(f)
    assert np.allclose(stack[:, :, 1], low @ low.T) and np.all(stack[:, :, 0] == 0.0)


@pytest.mark.parametrize("call, error, text", [
    (lambda: linalg.inverse(np.zeros((2, 3))), ValueError, "a must be a square matrix"),
    (lambda: linalg.solve(np.eye(3), np.ones(2)), ValueError, "b must have 3 rows"),
    (lambda: linalg.lubksb(np.eye(2), [1, 3], [1.0, 1.0]), ValueError, "piv must hold row numbers 1..2"),
    (lambda: linalg.lubksb(np.eye(2), [1.5, 2], [1.0, 1.0]), TypeError, "piv must hold integers"),
    (lambda: linalg.ludcmp(np.eye(2), n=3), ValueError, "fewer than the order"),
    (lambda: linalg.inverse(np.eye(2, dtype=complex)), TypeError, "real numbers"),
    (lambda: linalg.load(np.zeros((2, 2, 2)), np.eye(2), 3), ValueError, "islab must be at most 2"),
    (lambda: linalg.aaprod(np.zeros((2, 2, 2)), np.zeros((2, 2, 3))), ValueError, "b must have 2 slabs"),
])
def test_bad_shapes_are_clear_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)
