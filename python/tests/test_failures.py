"""The exceptions from real failures that the simulator injects."""

from __future__ import annotations

import os
import signal
import subprocess
import threading
import time
from typing import Callable

import pytest

import kdr
from kdr.testing import Simulation, simulated_board
from support import need_program

# A board-file line, the exception it gives, its error code, and words its message holds.
INJECTED = [
    ("fail open 1 errno 13", kdr.BoardAccessError, 13, ["Erreur E/S 13.", "kdr-access check",
                                                        "group 'kdr'"]),
    ("fail open 1 errno 1", kdr.BoardAccessError, 1, ["Erreur E/S 1.", "kdr-access check",
                                                      "CAP_SYS_RAWIO"]),
    ("fail open 1 errno 2", kdr.BoardNotFound, 2, ["Fichier introuvable.", "/dev/port"]),
    ("fail read 1 errno 5", kdr.BoardError, 5, ["Accès au fichier refusé."]),
]


@pytest.mark.parametrize("line, raised, code, said", INJECTED, ids=[i[0] for i in INJECTED])
def test_injected_failure_raises_its_exception(line: str, raised: type[kdr.BoardError],
                                               code: int, said: list[str]) -> None:
    with simulated_board(board=line) as (board, _):
        with pytest.raises(raised) as caught:
            board.read_digital(0)
        error = caught.value
        assert type(error) is raised
        assert (error.failure_class, error.code) == ("EInOutError", code)
        assert error.report.startswith(f"fail EInOutError {code} ")
        for words in said:
            assert words in str(error)
        # A failure ends nothing: the session answers the next request.
        assert board.read_digital(0) is False


def _wait_for(condition: Callable[[], bool], what: str, seconds: float = 10.0) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.02)


def test_board_held_for_2_seconds_raises_busy(kdr_board: kdr.Board,
                                              kdr_simulation: Simulation) -> None:
    # Another program holds the board for 3 s, in the pause of its analog reading.
    hold = kdr_simulation.directory / "hold.txt"
    hold.write_text("hold pause 1 3000\n")
    holder = subprocess.Popen([kdr_simulation.kdrsim, "--board", str(hold), "--state",
                               str(kdr_simulation.state_file), "--trace",
                               str(kdr_simulation.trace_file), "--tag", "holder",
                               need_program("kdrio"), "ea", "0"], stdout=subprocess.DEVNULL)
    try:
        _wait_for(lambda: any(r.tag == "holder" and r.operation == "hold"
                              for r in kdr_simulation.trace()), "the holder's pause")
        started = time.monotonic()
        with pytest.raises(kdr.BoardBusy) as caught:
            kdr_board.write_digital(0, True)
        assert time.monotonic() - started >= 1.9
        assert caught.value.code == 11 and "try again" in str(caught.value)
        # Busy touched no port: the output is still off.
        assert kdr_simulation.digital_output(0) is False
    finally:
        assert holder.wait(10) == 0
    kdr_board.write_digital(0, True)
    assert kdr_simulation.digital_output(0) is True


def test_program_missing_raises_not_found(tmp_path: "os.PathLike[str]") -> None:
    for program in (os.path.join(tmp_path, "kdr"), "no-such-kdr-program"):
        with pytest.raises(kdr.BoardNotFound, match="not found") as caught:
            with kdr.Board(program):
                pass
        assert str(caught.value) and caught.value.failure_class is None
        with pytest.raises(kdr.BoardNotFound):
            kdr.Board(program).read_digital(0)


def test_killed_session_is_started_again(kdr_board: kdr.Board) -> None:
    first = kdr_board.session_pid
    assert first is not None
    os.kill(first, signal.SIGKILL)
    _wait_for(lambda: kdr_board.session_pid is None, "the session's end")
    assert kdr_board.read_digital(0) is False
    assert kdr_board.session_pid not in (None, first)


@pytest.mark.kdr_board(board="hold pause 1 3000")
def test_session_interrupted_during_a_request_raises_ended(kdr_board: kdr.Board) -> None:
    pid = kdr_board.session_pid
    assert pid is not None
    threading.Timer(0.5, os.kill, (pid, signal.SIGINT)).start()
    with pytest.raises(kdr.SessionEnded) as caught:
        kdr_board.read_analog(0)  # held 3 s in its pause
    error = caught.value
    assert error.status == -signal.SIGINT
    assert error.failure_class == "EControlC" and "Frappe de Contrôle-C" in error.report
    assert "SIGINT" in str(error)
    # The next call starts a new session.
    assert kdr_board.title() == "KDR"
    assert kdr_board.session_pid not in (None, pid)
