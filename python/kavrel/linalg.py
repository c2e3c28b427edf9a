"""Dense linear algebra: LU factorization (Crout, implicit partial pivoting), solves, inverse,
cyclic Jacobi eigen-decomposition, symmetric square root and the matrix product kernels.

Every wrapper leaves its arguments unchanged and returns new float64 Fortran-ordered arrays;
the library itself works in place on those copies. Pivot vectors are 1-based, as the library
writes them: row j was interchanged with row piv[j-1] at step j.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from . import _checks as ck
from ._library import lib


class LU(NamedTuple):
    lu: np.ndarray      # (ld, c): U on and above the diagonal, L's multipliers below it
    piv: np.ndarray     # (n,) int32, 1-based interchanges applied in order
    parity: float       # +1 or -1


class Inverse(NamedTuple):
    inv: np.ndarray
    logdet: float       # ln|det A|
    lu: np.ndarray
    piv: np.ndarray


class Solution(NamedTuple):
    x: np.ndarray
    lu: np.ndarray
    piv: np.ndarray


class Eigen(NamedTuple):
    values: np.ndarray  # unsorted; values[k] belongs to vectors[:, k]
    vectors: np.ndarray
    nrot: int
    reduced: np.ndarray  # the input after the sweeps (strict upper triangle reduced)


class SquareRoot(NamedTuple):
    root: np.ndarray    # V diag(sqrt(values)) V'
    values: np.ndarray
    vectors_t: np.ndarray  # row k is the eigenvector of values[k]
    work: np.ndarray    # V diag(sqrt(values))


def _order_and_ld(a, name, n):
    if a.ndim != 2:
        raise ValueError(f"{name} must be a matrix, got {a.ndim} dimensions")
    ld, cols = a.shape
    if n is None:
        ck.check_square(a.shape, name)
        n = cols
    n = ck.as_int(n, "n", minimum=0)
    if ld < n:
        raise ValueError(f"{name} has {ld} rows, fewer than the order n = {n}")
    if cols < n:
        raise ValueError(f"{name} has {cols} columns, fewer than the order n = {n}")
    return n, max(ld, 1)


def ludcmp(a, n=None) -> LU:
    """LU factors of the leading n x n block of a (n defaults to the order of a square a).

    Rows beyond n act as a leading dimension larger than the order, as in LAPACK.
    """
    a = ck.real_array(a, "a", ndim=2, copy=True)
    n, ld = _order_and_ld(a, "a", n)
    piv = np.zeros(n, dtype=np.int32)
    parity = ck.c_double(0.0)
    lib.ludcmp_(_buf(a), ck.ref(ck.c_int(n)), ck.ref(ck.c_int(ld)), _pivbuf(piv), ck.ref(parity))
    return LU(a, piv, parity.value)


def _pivbuf(piv):
    # ndpointer needs a real buffer even for order 0.
    return piv if piv.size else np.zeros(1, dtype=np.int32)


def _buf(x):
    return x if x.size else np.zeros(1, order="F")


def lubksb(lu, piv, b) -> np.ndarray:
    """Solution x of A x = b from the factors (lu, piv) left by ludcmp."""
    lu = ck.real_array(lu, "lu", ndim=2)
    piv = ck.int_array(piv, "piv", ndim=1)
    n = piv.shape[0]
    _order_and_ld(lu, "lu", n)
    ck.check_pivots(piv, "piv", n)
    x = ck.real_array(b, "b", shape=(n,), copy=True)
    ld = max(lu.shape[0], 1)
    lib.lubksb_(_buf(lu), ck.ref(ck.c_int(n)), ck.ref(ck.c_int(ld)), _pivbuf(piv), _buf(x))
    return x


def solve(a, b) -> Solution:
    """Solve A X = B (B one vector or one column per right-hand side) by LU factorization."""
    a = ck.real_array(a, "a", ndim=2, copy=True)
    ck.check_square(a.shape, "a")
    n = a.shape[0]
    b_arr = np.asarray(b)
    vector = b_arr.ndim == 1
    x = ck.real_array(b_arr.reshape(-1, 1) if vector else b_arr, "b", ndim=2, copy=True)
    if x.shape[0] != n:
        raise ValueError(f"b must have {n} rows (the order of a), got {x.shape[0]}")
    nrhs = x.shape[1]
    piv = np.zeros(n, dtype=np.int32)
    nn = ck.c_int(n)
    ld = ck.c_int(max(n, 1))
    lib.solve_(_buf(a), _buf(x), ck.ref(nn), ck.ref(ld), ck.ref(ck.c_int(nrhs)),
               ck.ref(ck.c_int(nrhs)), _pivbuf(piv))
    return Solution(x[:, 0].copy() if vector else x, a, piv)


def inverse(a) -> Inverse:
    """A^-1 and ln|det A| by LU factorization (0 for the empty matrix)."""
    a = ck.real_array(a, "a", ndim=2, copy=True)
    ck.check_square(a.shape, "a")
    n = a.shape[0]
    inv = np.zeros((n, n), order="F")
    piv = np.zeros(n, dtype=np.int32)
    logdet = ck.c_double(0.0)
    lib.inverse_(_buf(a), ck.ref(ck.c_int(n)), ck.ref(ck.c_int(max(n, 1))), _buf(inv),
                 _pivbuf(piv), ck.ref(logdet))
    return Inverse(inv, logdet.value, a, piv)


def jacobid(a) -> Eigen:
    """Eigenvalues and eigenvectors of a symmetric matrix (diagonal and upper triangle read)."""
    a = ck.real_array(a, "a", ndim=2, copy=True)
    ck.check_square(a.shape, "a")
    n = a.shape[0]
    values = np.zeros(n)
    vectors = np.zeros((n, n), order="F")
    nrot = ck.c_int(0)
    lib.jacobid_(_buf(a), ck.ref(ck.c_int(n)), ck.ref(ck.c_int(max(n, 1))), _buf(values),
                 _buf(vectors), ck.ref(nrot))
    return Eigen(values, vectors, nrot.value, a)


def rtmat(a) -> SquareRoot:
    """Symmetric square root V diag(sqrt(lambda)) V' (NaN when an eigenvalue is negative)."""
    a = ck.real_array(a, "a", ndim=2, copy=True)
    ck.check_square(a.shape, "a")
    n = a.shape[0]
    values = np.zeros(n)
    vt = np.zeros((n, n), order="F")
    work = np.zeros((n, n), order="F")
    lib.rtmat_(_buf(a), ck.ref(ck.c_int(n)), _buf(values), _buf(vt), _buf(work))
    return SquareRoot(a, values, vt, work)


def mmult(a, b, nrow=None, ninner=None, ncol=None, c=None) -> np.ndarray:
    """C = A B over rows 1..nrow of a, rows 1..ninner of b; C has a's leading dimension.

    Rows nrow+1.. of the result keep the values of c (zeros when c is not given).
    """
    a = ck.real_array(a, "a", ndim=2)
    b = ck.real_array(b, "b", ndim=2)
    lda, ldb = a.shape[0], b.shape[0]
    nrow = lda if nrow is None else ck.as_int(nrow, "nrow", minimum=0, maximum=lda)
    ninner = a.shape[1] if ninner is None else ck.as_int(ninner, "ninner", minimum=0)
    ncol = b.shape[1] if ncol is None else ck.as_int(ncol, "ncol", minimum=0)
    if a.shape[1] < ninner:
        raise ValueError(f"a has {a.shape[1]} columns, fewer than ninner = {ninner}")
    if ldb < ninner:
        raise ValueError(f"b has {ldb} rows, fewer than ninner = {ninner}")
    if b.shape[1] < ncol:
        raise ValueError(f"b has {b.shape[1]} columns, fewer than ncol = {ncol}")
    out = np.zeros((lda, ncol), order="F") if c is None else ck.real_array(c, "c", shape=(lda, ncol), copy=True)
    spare = ck.c_int(0)
    lib.mmult_(_buf(a), _buf(b), ck.ref(ck.c_int(max(lda, 1))), ck.ref(ck.c_int(max(ldb, 1))),
               ck.ref(spare), _buf(out), ck.ref(ck.c_int(nrow)), ck.ref(ck.c_int(ninner)),
               ck.ref(ck.c_int(ncol)))
    return out


def _stack(x, name, rows=None, cols=None):
    """A 3-D stack from x; a matrix counts as a stack of one. Returns (stack, was_matrix)."""
    arr = np.asarray(x)
    was_matrix = arr.ndim == 2
    if was_matrix:
        arr = arr.reshape(arr.shape + (1,), order="F")
    s = ck.real_array(arr, name, ndim=3)
    if rows is not None and s.shape[0] != rows:
        raise ValueError(f"{name} must have {rows} rows per slab, got {s.shape[0]}")
    if cols is not None and s.shape[1] != cols:
        raise ValueError(f"{name} must have {cols} columns per slab, got {s.shape[1]}")
    return s, was_matrix


def _unstack(out, was_matrix):
    return out[:, :, 0].copy(order="F") if was_matrix else out


def mammult(a, b, c) -> np.ndarray:
    """OUT_k = A C_k B for every slab k of c (a matrix c gives a matrix)."""
    a = ck.real_array(a, "a", ndim=2)
    ck.check_square(a.shape, "a")
    n = a.shape[0]
    b = ck.real_array(b, "b", shape=(n, n))
    c, was_matrix = _stack(c, "c", n, n)
    nmat = c.shape[2]
    out = np.zeros(c.shape, order="F")
    wslab = np.zeros((n, n), order="F")
    wtmp = np.zeros((n, n), order="F")
    lib.mammult_(_buf(a), _buf(b), _buf(c), ck.ref(ck.c_int(n)), ck.ref(ck.c_int(nmat)),
                 _buf(wslab), _buf(wtmp), _buf(out))
    return _unstack(out, was_matrix)


def aaprod(a, b) -> np.ndarray:
    """C_k = A_k B_k slab by slab."""
    a, am = _stack(a, "a")
    nrow, ninner, nmat = a.shape
    b, bm = _stack(b, "b", ninner)
    if b.shape[2] != nmat:
        raise ValueError(f"b must have {nmat} slabs like a, got {b.shape[2]}")
    ncol = b.shape[1]
    out = np.zeros((nrow, ncol, nmat), order="F")
    lib.aaprod_(_buf(a), _buf(b), *(ck.ref(ck.c_int(v)) for v in (nrow, ninner, ncol, nmat)), _buf(out))
    return _unstack(out, am and bm)


def amprod(a, b) -> np.ndarray:
    """C_k = A_k B for every slab of a."""
    a, am = _stack(a, "a")
    nrow, ninner, nmat = a.shape
    b = ck.real_array(b, "b", ndim=2)
    if b.shape[0] != ninner:
        raise ValueError(f"b must have {ninner} rows (the columns of a), got {b.shape[0]}")
    ncol = b.shape[1]
    out = np.zeros((nrow, ncol, nmat), order="F")
    lib.amprod_(_buf(a), _buf(b), *(ck.ref(ck.c_int(v)) for v in (nrow, ninner, ncol, nmat)), _buf(out))
    return _unstack(out, am)


def maprod(a, b) -> np.ndarray:
    """C_k = A B_k for every slab of b."""
    a = ck.real_array(a, "a", ndim=2)
    nrow, ninner = a.shape
    b, bm = _stack(b, "b", ninner)
    ncol, nmat = b.shape[1], b.shape[2]
    out = np.zeros((nrow, ncol, nmat), order="F")
    lib.maprod_(_buf(a), _buf(b), *(ck.ref(ck.c_int(v)) for v in (nrow, ninner, ncol, nmat)), _buf(out))
    return _unstack(out, bm)


def mmmsum(a, b, c, initial=None) -> np.ndarray:
    """initial + sum_k A_k B_k C_k, slabs added in order (initial defaults to zero)."""
    a, _ = _stack(a, "a")
    nrow, n1, nmat = a.shape
    b, _ = _stack(b, "b", n1)
    n2 = b.shape[1]
    c, _ = _stack(c, "c", n2)
    ncol = c.shape[1]
    if b.shape[2] != nmat or c.shape[2] != nmat:
        raise ValueError(f"a, b and c must have the same number of slabs, got {nmat}, "
                         f"{b.shape[2]} and {c.shape[2]}")
    out = (np.zeros((nrow, ncol), order="F") if initial is None
           else ck.real_array(initial, "initial", shape=(nrow, ncol), copy=True))
    wab = np.zeros((nrow, n2), order="F")
    lib.mmmsum_(_buf(a), _buf(b), _buf(c),
                *(ck.ref(ck.c_int(v)) for v in (nrow, n1, n2, ncol, nmat)), _buf(wab), _buf(out))
    return out


def load(stack, fac, islab) -> np.ndarray:
    """A copy of stack whose slab islab (1-based) is L L', L the lower triangle of fac."""
    stack, was_matrix = _stack(stack, "stack")
    n = stack.shape[0]
    if stack.shape[1] != n:
        raise ValueError(f"stack must hold square slabs, got {stack.shape[0]} x {stack.shape[1]}")
    fac = ck.real_array(fac, "fac", shape=(n, n))
    nmat = stack.shape[2]
    islab = ck.as_int(islab, "islab", minimum=1, maximum=max(nmat, 1))
    if nmat < 1:
        raise ValueError("stack has no slabs")
    out = np.array(stack, order="F", copy=True)
    lib.load_(_buf(out), _buf(fac), ck.ref(ck.c_int(n)), ck.ref(ck.c_int(nmat)), ck.ref(ck.c_int(islab)))
    return _unstack(out, was_matrix)
