"""The ctypes prototypes against the public header: every entry point is bound, with the
header's number of arguments and, position by position, its double/int type; the library
is found through KAVREL_LIBRARY and the host-support library beside it."""

import ctypes
import os
import re

import numpy as np
import pytest

import kavrel
from kavrel import _library
from conftest import SOURCE_DIR


def header_prototypes():
    text = open(os.path.join(SOURCE_DIR, "include", "kavrel", "kavrel.h")).read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    protos = {}
    for m in re.finditer(r"KAVREL_API\s+(void|double)\s+(\w+)\s*\(([^)]*)\)\s*;", text):
        ret, name, args = m.groups()
        kinds = []
        for a in args.split(","):
            a = a.strip()
            assert "*" in a, f"{name}: argument {a!r} not passed by address"
            kinds.append("double" if "double" in a else "int")
        protos[name] = (ret, kinds)
    return protos


def test_prototypes_match_the_header():
    header = header_prototypes()
    assert len(header) == 36
    assert set(header) == set(_library.PROTOTYPES)
    for name, (ret, kinds) in header.items():
        pret, codes = _library.PROTOTYPES[name]
        codes = codes.split()
        assert pret == ret, name
        assert len(codes) == len(kinds), name
        for pos, (code, kind) in enumerate(zip(codes, kinds), start=1):
            assert (code in "Dd") == (kind == "double"), f"{name} argument {pos}"


def test_every_entry_point_is_bound_with_checked_types():
    for name, (ret, codes) in _library.PROTOTYPES.items():
        fn = getattr(kavrel.lib, name)
        assert len(fn.argtypes) == len(codes.split()), name
        assert fn.restype is (ctypes.c_double if ret == "double" else None), name
    assert kavrel.lib.kavrel_missing == ()


def test_raw_call_rejects_wrong_dtype_and_order():
    n, ld, parity = ctypes.c_int(2), ctypes.c_int(2), ctypes.c_double()
    piv = np.zeros(2, dtype=np.int32)
    with pytest.raises(ctypes.ArgumentError):
        kavrel.lib.ludcmp_(np.eye(2, dtype=np.float32), ctypes.byref(n), ctypes.byref(ld), piv, ctypes.byref(parity))
    with pytest.raises(ctypes.ArgumentError):
        kavrel.lib.ludcmp_(np.ascontiguousarray([[1.0, 2.0], [3.0, 4.0]]), ctypes.byref(n), ctypes.byref(ld), piv,
                           ctypes.byref(parity))
    with pytest.raises(ctypes.ArgumentError):
        kavrel.lib.ludcmp_(np.asfortranarray(np.eye(2)), ctypes.byref(n), ctypes.byref(ld),
                           np.zeros(2, dtype=np.int64), ctypes.byref(parity))


def test_libraries_are_found_through_the_environment():
    assert os.path.samefile(kavrel.library_path(), os.environ["KAVREL_LIBRARY"])
    assert os.path.samefile(kavrel.host_library_path(), os.environ["KAVREL_HOST_LIBRARY"])


def test_missing_library_is_a_clear_error(tmp_path):
    import subprocess
    code = "import kavrel; kavrel.random.ran2(-1)"
    env = dict(os.environ, KAVREL_LIBRARY=str(tmp_path / "nowhere.so"))
    env["PYTHONPATH"] = os.path.join(SOURCE_DIR, "python")
    import sys
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode != 0
    assert "KAVREL_LIBRARY" in out.stderr and "does not name an existing file" in out.stderr


def engine_header_functions():
    """The function names declared in engine.h."""
    import re
    path = os.path.join(SOURCE_DIR, "host", "include", "kavrel", "host", "engine.h")
    with open(path) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    return set(re.findall(r"\b(kavrel_\w+)\s*\(", text)) - {"kavrel_progress_fn"}


def test_host_library_exports_exactly_its_c_functions():
    import subprocess
    out = subprocess.run(["nm", "-D", "--defined-only", kavrel.host_library_path()],
                         capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    names = {line.split()[-1].split("@")[0] for line in out.stdout.splitlines() if line.strip()}
    names.discard("KAVREL_HOST_1")
    engine = engine_header_functions()
    assert "kavrel_fit_run" in engine and "kavrel_host_qtab" in names
    adapters = {n for n in names if n.startswith("kavrel_host_")}
    assert names - adapters == engine


def test_library_is_found_under_an_install_prefix(tmp_path):
    import subprocess
    import sys
    libdir = tmp_path / "lib"
    libdir.mkdir()
    os.symlink(os.path.realpath(kavrel.library_path()), libdir / "libkavrel.so")
    os.symlink(os.path.realpath(kavrel.host_library_path()), libdir / "libkavrel_host.so")
    env = {k: v for k, v in os.environ.items() if k not in ("KAVREL_LIBRARY", "KAVREL_HOST_LIBRARY")}
    env["KAVREL_PREFIX"] = str(tmp_path)
    env["PYTHONPATH"] = os.path.join(SOURCE_DIR, "python")
    code = ("import kavrel; kavrel.random.quantile_table(3.0); "
            "print(kavrel.library_path()); print(kavrel.host_library_path())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.split() == [str(libdir / "libkavrel.so"), str(libdir / "libkavrel_host.so")]
