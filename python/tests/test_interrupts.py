"""Ctrl-C (or any exception raised by a signal handler) in a call, in a
sample and in sample_to: the next call answers right, a sampling run ends
after its scan with its file whole, and its summary is kept."""

from __future__ import annotations

import _thread
import os
import signal
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, Optional

import pytest

import kdr

RAW_INPUTS = [11, 222, 33, 144]
BOARD = "".join(f"ea {n} = {raw}\n" for n, raw in enumerate(RAW_INPUTS))


class Alarm(Exception):
    pass


def raise_alarm(signum: int, frame: object) -> None:
    raise Alarm


def real_sigint() -> None:
    signal.pthread_kill(threading.main_thread().ident or 0, signal.SIGINT)


def alarm_signal() -> None:
    signal.pthread_kill(threading.main_thread().ident or 0, signal.SIGALRM)


INTERRUPTS: dict[str, tuple[Callable[[], None], type[BaseException]]] = {
    "SIGINT": (real_sigint, KeyboardInterrupt),
    "interrupt_main": (_thread.interrupt_main, KeyboardInterrupt),
    "handler raising": (alarm_signal, Alarm),
}


Interrupt = Callable[[Callable[[], bool], Callable[[], None]], None]


@pytest.fixture
def interrupt_when() -> Iterator[Interrupt]:
    """Runs an interrupt from another thread as soon as a condition holds."""
    previous = signal.signal(signal.SIGALRM, raise_alarm)
    threads: list[threading.Thread] = []
    stop = threading.Event()

    def watch(condition: Callable[[], bool], interrupt: Callable[[], None]) -> None:
        while not stop.is_set():
            if condition():
                interrupt()
                return
            stop.wait(0.01)

    def schedule(condition: Callable[[], bool], interrupt: Callable[[], None]) -> None:
        threads.append(threading.Thread(target=watch, args=(condition, interrupt)))
        threads[-1].start()

    yield schedule
    stop.set()
    for thread in threads:
        thread.join()
    signal.signal(signal.SIGALRM, previous)


def after(seconds: float) -> Callable[[], bool]:
    deadline = time.monotonic() + seconds
    return lambda: time.monotonic() >= deadline


# The session's first request waits 1 s inside the session.
@pytest.mark.kdr_board(board=BOARD + "hold read 1 1000\n")
@pytest.mark.parametrize("name", INTERRUPTS)
def test_interrupted_call_leaves_the_session_right(kdr_board: kdr.Board, name: str,
                                                   interrupt_when: Interrupt) -> None:
    interrupt, raised = INTERRUPTS[name]
    before = kdr_board.session_pid
    interrupt_when(after(0.3), interrupt)
    with pytest.raises(raised):
        kdr_board.read_analog_raw(0)
    # The answer to the interrupted request is never taken for the next one's.
    assert [kdr_board.read_analog_raw(n) for n in (1, 2, 3, 0)] == RAW_INPUTS[1:] + RAW_INPUTS[:1]
    if name != "interrupt_main":
        # Interrupted while it waited: the owed answer was read and dropped, the
        # session kept.  (interrupt_main lands only once the answer has come.)
        assert kdr_board.session_pid == before


def test_request_written_in_part_starts_a_new_session(kdr_board: kdr.Board,
                                                     monkeypatch: pytest.MonkeyPatch) -> None:
    real_write = os.write

    def write_half(descriptor: int, data: bytes) -> int:
        monkeypatch.setattr(os, "write", real_write)
        real_write(descriptor, bytes(data[:len(data) // 2]))
        raise KeyboardInterrupt

    assert kdr_board.read_analog_raw(0) == 0
    monkeypatch.setattr(os, "write", write_half)
    with pytest.raises(KeyboardInterrupt):
        kdr_board.read_analog_raw(0)
    # Half a request sits in the old session's input: the next goes elsewhere.
    assert kdr_board.read_analog(1) == 0.0


def test_interrupted_sample_keeps_its_summary(kdr_board: kdr.Board,
                                              interrupt_when: Interrupt) -> None:
    seen: list[kdr.SampleRecord] = []
    interrupt_when(lambda: len(seen) >= 4, real_sigint)
    with pytest.raises(KeyboardInterrupt):
        with kdr_board.sample("ea0,eb0", rate=20) as records:
            for record in records:
                seen.append(record)
    assert len(seen) >= 4
    assert records.summary is not None
    assert records.summary.scans >= len(seen)
    assert records.summary.rate_asked == 20.0
    assert kdr_board.read_analog_raw(0) == 0


def csv_records(path: Path) -> list[list[str]]:
    """The records of a CSV file, which must end with a whole one."""
    text = path.read_text()
    assert text.endswith("\n")
    header, *lines = text.splitlines()
    rows = [line.split(",") for line in lines]
    assert all(len(row) == len(header.split(",")) for row in rows)
    assert [row[0] for row in rows] == [str(n) for n in range(len(rows))]
    return rows


@pytest.mark.parametrize("count", [1000, None])
def test_interrupted_sample_to_ends_with_whole_records(kdr_board: kdr.Board, tmp_path: Path,
                                                       interrupt_when: Interrupt,
                                                       count: Optional[int]) -> None:
    path = tmp_path / "records.csv"

    def records_written() -> bool:
        return path.exists() and path.read_bytes().count(b"\n") > 5

    interrupt_when(records_written, real_sigint)
    if count is None:
        # A run without an end is ended by Ctrl-C: its summary is its result.
        summary: Optional[kdr.SampleSummary] = kdr_board.sample_to(path, "ead0,eb0-2", rate=50)
    else:
        with pytest.raises(kdr.SamplingInterrupted) as interrupted:
            kdr_board.sample_to(path, "ead0,eb0-2", rate=50, count=count)
        assert isinstance(interrupted.value, KeyboardInterrupt)
        summary = interrupted.value.summary
    rows = csv_records(path)
    assert summary is not None and summary.scans == len(rows) >= 5
    assert kdr_board.read_digital(0) is False
