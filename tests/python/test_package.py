"""The kedlink distribution as it is installed: by ``cmake --install`` (component python) and by
``pip install`` of python/ into a fresh virtual environment, offline. Each copy imports from where
it was installed, carries its metadata and type information, and connects to the simulator
through python-can's entry point."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import DEADLINE_SECONDS, Simulator

BUILD_DIR = Path(os.environ.get("KED_BUILD_DIR", ""))
SOURCE_DIR = Path(os.environ.get("KED_SOURCE_DIR", Path(__file__).resolve().parents[2]))
CMAKE = os.environ.get("KED_CMAKE_COMMAND", "cmake")
VERSION_LINE = "kedlink {version} from {where}"

# Run by the installed copy: where it comes from, its version, its files, and a bus through the
# entry point that python-can found in its metadata.
CHECK = """
import importlib.metadata, os, sys, can, kedlink
here = os.path.dirname(kedlink.__file__)
assert os.path.isfile(os.path.join(here, "py.typed")) and os.path.isfile(os.path.join(here, "_kedlink.pyi"))
assert importlib.metadata.version("kedlink") == kedlink.__version__
with can.Bus(interface="kedlink", channel=sys.argv[1]) as bus:
    assert bus.state == can.BusState.ACTIVE
print("kedlink", kedlink.__version__, "from", here)
"""


def run(command, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=DEADLINE_SECONDS * 6, **kwargs)


def clean_environment(**extra: str) -> dict:
    """This environment without the build tree's package on the path."""
    environment = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    environment.update(extra)
    return environment


def check_installed(python: str, simulator: Simulator, folder: Path, environment: dict) -> None:
    checked = run([python, "-c", CHECK, simulator.address], env=environment, cwd="/")
    assert checked.returncode == 0, checked.stdout
    assert checked.stdout.startswith("kedlink ") and checked.stdout.rstrip().endswith(str(folder / "kedlink"))


def test_cmake_install_puts_the_package_into_the_python_path(can_sim: Simulator, tmp_path) -> None:
    prefix = tmp_path / "prefix"
    installed = run([CMAKE, "--install", str(BUILD_DIR), "--component", "python", "--prefix", str(prefix)])
    assert installed.returncode == 0, installed.stdout
    folders = list(prefix.glob("lib/python3.*/*-packages"))
    assert len(folders) == 1, installed.stdout
    assert len(list(folders[0].glob("kedlink-*.dist-info/entry_points.txt"))) == 1
    check_installed(sys.executable, can_sim, folders[0], clean_environment(PYTHONPATH=str(folders[0])))

    # As CPack installs for the Debian package: the prefix /usr below a staging root.
    staged = tmp_path / "root"
    installed = run([CMAKE, "--install", str(BUILD_DIR), "--component", "python", "--prefix", "/usr"],
                    env=clean_environment(DESTDIR=str(staged)))
    assert installed.returncode == 0, installed.stdout
    assert (staged / "usr/lib/python3/dist-packages/kedlink/__init__.py").is_file()


@pytest.mark.skipif(not BUILD_DIR.joinpath("python").is_dir(), reason="needs the built tree")
def test_pip_installs_the_folder_offline_into_a_fresh_environment(can_sim: Simulator, tmp_path) -> None:
    venv = tmp_path / "venv"
    made = run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    assert made.returncode == 0, made.stdout
    python = str(venv / "bin" / "python")
    installed = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-cache-dir", "-q",
                     str(SOURCE_DIR / "python")], env=clean_environment(KEDLINK_BUILD_DIR=str(BUILD_DIR)))
    assert installed.returncode == 0, installed.stdout
    folder = next(venv.glob("lib/python3.*/site-packages"))
    check_installed(python, can_sim, folder, clean_environment())
    shown = run([python, "-m", "pip", "show", "kedlink"], env=clean_environment())
    assert "Requires: python-can" in shown.stdout, shown.stdout
