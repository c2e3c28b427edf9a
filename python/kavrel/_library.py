"""Locating and loading libkavrel.so and libkavrel_host.so, with checked ctypes prototypes.

Search order for the numerical library:

1. the path in the environment variable ``KAVREL_LIBRARY``;
2. the package's own ``_lib`` directory, where ``pip install ./python`` puts the libraries it
   builds;
3. the install prefix: ``$KAVREL_PREFIX``, the prefix this package is installed under,
   ``sys.prefix``, ``/usr/local`` and ``/usr`` (``lib``, ``lib64`` and the multiarch
   directory), then the dynamic linker's cache;
4. the build tree of a source checkout (``build/*/src`` next to this ``python/`` folder; the
   most recently built one wins).

The engine library (the whole analysis behind its C interface, engine.h, and the host-support
functions) is taken from ``KAVREL_HOST_LIBRARY``, else from next to the numerical library,
else from the same build tree (``build/*/host/shared``).

Locks: the library's generator is process-wide, so every call that draws holds
``random_lock``. After ``os.fork()`` the child gets fresh locks (a thread that held one in the
parent does not exist in the child), and the engine gives the child a fresh lock of its own.

Every entry point gets ``argtypes`` and ``restype``: arrays are numpy arrays checked for dtype
(float64 or int32) and Fortran (column-major) contiguity by ``numpy.ctypeslib.ndpointer``,
scalars are passed by reference (``ctypes.byref``) to ``c_double`` or ``c_int`` objects.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import sys
import threading

import numpy as np
from numpy.ctypeslib import ndpointer

__all__ = ["lib", "host_lib", "library_path", "host_library_path", "random_lock", "PROTOTYPES"]

_LIBNAME = "libkavrel.so"
_HOSTNAME = "libkavrel_host.so"


class _ForkSafeLock:
    """A re-entrant lock that a child process made by fork() gets unlocked and new."""

    def __init__(self):
        self._lock = threading.RLock()

    def _reset(self):
        self._lock = threading.RLock()

    def acquire(self, blocking=True, timeout=-1):
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    def __enter__(self):
        self._lock.acquire()
        return self

    def __exit__(self, *exc):
        self._lock.release()
        return False


# Every call that draws random numbers goes through this lock: the generator state inside the
# library is process-wide and unguarded, and ctypes releases the GIL during foreign calls.
random_lock = _ForkSafeLock()

_D = ndpointer(dtype=np.float64, flags="F_CONTIGUOUS")  # double array
_J = ndpointer(dtype=np.int32, flags="F_CONTIGUOUS")  # int32 array
_d = ctypes.POINTER(ctypes.c_double)  # double scalar by reference
_i = ctypes.POINTER(ctypes.c_int)  # int scalar by reference
_CODES = {"D": _D, "J": _J, "d": _d, "i": _i}

# name: (return kind, argument codes in order). D/J arrays, d/i scalars by reference.
PROTOTYPES = {
    "ludcmp_": ("void", "D i i J d"),
    "lubksb_": ("void", "D i i J D"),
    "solve_": ("void", "D D i i i i J"),
    "inverse_": ("void", "D i i D J d"),
    "jacobid_": ("void", "D i i D D i"),
    "rtmat_": ("void", "D i D D D"),
    "mmult_": ("void", "D D i i i D i i i"),
    "mammult_": ("void", "D D D i i D D D"),
    "aaprod_": ("void", "D D i i i i D"),
    "amprod_": ("void", "D D i i i i D"),
    "maprod_": ("void", "D D i i i i D"),
    "mmmsum_": ("void", "D D D i i i i i D D"),
    "load_": ("void", "D D i i i"),
    "ran2_": ("double", "i"),
    "gasdev_": ("double", "i"),
    "rnorm_": ("void", "d d i"),
    "rnormal_": ("void", "D i D D i"),
    "gamdev_": ("double", "i i"),
    "rchisq_": ("void", "d d i"),
    "gammln_": ("double", "d"),
    "gser_": ("void", "d d d d"),
    "gcf_": ("void", "d d d d"),
    "gammp_": ("double", "d d"),
    "pchisq_": ("void", "d d d"),
    "qchisq_": ("void", "d d D d"),
    "bisect_": ("void", "d d d d d d d"),
    "rcchisq_": ("void", "d d d D i"),
    # calclik_: bgvar yobs xcov vsamp stdroot | r q p J | loglik gamhat resid gamcov xsxlu
    #           siglu ldxsx ldsig qform | wvec wdes wdest wsig | stdpiv wpiv sigpiv xsxpiv
    "calclik_": ("void", "D D D D D i i i i d D D D D D d d d D D D D J J J J"),
    # estep_: bgvar resid xsxlu siglu xcov vsamp stdroot | r q p J | esum wgain wprod wouter
    #         wdes wdest | stdpiv wpiv sigpiv xsxpiv
    "estep_": ("void", "D D D D D D D i i i i D D D D D D J J J J"),
    "mstep_": ("void", "D d i i D D D D D"),
    # postmode_: bgvar yobs xcov vsamp stdroot nu | r q p J tol maxit | bgnew logpost loglik
    #            niter gamhat resid gamcov xsxlu siglu | wvec wdes wdest wsig wsq esum wevec |
    #            stdpiv wpiv sigpiv xsxpiv
    "postmode_": ("void", "D D D D D d i i i i d i D d d i D D D D D D D D D D D D J J J J"),
    "augment_": ("void", "D i i d d D D D d d d i"),
    "checkcon_": ("void", "D i i d D d i D D D d D"),
    # rscwish_: b0draw ndraw r dfprop cbound pbound qtab seed | wfac wbinv wbtmp wbv wrow wz
    #           wcol | ntry nrowdraw nnormal nreject
    "rscwish_": ("void", "D i i d D D D i D D D D D D D i i i J"),
    "standardize_": ("void", "D D D i i D D D J"),
    # lfb0_: b0draw yobs vsamp xcov stdroot | M r q p J | dfprop propinv nu lwoffset |
    #        lpdraw lqdraw lwdraw gammean gamvar thmean thvar bgmean wtsum | gamhat gamcov
    #        gamouter thhat thouter resid wdraw wshr bgvar xsxlu siglu wvec wthv wdes wdest
    #        wsig | stdpiv wpiv sigpiv xsxpiv
    "lfb0_": ("void", "D D D D D i i i i i d D d d D D D D D D D D d "
                      "D D D D D D D D D D D D D D D D J J J J"),
}

# Host-support functions of libkavrel_host.so (see host/shared/).
HOST_PROTOTYPES = {
    "kavrel_host_qtab": ("void", "d D"),
    "kavrel_host_ran2": ("void", "i d"),
    "kavrel_host_uniforms": ("void", "i i D"),
}


def _package_prefixes():
    here = os.path.dirname(os.path.abspath(__file__))
    prefixes = []
    env = os.environ.get("KAVREL_PREFIX")
    if env:
        prefixes.append(env)
    # <prefix>/lib/pythonX.Y/site-packages/kavrel -> <prefix>
    prefixes.append(os.path.normpath(os.path.join(here, "..", "..", "..", "..")))
    prefixes += [sys.prefix, "/usr/local", "/usr"]
    seen, out = set(), []
    for p in prefixes:
        if p not in seen:
            seen.add(p)
            out.append(p)
    return out


def _package_candidates(name):
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_lib")
    for fname in (name + ".0", name):
        path = os.path.join(here, fname)
        if os.path.isfile(path):
            yield path


def _candidates_in_prefixes(name):
    multiarch = getattr(sys.implementation, "_multiarch", "") or ""
    libdirs = ["lib", "lib64"] + ([os.path.join("lib", multiarch)] if multiarch else [])
    for prefix in _package_prefixes():
        for libdir in libdirs:
            for fname in (name, name + ".0"):
                path = os.path.join(prefix, libdir, fname)
                if os.path.isfile(path):
                    yield path


def _instrumented(path):
    """True for a sanitizer or coverage build, which an uninstrumented interpreter cannot load."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return True
    return any(tag in data for tag in (b"__asan_", b"__tsan_", b"__ubsan_", b"__msan_", b"__sancov"))


def _build_tree_candidates(subdir, name):
    source_root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    found = glob.glob(os.path.join(source_root, "build", "*", subdir, name))
    return [p for p in sorted(found, key=os.path.getmtime, reverse=True) if not _instrumented(p)]


def _library_candidates():
    env = os.environ.get("KAVREL_LIBRARY")
    if env:
        if not os.path.isfile(env):
            raise OSError(f"KAVREL_LIBRARY={env!r} does not name an existing file")
        return [os.path.abspath(env)]
    found = list(_package_candidates(_LIBNAME)) + list(_candidates_in_prefixes(_LIBNAME))
    linker = ctypes.util.find_library("kavrel")
    if linker:
        found.append(linker)
    return found + _build_tree_candidates("src", _LIBNAME)


def _find_host_library(main_path):
    env = os.environ.get("KAVREL_HOST_LIBRARY")
    if env:
        if not os.path.isfile(env):
            raise OSError(f"KAVREL_HOST_LIBRARY={env!r} does not name an existing file")
        return os.path.abspath(env)
    if os.path.isabs(main_path):
        for fname in (_HOSTNAME, _HOSTNAME + ".0"):
            beside = os.path.join(os.path.dirname(main_path), fname)
            if os.path.isfile(beside):
                return beside
        # A build tree keeps the two in src/ and host/shared/ of the same build directory.
        build_dir = os.path.dirname(os.path.dirname(main_path))
        in_build = os.path.join(build_dir, "host", "shared", _HOSTNAME)
        if os.path.isfile(in_build):
            return in_build
    for path in _candidates_in_prefixes(_HOSTNAME):
        return path
    for path in _build_tree_candidates(os.path.join("host", "shared"), _HOSTNAME):
        return path
    return None


def _bind(handle, table):
    missing = []
    for name, (ret, codes) in table.items():
        try:
            fn = getattr(handle, name)
        except AttributeError:
            missing.append(name)  # an older library: only calls of this routine fail
            continue
        fn.argtypes = [_CODES[c] for c in codes.split()]
        fn.restype = ctypes.c_double if ret == "double" else None
    handle.kavrel_missing = tuple(missing)
    return handle


class _LazyLibrary:
    """Loads the library on first use, so that importing kavrel never fails by itself."""

    def __init__(self, loader):
        self._loader = loader
        self._handle = None
        self._lock = threading.Lock()

    def _reset_lock(self):
        self._lock = threading.Lock()

    def _get(self):
        if self._handle is None:
            with self._lock:
                if self._handle is None:
                    self._handle = self._loader()
        return self._handle

    def __getattr__(self, name):
        return getattr(self._get(), name)


_state = {}


def _load_main():
    errors = []
    for path in _library_candidates():
        try:
            # RTLD_GLOBAL: the host-support library's own reference to libkavrel.so.0 then
            # binds to this very copy, so there is one generator state in the process.
            handle = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        except OSError as e:  # e.g. a sanitizer build of the tree: try the next one
            errors.append(f"{path}: {e}")
            continue
        _state["path"] = path
        return _bind(handle, PROTOTYPES)
    raise OSError(
        "libkavrel.so not found: set KAVREL_LIBRARY to its path, install it under a standard "
        "prefix, or build it in this source tree (cmake --preset default && cmake --build "
        "--preset default)" + "".join("\n  " + e for e in errors))


def _load_host():
    lib._get()
    path = _find_host_library(_state["path"])
    if path is None:
        raise OSError(
            "libkavrel_host.so not found: set KAVREL_HOST_LIBRARY to its path or build the "
            "target kavrel_host_shared next to libkavrel.so")
    handle = ctypes.CDLL(path)
    _state["host_path"] = path
    return _bind(handle, HOST_PROTOTYPES)


lib = _LazyLibrary(_load_main)
host_lib = _LazyLibrary(_load_host)


def _fresh_locks_in_child():
    random_lock._reset()
    lib._reset_lock()
    host_lib._reset_lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_fresh_locks_in_child)


def raw_function(name):
    """A second handle on an entry point taking every argument as a plain address
    (c_void_p), for loops that step through a stack by pointer arithmetic."""
    ret, codes = PROTOTYPES[name]
    fn = lib._get()[name]  # a new function object: lib's own prototype stays as it is
    fn.argtypes = [ctypes.c_void_p] * len(codes.split())
    fn.restype = ctypes.c_double if ret == "double" else None
    return fn


def library_path() -> str:
    """Path of the loaded libkavrel.so (loading it if needed)."""
    lib._get()
    return _state["path"]


def host_library_path() -> str:
    """Path of the loaded libkavrel_host.so (loading it if needed)."""
    host_lib._get()
    return _state["host_path"]
