"""Builds the kedlink distribution: the Python package of this folder and its extension module.

The extension is built by the tree's CMake (the kedlink library is C++ built there), so that
``pip install --no-build-isolation --no-index python/`` works offline with the system's setuptools:

* without further settings it configures a build of its own (no tests, tools or benchmarks) in
  setuptools' temporary folder and builds only the module;
* with ``KEDLINK_BUILD_DIR=<a configured and built tree>`` it takes the module that tree has built
  (``cmake --build <tree>`` first) and builds nothing.

The metadata are those of pyproject.toml; the version is the tree's release, from
packaging/debian/changelog, so that the distribution and the Debian packages agree.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
MODULE = "kedlink._kedlink"


def tree_version() -> str:
    # The release of the tree is the first entry of the Debian changelog, as for every package.
    first = (ROOT / "packaging" / "debian" / "changelog").read_text(encoding="utf-8").splitlines()[0]
    found = re.match(r"kedlink \(([0-9][0-9.]*)\) ", first)
    if not found:
        raise RuntimeError(f"packaging/debian/changelog begins with no release: {first}")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class BuildWithCMake(build_ext):
    def build_extension(self, ext: Extension) -> None:
        given = os.environ.get("KEDLINK_BUILD_DIR")
        if given:
            tree = Path(given).resolve()
        else:
            tree = Path(self.build_temp).resolve() / "cmake"
            self.configure_and_build(tree)
        target = Path(self.get_ext_fullpath(ext.name))
        # The file name carries this interpreter's ABI tag: a tree built for another one has none.
        built = tree / "python" / "kedlink" / target.name
        if not built.is_file():
            raise RuntimeError(f"no {built}: build the tree (cmake --build) for this interpreter, "
                               "with its headers and pybind11-dev present")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)

    def configure_and_build(self, tree: Path) -> None:
        jobs = os.environ.get("KED_JOBS", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                        "-DKED_BUILD_TESTS=OFF", "-DKED_BUILD_BENCHMARKS=OFF", "-DKED_BUILD_TOOLS=OFF",
                        "-DKED_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(tree), "--target", "ked_python", "-j", jobs], check=True)


def scratch_folders() -> dict:
    """With a given tree, setuptools' own scratch folders go into it, not into the source folder."""
    given = os.environ.get("KEDLINK_BUILD_DIR")
    if not given:
        return {}
    scratch = Path(given).resolve() / "python-setuptools"
    scratch.mkdir(parents=True, exist_ok=True)
    return {"build": {"build_base": str(scratch)}, "egg_info": {"egg_base": str(scratch)}}


setup(
    version=tree_version(),
    options=scratch_folders(),
    packages=["kedlink"],
    package_data={"kedlink": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension(MODULE)],
    cmdclass={"build_ext": BuildWithCMake},
    zip_safe=False,
)
