"""python3 -m kdr against the simulated board: a kdr on PATH that runs the
built one under kdrsim."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import kdr
from conftest import SOURCE
from support import need_program

BOARD = "ea 0 = 1.20 V\neb 3 = on\nsb 2 = 1\n"


@pytest.fixture
def on_board(tmp_path: Path) -> dict[str, str]:
    """The environment of a python3 -m kdr whose kdr runs on a simulated board."""
    real, kdrsim = need_program("kdr"), need_program("kdrsim")
    (tmp_path / "board.txt").write_text(BOARD)
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "kdr").write_text(f"#!/bin/sh\nexec '{kdrsim}' --board '{tmp_path}/board.txt' "
                                f"--state '{tmp_path}/state.bin' -- '{real}' \"$@\"\n")
    (folder / "kdr-access").write_text("#!/bin/sh\necho \"kdr-access $*\"\nexit 3\n")
    for program in folder.iterdir():
        program.chmod(0o755)
    return {**os.environ, "PATH": f"{folder}{os.pathsep}{os.environ['PATH']}",
            "PYTHONPATH": str(SOURCE / "python")}


def kdr_module(env: dict[str, str], *arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "kdr", *arguments], env=env,
                          capture_output=True, text=True, timeout=60)


def test_version_and_check(on_board: dict[str, str]) -> None:
    done = kdr_module(on_board, "--version")
    assert (done.returncode, done.stdout) == (0, f"kdr {kdr.__version__}\n")
    done = kdr_module(on_board, "check")
    assert (done.returncode, done.stdout) == (3, "kdr-access check\n")


def test_read_prints_each_channel(on_board: dict[str, str]) -> None:
    done = kdr_module(on_board, "read", "ead0,ea0,eb3-4,sb2")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "ead0=1.19624\nea0=124\neb3=1\neb4=0\nsb2=1\n"
    done = kdr_module(on_board, "read", "--table", "ead0,eb3")
    assert done.stdout == "ead0  1.19624  V\neb3         1  on/off\n"


def test_sample_writes_csv_on_standard_output(on_board: dict[str, str]) -> None:
    done = kdr_module(on_board, "sample", "-r", "50", "-n", "3", "ea0,eb3")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 4 and lines[0].startswith("seq,monotonic,time,missed,")
    assert [line.split(",")[0] for line in lines[1:]] == ["0", "1", "2"]
    assert all(line.endswith(",124,1") for line in lines[1:])
    assert "3 scans" in done.stderr


@pytest.mark.parametrize("arguments, said", [
    ([], "usage: python3 -m kdr"),
    (["bogus"], "invalid choice: 'bogus'"),
    (["read"], "the following arguments are required: CHANNELS"),
    (["read", "ead9"], "ead9"),
    (["sample", "-r", "1000", "ead0-7"], "too fast"),
    (["sample", "-n", "0", "eb0"], "from 1"),
    (["sample", "-n", "2", "-t", "1", "eb0"], "not allowed with argument"),
    (["sample", "-r", "fast", "eb0"], "invalid float value"),
], ids=["nothing", "unknown command", "no channels", "bad channel", "rate", "count", "both",
        "rate as text"])
def test_usage_error_says_so_with_status_2(on_board: dict[str, str], tmp_path: Path,
                                           arguments: list[str], said: str) -> None:
    done = kdr_module(on_board, *arguments)
    assert (done.returncode, done.stdout) == (2, "")
    assert said in done.stderr
    assert not (tmp_path / "state.bin").exists()  # no kdr was run


def test_board_failure_is_explained_with_status_1(on_board: dict[str, str],
                                                  tmp_path: Path) -> None:
    (tmp_path / "board.txt").write_text("fail open 1 errno 13\n")
    for arguments in (["read", "eb0"], ["sample", "-n", "2", "eb0"]):
        done = kdr_module(on_board, *arguments)
        assert done.returncode == 1
        assert done.stderr.startswith("python3 -m kdr: no access to the board")
        assert "kdr-access check" in done.stderr
