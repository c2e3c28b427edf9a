"""kavrel: the two-level multivariate normal model from Python.

    y_j ~ N(X_j gamma, V_j + A),  j = 1..J

Three layers:

* ``kavrel.fit(data, ...)``: the complete analysis (posterior mode by EM, importance sampling
  of the between-group covariance, summaries on the original scale), run by the same engine
  as kavrel-fit and the R package, from a CSV path, a pandas DataFrame or numpy arrays;
  ``result.summary()``, ``result.coefficients()`` and the other tables, ``result.forest_plot()``;
  ``kavrel.fit_many(datasets, ...)`` for many datasets at once (local processes or Dask).
  ``kavrel.engine`` is the engine's C interface itself.
* numpy wrappers of all 36 entry points in ``kavrel.linalg``, ``kavrel.random``,
  ``kavrel.model`` and ``kavrel.sampler``: they check shapes and dtypes, allocate the scratch
  arrays and return new arrays (arguments are never modified).
* ``kavrel.lib``: the raw ctypes functions with checked prototypes (float64/int32
  Fortran-ordered numpy arrays, scalars by ``ctypes.byref``).

The libraries are the package's own (built by ``pip install``), or found through
``KAVREL_LIBRARY``/``KAVREL_HOST_LIBRARY``, the install prefix, or the build tree of a source
checkout (see ``kavrel._library``).
"""

from . import engine, io, linalg, model, random, sampler
from ._library import host_lib, host_library_path, lib, library_path, random_lock
from .analysis import (AnalysisError, FitInterrupted, FitResult, InputError, KavrelError,
                       NonFiniteError,
                       KavrelWarning, LimitError, OptionError, fit)
from .batch import BatchOutcome, batch_seed, fit_many

__all__ = ["fit", "fit_many", "batch_seed", "BatchOutcome", "FitResult", "KavrelError", "AnalysisError", "InputError", "OptionError",
           "LimitError", "FitInterrupted", "NonFiniteError", "KavrelWarning", "engine", "io", "linalg", "model",
           "random", "sampler", "lib", "host_lib", "library_path", "host_library_path",
           "random_lock"]
__version__ = "0.1.0"
