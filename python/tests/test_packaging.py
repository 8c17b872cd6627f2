"""The module as callers get it: one version everywhere, type checks, and the
wheel installed into a fresh virtual environment, where a caller's project
gets the pytest fixtures just by installing it."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.parse
import urllib.request
import venv
import zipfile
from pathlib import Path

import pytest

import kdr
from conftest import SOURCE
from support import need_program

MODULE = SOURCE / "python"
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with its build tools


def test_one_version_everywhere() -> None:
    project = re.search(r"project\(kdr VERSION (\S+)", (SOURCE / "CMakeLists.txt").read_text())
    assert project is not None
    done = subprocess.run([need_program("kdr"), "--version"], capture_output=True, text=True)
    assert done.stdout == f"kdr {kdr.__version__}\n"
    assert kdr.__version__ == project.group(1)


def test_module_imports_without_pytest() -> None:
    code = "import sys; sys.modules['pytest'] = None; import kdr, kdr.testing; print(kdr.Board)"
    done = subprocess.run([sys.executable, "-c", code], cwd=MODULE, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_type_checks_pass_strict() -> None:
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("mypy is not installed (apt-get install mypy)")
    done = subprocess.run([mypy, "--strict", "--no-incremental", "--cache-dir", os.devnull,
                           "kdr", str(SOURCE / "examples" / "kdr_caller.py")],
                          cwd=MODULE, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def _build_tools() -> str:
    if not os.path.exists(SYSTEM_PYTHON):
        pytest.skip(f"{SYSTEM_PYTHON} is not installed")
    probe = "import build, setuptools, wheel, venv, ensurepip"
    if subprocess.run([SYSTEM_PYTHON, "-c", probe], capture_output=True).returncode != 0:
        pytest.skip("Python's build tools are missing: apt-get install python3-build "
                    "python3-setuptools python3-wheel python3-venv")
    return SYSTEM_PYTHON


def test_wheel_installs_a_module_whose_fixtures_a_caller_gets(tmp_path: Path) -> None:
    python = _build_tools()
    need_program("kdr")
    need_program("kdrsim")
    # Built from a copy, so that the build leaves nothing in the source tree.
    source = tmp_path / "source"
    shutil.copytree(MODULE, source, ignore=shutil.ignore_patterns("tests", "__pycache__",
                                                                  "*.egg-info", "build"))
    built = subprocess.run([python, "-m", "build", "--no-isolation", "--sdist", "--wheel",
                            "--outdir", str(tmp_path / "dist"), str(source)],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    (wheel,) = (tmp_path / "dist").glob(f"kdr-{kdr.__version__}-py3-none-any.whl")
    assert list((tmp_path / "dist").glob(f"kdr-{kdr.__version__}.tar.gz"))
    with zipfile.ZipFile(wheel) as contents:
        names = contents.namelist()
        assert "kdr/py.typed" in names and not any("tests" in name for name in names)
        (entry_points,) = [n for n in names if n.endswith(".dist-info/entry_points.txt")]
        assert "[pytest11]\nkdr = kdr.pytest_plugin" in contents.read(entry_points).decode()
        assert "kdr-panel = kdr.panel.cli:main" in contents.read(entry_points).decode()
        assert {"kdr/panel/page/index.html", "kdr/panel/page/panel.js",
                "kdr/panel/page/panel.css"} <= set(names)

    # pytest itself comes from the system's packages: there is no network.
    environment = tmp_path / "venv"
    venv.EnvBuilder(system_site_packages=True, with_pip=True).create(environment)
    venv_python = str(environment / "bin" / "python")
    # --ignore-installed: a module of the same version from the .deb among the
    # system's packages would otherwise count as installed already.
    installed = subprocess.run([venv_python, "-m", "pip", "install", "--no-index", "--no-deps",
                                "--ignore-installed", str(wheel)], capture_output=True, text=True)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    project = tmp_path / "caller"
    shutil.copytree(Path(__file__).parent / "caller_project", project)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([venv_python, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                           "-W", "error", str(project)], cwd=project, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout
    where = subprocess.run([venv_python, "-c", "import kdr; print(kdr.__file__)"], cwd=project,
                           env=env, capture_output=True, text=True)
    assert where.stdout.startswith(str(environment)), where.stdout + where.stderr
    _panel_serves_its_page([need_program("kdrsim"), "--", str(environment / "bin" / "kdr-panel"),
                            "--kdr", need_program("kdr")], env)


def _panel_serves_its_page(command: list[str], env: dict[str, str]) -> None:
    """The installed kdr-panel starts and serves its page's files."""
    panel = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        assert panel.stdout is not None
        url = panel.stdout.readline().decode().strip()
        place = urllib.parse.urlsplit(url)
        cookie = f"kdr-panel-{place.port}={place.query.split('token=')[1]}"
        for path in ("/", "/panel.js", "/panel.css"):
            request = urllib.request.Request(f"http://{place.netloc}{path}",
                                             headers={"Cookie": cookie})
            with urllib.request.urlopen(request, timeout=20) as answer:
                assert answer.status == 200 and answer.read()
    finally:
        panel.send_signal(signal.SIGINT)
        _, errors = panel.communicate(timeout=20)
    assert panel.returncode == 0, errors

