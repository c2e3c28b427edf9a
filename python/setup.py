"""Builds the package together with its two shared libraries.

``pip install --no-build-isolation ./python`` runs this: the build step configures and builds
the library (libkavrel.so) and the engine (libkavrel_host.so) from the source tree around
this folder with CMake, and puts both inside the package (kavrel/_lib), where the package
loads them from its own directory: no environment variables and no system installation are
needed. KAVREL_CMAKE_ARGS adds arguments to the CMake configuration (e.g. a compiler).
"""

import glob
import os
import shlex
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(HERE)
TARGETS = {"kavrel": "src/libkavrel.so.0", "kavrel_host_shared": "host/shared/libkavrel_host.so.0"}


class BuildWithLibraries(build_py):
    """build_py, then the shared libraries into build_lib/kavrel/_lib."""

    def run(self):
        super().run()
        if not os.path.isfile(os.path.join(SOURCE_ROOT, "CMakeLists.txt")):
            raise SystemExit(f"kavrel: the C++ sources are not in {SOURCE_ROOT}: install from a "
                             "source checkout (pip install --no-build-isolation ./python)")
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SystemExit("kavrel: cmake is needed to build the libraries (apt-get install cmake g++)")
        build_dir = os.path.join(os.path.abspath(self.get_finalized_command("build").build_temp), "cmake")
        configure = [cmake, "-S", SOURCE_ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DKAVREL_BUILD_TESTS=OFF", "-DKAVREL_BUILD_EXAMPLES=OFF",
                     "-DKAVREL_BUILD_TOOLS=OFF", "-DKAVREL_BUILD_BENCHMARKS=OFF",
                     "-DKAVREL_BUILD_FUZZERS=OFF", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON"]
        configure += shlex.split(os.environ.get("KAVREL_CMAKE_ARGS", ""))
        jobs = str(min(4, os.cpu_count() or 1))
        subprocess.check_call(configure)
        subprocess.check_call([cmake, "--build", build_dir, "-j", jobs, "--target", *TARGETS])
        dest = os.path.join(self.build_lib, "kavrel", "_lib")
        os.makedirs(dest, exist_ok=True)
        for old in glob.glob(os.path.join(dest, "*.so*")):
            os.remove(old)
        for built in TARGETS.values():
            # Under the soname: the engine's DT_NEEDED libkavrel.so.0 is found beside it.
            shutil.copyfile(os.path.realpath(os.path.join(build_dir, built)),
                            os.path.join(dest, os.path.basename(built)))


class BinaryDistribution(Distribution):
    """The package carries native libraries: its wheel is platform-specific."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithLibraries}, distclass=BinaryDistribution)
