"""Builds the Python module tarvok._tarvok with CMake for the wheel (see
pyproject.toml). The module and the machine library are all it builds: the
command line, its window, the tests and the libretro core are left out, so
SDL2, libpng and libedit are not needed."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def version():
    """The one version number: CMakeLists.txt's project(tarvok VERSION ...)."""
    found = re.search(r"^project\(tarvok\s+VERSION\s+([0-9][0-9.]*)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    if not found:
        sys.exit("CMakeLists.txt names no project(tarvok VERSION ...)")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        pybind11_dir = None
        try:
            import pybind11
            pybind11_dir = pybind11.get_cmake_dir()
        except ImportError:  # pybind11-dev's CMake package may still be found
            pass
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DTARVOK_PROGRAM=OFF", "-DTARVOK_TESTS=OFF",
                     "-DTARVOK_BENCHMARKS=OFF", "-DTARVOK_LIBRETRO=OFF", "-DTARVOK_PYTHON=ON"]
        if pybind11_dir:
            configure.append(f"-Dpybind11_DIR={pybind11_dir}")
        result = subprocess.run(configure, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sys.stdout.write(result.stdout)
        if result.returncode != 0:
            sys.exit("cmake could not configure the build (above)")
        skipped = re.search(r"TARVOK Python module: not built: (.*)", result.stdout)
        if skipped:
            sys.exit(f"the Python module cannot be built: {skipped.group(1)}")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 2))
        subprocess.run(["cmake", "--build", str(build), "--target", "_tarvok", "-j", jobs], check=True)
        built = list((build / "python" / "tarvok").glob("_tarvok*.so"))
        if len(built) != 1:
            sys.exit(f"the build made no single module in {build / 'python' / 'tarvok'}: {built}")
        target = pathlib.Path(self.get_ext_fullpath(extension.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


(ROOT / "build-wheel").mkdir(exist_ok=True)
setup(
    version=version(),
    ext_modules=[Extension("tarvok._tarvok", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Out of CMake's usual build folders: build/ is the project's own build.
    options={"build": {"build_base": "build-wheel"}, "egg_info": {"egg_base": "build-wheel"}},
)
