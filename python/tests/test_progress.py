"""sample_to's progress: the callback sees the scans and the missed ones as
they come, and progress=True prints on standard error only when it is a
terminal."""

from __future__ import annotations

import csv
import os
import signal
import subprocess
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

import pytest

import kdr
from conftest import SOURCE
from kdr.testing import simulated_board
from support import need_program


@pytest.mark.kdr_board("ea 1 = 99\n")
def test_callback_counts_the_scans_as_they_come(kdr_board: kdr.Board, tmp_path: Path) -> None:
    calls: list[tuple[int, int]] = []
    path = tmp_path / "log.csv"
    summary = kdr_board.sample_to(path, "ea1,eb0", rate=40, count=24,
                                  progress=lambda scans, missed: calls.append((scans, missed)))
    assert calls[-1] == (24, 0) == (summary.scans, summary.missed)
    assert len(calls) >= 2  # at least once before the end (0.6 s at 0.25 s)
    assert [scans for scans, _ in calls] == sorted(scans for scans, _ in calls)
    with path.open(newline="") as file:
        rows = list(csv.reader(file))
    assert len(rows) == 25 and [row[4:] for row in rows[1:]] == [["99", "0"]] * 24


def test_callback_counts_missed_scans(tmp_path: Path) -> None:
    # The first reading is held 300 ms: at 100 Hz, about 30 scans are missed.
    with simulated_board(board="hold pause 1 300") as (board, _):
        calls: list[tuple[int, int]] = []
        summary = board.sample_to(tmp_path / "log.csv", "ead0", rate=100, count=5,
                                  progress=lambda scans, missed: calls.append((scans, missed)))
    assert summary.missed >= 20
    assert calls[-1] == (5, summary.missed)


SCRIPT = """
import sys
from kdr.testing import simulated_board
with simulated_board() as (board, _):
    board.sample_to(sys.argv[1], "eb0", rate=50, count=20, progress=True)
print("done", file=sys.stderr)
"""


def _run(script_errors: int, path: Path) -> subprocess.CompletedProcess[bytes]:
    env = {**os.environ, "PYTHONPATH": str(SOURCE / "python")}
    return subprocess.run([sys.executable, "-c", SCRIPT, str(path)], env=env,
                          stderr=script_errors, stdout=subprocess.DEVNULL, timeout=60)


def test_progress_line_only_on_a_terminal(tmp_path: Path) -> None:
    need_program("kdr")
    need_program("kdrsim")
    leader, follower = os.openpty()
    try:
        done = _run(follower, tmp_path / "a.csv")
        os.close(follower)
        said = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            said += chunk
    finally:
        os.close(leader)
    assert done.returncode == 0, said
    assert b"kdr sample: 20 scans, 0 missed\r\n" in said and said.endswith(b"done\r\n")
    errors = tmp_path / "errors.txt"
    with errors.open("wb") as file:
        assert _run(file.fileno(), tmp_path / "b.csv").returncode == 0
    assert errors.read_bytes() == b"done\n"


def test_ctrl_c_ends_the_run_after_its_scan_with_the_file_whole(kdr_board: kdr.Board,
                                                                tmp_path: Path) -> None:
    path = tmp_path / "log.csv"
    seen: list[int] = []

    def interrupt(scans: int, missed: int) -> None:
        seen.append(scans)
        if len(seen) == 1:
            os.kill(os.getpid(), signal.SIGINT)

    with ends_within(10), pytest.raises(KeyboardInterrupt):
        kdr_board.sample_to(path, "ead0,eb0", rate=100, progress=interrupt)
    text = path.read_text()
    assert text.endswith("\n")
    rows = list(csv.reader(text.splitlines()))
    assert len(rows) - 1 == seen[-1] >= seen[0] > 0
    assert all(len(row) == 6 for row in rows)


@contextmanager
def ends_within(seconds: float) -> Iterator[None]:
    """Fails (rather than hangs) when a sampling run outlives the block by
    more than ``seconds``: the watchdog kills it then."""
    killed: list[int] = []

    def kill() -> None:
        for pid in _samplers():
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    watchdog = threading.Timer(seconds, kill)
    watchdog.start()
    try:
        yield
    finally:
        watchdog.cancel()
    assert not killed, "the sampling run did not end: the watchdog killed it"
    assert not _samplers()


def test_failing_callback_ends_the_run(kdr_board: kdr.Board, tmp_path: Path) -> None:
    def fail(scans: int, missed: int) -> None:
        raise RuntimeError("the caller's own failure")

    with ends_within(10), pytest.raises(RuntimeError, match="own failure"):
        kdr_board.sample_to(tmp_path / "log.csv", "eb0", rate=100, progress=fail)


def test_closing_a_sampling_with_a_full_pipe_ends_the_run(kdr_board: kdr.Board) -> None:
    with ends_within(10):
        with kdr_board.sample("eb0", rate=20000) as sampling:
            next(sampling)
            time.sleep(1)  # some 20,000 records: more than the pipe holds


def _samplers() -> list[int]:
    return [pid for pid in _children() if b"sample" in _command_line(pid)]


def _children() -> list[int]:
    found = []
    for task in os.listdir("/proc/self/task"):
        try:  # a thread that has ended since
            found += Path(f"/proc/self/task/{task}/children").read_text().split()
        except FileNotFoundError:
            pass
    return [int(child) for child in found]


def _command_line(pid: int) -> list[bytes]:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except FileNotFoundError:
        return []
