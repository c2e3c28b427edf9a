"""Shared fixtures of the Python host tests: the source tree, the bundled dataset, and the C++
kavrel-fit program of the same build (KAVREL_FIT) as the reference for the analysis."""

import json
import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import pytest  # noqa: E402

SOURCE_DIR = os.environ.get(
    "KAVREL_SOURCE_DIR", os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

import kavrel  # noqa: E402


@pytest.fixture(scope="session")
def periodontal():
    return kavrel.io.read_long_csv(os.path.join(SOURCE_DIR, "data", "periodontal.csv"))


def run_kavrel_fit(args):
    """The JSON report of the C++ kavrel-fit, or a skip when the program was not built."""
    exe = os.environ.get("KAVREL_FIT")
    if not exe or not os.path.exists(exe):
        pytest.skip("kavrel-fit not built (KAVREL_FIT unset)")
    out = subprocess.run([exe, "--json", "--quiet"] + list(args), check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def fresh_process(code):
    """Runs code in a new interpreter (a freshly loaded library) and returns its stdout."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(SOURCE_DIR, "python")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True, env=env)
    return out.stdout
