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

import os
import re
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Iterable, Iterator, NamedTuple, Optional, Union

from . import _channels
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
        """Analog input ``channel`` reads the byte nearest to ``volts`` (0 to 2.46 V)."""
        number = _channels.channel(channel, _channels.ANALOG_INPUTS, "analog input")
        self.set(f"ea {number} = {_volts(volts)}")

    def set_analog_input_raw(self, channel: int, raw: int) -> None:
        """Analog input ``channel`` reads the byte ``raw`` (0 to 255)."""
        number = _channels.channel(channel, _channels.ANALOG_INPUTS, "analog input")
        self.set(f"ea {number} = {_channels.raw_value(raw)}")

    def set_wave(self, channel: int, shape: str, amplitude: float, offset: float,
                 period: float) -> None:
        """Analog input ``channel`` follows a wave (``sine``, ``square``,
        ``triangle`` or ``ramp``) of ``amplitude`` volts around ``offset``
        volts, repeating every ``period`` seconds from the board's start."""
        number = _channels.channel(channel, _channels.ANALOG_INPUTS, "analog input")
        if shape not in _WAVES:
            raise ValueError(f"the wave must be one of {', '.join(_WAVES)}, not {shape!r}")
        self.set(f"ea {number} = {shape} {_volts(amplitude)} {_volts(offset)} {period!r}")

    def set_digital_input(self, channel: int, on: bool) -> None:
        """Digital input ``channel`` is on or off."""
        number = _channels.channel(channel, _channels.DIGITAL_CHANNELS, "digital input")
        self.set(f"eb {number} = {'on' if _channels.state(on) else 'off'}")

    def show(self) -> dict[str, list[str]]:
        """The live board, channel by channel (``ea0``, ``sa1``, ``eb3``,
        ``sb15``, ``sel0``...): the fields of ``kdrsim --show --plain``
        after the channel's name (value, volts, what drives it)."""
        clock = ["--clock", repr(self.clock)] if self.clock is not None else []
        lines = self._kdrsim(*clock, "--show", "--plain", str(self.state_file)).splitlines()
        return {fields[0]: fields[1:] for fields in (line.split(" ") for line in lines[1:])}

    def analog_output_raw(self, channel: int) -> int:
        """The byte that drives analog output ``channel``."""
        number = _channels.channel(channel, _channels.ANALOG_OUTPUTS, "analog output")
        return int(self.show()[f"sa{number}"][0])

    def analog_output(self, channel: int) -> float:
        """The volts that analog output ``channel`` drives."""
        return _channels.byte_volts(self.analog_output_raw(channel))

    def digital_output(self, channel: int) -> bool:
        """The state of digital output ``channel``."""
        number = _channels.channel(channel, _channels.DIGITAL_CHANNELS, "digital output")
        return self.show()[f"sb{number}"][0] == "1"

    def trace(self) -> list[TraceRecord]:
        """Every access traced so far, in order."""
        try:
            return parse_trace(self.trace_file.read_text(encoding="utf-8", errors="replace"))
        except FileNotFoundError:
            return []

    def clear_trace(self) -> None:
        """Forgets the trace so far."""
        self.trace_file.unlink(missing_ok=True)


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
    program = find_program(kdr)
    simulator = _find_kdrsim(kdrsim)
    with tempfile.TemporaryDirectory(prefix="kdr-sim.") as directory:
        sim = Simulation(Path(directory), simulator, program, clock)
        text = _board_text(board)
        _make_board(sim, text)
        sim.board_file.write_text(text)
        with sim.board:
            yield sim.board, sim
