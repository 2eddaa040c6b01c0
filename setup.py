"""Builds and installs the Python package `ombrel` with pip:

    python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation .

The compiled module is built by the project's CMake (only its own target and
what it links), for the interpreter that runs this script; nothing is
downloaded. The build needs the Debian packages scripts/setup.sh installs.
OMBREL_JOBS sets the build's parallelism (default: all cores).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(ombrel VERSION ([0-9.]+)", text).group(1)


class CMakeModule(build_ext):
    """Configures the project with CMake and builds the module's target."""

    def build_extension(self, ext):
        destination = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("OMBREL_JOBS") or str(os.cpu_count() or 2)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DOMBREL_BUILD_PYTHON=ON",
            "-DOMBREL_BUILD_TESTS=OFF", "-DOMBREL_BUILD_BENCH=OFF",
            "-DOMBREL_BUILD_TOOLS=OFF", "-DOMBREL_BUILD_CLI=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "ombrel_python", "--parallel", jobs], check=True)
        built = sorted((build / "python" / "ombrel").glob("_ombrel*.so"))
        if len(built) != 1:
            raise RuntimeError(f"expected one compiled module in {build / 'python' / 'ombrel'}, found {built}")
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], destination)


egg_base = ROOT / "build" / "python-egg-info"
egg_base.mkdir(parents=True, exist_ok=True)

setup(
    name="ombrel",
    version=project_version(),
    description="Neural audio models in ombrel's engine, their measurement into a capture, and its evaluation",
    packages=["ombrel"],
    package_dir={"": "python"},
    package_data={"ombrel": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("ombrel._ombrel", sources=[])],
    cmdclass={"build_ext": CMakeModule},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
    options={"egg_info": {"egg_base": str(egg_base)}},
)
