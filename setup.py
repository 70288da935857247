"""Builds the wordids module's native part with the project's CMake build
(Debian's pybind11 and the libraries the README installs; nothing is
downloaded): pip install --no-build-isolation ."""

import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "wordids_python"], check=True)
        built = next((build / "python" / "wordids").glob("_core*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(built, target)


setup(packages=["wordids"], package_dir={"": "python"}, package_data={"wordids": ["__init__.pyi", "py.typed"]},
      ext_modules=[Extension("wordids._core", sources=[])], cmdclass={"build_ext": CMakeBuild})
