"""Threads on one Board and processes on one live board: each reads its own
input and sets and checks its own output bit, and never sees a wrong value."""

from __future__ import annotations

import multiprocessing
import os
import signal
import threading
import time
from typing import Sequence

import pytest

import kdr
from kdr.testing import Simulation

RAW_INPUTS = [11, 222, 33, 144, 55, 166, 77, 188]
BOARD = "".join(f"ea {n} = {raw}\n" for n, raw in enumerate(RAW_INPUTS))
ROUNDS = 40


def own_channels(board: kdr.Board, analog: int, bit: int) -> list[str]:
    """Reads analog input ``analog`` and toggles digital output ``bit``,
    ROUNDS times; returns every wrong value seen."""
    wrong = []
    for round_ in range(ROUNDS):
        raw = board.read_analog_raw(analog)
        if raw != RAW_INPUTS[analog]:
            wrong.append(f"input {analog} read {raw}")
        on = round_ % 2 == 0
        board.write_digital(bit, on)
        if board.digital_output(bit) is not on:
            wrong.append(f"output {bit} is not {on} after it was set")
    return wrong


@pytest.mark.kdr_board(board=BOARD)
def test_eight_threads_share_one_board(kdr_board: kdr.Board) -> None:
    wrong: list[str] = []

    def work(number: int) -> None:
        wrong.extend(own_channels(kdr_board, number, number))

    threads = [threading.Thread(target=work, args=(n,), daemon=True) for n in range(8)]
    for thread in threads:
        thread.start()
    pid = kdr_board.session_pid
    deadline = time.monotonic() + 60
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    # Requests that cross on one session would mix their answers, or hang:
    # then the session is ended, so that the stuck threads see its end.
    stuck = [thread for thread in threads if thread.is_alive()]
    if stuck and pid is not None:
        os.kill(pid, signal.SIGKILL)
    assert not stuck
    assert wrong == []


def _process(program: str, launcher: Sequence[str], number: int,
             results: "multiprocessing.Queue[list[str]]") -> None:
    with kdr.Board(program, launcher=launcher) as board:
        # Each process its own input, and an output bit in the other block
        # than its neighbour's, so that both ports' read-modify-writes mix.
        results.put(own_channels(board, 4 + number, number * 5))


@pytest.mark.kdr_board(board=BOARD)
def test_four_processes_share_one_live_board(kdr_simulation: Simulation) -> None:
    spawn = multiprocessing.get_context("spawn")
    results: "multiprocessing.Queue[list[str]]" = spawn.Queue()
    processes = [spawn.Process(target=_process, args=(kdr_simulation.kdr,
                                                      kdr_simulation.launcher(f"p{n}"), n, results))
                 for n in range(4)]
    for process in processes:
        process.start()
    wrong = [line for _ in processes for line in results.get(timeout=120)]
    for process in processes:
        process.join(30)
        assert process.exitcode == 0
    assert wrong == []
    tags = {record.tag for record in kdr_simulation.trace()}
    assert {"p0", "p1", "p2", "p3"} <= tags
