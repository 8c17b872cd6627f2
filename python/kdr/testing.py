"""A simulated board for the tests of calling programs.

    from kdr.testing import simulated_board
    with simulated_board(board="ea 0 = 1.20 V") as (board, sim):
        assert board.read_analog_raw(0) == 124
        sim.set_digital_input(3, True)
        assert board.read_digital(3)

The simulated board is a live kdrsim board (a fresh state file) that every
process given its launcher shares; ``kdr`` and ``kdrsim`` are taken from PATH
unless given.  The pytest fixtures ``kdr_board`` and ``kdr_simulation`` come
with the package (see :mod:`kdr.pytest_plugin`).
"""

from __future__ import annotations

import datetime
import os
import re
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Iterator, Mapping, NamedTuple, Optional, Union

from . import _channels, _checks
from ._program import ProgramPath, find_program
from .board import Board
from .errors import BoardError, BoardNotFound

BoardLines = Union[str, Iterable[str], "os.PathLike[str]", None]

# The board file's lines that make the board; the others (read, fail, hold)
# belong to each run.
_BOARD_MAKING = ("ea", "eb", "sa", "sb", "port")
_WAVES = ("sine", "square", "triangle", "ramp")


class TraceRecord(NamedTuple):
    """One line of the simulator's trace: the operation (``open``, ``seek``,
    ``read``, ``write``, ``close``, ``pause``, ``lock``, ``unlock``, ``hold``),
    the port and the byte where the line has them, the tag of the program
    that made it (None without one) and the line's text after the tag."""

    operation: str
    port: Optional[int]
    value: Optional[int]
    tag: Optional[str]
    text: str


_TRACE_LINE = re.compile(r"(?:([\w.%+,@/-]+): )?(\S+)(?: (0x[0-9a-f]+))?(?: (0x[0-9a-f]+))?")


def parse_trace(text: str) -> list[TraceRecord]:
    """The records of a trace's text."""
    records = []
    for line in text.splitlines():
        found = _TRACE_LINE.match(line)
        if not found or not line:
            continue
        tag, operation, port, value = found.groups()
        body = line[len(tag) + 2:] if tag is not None else line
        records.append(TraceRecord(operation, int(port, 16) if port else None,
                                   int(value, 16) if value else None, tag, body))
    return records


def _volts(volts: float) -> str:
    return f"{volts:.6f}V"


class Simulation:
    """The handle on a live simulated board: sets its inputs, reads its
    outputs and parses its trace.  ``board`` is the Board that
    :func:`simulated_board` started; :meth:`new_board` makes more, and
    :attr:`launcher` lets other programs and processes run on the same board."""

    def __init__(self, directory: Path, kdrsim: str, kdr: str, clock: Optional[float]) -> None:
        self.directory = directory
        self.kdrsim = kdrsim
        self.kdr = kdr
        self.clock = clock
        self.state_file = directory / "state.bin"
        self.trace_file = directory / "trace.txt"
        self.board_file = directory / "board.txt"
        self.board: Board = self.new_board()

    def launcher(self, tag: str = "board") -> list[str]:
        """The kdrsim command that runs a program on this board, its accesses
        traced under ``tag``: put the program and its arguments after it."""
        clock = ["--clock", repr(self.clock)] if self.clock is not None else []
        return [self.kdrsim, "--board", str(self.board_file), "--state", str(self.state_file),
                "--trace", str(self.trace_file), "--tag", tag, *clock, "--"]

    def new_board(self, tag: str = "board") -> Board:
        """Another Board on this simulated board, with its own session."""
        return Board(self.kdr, launcher=self.launcher(tag))

    def _kdrsim(self, *arguments: str) -> str:
        done = subprocess.run([self.kdrsim, *arguments], capture_output=True)
        if done.returncode != 0:
            said = done.stderr.decode("utf-8", "replace").strip()
            raise BoardError(f"kdrsim {' '.join(arguments)} failed: {said}", report=said)
        return done.stdout.decode("utf-8", "replace")

    def set(self, *lines: str) -> None:
        """Applies board-file lines (``ea 3 = 1.20 V``, ``eb 5 = on``) to the
        live board, under its lock."""
        self._kdrsim("--set", str(self.state_file), *lines)

    def set_analog_input(self, channel: int, volts: float) -> None:
        """Analog input ``channel`` reads the byte nearest to ``volts`` (0 to
        2.46 V, to the microvolt; a reading halfway between two bytes takes
        the higher)."""
        number = _checks.analog_input(channel)
        self.set(f"ea {number} = {_volts(_checks.input_volts(volts))}")

    def set_analog_input_raw(self, channel: int, raw: int) -> None:
        """Analog input ``channel`` reads the byte ``raw`` (0 to 255)."""
        number = _checks.analog_input(channel)
        self.set(f"ea {number} = {_checks.raw_byte(raw)}")

    def set_wave(self, channel: int, shape: str, amplitude: float, offset: float,
                 period: float) -> None:
        """Analog input ``channel`` follows a wave (``sine``, ``square``,
        ``triangle`` or ``ramp``) of ``amplitude`` volts around ``offset``
        volts (each 0 to 2.46 V), repeating every ``period`` seconds from the
        board's start; the readings are clipped to 0 to 2.46 V."""
        number = _checks.analog_input(channel)
        shape, amplitude, offset, period = _checks.wave(shape, amplitude, offset, period, _WAVES)
        self.set(f"ea {number} = {shape} {_volts(amplitude)} {_volts(offset)} {period!r}")

    def set_digital_input(self, channel: int, on: bool) -> None:
        """Digital input ``channel`` is on or off."""
        number = _checks.digital(channel, "digital input")
        self.set(f"eb {number} = {'on' if _checks.state(on) else 'off'}")

    def show(self) -> "BoardState":
        """The live board as it is now (or at the clock given)."""
        clock = ["--clock", repr(self.clock)] if self.clock is not None else []
        return board_state(self._kdrsim(*clock, "--show", "--plain", str(self.state_file)))

    def analog_output_raw(self, channel: int) -> int:
        """The byte that drives analog output ``channel``."""
        number = _checks.analog_output(channel)
        return self.show().analog_outputs_raw[number]

    def analog_output(self, channel: int) -> float:
        """The volts that analog output ``channel`` drives."""
        number = _checks.analog_output(channel)
        return self.show().analog_outputs[number]

    def digital_output(self, channel: int) -> bool:
        """The state of digital output ``channel``."""
        number = _checks.digital(channel, "digital output")
        return self.show().digital_outputs[number]

    def trace(self) -> list[TraceRecord]:
        """Every access traced so far, in order."""
        try:
            return parse_trace(self.trace_file.read_text(encoding="utf-8", errors="replace"))
        except FileNotFoundError:
            return []

    def clear_trace(self) -> None:
        """Forgets the trace so far.  The file is emptied, not removed: a
        program that keeps it open (a session, which opens the board at its
        start) goes on tracing into it."""
        try:
            os.truncate(self.trace_file, 0)
        except FileNotFoundError:
            pass


@dataclass(frozen=True)
class BoardState:
    """The simulated board at one moment, as :meth:`Simulation.show` reads it.

    ``started`` is the board's start (UTC) and ``seconds`` the time after it
    at which the moving inputs were read.  Each tuple is indexed by channel:
    the analog inputs' bytes and their volts as the board's ``ead`` reads
    them, the analog outputs' bytes and the volts they drive, the digital
    inputs and outputs (True when on).  ``drives`` says what drives each
    input, by channel name (``ea3``: ``sine 0.50000 1.23000 2``, ``eb5``:
    ``fixed``)."""

    started: datetime.datetime
    seconds: float
    analog_inputs_raw: tuple[int, ...]
    analog_inputs: tuple[float, ...]
    analog_outputs_raw: tuple[int, ...]
    analog_outputs: tuple[float, ...]
    digital_inputs: tuple[bool, ...]
    digital_outputs: tuple[bool, ...]
    drives: Mapping[str, str]


def board_state(text: str) -> BoardState:
    """The board of ``kdrsim --show --plain``'s text: its first line, then a
    row per channel in a fixed order (analog inputs, analog outputs, digital
    inputs, digital outputs, the select ports)."""
    lines = text.splitlines()
    head = lines[0].split(" ") if lines else []
    rows = [line.split(" ") for line in lines[1:]]
    counts = (_channels.ANALOG_INPUTS, _channels.ANALOG_OUTPUTS, _channels.DIGITAL_CHANNELS,
              _channels.DIGITAL_CHANNELS)
    if len(head) != 3 or head[0] != "board" or len(rows) < sum(counts) or any(
            len(row) < 3 for row in rows):
        raise BoardError(f"kdrsim --show printed no board: {text[:200]!r}", report=text)
    groups = []
    for count in counts:
        groups.append(rows[:count])
        rows = rows[count:]
    analog_in, analog_out, digital_in, digital_out = groups
    drives = {f"ea{n}": " ".join(row[3:]) for n, row in enumerate(analog_in)}
    drives.update({f"eb{n}": " ".join(row[3:]) for n, row in enumerate(digital_in)})
    started = datetime.datetime.strptime(head[1], "%Y-%m-%dT%H:%M:%SZ")
    return BoardState(
        started=started.replace(tzinfo=datetime.timezone.utc), seconds=float(head[2]),
        analog_inputs_raw=tuple(int(row[1]) for row in analog_in),
        analog_inputs=tuple(float(row[2]) for row in analog_in),
        analog_outputs_raw=tuple(int(row[1]) for row in analog_out),
        analog_outputs=tuple(_channels.byte_volts(int(row[1])) for row in analog_out),
        digital_inputs=tuple(row[1] == "1" for row in digital_in),
        digital_outputs=tuple(row[1] == "1" for row in digital_out),
        drives=drives)


def _board_text(board: BoardLines) -> str:
    if board is None:
        return ""
    if isinstance(board, os.PathLike):
        return Path(board).read_text()
    if isinstance(board, str):
        return board if board.endswith("\n") or not board else board + "\n"
    return "".join(line + "\n" for line in board)


def _find_kdrsim(kdrsim: Optional[ProgramPath]) -> str:
    name = "kdrsim" if kdrsim is None else os.fspath(kdrsim)
    found = shutil.which(name)
    if found is None:
        raise BoardNotFound(f"the simulator {name!r} is not found: install the package "
                            f"kdr-drivers, or give its path (kdrsim=...)",
                            report=f"{name}: not found")
    return os.path.abspath(found)


def _make_board(sim: Simulation, text: str) -> None:
    """Makes the live board from the board file's board lines, with one
    request that reaches the board, untraced."""
    making = sim.directory / "making.txt"
    making.write_text("".join(line + "\n" for line in text.splitlines()
                              if line.split(" ", 1)[0].strip() in _BOARD_MAKING))
    done = subprocess.run([sim.kdrsim, "--board", str(making), "--state", str(sim.state_file),
                           "--", sim.kdr, "session"], input=b"eb 0\n", capture_output=True)
    if done.returncode != 0 or not sim.state_file.exists():
        said = done.stderr.decode("utf-8", "replace").strip()
        raise BoardError(f"the simulated board could not be made: {said}", report=said)


@contextmanager
def simulated_board(board: BoardLines = None, clock: Optional[float] = None, *,
                    kdr: Optional[ProgramPath] = None,
                    kdrsim: Optional[ProgramPath] = None) -> Iterator[tuple[Board, Simulation]]:
    """Starts a live simulated board and yields a Board bound to it, with the
    :class:`Simulation` handle.

    ``board`` is the board file: its text, its lines, or a path
    (``pathlib.Path``); its ``ea``, ``eb``, ``sa``, ``sb`` and ``port``
    lines make the board, its ``read``, ``fail`` and ``hold`` lines apply to
    every run on it (``fail open 1 errno 13``: each session's first open of
    the port device is refused).  ``clock`` fixes the time at which moving
    inputs are read, in seconds after the board's start.  Everything is
    removed at the end."""
    _checks.board_lines(board)
    clock = _checks.clock(clock)
    _checks.program(kdr, "kdr")
    _checks.program(kdrsim, "kdrsim")
    program = find_program(kdr)
    simulator = _find_kdrsim(kdrsim)
    directory = tempfile.mkdtemp(prefix="kdr-sim.")
    creator = os.getpid()
    try:
        sim = Simulation(Path(directory), simulator, program, clock)
        text = _board_text(board)
        _make_board(sim, text)
        sim.board_file.write_text(text)
        with sim.board:
            yield sim.board, sim
    finally:
        # A child forked inside the block that ends there leaves the board to its parent.
        if os.getpid() == creator:
            shutil.rmtree(directory, ignore_errors=True)
