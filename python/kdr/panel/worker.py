"""The board worker: the one thread that talks to the Board.

It scans every input and output state at the panel's rate while someone
watches (a page's live updates, a recording), and makes the pages' changes
between two scans, in the order they came.  A scan or a change is one batch
of board operations, each under the board lock, so the panel never keeps
another program off the board for longer than the operation in hand."""

from __future__ import annotations

import math
import queue
import threading
import time
from concurrent.futures import Future
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import Callable, Optional, Union

from .. import _channels
from ..board import Board
from ..errors import BoardError

ANALOG_INPUTS = [f"ead{n}" for n in range(_channels.ANALOG_INPUTS)]
DIGITAL_INPUTS = [f"eb{n}" for n in range(_channels.DIGITAL_CHANNELS)]
DIGITAL_OUTPUTS = [f"sb{n}" for n in range(_channels.DIGITAL_CHANNELS)]
SCANNED = ANALOG_INPUTS + DIGITAL_INPUTS + DIGITAL_OUTPUTS

RATE_MIN = 0.5
RATE_MAX = 50.0
# A page waits this long for its change; a held board makes an operation last 2 s.
CHANGE_WAIT_SECONDS = 15.0

Value = Union[float, int]


@dataclass
class Scan:
    """One pass over every channel: its start (monotonic and UTC), the scans
    missed before it, and the values by name, or the failure that stopped it."""

    seq: int
    monotonic: float
    time: str
    missed: int
    values: Optional[dict[str, Value]]
    error: Optional[str] = None


@dataclass
class _Change:
    action: Callable[[Board], object]
    result: "Future[object]" = field(default_factory=Future)


def utc_text(moment: datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def read_everything(board: Board) -> dict[str, Value]:
    """Every analog input in volts, digital input and output state (0 or 1).

    The first channel goes alone: when the board is held, the session would
    wait out the bound for each request of a batch, so the rest is sent only
    once the board has answered."""
    values = {**board.read(SCANNED[0]), **board.read(SCANNED[1:])}
    return {name: values[name] if name in ANALOG_INPUTS else int(values[name])
            for name in SCANNED}


class BoardWorker:
    """Scans the board and makes changes, on a thread of its own.

    ``watched`` says whether anyone wants scans now; ``on_scan`` gets every
    scan, a failed one too."""

    def __init__(self, board: Board, rate: float, watched: Callable[[], bool],
                 on_scan: Callable[[Scan], None]) -> None:
        self._board = board
        self._watched = watched
        self._on_scan = on_scan
        self._changes: "queue.Queue[Optional[_Change]]" = queue.Queue()
        self._stopping = threading.Event()
        self._rate = check_rate(rate)
        self._rate_changed = True
        self._seq = 0
        self._missed_total = 0
        self._starts: list[float] = []
        self.title: Optional[str] = None
        self.detail: Optional[str] = None
        # The board cannot read its analog outputs back: what the panel last wrote.
        self.analog_outputs: dict[str, Optional[float]] = {
            f"sa{n}": None for n in range(_channels.ANALOG_OUTPUTS)}
        self._thread = threading.Thread(target=self._run, name="kdr-panel board", daemon=True)

    # Seen from the other threads.

    @property
    def rate(self) -> float:
        return self._rate

    @property
    def missed_total(self) -> int:
        return self._missed_total

    def reached(self) -> Optional[float]:
        """The scans a second over the last two seconds, or None."""
        starts = list(self._starts)
        if len(starts) < 2 or time.monotonic() - starts[-1] > 2.0 / self._rate + 1.0:
            return None
        return (len(starts) - 1) / (starts[-1] - starts[0])

    def set_rate(self, rate: object) -> None:
        """Checked here: ValueError for a rate out of range."""
        self._rate = check_rate(rate)
        self._rate_changed = True
        self._changes.put(None)  # wakes the worker

    def change(self, action: Callable[[Board], object]) -> object:
        """Makes the change on the worker's thread and returns its result;
        raises its BoardError, or TimeoutError when it waited too long."""
        request = _Change(action)
        self._changes.put(request)
        return request.result.result(timeout=CHANGE_WAIT_SECONDS)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._stopping.set()
        self._changes.put(None)
        self._thread.join(timeout=CHANGE_WAIT_SECONDS)

    # The worker's own thread.

    def _run(self) -> None:
        next_start = time.monotonic()
        was_watched = False
        while not self._stopping.is_set():
            watched = self._watched()
            now = time.monotonic()
            period = 1.0 / self._rate
            if self._rate_changed or not was_watched:
                # A new schedule from now: the time before it is not missed.
                self._rate_changed = False
                next_start = now
                self._starts.clear()
            was_watched = watched
            if watched and now >= next_start:
                # Changes first, so that a board slower than the rate
                # does not keep them waiting.
                self._make_waiting()
                missed = math.floor((time.monotonic() - next_start) / period)
                self._scan(missed)
                next_start += (missed + 1) * period
                continue
            wait = next_start - now if watched else 0.25
            try:
                request = self._changes.get(timeout=max(wait, 0.0))
            except queue.Empty:
                continue
            if request is not None:
                self._make(request)

    def _make_waiting(self) -> None:
        for _ in range(16):
            try:
                request = self._changes.get_nowait()
            except queue.Empty:
                return
            if request is not None:
                self._make(request)

    def _make(self, request: _Change) -> None:
        if not request.result.set_running_or_notify_cancel():
            return
        try:
            request.result.set_result(request.action(self._board))
        except BaseException as error:  # handed to the waiting page
            request.result.set_exception(error)

    def _scan(self, missed: int) -> None:
        start = time.monotonic()
        moment = datetime.now(timezone.utc)
        self._missed_total += missed
        values: Optional[dict[str, Value]] = None
        error: Optional[str] = None
        try:
            if self.title is None:
                self.title, self.detail = self._board.title(), self._board.detail()
            values = read_everything(self._board)
        except BoardError as failure:
            error = str(failure)
        except Exception as failure:  # the scans go on whatever one of them meets
            error = f"the panel could not read the board: {failure!r}"
        self._starts.append(start)
        del self._starts[:-max(3, int(2 * self._rate) + 1)]
        scan = Scan(self._seq, start, utc_text(moment), missed, values, error)
        self._seq += 1
        self._on_scan(scan)


def check_rate(rate: object) -> float:
    """A rate of live updates, RATE_MIN to RATE_MAX scans a second."""
    if isinstance(rate, bool) or not isinstance(rate, (int, float)) or not math.isfinite(rate):
        raise ValueError(f"the rate must be a number of scans a second, not {rate!r}")
    if not RATE_MIN <= rate <= RATE_MAX:
        raise ValueError(f"the rate must be {RATE_MIN:g} to {RATE_MAX:g} scans a second, "
                         f"not {rate:g}")
    return float(rate)


def set_digital_output(number: int, on: bool) -> Callable[[Board], object]:
    """The change that sets a digital output; its result is the board's state after it."""
    def action(board: Board) -> object:
        board.write_digital(number, on)
        return board.digital_output(number)
    return action


def set_analog_output(worker: BoardWorker, number: int,
                      volts: float) -> Callable[[Board], object]:
    """The change that drives an analog output; its result is the byte the board took."""
    def action(board: Board) -> object:
        raw = board.write_analog_raw(number, _channels.nearest_byte(volts))
        worker.analog_outputs[f"sa{number}"] = _channels.byte_volts(raw)
        return raw
    return action
