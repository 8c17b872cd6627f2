"""Board.read and Board.scan: several channels in one call, by name, each of
them one board operation (read) or all of them under one hold (scan)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import kdr
from kdr.testing import Simulation

RAW_INPUTS = [0, 255, 128, 1, 254, 77, 200, 13]
INPUTS_ON = [0, 2, 7, 8, 13, 15]
OUTPUTS_ON = [1, 9, 15]
BOARD = ("".join(f"ea {n} = {raw}\n" for n, raw in enumerate(RAW_INPUTS))
         + "".join(f"eb {n} = on\n" for n in INPUTS_ON)
         + "".join(f"sb {n} = on\n" for n in OUTPUTS_ON))
EVERY_CHANNEL = "ead0-7,ea0-7,eb0-15,sb0-15"


def board_volts(raw: int) -> float:
    return round(raw / 255 * 2.46, 5)


def expected_values() -> dict[str, object]:
    values: dict[str, object] = {}
    values.update({f"ead{n}": board_volts(raw) for n, raw in enumerate(RAW_INPUTS)})
    values.update({f"ea{n}": raw for n, raw in enumerate(RAW_INPUTS)})
    values.update({f"eb{n}": n in INPUTS_ON for n in range(16)})
    values.update({f"sb{n}": n in OUTPUTS_ON for n in range(16)})
    return values


def held_operations(sim: Simulation) -> list[list[str]]:
    """The traced accesses of each hold of the board lock (an analog reading:
    its select, its read, its pause and its read again)."""
    holds: list[list[str]] = []
    for record in sim.trace():
        if record.operation == "lock" and "LOCK_EX" in record.text:
            holds.append([])
        elif record.operation in ("read", "write", "pause") and holds:
            holds[-1].append(record.text)
    return holds


@pytest.mark.kdr_board(board=BOARD)
def test_read_gives_every_kind_of_channel_one_operation_each(
        kdr_board: kdr.Board, kdr_simulation: Simulation) -> None:
    kdr_board.title()  # the session's start, out of the trace
    kdr_simulation.clear_trace()
    values = kdr_board.read(EVERY_CHANNEL)
    assert values == expected_values()
    assert list(values) == list(expected_values())
    assert {name: type(value) for name, value in values.items()} == {
        name: type(value) for name, value in expected_values().items()}
    # One hold of the board per channel, each with that channel's accesses.
    holds = held_operations(kdr_simulation)
    assert len(holds) == 48
    assert [len(hold) for hold in holds] == [4] * 16 + [1] * 16 + [2] * 16
    assert kdr_board.read_digital_all() == sum(1 << n for n in INPUTS_ON)


@pytest.mark.kdr_board(board=BOARD)
def test_read_takes_lists_ranges_and_upper_case(kdr_board: kdr.Board) -> None:
    assert kdr_board.read(["EB2", "sb1", "Ea1"]) == {"eb2": True, "sb1": True, "ea1": 255}
    assert kdr_board.read("eb7-8, EAD2") == {"eb7": True, "eb8": True, "ead2": board_volts(128)}
    with pytest.raises(ValueError, match="twice"):
        kdr_board.read("eb0,EB0")


FAKE_SESSION = textwrap.dedent("""\
    import os, sys
    # A session that notes what each read of its input brings, and answers
    # every request of that read; the first read happens before any answer.
    log = open(os.environ["FAKE_SESSION_LOG"], "a")
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        lines = data.decode().splitlines()
        log.write(repr(lines) + "\\n")
        log.flush()
        os.write(1, b"".join(b"ok 1\\n" for _ in lines))
    """)


def test_read_writes_every_request_before_reading_an_answer(tmp_path: Path) -> None:
    script, log = tmp_path / "session.py", tmp_path / "reads.txt"
    script.write_text(FAKE_SESSION)
    # The fake takes the place of the kdr program: "python3 session.py session".
    environment = {**os.environ, "FAKE_SESSION_LOG": str(log)}
    with kdr.Board(script, launcher=[sys.executable], environment=environment) as board:
        assert board.read("eb0-15") == {f"eb{n}": True for n in range(16)}
    reads = log.read_text().splitlines()
    assert reads[0] == repr([f"eb {n}" for n in range(16)])


@pytest.mark.kdr_board(board=BOARD)
def test_scan_is_one_snapshot(kdr_board: kdr.Board, kdr_simulation: Simulation) -> None:
    kdr_simulation.clear_trace()
    record = kdr_board.scan(EVERY_CHANNEL)
    assert isinstance(record, kdr.SampleRecord)
    assert (record.seq, record.missed) == (0, 0)
    assert dict(record.values) == expected_values()
    assert list(record.values) == list(expected_values())
    # Every channel read in one hold of the board.
    assert [len(hold) for hold in held_operations(kdr_simulation)] == [4 * 16 + 16 + 2 * 16]


@pytest.mark.kdr_board(board=BOARD)
def test_the_session_answers_a_batch_in_one_write(kdr_simulation: Simulation) -> None:
    session = subprocess.Popen([*kdr_simulation.launcher("batch"), kdr_simulation.kdr, "session"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    assert session.stdin is not None and session.stdout is not None
    try:
        requests, answers = session.stdin.fileno(), session.stdout.fileno()
        for _ in range(20):
            os.write(requests, b"".join(b"eb %d\n" % n for n in range(16)))
            # The first read gets every answer: they were written together.
            assert os.read(answers, 4096).splitlines() == [
                b"ok 1" if n in INPUTS_ON else b"ok 0" for n in range(16)]
        # A lone request is answered without waiting for more input.
        os.write(requests, b"ea 1\n")
        assert os.read(answers, 4096) == b"ok 255\n"
    finally:
        session.stdin.close()
        session.wait(10)
        session.stdout.close()


# The third reading's port access fails: the batch raises that failure, and the
# session goes on (a failure ends nothing).
@pytest.mark.kdr_board(board=BOARD + "fail read 3 errno 5\n")
def test_a_failed_reading_in_a_batch_raises_and_the_next_call_answers(
        kdr_board: kdr.Board) -> None:
    with pytest.raises(kdr.BoardError, match="Accès au fichier refusé"):
        kdr_board.read("eb0-15")
    assert kdr_board.read("eb0-15") == {f"eb{n}": n in INPUTS_ON for n in range(16)}
