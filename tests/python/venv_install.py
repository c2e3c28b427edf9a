"""The documented installation, offline, in a fresh virtual environment:

    python3 -m venv --system-site-packages v && v/bin/pip install --no-build-isolation ./python

run on a copy of the source tree (the build writes into python/), then a fit in a new
interpreter with no KAVREL_* variable set, which must load the libraries from the package.
Usage: venv_install.py SOURCE_DIR WORK_DIR
"""

import os
import shutil
import subprocess
import sys

source, work = sys.argv[1], sys.argv[2]
shutil.rmtree(work, ignore_errors=True)
tree = os.path.join(work, "src")
shutil.copytree(source, tree, ignore=shutil.ignore_patterns(
    ".git", "build", "build-*", "*.egg-info", "__pycache__", ".cache"))
venv = os.path.join(work, "v")
env = {k: v for k, v in os.environ.items() if not k.startswith(("KAVREL_", "PYTHON"))}
subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True, env=env)
python = os.path.join(venv, "bin", "python")
subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--quiet",
                os.path.join(tree, "python")], check=True, env=env)
shutil.rmtree(tree)  # the installed package must not need the sources any more

code = """
import os, sys, kavrel
site = os.path.dirname(kavrel.__file__)
assert kavrel.library_path().startswith(site), kavrel.library_path()
assert kavrel.host_library_path().startswith(site), kavrel.host_library_path()
res = kavrel.fit(sys.argv[1], draws=500, seed=3)
assert res.J == 5 and res.sample.ndraw == 500, res
print("installed kavrel fitted", res.J, "groups from", site)
"""
data = os.path.join(source, "data", "periodontal.csv")
subprocess.run([python, "-c", code, data], check=True, env=env, cwd=work)
