"""A wrong argument raises ValueError or TypeError before any program starts;
the failures of a sampling run raise the exceptions of a session's."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path
from typing import Any, Callable

import pytest

import kdr
from kdr.testing import Simulation, simulated_board

Call = Callable[[Any, Path], Any]

# Each wrong call, the exception, and a word its message holds. The first
# argument is a Board or a Simulation whose programs record that they ran.
BOARD_CALLS: list[tuple[str, Call, type[Exception], str]] = [
    ("True for a channel", lambda b, _: b.read_analog(True), TypeError, "integer"),
    ("False for an output", lambda b, _: b.write_digital(False, True), TypeError, "integer"),
    ("True for a raw byte", lambda b, _: b.write_analog_raw(0, True), TypeError, "integer"),
    ("channel as text", lambda b, _: b.read_digital("3"), TypeError, "integer"),
    ("analog input 8", lambda b, _: b.read_analog_raw(8), ValueError, "0 to 7"),
    ("10 V", lambda b, _: b.write_analog(0, 10), ValueError, "0 to 9 V"),
    ("count=0", lambda b, _: b.sample("ead0", count=0), ValueError, "from 1"),
    ("count as float", lambda b, _: b.sample("ead0", count=2.0), TypeError, "whole number"),
    ("count True", lambda b, _: b.sample("ead0", count=True), TypeError, "whole number"),
    ("duration 0", lambda b, _: b.sample("eb0", duration=0), ValueError, "positive"),
    ("duration -1", lambda b, p: b.sample_to(p / "x.csv", "eb0", duration=-1), ValueError,
     "positive"),
    ("duration infinite", lambda b, _: b.sample("eb0", duration=float("inf")), ValueError,
     "positive"),
    ("rate NaN", lambda b, _: b.sample("eb0", rate=float("nan"), count=1), ValueError,
     "positive"),
    ("rate as text", lambda b, _: b.sample("eb0", rate="10", count=1), TypeError, "number"),
    ("rate too high for eight analog inputs", lambda b, _: b.sample("ead0-7", rate=200, count=1),
     ValueError, "at most 121.8"),
    ("rate too high for one input", lambda b, p: b.sample_to(p / "x.csv", "eb0", rate=1e6,
                                                            count=1), ValueError, "too fast"),
    ("bad channel name", lambda b, _: b.sample("ead0,xy3", count=1), ValueError, "no such channel"),
    ("no channel", lambda b, _: b.sample("", count=1), ValueError, "channel"),
    ("channels as a number", lambda b, _: b.sample(3, count=1), TypeError, "list"),
    ("progress as text", lambda b, p: b.sample_to(p / "x.csv", "eb0", count=1, progress="yes"),
     TypeError, "progress"),
]
SIMULATION_CALLS: list[tuple[str, Call, type[Exception], str]] = [
    ("2.47 V in", lambda s, _: s.set_analog_input(0, 2.47), ValueError, "0 to 2.46 V"),
    ("-0.1 V in", lambda s, _: s.set_analog_input(1, -0.1), ValueError, "0 to 2.46 V"),
    ("NaN V in", lambda s, _: s.set_analog_input(1, float("nan")), ValueError, "finite"),
    ("volts as text", lambda s, _: s.set_analog_input(1, "1"), TypeError, "number"),
    ("byte 256", lambda s, _: s.set_analog_input_raw(0, 256), ValueError, "0 to 255"),
    ("byte True", lambda s, _: s.set_analog_input_raw(0, True), TypeError, "integer"),
    ("byte as float", lambda s, _: s.set_analog_input_raw(0, 1.0), TypeError, "integer"),
    ("input True", lambda s, _: s.set_digital_input(True, True), TypeError, "integer"),
    ("state 2", lambda s, _: s.set_digital_input(1, 2), TypeError, "True or False"),
    ("wave shape", lambda s, _: s.set_wave(0, "sinus", 1, 1, 1), ValueError, "sine"),
    ("wave amplitude", lambda s, _: s.set_wave(0, "sine", 3, 1, 1), ValueError, "amplitude"),
    ("wave offset", lambda s, _: s.set_wave(0, "sine", 1, -1, 1), ValueError, "offset"),
    ("wave period", lambda s, _: s.set_wave(0, "sine", 1, 1, 0), ValueError, "period"),
    ("output 2 shown", lambda s, _: s.analog_output(2), ValueError, "0 to 1"),
]


@pytest.fixture
def recorder(tmp_path: Path) -> Path:
    """A stand-in for kdr and kdrsim that leaves a file behind when it runs."""
    program = tmp_path / "recorder"
    program.write_text(f"#!/bin/sh\n: >'{tmp_path}/ran'\n")
    program.chmod(0o755)
    return program


# Here the first argument is the recording program itself.
MAKING_CALLS: list[tuple[str, Call, type[Exception], str]] = [
    ("launcher as one text", lambda r, _: kdr.Board(r, launcher="kdrsim"), TypeError,
     "command words"),
    ("program as a number", lambda r, _: kdr.Board(3), TypeError, "path or a name"),
    ("environment of numbers", lambda r, _: kdr.Board(r, environment={"A": 1}), TypeError,
     "all text"),
    ("clock -1", lambda r, _: _enter(simulated_board(clock=-1, kdr=r, kdrsim=r)), ValueError,
     "from 0"),
    ("clock as text", lambda r, _: _enter(simulated_board(clock="1", kdr=r, kdrsim=r)),
     TypeError, "number"),
    ("board file as bytes", lambda r, _: _enter(simulated_board(b"eb 0 = on", kdr=r, kdrsim=r)),
     TypeError, "board file"),
]


def _enter(context: Any) -> None:
    with context:
        pass


CASES = ([("board", *case) for case in BOARD_CALLS] + [("sim", *case) for case in SIMULATION_CALLS]
         + [("new", *case) for case in MAKING_CALLS])


@pytest.mark.parametrize("on, call, refused, said", [(c[0], *c[2:]) for c in CASES],
                         ids=[c[1] for c in CASES])
def test_wrong_argument_raises_before_anything_starts(recorder: Path, tmp_path: Path, on: str,
                                                      call: Call, refused: type[Exception],
                                                      said: str) -> None:
    board = kdr.Board(recorder)
    sim = Simulation(tmp_path, str(recorder), str(recorder), None)
    target = {"board": board, "sim": sim, "new": recorder}[on]
    with pytest.raises(refused, match=said):
        call(target, tmp_path)
    assert not (tmp_path / "ran").exists()
    assert board.session_pid is None
    assert not (tmp_path / "x.csv").exists()


@pytest.mark.parametrize("where", ["no-folder/log.csv", "."], ids=["missing folder", "a folder"])
def test_file_that_cannot_be_opened_raises_oserror_first(recorder: Path, tmp_path: Path,
                                                         where: str) -> None:
    board = kdr.Board(recorder)
    with pytest.raises(OSError):
        board.sample_to(tmp_path / where, "eb0", count=1)
    assert not (tmp_path / "ran").exists()


def _sampler_pid() -> int:
    """The kdr sample process that this test process started."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for task in os.listdir("/proc/self/task"):
            for child in Path(f"/proc/self/task/{task}/children").read_text().split():
                words = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")
                if b"sample" in words:
                    return int(child)
        time.sleep(0.01)
    pytest.fail("no kdr sample process was found")


def test_sampling_killed_by_a_signal_raises_session_ended(kdr_board: kdr.Board) -> None:
    with kdr_board.sample("eb0", rate=50) as sampling:
        next(sampling)
        os.kill(_sampler_pid(), signal.SIGKILL)
        with pytest.raises(kdr.SessionEnded) as caught:
            list(sampling)
    assert caught.value.status == -signal.SIGKILL
    assert "signal 9" in str(caught.value)


def test_sample_to_killed_by_a_signal_raises_session_ended(kdr_board: kdr.Board,
                                                           tmp_path: Path) -> None:
    killer = threading.Thread(target=lambda: os.kill(_sampler_pid(), signal.SIGKILL))
    killer.start()
    with pytest.raises(kdr.SessionEnded) as caught:
        kdr_board.sample_to(tmp_path / "log.csv", "eb0", rate=50)
    killer.join()
    assert caught.value.status == -signal.SIGKILL


@pytest.mark.parametrize("progress", [False, True])
def test_missing_port_device_in_sampling_raises_board_not_found(tmp_path: Path,
                                                                progress: bool) -> None:
    with simulated_board(board="fail open 1 errno 2") as (board, _):
        with pytest.raises(kdr.BoardNotFound, match="/dev/port") as caught:
            list(board.sample("eb0", count=2))
        assert caught.value.code == 2
        with pytest.raises(kdr.BoardNotFound, match="/dev/port"):
            board.sample_to(tmp_path / "log.csv", "eb0", count=2, progress=progress)
