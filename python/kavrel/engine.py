"""The analysis engine's C interface (kavrel/host/engine.h in libkavrel_host.so) from Python.

This module is the only place where Python talks to the engine: it owns the C objects
(datasets, options, fits), turns every status into an exception of the classes below, and
copies results into numpy arrays. ``kavrel.fit`` is built on it; use it directly to read a
dataset once and fit it with several settings::

    data = kavrel.engine.Dataset.from_file("trials.csv")
    fit = kavrel.engine.run(data, {"draws": 20000, "seed": 3})
"""

from __future__ import annotations

import ctypes
import os
import signal
import threading
from typing import Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Union

import numpy as np

from . import _library

__all__ = ["KavrelError", "AnalysisError", "InputError", "OptionError", "LimitError",
           "FitInterrupted", "NonFiniteError", "Dataset", "EngineFit", "run", "option_names", "format_option",
           "API_VERSION", "Batch", "batch_seed", "resample_draws"]

API_VERSION = 3  # the KAVREL_ENGINE_API_VERSION this module was written for

# ---- errors ---------------------------------------------------------------------------------


class KavrelError(Exception):
    """A failure reported by the engine. ``code`` is its status, ``line`` and ``field`` the
    1-based place in the input (0 when not tied to one)."""

    def __init__(self, message: str, code: int = 0, line: int = 0, field: int = 0):
        super().__init__(message)
        self.code, self.line, self.field = code, line, field


class AnalysisError(KavrelError, ValueError):
    """Data and settings that the analysis cannot use; the message says what and where."""


class InputError(AnalysisError):
    """The data: a file, a line, a field or a value (the message names them as kavrel-fit
    does)."""


class OptionError(AnalysisError):
    """An option name or value."""


class LimitError(KavrelError, RuntimeError):
    """An attempt, time or memory budget of the analysis was reached."""


class FitInterrupted(KavrelError):
    """The progress callback asked the analysis to stop."""


class NonFiniteError(AnalysisError):
    """The analysis ran but its results hold NaN or an infinity where a number belongs (where
    kavrel-fit exits with status 3); the message names each quantity and the likely cause.
    ``result`` is the ``kavrel.FitResult`` all the same, for inspection."""

    def __init__(self, message: str, code: int = 0, line: int = 0, field: int = 0, result=None):
        super().__init__(message, code, line, field)
        self.result = result


_OK, _INPUT, _OPTION, _ANALYSIS, _LIMIT, _INTERRUPTED, _NOT_FOUND, _INTERNAL, _NONFINITE = range(9)
_CLASSES = {_INPUT: InputError, _OPTION: OptionError, _ANALYSIS: AnalysisError,
            _LIMIT: LimitError, _INTERRUPTED: FitInterrupted, _NONFINITE: NonFiniteError}


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("line", ctypes.c_int), ("field", ctypes.c_int),
                ("message", ctypes.c_char * 2048)]


def _decode(b: bytes) -> str:
    return b.decode("utf-8", errors="backslashreplace")


def _raise(err: _Error):
    message = _decode(err.message)
    if err.code == _NOT_FOUND:
        raise KeyError(message)
    if err.code == _INTERNAL:
        if message == "not enough memory":
            raise MemoryError(message)
        raise RuntimeError(message)
    raise _CLASSES.get(err.code, KavrelError)(message, err.code, err.line, err.field)


# ---- prototypes -----------------------------------------------------------------------------

_vp = ctypes.c_void_p
_P = ctypes.POINTER
PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_double, ctypes.c_void_p)

_PROTOTYPES = {
    "kavrel_engine_api_version": (ctypes.c_int, []),
    "kavrel_dataset_read_file": (ctypes.c_int, [ctypes.c_char_p, _vp, _P(_vp), _P(_Error)]),
    "kavrel_dataset_read_text": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                                _vp, _P(_vp), _P(_Error)]),
    "kavrel_dataset_from_arrays": (ctypes.c_int, [ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                  _vp, _vp, _vp, _vp, _vp, _vp, _P(_vp), _P(_Error)]),
    "kavrel_dataset_dims": (None, [_vp, _P(ctypes.c_int), _P(ctypes.c_int), _P(ctypes.c_int)]),
    "kavrel_dataset_array": (ctypes.c_int, [_vp, ctypes.c_char_p, _P(_P(ctypes.c_double)),
                                            _P(ctypes.c_int), _P(ctypes.c_int), _P(_Error)]),
    "kavrel_dataset_name": (ctypes.c_char_p, [_vp, ctypes.c_char_p, ctypes.c_int]),
    "kavrel_dataset_free": (None, [_vp]),
    "kavrel_options_new": (_vp, []),
    "kavrel_options_set": (ctypes.c_int, [_vp, ctypes.c_char_p, ctypes.c_char_p, _P(_Error)]),
    "kavrel_options_names": (ctypes.c_char_p, [ctypes.c_int]),
    "kavrel_options_free": (None, [_vp]),
    "kavrel_fit_run": (ctypes.c_int, [_vp, _vp, PROGRESS, _vp, _P(_vp), _P(_Error)]),
    "kavrel_fit_array": (ctypes.c_int, [_vp, ctypes.c_char_p, _P(_P(ctypes.c_double)),
                                        _P(ctypes.c_int), _P(ctypes.c_int), _P(_Error)]),
    "kavrel_fit_array_name": (ctypes.c_char_p, [_vp, ctypes.c_int]),
    "kavrel_fit_scalar": (ctypes.c_int, [_vp, ctypes.c_char_p, _P(ctypes.c_double), _P(_Error)]),
    "kavrel_fit_scalar_name": (ctypes.c_char_p, [_vp, ctypes.c_int]),
    "kavrel_fit_warning": (ctypes.c_char_p, [_vp, ctypes.c_int]),
    "kavrel_fit_report": (ctypes.c_int, [_vp, ctypes.c_char_p, _P(_vp), _P(ctypes.c_size_t), _P(_Error)]),
    "kavrel_string_free": (None, [_vp]),
    "kavrel_fit_free": (None, [_vp]),
    "kavrel_fit_check": (ctypes.c_int, [_vp, _P(_Error)]),
    "kavrel_batch_seed": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
    "kavrel_batch_list": (ctypes.c_int, [ctypes.c_char_p, _P(_vp), _P(_Error)]),
    "kavrel_batch_size": (ctypes.c_int, [_vp]),
    "kavrel_batch_name": (ctypes.c_char_p, [_vp, ctypes.c_int]),
    "kavrel_batch_dataset": (ctypes.c_int, [_vp, ctypes.c_int, _vp, _P(_vp), _P(_Error)]),
    "kavrel_batch_free": (None, [_vp]),
    "kavrel_resample_draws": (ctypes.c_int, [_vp, ctypes.c_int, ctypes.c_int, ctypes.c_ulonglong,
                                             ctypes.c_int, _vp, _P(_Error)]),
}

_bound: Dict[str, object] = {}
_bind_lock = threading.Lock()


def _c():
    """The engine's functions with their prototypes (loading the libraries on first use)."""
    if not _bound:
        with _bind_lock:
            if not _bound:
                handle = _library.host_lib._get()
                missing = [n for n in _PROTOTYPES if not hasattr(handle, n)]
                if missing:
                    raise OSError(f"{_library.host_library_path()} has no analysis engine "
                                  f"(missing {', '.join(missing[:3])}...): rebuild it")
                fns = {}
                for name, (restype, argtypes) in _PROTOTYPES.items():
                    fn = getattr(handle, name)
                    fn.restype, fn.argtypes = restype, argtypes
                    fns[name] = fn
                version = fns["kavrel_engine_api_version"]()
                if version < API_VERSION:
                    raise OSError(f"{_library.host_library_path()} implements engine interface "
                                  f"version {version}; this package needs {API_VERSION}")
                _bound.update(fns)
    return _bound


def _call(name: str, *args):
    err = _Error()
    status = _c()[name](*args, ctypes.byref(err))
    if status != _OK:
        _raise(err)


def _names(listing: Callable[[int], Optional[bytes]]) -> Iterator[str]:
    i = 0
    while True:
        name = listing(i)
        if name is None:
            return
        yield _decode(name)
        i += 1


def _as_numpy(ptr, ndim: int, dims) -> np.ndarray:
    shape = tuple(int(dims[k]) for k in range(ndim))
    n = int(np.prod(shape)) if shape else 1
    if n == 0 or not ptr:
        return np.zeros(shape, order="F")
    flat = np.ctypeslib.as_array(ptr, shape=(n,))
    return np.array(flat.reshape(shape, order="F"), order="F", copy=True)


# ---- options --------------------------------------------------------------------------------

OptionValue = Union[str, bool, int, float, Sequence[float], np.ndarray, None]


def option_names() -> List[str]:
    """The engine's option names (kavrel-fit's long flags without the dashes)."""
    return list(_names(_c()["kavrel_options_names"]))


def format_option(value: OptionValue) -> str:
    """The text form of a Python value, as the engine parses it: booleans as true/false,
    numbers with round-trip digits, arrays column-major and comma-separated."""
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, str):
        return value
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    arr = np.asarray(value)
    if arr.dtype.kind not in "fiub":
        raise TypeError(f"cannot pass a value of type {type(value).__name__} as an option")
    return ",".join(repr(float(v)) for v in arr.ravel(order="F"))


class _Options:
    def __init__(self, settings: Mapping[str, OptionValue]):
        self._fns = _c()
        self.handle = self._fns["kavrel_options_new"]()
        if not self.handle:
            raise MemoryError("not enough memory for the options")
        try:
            for name, value in settings.items():
                if value is None:
                    continue
                _call("kavrel_options_set", self.handle, name.encode(), format_option(value).encode())
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.handle:
            self._fns["kavrel_options_free"](self.handle)
            self.handle = None

    def __del__(self):
        self.close()


# ---- datasets -------------------------------------------------------------------------------


class Dataset:
    """A dataset held by the engine: r outcomes, q covariates (the intercept included),
    J groups. Build one with from_file, from_text or from_arrays."""

    def __init__(self, handle: int):
        self._fns = _c()
        self.handle = handle

    @classmethod
    def from_file(cls, path: Union[str, os.PathLike], intercept: bool = True) -> "Dataset":
        """Reads a dataset file with the engine's reader (the formats of kavrel-fit)."""
        opts = _Options({"intercept": intercept})
        out = ctypes.c_void_p()
        _call("kavrel_dataset_read_file", os.fsencode(path), opts.handle, ctypes.byref(out))
        return cls(out.value)

    @classmethod
    def from_text(cls, text: Union[str, bytes], source: str = "<text>",
                  intercept: bool = True) -> "Dataset":
        """Reads a dataset from text in memory; source names it in messages."""
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        opts = _Options({"intercept": intercept})
        out = ctypes.c_void_p()
        _call("kavrel_dataset_read_text", data, len(data), source.encode("utf-8"), opts.handle,
              ctypes.byref(out))
        return cls(out.value)

    @classmethod
    def from_arrays(cls, y: np.ndarray, V: np.ndarray, X: Optional[np.ndarray],
                    outcome_names: Optional[Sequence[str]] = None,
                    covariate_names: Optional[Sequence[str]] = None,
                    group_names: Optional[Sequence[str]] = None) -> "Dataset":
        """A dataset from y (r, J), V (r, r, J) and X (q, J) (the design, intercept row
        included; None for q = 0). The engine checks the values as it checks a file's."""
        y = np.array(y, dtype=np.float64, order="F", copy=True)
        V = np.array(V, dtype=np.float64, order="F", copy=True)
        r, J = y.shape
        X = np.zeros((0, J), order="F") if X is None else np.array(X, dtype=np.float64, order="F", copy=True)
        q = X.shape[0]
        keep = []

        def names(given, count, what):
            if given is None:
                return None
            given = [str(n) for n in given]
            if len(given) != count:
                raise InputError(f"expected {count} {what} names, got {len(given)}", _INPUT)
            arr = (ctypes.c_char_p * count)(*[n.encode("utf-8") for n in given])
            keep.append(arr)
            return ctypes.cast(arr, ctypes.c_void_p)

        out = ctypes.c_void_p()
        _call("kavrel_dataset_from_arrays", r, q, J, y.ctypes.data, V.ctypes.data,
              X.ctypes.data if q else None, names(outcome_names, r, "outcome"),
              names(covariate_names, q, "covariate"), names(group_names, J, "group"),
              ctypes.byref(out))
        return cls(out.value)

    @property
    def dims(self):
        """(r, q, J)."""
        r, q, J = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        self._fns["kavrel_dataset_dims"](self.handle, ctypes.byref(r), ctypes.byref(q), ctypes.byref(J))
        return r.value, q.value, J.value

    def array(self, name: str) -> np.ndarray:
        """"y" (r, J), "v" (r, r, J) or "x" (q, J), copied."""
        ptr = _P(ctypes.c_double)()
        ndim, dims = ctypes.c_int(), (ctypes.c_int * 3)()
        _call("kavrel_dataset_array", self.handle, name.encode(), ctypes.byref(ptr), ctypes.byref(ndim), dims)
        return _as_numpy(ptr, ndim.value, dims)

    def names(self, kind: str) -> List[str]:
        """The "outcome", "covariate" or "group" names."""
        fn = self._fns["kavrel_dataset_name"]
        return list(_names(lambda i: fn(self.handle, kind.encode(), i)))

    def close(self):
        if getattr(self, "handle", None):
            self._fns["kavrel_dataset_free"](self.handle)
            self.handle = None

    def __del__(self):
        self.close()


# ---- the analysis ---------------------------------------------------------------------------

ProgressCallback = Callable[[str, float], Optional[bool]]


class EngineFit:
    """The engine's result of one analysis: arrays and scalars by name, warnings, reports."""

    def __init__(self, handle: int):
        self._fns = _c()
        self.handle = handle

    def array_names(self) -> List[str]:
        fn = self._fns["kavrel_fit_array_name"]
        return list(_names(lambda i: fn(self.handle, i)))

    def scalar_names(self) -> List[str]:
        fn = self._fns["kavrel_fit_scalar_name"]
        return list(_names(lambda i: fn(self.handle, i)))

    def array(self, name: str) -> np.ndarray:
        """The result array called name, copied (column-major, with its dimensions)."""
        ptr = _P(ctypes.c_double)()
        ndim, dims = ctypes.c_int(), (ctypes.c_int * 3)()
        _call("kavrel_fit_array", self.handle, name.encode(), ctypes.byref(ptr), ctypes.byref(ndim), dims)
        return _as_numpy(ptr, ndim.value, dims)

    def nonfinite(self) -> Optional[str]:
        """None when every number of the report is finite; otherwise the engine's message
        naming the quantities that are not and the likely cause."""
        err = _Error()
        if self._fns["kavrel_fit_check"](self.handle, ctypes.byref(err)) == _OK:
            return None
        return _decode(err.message)

    def scalar(self, name: str) -> float:
        value = ctypes.c_double()
        _call("kavrel_fit_scalar", self.handle, name.encode(), ctypes.byref(value))
        return value.value

    def warnings(self) -> List[str]:
        fn = self._fns["kavrel_fit_warning"]
        return list(_names(lambda i: fn(self.handle, i)))

    def report(self, fmt: str = "text") -> str:
        """The report as kavrel-fit prints it: "text" or "json"."""
        out, length = ctypes.c_void_p(), ctypes.c_size_t()
        _call("kavrel_fit_report", self.handle, fmt.encode(), ctypes.byref(out), ctypes.byref(length))
        try:
            return _decode(ctypes.string_at(out.value, length.value))
        finally:
            self._fns["kavrel_string_free"](out)

    def close(self):
        if getattr(self, "handle", None):
            self._fns["kavrel_fit_free"](self.handle)
            self.handle = None

    def __del__(self):
        self.close()


def run(data: Dataset, options: Optional[Mapping[str, OptionValue]] = None,
        progress: Optional[ProgressCallback] = None) -> EngineFit:
    """Runs the complete analysis of data with options given by engine name.

    progress(stage, fraction) is called between chunks of the long steps; a true return
    stops the analysis (FitInterrupted). Ctrl-C (KeyboardInterrupt) stops it at the next
    chunk as well, and is raised again here.
    """
    opts = _Options(options or {})
    pending: List[BaseException] = []
    sigint: List[int] = []

    def report(stage, fraction, _user):
        try:
            if sigint:
                return 1
            if progress is not None and progress(_decode(stage), float(fraction)):
                return 1
            return 0
        except BaseException as e:  # an error of the user's callback
            pending.append(e)
            return 1

    callback = PROGRESS(report)
    out = ctypes.c_void_p()
    err = _Error()
    # Ctrl-C: while the engine runs, SIGINT only sets a flag (Python runs the handler in the
    # callback, the next time it is called); the callback then asks the engine to stop and
    # KeyboardInterrupt is raised here. A handler of the user's own is left in place.
    previous = None
    if (threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
        previous = signal.signal(signal.SIGINT, lambda signum, frame: sigint.append(signum))
    try:
        with _library.random_lock:
            status = _c()["kavrel_fit_run"](data.handle, opts.handle, callback, None,
                                            ctypes.byref(out), ctypes.byref(err))
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
        opts.close()
    if out.value and (sigint or pending):
        _c()["kavrel_fit_free"](out.value)
    if sigint:
        raise KeyboardInterrupt
    if pending:
        raise pending[0]
    if status != _OK:
        _raise(err)
    return EngineFit(out.value)


def resample_draws(weights: Sequence[float], count: int, seed: int = 1,
                   systematic: bool = True) -> np.ndarray:
    """Indices (0-based, ascending) of ``count`` equally weighted draws resampled from the
    importance weights (normalised or not), by the engine's rule: systematic resampling with
    one uniform from a generator seeded with ``seed`` (each draw is taken floor or ceil of
    count * its share times), or multinomial with ``systematic=False``. The same seed gives
    the same indices in every host. AnalysisError when no weight is positive and finite or a
    weight is negative or NaN; OptionError when count < 1."""
    w = np.ascontiguousarray(weights, dtype=np.float64).ravel()
    count = int(count)
    if count < 1:
        raise OptionError("count: the number of resampled draws must be at least 1", _OPTION)
    out = np.empty(count, dtype=np.intc)
    err = _Error()
    status = _c()["kavrel_resample_draws"](w.ctypes.data, int(w.size), count,
                                           int(seed) & 0xFFFFFFFFFFFFFFFF, 1 if systematic else 0,
                                           out.ctypes.data, ctypes.byref(err))
    if status != _OK:
        _raise(err)
    return out.astype(np.int64)


# ---- batches --------------------------------------------------------------------------------


def batch_seed(master_seed: int, name: str) -> int:
    """The seed of a batch's dataset, derived from the master seed and the dataset's name
    (docs/batch.md); the same rule as kavrel-fit --batch."""
    return int(_c()["kavrel_batch_seed"](int(master_seed), name.encode("utf-8")))


class Batch:
    """The datasets of a batch source, as kavrel-fit --batch lists them: a directory of *.csv
    files, a CSV whose first column is "dataset", or a manifest of dataset files."""

    def __init__(self, source: Union[str, os.PathLike]):
        self._fns = _c()
        self.handle = None
        out = ctypes.c_void_p()
        _call("kavrel_batch_list", os.fsencode(source), ctypes.byref(out))
        self.handle = out.value

    def __len__(self) -> int:
        return int(self._fns["kavrel_batch_size"](self.handle))

    def names(self) -> List[str]:
        fn = self._fns["kavrel_batch_name"]
        return list(_names(lambda i: fn(self.handle, i)))

    def dataset(self, i: int, intercept: bool = True) -> Dataset:
        """Reads dataset i (0-based); errors name its file, line and field."""
        opts = _Options({"intercept": intercept})
        out = ctypes.c_void_p()
        _call("kavrel_batch_dataset", self.handle, int(i), opts.handle, ctypes.byref(out))
        return Dataset(out.value)

    def close(self):
        if self.handle:
            self._fns["kavrel_batch_free"](self.handle)
            self.handle = None

    def __del__(self):
        self.close()
