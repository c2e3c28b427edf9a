"""kavrel: the two-level multivariate normal model from Python.

    y_j ~ N(X~_j gamma, V_j + A),  j = 1..J

Three layers:

* ``kavrel.fit(y, V, X=None, ...)``: the complete analysis (posterior mode by EM, importance
  sampling of the between-group covariance, summaries on the original scale), the same
  numbers as the C++ kavrel-fit for the same data and seed; ``result.summary()`` and
  ``result.forest_plot(path)``.
* numpy wrappers of all 36 entry points in ``kavrel.linalg``, ``kavrel.random``,
  ``kavrel.model`` and ``kavrel.sampler``: they check shapes and dtypes, allocate the scratch
  arrays and return new arrays (arguments are never modified).
* ``kavrel.lib``: the raw ctypes functions with checked prototypes (float64/int32
  Fortran-ordered numpy arrays, scalars by ``ctypes.byref``).

The shared library is found through ``KAVREL_LIBRARY``, the install prefix, or the build tree
of a source checkout (see ``kavrel._library``).
"""

from . import io, linalg, model, random, sampler
from ._library import host_lib, host_library_path, lib, library_path, random_lock
from .analysis import AnalysisError, FitResult, fit

__all__ = ["fit", "FitResult", "AnalysisError", "io", "linalg", "model", "random", "sampler", "lib",
           "host_lib", "library_path", "host_library_path", "random_lock"]
__version__ = "0.1.0"
