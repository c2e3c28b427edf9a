"""Argument checks shared by the wrappers: shapes, dtypes, memory order, pivot ranges.

The entry points validate nothing, so every wrapper establishes here, before the call, that
each array is exactly as large as the routine will address it and that index arguments
(pivots, row and slab numbers) stay within their arrays.
"""

from __future__ import annotations

import ctypes
import numbers

import numpy as np

INT32_MAX = 2**31 - 1


def as_int(value, name, minimum=None, maximum=None) -> int:
    """A Python int from an integral scalar, range-checked against 32-bit storage."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral, np.integer)):
        if isinstance(value, (float, np.floating)) and float(value).is_integer():
            value = int(value)
        else:
            raise TypeError(f"{name} must be an integer, got {type(value).__name__} {value!r}")
    value = int(value)
    if not -INT32_MAX - 1 <= value <= INT32_MAX:
        raise ValueError(f"{name} = {value} does not fit a 32-bit signed integer")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    if maximum is not None and value > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {value}")
    return value


def as_real(value, name) -> float:
    """A Python float from a real scalar."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
    return float(value)


def _shape_text(shape):
    return "(" + ", ".join(str(s) for s in shape) + ("," if len(shape) == 1 else "") + ")"


def real_array(x, name, shape=None, ndim=None, copy=False):
    """A float64 Fortran-ordered array holding x (a copy when copy=True or when needed).

    Accepts any real array-like (integers are converted); complex, object, string and boolean
    arrays are rejected, as are arrays of the wrong shape.
    """
    a = np.asarray(x)
    if a.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, got dtype {a.dtype}")
    a = _reshape_checked(a, name, shape, ndim)
    if copy or a.dtype != np.float64 or not a.flags.f_contiguous:
        a = np.array(a, dtype=np.float64, order="F", copy=True)
    return a


def int_array(x, name, shape=None, ndim=None, copy=False):
    """An int32 Fortran-ordered array holding the integers x (a copy when needed)."""
    a = np.asarray(x)
    if a.dtype.kind not in "iu":
        if a.dtype.kind == "f" and a.size and np.all(np.isfinite(a)) and np.all(a == np.round(a)):
            pass
        elif a.dtype.kind == "f" and a.size == 0:
            pass
        else:
            raise TypeError(f"{name} must hold integers, got dtype {a.dtype}")
    a = _reshape_checked(a, name, shape, ndim)
    if a.size and (a.min() < -INT32_MAX - 1 or a.max() > INT32_MAX):
        raise ValueError(f"{name} holds values outside the 32-bit integer range")
    if copy or a.dtype != np.int32 or not a.flags.f_contiguous:
        a = np.array(a, dtype=np.int32, order="F", copy=True)
    return a


def _reshape_checked(a, name, shape, ndim):
    if ndim is not None and a.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, got shape {_shape_text(a.shape)}")
    if shape is not None:
        shape = tuple(int(s) for s in shape)
        if a.shape != shape:
            raise ValueError(f"{name} must have shape {_shape_text(shape)}, got {_shape_text(a.shape)}")
    return a


def check_pivots(piv, name, n):
    """Every pivot is a row number 1..n, so that no substitution leaves its vector."""
    if n > 0 and piv.size and (piv.min() < 1 or piv.max() > n):
        raise ValueError(f"{name} must hold row numbers 1..{n} (as left by the factorization), "
                         f"found values from {int(piv.min())} to {int(piv.max())}")


def check_square(shape, name):
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"{name} must be a square matrix, got shape {_shape_text(shape)}")


def c_int(v):
    return ctypes.c_int(int(v))


def c_double(v):
    return ctypes.c_double(float(v))


def ref(obj):
    return ctypes.byref(obj)
