"""A Board across fork, and the programs the module starts when its process
dies: a child starts a session of its own, never touching its parent's, and
a sampler ends with the process that started it."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Optional

import pytest

import kdr
from kdr.testing import Simulation, simulated_board

from conftest import SOURCE
from support import need_program

RAW_INPUTS = [11, 222, 33, 144]
BOARD = "".join(f"ea {n} = {raw}\n" for n, raw in enumerate(RAW_INPUTS))


def in_child(work: Callable[[], bool], timeout: float = 20.0) -> Optional[int]:
    """Forks; the child runs ``work`` and ends with status 0 when it returns
    True.  Returns the child's status, or None when it had not ended in time
    (then it is killed)."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            status = 0 if work() else 3
        finally:
            os._exit(status)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


# The parent's first request waits 1.5 s inside the session, its Board locked.
@pytest.mark.kdr_board(board=BOARD + "hold read 1 1500\n")
def test_child_forked_during_a_call_has_a_session_of_its_own(kdr_board: kdr.Board) -> None:
    parent_session = kdr_board.session_pid
    parent_read: list[int] = []
    caller = threading.Thread(target=lambda: parent_read.append(kdr_board.read_analog_raw(0)))
    caller.start()
    time.sleep(0.3)

    def child() -> bool:
        # The lock that the parent's thread held is not the child's.
        return (kdr_board.read_analog_raw(1) == RAW_INPUTS[1]
                and kdr_board.session_pid not in (None, parent_session))

    status = in_child(child)
    caller.join(10)
    assert status == 0
    assert parent_read == [RAW_INPUTS[0]]
    # The child neither ended nor wrote into the parent's session.
    assert kdr_board.session_pid == parent_session
    assert [kdr_board.read_analog_raw(n) for n in range(4)] == RAW_INPUTS


class ChildEnds(Exception):
    pass


def test_child_ending_inside_the_simulated_board_leaves_it_to_the_parent() -> None:
    need_program("kdr")
    need_program("kdrsim")
    pid = os.getpid()
    try:
        with simulated_board(board=BOARD) as (board, sim):
            assert board.read_analog_raw(2) == RAW_INPUTS[2]
            child = os.fork()
            if child == 0:
                board.read_analog_raw(3)
                raise ChildEnds
            _, status = os.waitpid(child, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            assert sim.state_file.exists()
            assert board.read_analog_raw(3) == RAW_INPUTS[3]
            sim.set_analog_input_raw(0, 99)
            assert board.read_analog_raw(0) == 99
    except ChildEnds:
        pass
    finally:
        if os.getpid() != pid:
            os._exit(0)
    assert not sim.directory.exists()


def processes_of(parent: int) -> list[int]:
    """The processes whose parent is ``parent``."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == parent:
                found.append(int(entry.name))
    return found


def running(pid: int) -> bool:
    """Whether the process runs: neither gone nor a zombie."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


CALLER = """
import os, sys, threading, time
import kdr

def fork_during_the_run() -> None:
    time.sleep(0.5)
    if os.fork() == 0:
        time.sleep(30)
        os._exit(0)

board = kdr.Board(sys.argv[2], launcher=sys.argv[3:])
threading.Thread(target=fork_during_the_run, daemon=True).start()
board.sample_to(sys.argv[1], "ead0,eb0", rate=0.5)
"""


def is_sampler(pid: int) -> bool:
    try:
        return b"sample" in Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return False


def test_sampler_ends_within_a_second_of_its_callers_death(kdr_simulation: Simulation,
                                                           tmp_path: Path) -> None:
    records = tmp_path / "records.csv"
    env = dict(os.environ, PYTHONPATH=str(SOURCE / "python"))
    caller = subprocess.Popen([sys.executable, "-c", CALLER, str(records), kdr_simulation.kdr,
                               *kdr_simulation.launcher("caller")], env=env)
    children: list[int] = []
    try:
        deadline = time.monotonic() + 20
        # The first record written, and a child forked by the caller during the run.
        while len(children) < 2 or not (records.exists()
                                        and records.read_bytes().count(b"\n") >= 2):
            assert time.monotonic() < deadline and caller.poll() is None
            time.sleep(0.02)
            children = processes_of(caller.pid)
        (sampler,) = [pid for pid in children if is_sampler(pid)]
        # Between its scans, 2 s apart, with the forked child still alive: only
        # the caller's end can end it now.
        caller.send_signal(signal.SIGKILL)
        caller.wait()
        killed = time.monotonic()
        while running(sampler) and time.monotonic() - killed < 5:
            time.sleep(0.01)
        assert time.monotonic() - killed < 1.0
    finally:
        caller.kill()
        caller.wait()
        for pid in children:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
    text = records.read_text()
    assert text.startswith("seq,monotonic,time,missed,") and text.endswith("\n")
    assert all(len(line.split(",")) == 6 for line in text.splitlines())
